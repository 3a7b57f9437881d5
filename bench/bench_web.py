#!/usr/bin/env python3
"""The web administration beside cupsd's own web interface, in one run on loopback.

Peers: Velmora (the program given, headless, signed in through pam_wrapper's test accounts,
with a job history of 200 records written before its start) and a private cupsd (its files in
a folder of its own, 127.0.0.1 only, its web interface on) with four raw queues and 200
completed jobs. Both list the same four queues: Velmora shares the private cupsd's queues.

Figures (wrk, a load generator neither peer wrote, keep-alive connections):
  - the printers page: Velmora's /admin/printers beside cupsd's /printers/;
  - a jobs page: Velmora's /admin/jobs (200 records) beside cupsd's /jobs/?which_jobs=all
    (cupsd pages its job list at 100 jobs, so its page holds 100 of its 200 jobs);
  - Get-Printer-Attributes (requested-attributes all) on Velmora, alone and while a
    browser-like client polls the jobs page's two live fragments every 1.5 s.
Each prints requests per second, p50 and p99 latency and the ratios. Needs root (cupsd) and
wrk; every wait is bounded, every process started here is stopped by its id.

  bench_web.py VELMORA [NAME=VALUE...]   the program and the test accounts' environment
"""

import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VELMORA_SOURCE_DIR", os.path.join(HERE, ".."))
PASSWORD = "bench password"
QUEUES = ["bench", "office", "photo", "label"]
JOBS = 200
RUN_SECONDS = 5  # one wrk run
CONNECTIONS = 4  # wrk's connections (one thread)
POLL_PERIOD = 1.5  # the jobs page's script polls its fragments this often
GPA_ROUNDS = 4  # Get-Printer-Attributes runs alone and polled, alternated


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def serves(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# ---- Peers -------------------------------------------------------------------------------

class Cupsd:
    """A private cupsd with its web interface, QUEUES and JOBS completed jobs."""

    def __init__(self, folder):
        self.folder = folder
        script = os.path.join(SOURCE, "scripts", "private-cupsd.sh")
        started = subprocess.run(
            ["bash", "-c", 'source "$0"; velmora_cupsd_start "$1" "$(velmora_free_port)" '
             '"LogLevel warn" "MaxClients 1000" "WebInterface Yes" "MaxJobs 1000" '
             '"PreserveJobHistory Yes" >/dev/null || exit 1; echo "$VELMORA_CUPSD_PID $CUPS_SERVER"',
             script, folder], capture_output=True, text=True, timeout=60)
        if started.returncode != 0:
            raise RuntimeError("cupsd did not start: " + started.stdout + started.stderr)
        pid, self.server = started.stdout.split()
        self.pid = int(pid)
        self.port = int(self.server.rsplit(":", 1)[1])
        self.env = dict(os.environ, CUPS_SERVER=self.server)
        for queue in QUEUES:
            self.run(["lpadmin", "-p", queue, "-E", "-v", "file:/dev/null", "-m", "raw"])
        document = os.path.join(folder, "job.txt")
        with open(document, "w") as f:
            f.write("a job of the benchmark\n")
        for number in range(JOBS):
            self.run(["lp", "-d", QUEUES[number % len(QUEUES)], "-t", "job %d" % number, document])
        if not wait_for(lambda: self.completed() >= JOBS, 120):
            raise RuntimeError("cupsd completed %d of %d jobs" % (self.completed(), JOBS))
        # Its pages show what Velmora's show: the queues, and jobs.
        printers, jobs = self.page("/printers/"), self.page("/jobs/?which_jobs=all")
        if not all(queue in printers for queue in QUEUES) or jobs.count("<TR VALIGN=\"TOP\">") < 100:
            raise RuntimeError("cupsd's pages lack the queues or the jobs")
        self.jobs_shown = jobs.count("<TR VALIGN=\"TOP\">")

    def page(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", path)
        answer = connection.getresponse()
        data = answer.read().decode(errors="replace")
        connection.close()
        return data if answer.status == 200 else ""

    def run(self, command):
        subprocess.run(command, env=self.env, check=True, capture_output=True, timeout=30)

    def completed(self):
        listed = subprocess.run(["lpstat", "-W", "completed", "-o"], env=self.env,
                                capture_output=True, text=True, timeout=30)
        return len(listed.stdout.splitlines())

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), 10)
        shutil.rmtree(self.folder, ignore_errors=True)


def history_text(printer):
    """A job history of JOBS records (the file the program reads at its start)."""
    text = '<?xml version="1.0" ?>\r\n<printjobs>\r\n'
    for number in range(JOBS):
        text += ("<printjob>\r\n<printid>J%07d</printid>\r\n<fileformat>application/pdf"
                 "</fileformat>\r\n<printfilename>document %d.pdf</printfilename>\r\n"
                 "<fullfilename>/nonexistent/document %d.pdf</fullfilename>\r\n<printName>%s"
                 "</printName>\r\n<printertype>0</printertype>\r\n<printstate>%d</printstate>\r\n"
                 "<copies>1</copies>\r\n<printtime>2026-01-%02d 10:%02d</printtime>\r\n"
                 "<sides>0</sides>\r\n</printjob>\r\n"
                 % (number, number, number, printer, number % 7 != 0, 1 + number % 28,
                    number % 60))
    return text + "</printjobs>\r\n"


class Velmora:
    """The program, headless, sharing the private cupsd's queues, signed in once."""

    def __init__(self, program, folder, cups_server, accounts_env):
        self.folder = folder
        self.port = free_port()
        home = os.path.join(folder, "home")
        runtime = os.path.join(folder, "run")
        os.makedirs(os.path.join(home, "Configuration"))
        os.makedirs(runtime, mode=0o700)
        user = pwd.getpwuid(os.geteuid()).pw_name
        passdb = os.path.join(folder, "passdb")
        with open(passdb, "w") as f:
            f.write("%s:%s:velmora\n" % (user, PASSWORD))
        env = dict(os.environ, VELMORA_HOME=home, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), CUPS_SERVER=cups_server,
                   PAM_MATRIX_PASSWD=passdb)
        env.update(accounts_env)
        with open(os.path.join(home, "Configuration", "PrinterJob.xml"), "w") as f:
            f.write(history_text(QUEUES[0]))
        self.log = open(os.path.join(folder, "velmora.out"), "w")
        self.process = subprocess.Popen([program, "--headless", "--port", str(self.port)],
                                        env=env, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: serves(self.port) or self.process.poll() is not None, 30) \
                or self.process.poll() is not None:
            raise RuntimeError("velmora does not serve")
        self.cookie = self.sign_in(user)
        # The first start shares every queue of the scheduler: wait until all are listed.
        if not wait_for(lambda: all(q in self.get("/admin/printers")[1] for q in QUEUES), 30):
            raise RuntimeError("velmora does not list the queues")
        status, page = self.get("/admin/jobs")
        rows = page.count("<tr><td data-label=\"Time\">")
        if status != 200 or rows != JOBS:
            raise RuntimeError("the jobs page has %d rows (status %d)" % (rows, status))
        self.resource = re.search(r"ipp://[^/]+:\d+/(ipp/print/[^<\"]+)",
                                  self.get("/admin/")[1]).group(1)

    def sign_in(self, user):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", "/admin/login")
        answer = connection.getresponse()
        page = answer.read().decode()
        token = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)
        signin = answer.getheader("Set-Cookie").split(";", 1)[0]
        connection.request("POST", "/admin/login",
                           urlencode({"token": token, "user": user, "password": PASSWORD}),
                           {"Content-Type": "application/x-www-form-urlencoded",
                            "Cookie": signin})
        answer = connection.getresponse()
        answer.read()
        connection.close()
        for line in answer.headers.get_all("Set-Cookie") or []:
            if line.startswith("velmora_session=") and "Max-Age=0" not in line:
                return line.split(";", 1)[0]
        raise RuntimeError("sign-in failed: %d" % answer.status)

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", path, headers={"Cookie": self.cookie})
        answer = connection.getresponse()
        data = answer.read().decode()
        connection.close()
        return answer.status, data

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.log.close()


# ---- Load --------------------------------------------------------------------------------

def seconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def wrk(url, headers=(), script=None):
    """One wrk run: (requests per second, p50 s, p99 s, non-2xx and socket errors)."""
    command = ["wrk", "-t1", "-c%d" % CONNECTIONS, "-d%ds" % RUN_SECONDS, "--latency",
               "--timeout", "10s"]
    for header in headers:
        command += ["-H", header]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [url], capture_output=True, text=True,
                         timeout=RUN_SECONDS + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = seconds(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = seconds(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    for match in re.findall(r"Socket errors: (.*)", out):
        errors += sum(int(n) for n in re.findall(r"\d+", match))
    return rate, p50, p99, errors


def gpa_body(port, resource):
    """Get-Printer-Attributes (requested-attributes all) as IPP/2.0 bytes."""
    def attribute(tag, name, value):
        return (struct.pack(">BH", tag, len(name)) + name.encode()
                + struct.pack(">H", len(value)) + value.encode())
    return (struct.pack(">BBHI", 2, 0, 0x000B, 1) + b"\x01"
            + attribute(0x47, "attributes-charset", "utf-8")
            + attribute(0x48, "attributes-natural-language", "en")
            + attribute(0x45, "printer-uri", "ipp://127.0.0.1:%d/%s" % (port, resource))
            + attribute(0x44, "requested-attributes", "all") + b"\x03")


class Poller(threading.Thread):
    """What a browser that shows the jobs page does: fetches its two live fragments every
    POLL_PERIOD on one keep-alive connection."""

    def __init__(self, port, cookie):
        super().__init__(daemon=True)
        self.port, self.cookie = port, cookie
        self.stopping = threading.Event()
        self.fetched = self.failed = 0

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        while not self.stopping.is_set():
            for path in ["/admin/jobs.part", "/admin/jobs.active"]:
                try:
                    connection.request("GET", path, headers={"Cookie": self.cookie})
                    answer = connection.getresponse()
                    answer.read()
                    if answer.status == 200:
                        self.fetched += 1
                    else:
                        self.failed += 1
                except (OSError, http.client.HTTPException):
                    self.failed += 1
                    connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.stopping.wait(POLL_PERIOD)
        connection.close()


def row(label, figures):
    rate, p50, p99, errors = figures
    print("  %-34s %9.0f req/s  p50 %8.2f ms  p99 %8.2f ms%s"
          % (label, rate, p50 * 1e3, p99 * 1e3, "  (%d failed)" % errors if errors else ""))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    accounts_env = dict(entry.split("=", 1) for entry in sys.argv[2:])
    if os.geteuid() != 0 or not shutil.which("wrk") or not os.path.exists("/usr/sbin/cupsd"):
        print("  bench_web needs root, wrk and cupsd; nothing measured")
        return 1
    work = tempfile.mkdtemp(prefix="velmora-bench-web-")
    os.chmod(work, 0o755)
    cupsd = velmora = None
    try:
        cupsd = Cupsd(os.path.join(work, "cups"))
        velmora = Velmora(program, os.path.join(work, "velmora"), cupsd.server, accounts_env)
        own = "http://127.0.0.1:%d" % velmora.port
        peer = "http://127.0.0.1:%d" % cupsd.port
        cookie = ["Cookie: " + velmora.cookie]
        print("  %d queues on both; %d job records (Velmora's page: all of them; cupsd's page:"
              " %d of its %d completed jobs); wrk -t1 -c%d -d%ds"
              % (len(QUEUES), JOBS, cupsd.jobs_shown, JOBS, CONNECTIONS, RUN_SECONDS))
        pages = [("printers page", own + "/admin/printers", peer + "/printers/"),
                 ("jobs page", own + "/admin/jobs", peer + "/jobs/?which_jobs=all")]
        for name, ours, theirs in pages:
            mine, cups = wrk(ours, cookie), wrk(theirs)
            row("Velmora " + name, mine)
            row("cupsd " + name, cups)
            if mine[3] or cups[3]:
                print("  %s: no ratio (a peer failed requests)" % name)
            else:
                print("  %s ratio (cupsd / Velmora): p50 %.2f  p99 %.2f  (above 1: Velmora"
                      " faster)" % (name, cups[1] / mine[1], cups[2] / mine[2]))

        body = os.path.join(work, "gpa.ipp")
        with open(body, "wb") as f:
            f.write(gpa_body(velmora.port, velmora.resource))
        script = os.path.join(work, "gpa.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/ipp"\n'
                    'local file = io.open("%s", "rb")\nwrk.body = file:read("*a")\nfile:close()\n'
                    % body)
        url = own + "/" + velmora.resource
        # Alternated, so that the machine's other load falls on both alike.
        alone, polled, polls = [], [], []
        for _ in range(GPA_ROUNDS):
            alone.append(wrk(url, script=script))
            poller = Poller(velmora.port, velmora.cookie)
            poller.start()
            polled.append(wrk(url, script=script))
            poller.stopping.set()
            poller.join(timeout=15)
            polls.append((poller.fetched, poller.failed))
        for label, runs in [("Get-Printer-Attributes alone", alone),
                            ("... while the jobs page polls", polled)]:
            total = [sum(r[0] for r in runs) / len(runs), sorted(r[1] for r in runs)[-1],
                     sorted(r[2] for r in runs)[-1], sum(r[3] for r in runs)]
            row(label, total)
        # Each polled run against the alone run before it; the median of those ratios,
        # since the machine's other load moves single runs.
        ratios = sorted(p[0] / a[0] for a, p in zip(alone, polled))
        ratio = (ratios[(len(ratios) - 1) // 2] + ratios[len(ratios) // 2]) / 2
        print("  Get-Printer-Attributes rate with / without the polling page: median %.3f of"
              " %s (target >= 0.95); fragments fetched %d, failed %d"
              % (ratio, " ".join("%.3f" % r for r in ratios), sum(p[0] for p in polls),
                 sum(p[1] for p in polls)))
        return 0
    finally:
        if velmora:
            velmora.stop()
        if cupsd:
            cupsd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
