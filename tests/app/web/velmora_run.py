"""A real `velmora --headless` for the web administration's tests: its own home, runtime
folder and port, test accounts through pam_wrapper (the test runs under CMake's
VELMORA_PAM_WRAPPER_ENV), and a small HTTP client that keeps cookies per client."""

import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import getpass
import pwd

PASSWORD = "correct horse"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def user_name():
    return pwd.getpwuid(os.geteuid()).pw_name


def minimal_pdf():
    """A one-page PDF with a correct cross-reference table."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"]
    stream = b"0 0 1 rg 20 20 160 160 re f"
    objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return out


class Velmora:
    """Starts the program (bounded wait until it serves) and stops it by its own PID."""

    def __init__(self, program, local_addresses=None):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="velmora-web-")
        self.home = os.path.join(self.root, "home")
        self.runtime = tempfile.mkdtemp(prefix="vw-", dir="/tmp")
        os.makedirs(self.home)
        os.chmod(self.runtime, 0o700)
        self.port = free_port()
        passdb = os.path.join(self.root, "passdb")
        with open(passdb, "w") as f:
            f.write("%s:%s:velmora\n" % (user_name(), PASSWORD))
        self.env = dict(os.environ)
        self.env.update({
            "VELMORA_HOME": self.home, "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DOCUMENTS_DIR": os.path.join(self.home, "Documents"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "CUPS_SERVER": "127.0.0.1:1", "PAM_MATRIX_PASSWD": passdb,
            # Printers that open documents need a desktop session: the tests name one.
            "WAYLAND_DISPLAY": "velmora-test",
        })
        if local_addresses is not None:
            self.env["VELMORA_WEB_LOCAL_ADDRESSES"] = local_addresses
        self.process = None

    def command(self, *arguments):
        """Runs a command of the program; (status, output)."""
        done = subprocess.run([self.program, *arguments], env=self.env, capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def start(self):
        self.log = open(os.path.join(self.root, "velmora.out"), "w")
        self.process = subprocess.Popen([self.program, "--headless", "--port", str(self.port)],
                                        env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if self.process.poll() is not None:
                raise RuntimeError("velmora ended: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("velmora does not serve: " + self.output())

    def output(self):
        path = os.path.join(self.root, "velmora.out")
        if not os.path.exists(path):  # never started
            return ""
        with open(path) as f:
            return f.read()

    def stop(self):
        """Stops the program with SIGTERM; its exit status (None when it was not running)."""
        status = None
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
            status = self.process.returncode
        if self.process:
            self.log.close()
        self.process = None
        return status

    def cleanup(self):
        """Stops the program and removes its files; raises when it did not end cleanly (a
        sanitizer's report, a crash)."""
        status = self.stop()
        output = self.output()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)
        if status not in (0, None):
            raise RuntimeError("velmora ended with status %s: %s" % (status, output[-4000:]))


class Client:
    """One browser's worth of HTTP: plain or TLS, from a chosen local address, with cookies."""

    def __init__(self, port, tls=False, source="127.0.0.1", host="127.0.0.1"):
        self.port, self.tls, self.source, self.host = port, tls, source, host
        self.cookies = {}

    def connect(self):
        """A connection made now, its TLS handshake done, for one request later."""
        if self.tls:
            context = ssl._create_unverified_context()
            connection = http.client.HTTPSConnection(self.host, self.port, timeout=30,
                                                     context=context,
                                                     source_address=(self.source, 0))
        else:
            connection = http.client.HTTPConnection(self.host, self.port, timeout=30,
                                                    source_address=(self.source, 0))
        connection.connect()
        return connection

    def request(self, method, path, body=None, headers=None, connection=None):
        connection = connection or self.connect()
        all_headers = dict(headers or {})
        if self.cookies:
            all_headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        if body is not None:
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read()
        for line in response.headers.get_all("Set-Cookie") or []:
            name, _, rest = line.partition("=")
            value = rest.split(";", 1)[0]
            if "Max-Age=0" in line:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        connection.close()
        return response.status, response.headers, data

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, fields, connection=None):
        from urllib.parse import urlencode
        return self.request("POST", path, body=urlencode(fields), connection=connection)

    def form_token(self, path):
        status, _, data = self.get(path)
        match = re.search(rb'name="token" value="([0-9a-f]+)"', data)
        return match.group(1).decode() if match else None

    def sign_in(self, user=None, password=PASSWORD):
        token = self.form_token("/admin/login")
        return self.post("/admin/login", {"token": token, "user": user or user_name(),
                                          "password": password})
