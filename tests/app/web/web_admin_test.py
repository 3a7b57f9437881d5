"""The web administration against the running program, without a browser: forms without
their session's token, plain HTTP from another machine, ended sessions, documents outside a
printer's folder, wrong passwords and the one-time sign-in link; who may print (the allowed
clients, each printer's password and asking before opening, each job's sender) set from the
pages and applied by the running service; the iPhone profile behind the printers page's QR
code; the PC's scanners shared, renamed and unshared from the scanners page; the DNS-SD
registration's form checked beside its fields, saved without the key's secret, its status
shown, and turned off."""

import base64
import grp
import html
import json
import http.client
import glob
import os
import plistlib
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmora_run import PASSWORD, Client, Velmora, free_port, minimal_pdf, user_name  # noqa: E402

# The program under test: the first argument.
PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")


def fake_opener(folder, record):
    """A folder holding an xdg-open that appends what it is asked to open to record; a
    document keeps it busy for 15 s (as a viewer that has not returned yet), a link not."""
    os.makedirs(folder, exist_ok=True)
    opener = os.path.join(folder, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "%s"\ncase "$1" in http://*) exit 0;; esac\n'
                "exec sleep 15\n" % record)
    os.chmod(opener, 0o755)
    return folder


def run_as_nobody(function):
    """function's result (JSON-able), computed in a child process that runs as the account
    nobody (uid and gid 65534), so that the sockets it opens belong to that account."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            result = json.dumps(function()).encode()
        except BaseException as error:  # reported to the parent
            result = json.dumps({"error": repr(error)}).encode()
        os.write(write_end, result)
        os._exit(0)
    os.close(write_end)
    data = b""
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    os.waitpid(child, 0)
    return json.loads(data)


def wait_for(condition, seconds=15):
    """Polls condition (bounded); its last value."""
    deadline = time.monotonic() + seconds
    value = condition()
    while not value and time.monotonic() < deadline:
        time.sleep(0.2)
        value = condition()
    return value


class WebAdmin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Only 127.0.0.1 counts as local: 127.0.0.2 stands for another machine.
        cls.velmora = Velmora(PROGRAM, local_addresses="127.0.0.1")
        cls.prepare_documents(cls.velmora)
        cls.velmora.start()

    @classmethod
    def tearDownClass(cls):
        cls.velmora.cleanup()

    @classmethod
    def prepare_documents(cls, velmora):
        """A folder printer and a history whose records name a document inside its folder, one
        climbing out of it, and one reached through a link that points out of it."""
        cls.folder = os.path.join(velmora.root, "saved")
        status, output = velmora.command("add-folder", cls.folder)
        assert status == 0, output
        status, output = velmora.command("printers")
        cls.printer = output.split("\t")[0]
        os.makedirs(cls.folder, exist_ok=True)
        cls.inside = os.path.join(cls.folder, "inside.pdf")
        with open(cls.inside, "wb") as f:
            f.write(b"%PDF-1.4 inside\n" + bytes(range(256)))
        secret = os.path.join(velmora.root, "secret.txt")
        with open(secret, "w") as f:
            f.write("not for the web\n")
        os.symlink(secret, os.path.join(cls.folder, "link.pdf"))
        records = [("INSIDE01", cls.inside), ("CLIMBS01", cls.folder + "/../secret.txt"),
                   ("LINKED01", os.path.join(cls.folder, "link.pdf"))]
        text = '<?xml version="1.0" ?>\r\n<printjobs>\r\n'
        for job_id, path in records:
            text += ("<printjob>\r\n<printid>%s</printid>\r\n<fileformat>application/pdf"
                     "</fileformat>\r\n<printfilename>%s</printfilename>\r\n<fullfilename>%s"
                     "</fullfilename>\r\n<printName>%s</printName>\r\n<printertype>2"
                     "</printertype>\r\n<printstate>1</printstate>\r\n<copies>1</copies>\r\n"
                     "<printtime>2026-01-01 10:00</printtime>\r\n<sides>0</sides>\r\n"
                     "</printjob>\r\n" % (job_id, os.path.basename(path), path, cls.printer))
        text += "</printjobs>\r\n"
        with open(os.path.join(velmora.home, "Configuration", "PrinterJob.xml"), "w") as f:
            f.write(text)

    def signed_in(self):
        client = Client(self.velmora.port)
        status, headers, _ = client.sign_in()
        self.assertEqual(status, 303)
        self.assertIn("velmora_session", client.cookies)
        return client

    def printers(self):
        return self.velmora.command("printers")[1]

    def test_looking_at_pages_writes_nothing_to_the_log(self):
        """Pages and the live lists' polling leave the log as it was at the default level; the
        Log page shows the errors alone when asked."""
        Client(self.velmora.port).sign_in(password="wrong")  # one error to find
        client = self.signed_in()
        log = glob.glob(os.path.join(self.velmora.home, "**", "*.log"), recursive=True)[0]
        client.get("/admin/log.part")  # writes what waits in memory
        before = os.path.getsize(log)
        for _ in range(5):
            for path in ["/admin/", "/admin/jobs", "/admin/jobs.part", "/admin/jobs.active",
                         "/admin/printers", "/admin/log"]:
                self.assertEqual(client.get(path)[0], 200, path)
        client.get("/admin/log.part")
        with open(log, "rb") as f:
            f.seek(before)
            self.maxDiff = None
            self.assertEqual(f.read().decode(errors="replace"), "")
        status, _, errors = client.get("/admin/log.part?level=errors")
        self.assertEqual(status, 200)
        self.assertIn(b"sign-in from 127.0.0.1 failed", errors)
        self.assertNotIn(b"[M_INF]", errors)
        self.assertIn(b'<option value="errors" selected>',
                      client.get("/admin/log?level=errors")[2])

    def test_forms_without_their_sessions_token_are_refused(self):
        client = self.signed_in()
        token = client.form_token("/admin/printers")
        before = self.printers()
        folder = os.path.join(self.velmora.root, "forms")
        for name, fields in [
            ("no token", {"action": "add-folder", "folder": folder}),
            ("empty token", {"action": "add-folder", "folder": folder, "token": ""}),
            ("forged token", {"action": "add-folder", "folder": folder, "token": "0" * 64}),
            ("another session's token",
             {"action": "add-folder", "folder": folder,
              "token": self.signed_in().form_token("/admin/")}),
        ]:
            with self.subTest(name):
                status, _, _ = client.post("/admin/printers", fields)
                self.assertEqual(status, 403)
                self.assertEqual(self.printers(), before)
                self.assertFalse(os.path.exists(folder))
        # A form from another site is refused even with the right token.
        from urllib.parse import urlencode
        status, _, _ = client.request(
            "POST", "/admin/printers", urlencode({"action": "add-folder", "folder": folder, "token": token}),
            {"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        # The sign-in form needs its own token too.
        status, _, _ = Client(self.velmora.port).post(
            "/admin/login", {"user": user_name(), "password": "x"})
        self.assertEqual(status, 403)
        # With the token, the same form does its work, and the command line sees it.
        status, headers, page = client.post("/admin/printers",
                                            {"action": "add-folder", "folder": folder,
                                             "token": token})
        self.assertEqual(status, 303, page)
        # The folder did not exist: the answer says it was made.
        self.assertIn(b"its folder was created", client.get(headers["Location"])[2])
        added = [line.split("\t")[0] for line in self.printers().splitlines()
                 if line not in before.splitlines()]
        self.assertEqual(len(added), 1, self.printers())
        # Remove asks first: without the confirmation's answer nothing goes.
        status, headers, _ = client.post("/admin/printers", {"action": "remove", "token": token,
                                                             "name": added[0]})
        self.assertEqual(status, 303)
        self.assertIn("remove=ask", headers["Location"])
        self.assertIn(added[0], self.printers())
        status, _, _ = client.post("/admin/printers", {"action": "remove", "token": token,
                                                       "name": added[0], "confirm": "yes"})
        self.assertEqual(status, 303)
        self.assertEqual(self.printers(), before)

    def test_plain_http_from_another_machine_goes_to_https(self):
        remote = Client(self.velmora.port, source="127.0.0.2")
        for path in ["/admin/", "/admin/login", "/admin/printers?x=1"]:
            with self.subTest(path):
                status, headers, _ = remote.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(headers["Location"],
                                 "https://127.0.0.1:%d%s" % (self.velmora.port, path))
        # Not even a sign-in is taken over plain HTTP from there.
        status, _, _ = remote.post("/admin/login", {"user": user_name(), "password": "x"})
        self.assertEqual(status, 301)
        # Over TLS the same machine gets the sign-in page, and a Secure cookie.
        secure = Client(self.velmora.port, tls=True, source="127.0.0.2")
        status, headers, _ = secure.get("/admin/login")
        self.assertEqual(status, 200)
        self.assertIn("; Secure", headers["Set-Cookie"])
        self.assertIn("HttpOnly", headers["Set-Cookie"])
        self.assertIn("SameSite=Strict", headers["Set-Cookie"])
        status, headers, _ = secure.sign_in()
        self.assertEqual(status, 303)
        self.assertIn("; Secure", headers["Set-Cookie"])
        # The local address may use plain HTTP; its cookie can't be Secure there.
        status, headers, _ = Client(self.velmora.port).get("/admin/login")
        self.assertEqual(status, 200)
        self.assertNotIn("Secure", headers["Set-Cookie"])
        # IPP and the status page are not the web administration's.
        status, _, _ = remote.get("/")
        self.assertNotEqual(status, 301)

    def test_an_ended_sessions_cookie_is_refused(self):
        client = self.signed_in()
        token = client.form_token("/admin/")
        old = dict(client.cookies)
        status, _, _ = client.post("/admin/logout", {"token": token})
        self.assertEqual(status, 303)
        replay = Client(self.velmora.port)
        replay.cookies = old
        status, headers, _ = replay.get("/admin/printers")
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/admin/login")
        status, _, _ = replay.post("/admin/printers", {"action": "add-open-on-pc", "token": token})
        self.assertEqual(status, 403)
        status, _, _ = replay.get("/admin/jobs.part")
        self.assertEqual(status, 303)

    def test_a_session_works_only_from_the_account_it_was_signed_in_for(self):
        # Another account of this machine got the owner's cookie (a page it serves on
        # 127.0.0.1 receives it: cookies are not kept apart by port) and the owner's link.
        owner = self.signed_in()
        session = owner.cookies["velmora_session"]
        token = owner.form_token("/admin/settings")
        status, output = self.velmora.command("admin")
        self.assertEqual(status, 0, output)
        link = output.strip().split("/admin/", 1)[1]
        before = self.configuration("Settings.xml")
        owner_name = user_name()

        def as_nobody(source, tls, name):
            client = Client(self.velmora.port, tls=tls, source=source)
            client.cookies = {name: session}
            # Even the owner's right password does not tell it apart from a wrong one.
            signing_in = Client(self.velmora.port, tls=tls, source=source)
            status, _, page = signing_in.sign_in(owner_name)
            return [client.get("/admin/jobs")[0],
                    client.get("/admin/download?job=INSIDE01")[0],
                    client.post("/admin/access", {"token": token, "allow": "any"})[0],
                    Client(self.velmora.port, tls=tls, source=source).get("/admin/" + link)[0],
                    status, page.count(b"The user name or the password is wrong.")]
        for source, tls, name in [("127.0.0.1", False, "velmora_session"),
                                  ("127.0.0.2", True, "__Host-velmora_session")]:
            with self.subTest(source=source, tls=tls):
                self.assertEqual(run_as_nobody(lambda: as_nobody(source, tls, name)),
                                 [303, 303, 403, 403, 403, 1])
        self.assertEqual(self.configuration("Settings.xml"), before)
        # The owner's own browser goes on, and the link still opens a session for it.
        self.assertEqual(owner.get("/admin/jobs")[0], 200)
        opened = Client(self.velmora.port)
        self.assertEqual(opened.get("/admin/" + link)[0], 303)
        self.assertIn("velmora_session", opened.cookies)

    def configuration(self, name):
        with open(os.path.join(self.velmora.home, "Configuration", name)) as f:
            return f.read()

    def test_documents_outside_their_printers_folder_are_refused(self):
        client = self.signed_in()
        status, headers, data = client.get("/admin/download?job=INSIDE01")
        self.assertEqual(status, 200)
        with open(self.inside, "rb") as f:
            self.assertEqual(data, f.read())
        self.assertIn("attachment", headers["Content-Disposition"])
        for job, expected in [("CLIMBS01", 403), ("LINKED01", 403), ("NOSUCH01", 404),
                              ("../../etc", 404), ("%2e%2e%2fpasswd", 404)]:
            with self.subTest(job):
                status, _, data = client.get("/admin/download?job=" + job)
                self.assertEqual(status, expected)
                self.assertNotIn(b"not for the web", data)
        # The jobs page offers a download only for the document inside the folder.
        _, _, page = client.get("/admin/jobs")
        self.assertIn(b"download?job=INSIDE01", page)
        self.assertNotIn(b"download?job=CLIMBS01", page)
        self.assertNotIn(b"download?job=LINKED01", page)

    def test_wrong_passwords_are_refused_alike_and_slowed(self):
        # From an address of its own, so that the other tests' sign-ins are not slowed.
        client = Client(self.velmora.port, tls=True, source="127.0.0.3")
        answers = []
        for user, password in [(user_name(), "wrong"), ("nobody-here", "correct horse")]:
            started = time.monotonic()
            status, headers, data = client.sign_in(user, password)
            answers.append((status, data.count(b"The user name or the password is wrong.")))
            self.assertNotIn("__Host-velmora_session", client.cookies)
        self.assertEqual(answers, [(403, 1), (403, 1)])
        # The second failure waited before it was checked.
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        with open(os.path.join(self.velmora.home, "VelmoraForWindows.log")) as f:
            self.assertIn("a sign-in from 127.0.0.3 failed", f.read())

    def test_sign_ins_sent_at_once_wait_their_turn_or_are_refused(self):
        # From an address of its own, for a user name of its own, so that nothing else waits.
        import threading
        first = Client(self.velmora.port, tls=True, source="127.0.0.4")
        status, _, _ = first.sign_in("someone-else", "wrong")
        self.assertEqual(status, 403)
        clients = [Client(self.velmora.port, tls=True, source="127.0.0.4") for _ in range(10)]
        forms = [client.form_token("/admin/login") for client in clients]
        # Connected first, one handshake after the other (an address has only a few at once),
        # so that the guesses themselves arrive at once.
        connections = [client.connect() for client in clients]
        statuses = [None] * len(clients)

        def guess(i):
            statuses[i] = clients[i].post("/admin/login", {"token": forms[i],
                                                           "user": "someone-else",
                                                           "password": "guess %d" % i},
                                          connections[i])[0]
        threads = [threading.Thread(target=guess, args=(i,)) for i in range(len(clients))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        # One is checked at a time and two may wait; the others are refused at once.
        self.assertEqual(sorted(set(statuses)), [403, 503], statuses)
        self.assertGreaterEqual(statuses.count(503), 4, statuses)

    def test_pages_answer_only_under_names_of_this_machine(self):
        client = self.signed_in()
        port = self.velmora.port
        name = socket.gethostname().split(".")[0].lower()

        def status(path, host):
            return client.request("GET", path, None, {"Host": host})[0]
        for host, expected in [("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
                               ("%s.local:%d" % (name, port), 200),
                               ("rebound.example:%d" % port, 421),
                               ("print.example.com:%d" % port, 421)]:
            with self.subTest(host):
                self.assertEqual(status("/admin/printers", host), expected)
                self.assertEqual(status("/eSCL/ScannerStatus", host) == 421, expected == 421)
        # The host of a zone exported for this machine is one of its names from then on.
        code, output = self.velmora.command("export-zone", "example.com", "--host", "print")
        self.assertEqual(code, 0, output)
        self.assertEqual(status("/admin/printers", "print.example.com:%d" % port), 200)
        self.assertEqual(status("/admin/printers", "PRINT.example.com."), 200)

    def test_sign_in_link_opens_one_session_once(self):
        status, output = self.velmora.command("admin")
        self.assertEqual(status, 0, output)
        link = output.strip()
        prefix = "http://127.0.0.1:%d" % self.velmora.port
        self.assertTrue(link.startswith(prefix + "/admin/link?t="), link)
        client = Client(self.velmora.port)
        status, headers, _ = client.get(link[len(prefix):])
        self.assertEqual(status, 303)
        self.assertIn("velmora_session", client.cookies)
        self.assertEqual(client.get("/admin/")[0], 200)
        again = Client(self.velmora.port)
        status, _, _ = again.get(link[len(prefix):])
        self.assertEqual(status, 403)
        self.assertNotIn("velmora_session", again.cookies)

    def test_admin_open_opens_the_link_with_the_desktops_opener(self):
        record = os.path.join(self.velmora.root, "opened-by-command")
        bin_dir = fake_opener(os.path.join(self.velmora.root, "opener-bin"), record)
        env = dict(self.velmora.env, PATH=bin_dir + ":" + os.environ["PATH"])
        done = subprocess.run([PROGRAM, "admin", "--open"], env=env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(wait_for(lambda: os.path.exists(record)))
        with open(record) as f:
            link = f.read().strip()
        prefix = "http://127.0.0.1:%d" % self.velmora.port
        self.assertTrue(link.startswith(prefix + "/admin/link?t="), link)
        self.assertIn(link, done.stdout)
        client = Client(self.velmora.port)
        self.assertEqual(client.get(link[len(prefix):])[0], 303)
        self.assertEqual(client.get("/admin/")[0], 200)
        # Without an opener the command fails and gives the link to open by hand.
        empty = os.path.join(self.velmora.root, "no-opener")
        os.makedirs(empty, exist_ok=True)
        done = subprocess.run([PROGRAM, "admin", "--open"], env=dict(self.velmora.env, PATH=empty),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(prefix + "/admin/link?t=", done.stderr)
        # Any other option is a usage error, as before.
        status, output = self.velmora.command("admin", "--close")
        self.assertEqual(status, 2, output)

    def test_settings_fields_are_checked_beside_the_field(self):
        client = self.signed_in()
        token = client.form_token("/admin/settings")
        status, _, page = client.post("/admin/settings", {"token": token, "port": "80",
                                                          "work-folder": "relative/path"})
        self.assertEqual(status, 400)
        self.assertIn(b'id="port-error"', page)
        self.assertIn(b'id="work-folder-error"', page)


class ProcessingJobs(unittest.TestCase):
    """A job that an open-on-PC printer is still opening, canceled from the jobs page."""

    def setUp(self):
        self.velmora = Velmora(PROGRAM)
        self.record = os.path.join(self.velmora.root, "opened")
        bin_dir = fake_opener(os.path.join(self.velmora.root, "bin"), self.record)
        self.velmora.env["PATH"] = bin_dir + ":" + os.environ["PATH"]
        status, output = self.velmora.command("add-open-on-pc")
        self.assertEqual(status, 0, output)
        line = self.velmora.command("printers")[1].splitlines()[0]
        self.title = line.split("\t")[0]
        self.resource = line.split("\t")[3].split("/", 3)[3]
        self.velmora.start()
        self.client = Client(self.velmora.port)
        self.assertEqual(self.client.sign_in()[0], 303)

    def tearDown(self):
        self.velmora.cleanup()

    def ipptool(self, test, *defines):
        uri = "ipp://127.0.0.1:%d/%s" % (self.velmora.port, self.resource)
        command = ["ipptool", "-tv"]
        for define in defines:
            command += ["-d", define]
        return subprocess.run(command + [uri, os.path.join(E2E, test)], capture_output=True,
                              text=True, timeout=60)

    def active(self):
        return self.client.get("/admin/jobs.active")[2].decode()

    def test_a_job_being_processed_is_canceled_from_the_jobs_page(self):
        document = os.path.join(self.velmora.root, "page.pdf")
        with open(document, "wb") as f:
            f.write(minimal_pdf())
        printed = self.ipptool("print-job-named.test", "jobname=slow-job",
                               "filetype=application/pdf", "filename=" + document)
        self.assertEqual(printed.returncode, 0, printed.stdout + printed.stderr)
        self.assertTrue(wait_for(lambda: "slow-job" in self.active(), 8), self.active())
        part = self.active()
        printer = html.unescape(re.search(r'name="printer" value="([^"]*)"', part).group(1))
        job = re.search(r'name="job" value="(\d+)"', part).group(1)
        # The jobs page and the printer's own jobs page show it with its Cancel form.
        for path in ["/admin/jobs", "/admin/jobs?printer=" + printer.replace(" ", "%20")]:
            with self.subTest(path):
                page = self.client.get(path)[2].decode()
                self.assertIn("slow-job", page)
                self.assertIn('name="action" value="cancel"', page)
        fields = {"action": "cancel", "printer": printer, "job": job}
        # Without the session's token nothing happens.
        status, _, _ = self.client.post("/admin/jobs", dict(fields, token="0" * 64))
        self.assertEqual(status, 403)
        self.assertIn("slow-job", self.active())
        token = self.client.form_token("/admin/jobs")
        started = time.monotonic()
        status, headers, _ = self.client.post("/admin/jobs", dict(fields, token=token))
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/admin/jobs?done=canceled")
        # It stops at once, long before the opener's wait would have ended it as done.
        self.assertTrue(wait_for(lambda: "No job is being processed." in self.active(), 8),
                        self.active())
        self.assertLess(time.monotonic() - started, 8)
        answer = self.ipptool("get-job.test", "jobid=" + job)
        self.assertIn("job-state (enum) = canceled", answer.stdout, answer.stdout)
        self.assertIn("job-canceled-by-user", answer.stdout)
        # The history records its end as for a Cancel-Job: not done.
        jobs = self.velmora.command("jobs")[1].splitlines()
        self.assertEqual(len(jobs), 1, jobs)
        self.assertEqual(jobs[0].split("\t")[1], "failed")
        # A job that has ended can't be canceled again.
        status, _, _ = self.client.post("/admin/jobs", dict(fields, token=token))
        self.assertEqual(status, 404)
        for bad in [dict(fields, job="x1"), dict(fields, job="99999999999"),
                    dict(fields, action="delete")]:
            with self.subTest(bad):
                self.assertIn(self.client.post("/admin/jobs", dict(bad, token=token))[0],
                              (400, 404))


class OpenOnPC(unittest.TestCase):
    """A running Velmora with an open-on-PC printer; the subclasses choose the desktop it has
    (prepare) and print to it."""

    def prepare(self):
        pass

    def setUp(self):
        self.velmora = Velmora(PROGRAM)
        self.prepare()
        status, output = self.velmora.command("add-open-on-pc")
        self.assertEqual(status, 0, output)
        line = self.velmora.command("printers")[1].splitlines()[0]
        self.uri = "ipp://127.0.0.1:%d/%s" % (self.velmora.port,
                                              line.split("\t")[3].split("/", 3)[3])
        self.velmora.start()
        self.client = Client(self.velmora.port)
        self.assertEqual(self.client.sign_in()[0], 303)

    def tearDown(self):
        self.velmora.cleanup()

    def print_job(self, name):
        """Prints a one-page PDF; its job-id."""
        document = os.path.join(self.velmora.root, "page.pdf")
        with open(document, "wb") as f:
            f.write(minimal_pdf())
        printed = subprocess.run(["ipptool", "-tv", "-d", "jobname=" + name, "-d",
                                  "filetype=application/pdf", "-d", "filename=" + document,
                                  self.uri, os.path.join(E2E, "print-job-named.test")],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stdout + printed.stderr)
        return re.search(r"job-id \(integer\) = (\d+)", printed.stdout).group(1)

    def job_answer(self, job):
        """The job as its sender sees it (Get-Job-Attributes through ipptool)."""
        return subprocess.run(["ipptool", "-tv", "-d", "jobid=" + job, self.uri,
                               os.path.join(E2E, "get-job.test")],
                              capture_output=True, text=True, timeout=60).stdout


class FailedJobs(OpenOnPC):
    """A job whose document nothing could open: its sender and the jobs page say why, the
    page offers the document, and the history is cleared only after asking."""

    def prepare(self):
        bin_dir = os.path.join(self.velmora.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 4\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.velmora.env["PATH"] = bin_dir + ":" + os.environ["PATH"]

    def test_a_failed_job_says_why_offers_its_document_and_clearing_asks(self):
        job = self.print_job("unopened")
        self.assertTrue(wait_for(lambda: "= aborted" in self.job_answer(job)),
                        self.job_answer(job))
        self.assertIn("job-state-message (textWithoutLanguage) = No program on this PC could "
                      "open it", self.job_answer(job))
        page = self.client.get("/admin/jobs")[2].decode()
        self.assertIn("Failed", page)
        self.assertIn("No program on this PC could open it", page)
        self.assertIn("Kept for 7 days", page)
        link = re.search(r'href="(/admin/download\?job=[A-Z0-9]+)"', page).group(1)
        status, _, body = self.client.get(link)
        self.assertEqual((status, body), (200, minimal_pdf()))

        # Clearing asks first; a post without the confirmation's answer clears nothing.
        self.assertIn('href="/admin/jobs?clear=ask', page)
        token = self.client.form_token("/admin/jobs")
        status, headers, _ = self.client.post("/admin/jobs", {"token": token, "action": "clear"})
        self.assertEqual((status, headers["Location"]),
                         (303, "/admin/jobs?clear=ask#clear-confirm"))
        self.assertEqual(len(self.velmora.command("jobs")[1].splitlines()), 1)
        ask = self.client.get("/admin/jobs?clear=ask")[2].decode()
        self.assertIn("Clear the job history?", ask)
        status, headers, _ = self.client.post("/admin/jobs", {"token": token, "action": "clear",
                                                              "confirm": "yes"})
        self.assertEqual((status, headers["Location"]), (303, "/admin/jobs?done=cleared"))
        self.assertEqual(self.velmora.command("jobs")[1].strip(), "")
        self.assertEqual(self.client.get(link)[0], 404)


class NoDesktop(OpenOnPC):
    """Without a desktop session an open-on-PC printer says it can't deliver, and its job
    ends aborted saying why instead of seeming to work."""

    def prepare(self):
        for name in ["WAYLAND_DISPLAY", "DISPLAY"]:
            self.velmora.env.pop(name, None)

    def test_a_printer_that_opens_documents_says_it_cant_deliver(self):
        page = self.client.get("/admin/printers")[2].decode()
        self.assertIn("deliver: this PC has no desktop session", html.unescape(page))
        job = self.print_job("nowhere")
        self.assertTrue(wait_for(lambda: "= aborted" in self.job_answer(job)),
                        self.job_answer(job))
        self.assertIn("no desktop session", self.job_answer(job))
        self.assertIn("no desktop session", self.client.get("/admin/jobs")[2].decode())

    def test_the_phone_panel_says_when_other_networks_are_refused(self):
        page = self.client.get("/admin/printers")[2].decode()
        self.assertIn('id="other-networks"', page)
        self.assertIn("this PC&#39;s networks only", page)
        token = self.client.form_token("/admin/printers")
        status, _, _ = self.client.post("/admin/access", {"token": token, "allow": "any",
                                                          "login-group": ""})
        self.assertEqual(status, 303)
        self.assertNotIn('id="other-networks"', self.client.get("/admin/printers")[2].decode())


class QueueStates(unittest.TestCase):
    """The overview shows the state and reasons of the CUPS queues behind shared printers, as
    a private scheduler reports them."""

    def setUp(self):
        self.velmora = Velmora(PROGRAM)
        self.cups = os.path.join(self.velmora.root, "cups")
        script = os.path.join(HERE, "..", "..", "..", "scripts", "private-cupsd.sh")
        started = subprocess.run(
            ["bash", "-c", 'source "$0"; velmora_cupsd_start "$1" "$(velmora_free_port)" '
             '"LogLevel warn" >/dev/null || exit 1; echo "$VELMORA_CUPSD_PID $CUPS_SERVER"',
             script, self.cups], capture_output=True, text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        pid, server = started.stdout.split()
        self.cupsd = int(pid)
        self.velmora.env["CUPS_SERVER"] = server
        self.lp(["lpadmin", "-p", "velmora_q", "-E", "-v", "file:/dev/null", "-m", "raw"])

    def tearDown(self):
        self.velmora.cleanup()
        os.kill(self.cupsd, signal.SIGTERM)
        wait_for(lambda: not os.path.exists("/proc/%d" % self.cupsd), 10)

    def lp(self, command):
        done = subprocess.run(command, env=self.velmora.env, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def share_queue(self):
        # The first start shares every queue of the scheduler.
        status, output = self.velmora.command("printers")
        self.assertEqual(status, 0, output)
        if "velmora_q\t" not in output:
            status, output = self.velmora.command("add-printer", "velmora_q")
            self.assertEqual(status, 0, output)

    def test_the_overview_shows_each_queues_state_and_reasons(self):
        self.share_queue()
        self.lp(["cupsdisable", "-r", "Out of paper in tray 2", "velmora_q"])
        self.lp(["lpadmin", "-p", "velmora_q", "-o", "printer-state-reasons=media-empty-error"])
        self.velmora.start()
        client = Client(self.velmora.port)
        self.assertEqual(client.sign_in()[0], 303)
        overview = lambda: client.get("/admin/")[2].decode()
        self.assertTrue(wait_for(lambda: "CUPS queue: <span" in overview()
                                 and "stopped" in overview()), overview())
        page = overview()
        self.assertIn("reasons: <span class=\"mono\">media-empty-error</span>", page)
        self.assertIn("message: Out of paper in tray 2", page)
        # Started again: the page follows within the watcher's rounds.
        self.lp(["cupsenable", "velmora_q"])
        self.assertTrue(wait_for(lambda: ">ready</span>" in overview()), overview())
        self.assertNotIn(">stopped</span>", overview())


    def test_the_defaults_phones_are_offered_are_set_on_the_printers_page(self):
        self.share_queue()
        line = [l for l in self.velmora.command("printers")[1].splitlines()
                if l.startswith("velmora_q\t")][0]
        resource = line.split("\t")[3].split("/", 3)[3]
        self.velmora.start()
        client = Client(self.velmora.port)
        self.assertEqual(client.sign_in()[0], 303)
        printers = client.get("/admin/printers")[2].decode()
        printer_id = re.search(r'href="/admin/printer\?id=([0-9a-f-]+)">velmora_q<', printers).group(1)
        page = "/admin/printer?id=" + printer_id

        def answered():
            done = subprocess.run(
                ["ipptool", "-tv", "ipp://127.0.0.1:%d/%s" % (self.velmora.port, resource),
                 "get-printer-attributes.test"], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return dict(re.findall(r"^\s*(media-default|sides-default|print-color-mode-default)"
                                   r" \(keyword\) = (\S+)$", done.stdout, re.M))

        self.assertEqual(answered()["media-default"], "na_executive_7.25x10.5in")
        # Only what the printer supports is offered.
        shown = client.get(page)[2].decode()
        self.assertIn('<option value="iso_a4_210x297mm">', shown)
        self.assertNotIn('value="three-sided"', shown)
        token = client.form_token(page)
        fields = {"token": token, "id": printer_id, "action": "defaults",
                  "media": "iso_a4_210x297mm", "sides": "one-sided", "color-mode": "monochrome"}
        status, headers, _ = client.post("/admin/printer", fields)
        self.assertEqual(status, 303)
        self.assertIn("done=defaults", headers["Location"])
        self.assertEqual(answered(), {"media-default": "iso_a4_210x297mm",
                                      "sides-default": "one-sided",
                                      "print-color-mode-default": "monochrome"})
        self.assertIn('<option value="iso_a4_210x297mm" selected>', client.get(page)[2].decode())

        # A value the printer does not support: refused beside its field, nothing changed.
        status, _, body = client.post("/admin/printer", dict(fields, sides="three-sided",
                                                             media="iso_a5_148x210mm"))
        self.assertEqual(status, 400)
        self.assertRegex(body.decode(), r'id="sides"[^>]*aria-invalid="true"')
        self.assertIn('<p class="error" id="sides-error">This printer does not support '
                      '&quot;three-sided&quot;</p>', body.decode())
        self.assertEqual(answered()["media-default"], "iso_a4_210x297mm")

class Settings(unittest.TestCase):
    def test_a_new_port_takes_effect_in_the_running_service(self):
        velmora = Velmora(PROGRAM)
        try:
            velmora.start()
            client = Client(velmora.port)
            self.assertEqual(client.sign_in()[0], 303)
            token = client.form_token("/admin/settings")
            new_port = free_port()
            work = os.path.join(velmora.root, "work")
            status, _, page = client.post("/admin/settings", {
                "token": token, "port": str(new_port), "work-folder": work})
            self.assertEqual(status, 200)
            self.assertIn(b"restarts on port %d" % new_port, page)
            # A link leads to the page at its new address.
            self.assertIn(b'href="http://127.0.0.1:%d/admin/settings"' % new_port, page)
            # The same session goes on at the new port once the service is back.
            client.port = new_port
            for _ in range(100):
                try:
                    if client.get("/admin/settings")[0] == 200:
                        break
                except OSError:
                    pass
                time.sleep(0.1)
            status, _, page = client.get("/admin/settings")
            self.assertEqual(status, 200)
            self.assertIn(b'value="%d"' % new_port, page)
            self.assertTrue(os.path.isdir(work))
            with open(os.path.join(velmora.home, "Configuration", "Settings.xml")) as f:
                text = f.read()
            self.assertIn("<portNumber>%d</portNumber>" % new_port, text)
            self.assertIn("<workFolder>%s</workFolder>" % work, text)
        finally:
            velmora.cleanup()


def answered(port, source):
    """Whether the service answers a plain-HTTP request from the source address (False when
    it closes the connection at accept)."""
    try:
        return Client(port, source=source).get("/")[0] == 200
    except (OSError, http.client.HTTPException):
        return False


def ipp_validate_job(port, path, source="127.0.0.1", authorization=None):
    """The HTTP status of an IPP Validate-Job to the printer at path: without credentials over
    plain HTTP from this machine, or with an Authorization field over TLS from source."""
    def attribute(tag, name, value):
        return (bytes([tag]) + len(name).to_bytes(2, "big") + name.encode() +
                len(value).to_bytes(2, "big") + value.encode())
    body = (b"\x02\x00\x00\x04\x00\x00\x00\x01\x01" +
            attribute(0x47, "attributes-charset", "utf-8") +
            attribute(0x48, "attributes-natural-language", "en") +
            attribute(0x45, "printer-uri", "ipp://127.0.0.1:%d%s" % (port, path)) +
            attribute(0x42, "requesting-user-name", "tester") + b"\x03")
    headers = {"Content-Type": "application/ipp"}
    if authorization:
        headers["Authorization"] = authorization
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                                 context=ssl._create_unverified_context(),
                                                 source_address=(source, 0))
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def decode_qr(svg):
    """The text of the QR code an SVG draws: rendered by rsvg-convert, read by zbarimg."""
    with tempfile.TemporaryDirectory() as folder:
        source, picture = os.path.join(folder, "qr.svg"), os.path.join(folder, "qr.png")
        with open(source, "wb") as f:
            f.write(svg)
        subprocess.run(["rsvg-convert", "-w", "600", "-h", "600", "-b", "white", "-o", picture,
                        source], check=True, timeout=60)
        done = subprocess.run(["zbarimg", "-q", "--raw", picture], capture_output=True,
                              text=True, timeout=60)
        return done.stdout.strip()


class WhoMayPrint(unittest.TestCase):
    """One running program with a folder printer, an open-on-PC printer and a history whose
    jobs name their senders."""

    @classmethod
    def setUpClass(cls):
        cls.velmora = Velmora(PROGRAM)
        cls.folder = os.path.join(cls.velmora.root, "saved")
        os.makedirs(cls.folder)
        for command in (("add-folder", cls.folder), ("add-open-on-pc",)):
            status, output = cls.velmora.command(*command)
            assert status == 0, output
        # title -> resource path, from the printer URIs the command line lists.
        cls.paths = {}
        for line in cls.velmora.command("printers")[1].splitlines():
            fields = line.split("\t")
            cls.paths[fields[0]] = "/" + fields[3].split("/", 3)[3]
        cls.saver = next(title for title in cls.paths if title.startswith("Save in Folder"))
        cls.opener = "Open on PC"
        records = [("SENDER01", "192.0.2.9", "jo <3", "jo"), ("NOSEND01", "", "", "")]
        text = '<?xml version="1.0" ?>\r\n<printjobs>\r\n'
        for job_id, address, user, account in records:
            text += ("<printjob>\r\n<printid>%s</printid>\r\n<fileformat>application/pdf"
                     "</fileformat>\r\n<printfilename>%s.pdf</printfilename>\r\n<fullfilename>"
                     "</fullfilename>\r\n<printName>%s</printName>\r\n<printertype>2"
                     "</printertype>\r\n<printstate>1</printstate>\r\n<copies>1</copies>\r\n"
                     "<printtime>2026-01-01 10:00</printtime>\r\n<sides>0</sides>\r\n"
                     "<senderaddress>%s</senderaddress>\r\n<requestinguser>%s</requestinguser>"
                     "\r\n<authuser>%s</authuser>\r\n</printjob>\r\n"
                     % (job_id, job_id, html.escape(cls.saver), address, html.escape(user),
                        account))
        text += "</printjobs>\r\n"
        with open(os.path.join(cls.velmora.home, "Configuration", "PrinterJob.xml"), "w") as f:
            f.write(text)
        cls.velmora.start()

    @classmethod
    def tearDownClass(cls):
        cls.velmora.cleanup()

    def signed_in(self, tls=False):
        client = Client(self.velmora.port, tls=tls)
        self.assertEqual(client.sign_in()[0], 303)
        return client

    def configuration(self, name):
        with open(os.path.join(self.velmora.home, "Configuration", name)) as f:
            return f.read()

    def assert_refused_beside(self, client, path, fields, field, message, settings):
        """The form is refused (400) with message beside field, and the settings unchanged."""
        status, _, page = client.post(path, fields)
        self.assertEqual(status, 400)
        error = re.search(r'<p class="error" id="%s-error">([^<]*)</p>' % field, page.decode())
        self.assertIsNotNone(error, page)
        self.assertIn(message, html.unescape(error.group(1)))
        self.assertEqual(self.configuration("Settings.xml"), settings)

    def test_allowed_clients_are_checked_beside_the_field_and_apply_at_once(self):
        client = self.signed_in()
        token = client.form_token("/admin/settings")
        group = grp.getgrgid(os.getgid()).gr_name
        before = self.configuration("Settings.xml")
        for name, fields, field, message in [
            ("a bad network", {"allow": "list", "networks": "10.0.0.0/33"}, "networks",
             "is not a network"),
            ("an empty list", {"allow": "list", "networks": " "}, "networks",
             "List at least one network"),
            ("a list without this browser", {"allow": "list", "networks": "10.0.0.0/8"},
             "networks", "shut out this browser (127.0.0.1)"),
            ("an unknown group", {"allow": "local", "login-group": "no-such-group-vm"},
             "login-group", "There is no group named"),
            ("no choice", {"networks": "127.0.0.1/32"}, "allow", "Choose who may print"),
        ]:
            with self.subTest(name):
                self.assert_refused_beside(client, "/admin/access", dict(fields, token=token),
                                           field, message, before)
        self.assertTrue(answered(self.velmora.port, "127.0.0.2"))

        # A list that keeps this browser: saved, and the running service closes 127.0.0.2 now.
        status, headers, page = client.post("/admin/access", {
            "token": token, "allow": "list", "networks": "127.0.0.1/32, ::1",
            "login-group": group})
        self.assertEqual(status, 303, page)
        self.assertEqual(headers["Location"], "/admin/settings?done=access-saved")
        text = self.configuration("Settings.xml")
        self.assertIn("<allowedClients>127.0.0.1/32,::1/128</allowedClients>", text)
        self.assertIn("<loginGroup>%s</loginGroup>" % group, text)
        self.assertFalse(answered(self.velmora.port, "127.0.0.2"))
        self.assertTrue(answered(self.velmora.port, "127.0.0.1"))
        page = client.get("/admin/settings")[2].decode()
        self.assertRegex(page, r'id="allow-list" name="allow" value="list" checked')
        self.assertIn('value="127.0.0.1/32,::1/128"', page)

        # The command line's change shows on the page, and 127.0.0.2 is let in again.
        status, output = self.velmora.command("allow", "local")
        self.assertEqual(status, 0, output)
        page = client.get("/admin/settings")[2].decode()
        self.assertRegex(page, r'id="allow-local" name="allow" value="local" checked')
        self.assertTrue(answered(self.velmora.port, "127.0.0.2"))

    def test_dns_registration_is_checked_beside_the_field_and_reported_on_the_page(self):
        client = self.signed_in()
        token = client.form_token("/admin/settings")
        secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA=="
        keys = {}
        for name, mode in [("good", 0o600), ("open", 0o644)]:
            keys[name] = os.path.join(self.velmora.root, name + ".key")
            with open(keys[name], "w") as f:
                f.write('key "velmora-key" {\n\talgorithm hmac-sha256;\n\tsecret "%s";\n};\n'
                        % secret)
            os.chmod(keys[name], mode)
        # Nothing listens there: the registration is saved, and fails until a server answers.
        server = "127.0.0.1:%d" % free_port()
        good = {"action": "register", "dns-zone": "dyn.test", "dns-server": server,
                "dns-key-file": keys["good"], "dns-addresses": "127.0.0.1"}
        before = self.configuration("Settings.xml")
        for name, change, field, message in [
            ("a key file others can read", {"dns-key-file": keys["open"]}, "dns-key-file",
             "can be read or changed by other users (mode 0644)"),
            ("a relative key file", {"dns-key-file": "good.key"}, "dns-key-file",
             "is not a full path"),
            ("a bad server", {"dns-server": "127.0.0.1:0"}, "dns-server", 'bad port "0"'),
            ("a bad zone", {"dns-zone": "bad zone"}, "dns-zone", 'holds " "'),
            ("no zone", {"dns-zone": " "}, "dns-zone", "Name the zone"),
            ("a bad address", {"dns-addresses": "300.1.1.1"}, "dns-addresses",
             "is not an IPv4 or IPv6 address"),
        ]:
            with self.subTest(name):
                self.assert_refused_beside(client, "/admin/dns-registration",
                                           dict(good, token=token, **change), field, message,
                                           before)

        status, headers, page = client.post("/admin/dns-registration", dict(good, token=token))
        self.assertEqual(status, 303, page)
        self.assertEqual(headers["Location"], "/admin/settings?done=dns-saved")
        text = self.configuration("Settings.xml")
        self.assertIn("<dnsKeyFile>%s</dnsKeyFile>" % keys["good"], text)
        self.assertIn("<dnsAddresses>127.0.0.1</dnsAddresses>", text)
        self.assertNotIn(secret, text)

        def status_line():
            page = client.get("/admin/settings")[2].decode()
            found = re.search(r'<p id="dns-status" role="status">([^<]*)</p>', page)
            return html.unescape(found.group(1)) if found else ""
        self.assertIn("failing: no answer from 127.0.0.1 port %s" % server.split(":")[1],
                      wait_for(lambda: "failing" in status_line() and status_line()))
        self.assertIn("DNS-SD registration in zone dyn.test",
                      self.velmora.command("printers")[1])

        status, headers, _ = client.post("/admin/dns-registration",
                                         {"token": token, "action": "off"})
        self.assertEqual(headers["Location"], "/admin/settings?done=dns-off")
        self.assertEqual(status_line(), "Off.")
        self.assertNotIn("<dnsZone>dyn.test", self.configuration("Settings.xml"))

    def button_pressed(self, page, label, title):
        """aria-pressed of a printer's toggle on the printers page, None when it has none."""
        match = re.search(r'aria-pressed="(true|false)" aria-label="%s \(%s\)"'
                          % (re.escape(label), re.escape(html.escape(title))), page)
        return match and match.group(1) == "true"

    def test_each_printer_asks_for_a_password_and_before_opening_when_told(self):
        client = self.signed_in()
        token = client.form_token("/admin/printers")

        def toggle(action, title, value, expected=303):
            status, headers, page = client.post("/admin/printers", {
                "token": token, "action": action, "name": title, "value": value})
            self.assertEqual(status, expected, page)
            return headers

        def air_strings():
            status, zone = self.velmora.command("export-zone", "zone.test", "--host", "pc",
                                                "--address", "192.0.2.1")
            self.assertEqual(status, 0, zone)
            return zone.count('"air=username,password"')

        self.assertEqual(ipp_validate_job(self.velmora.port, self.paths[self.saver]), 200)
        headers = toggle("require-login", self.saver, "on")
        self.assertEqual(headers["Location"], "/admin/printers?done=login-on")
        page = client.get("/admin/printers")[2].decode()
        self.assertTrue(self.button_pressed(page, "Ask for a password", self.saver))
        self.assertFalse(self.button_pressed(page, "Ask for a password", self.opener))
        # The running printer asks now; its zone records tell clients so (both types).
        self.assertEqual(ipp_validate_job(self.velmora.port, self.paths[self.saver]), 401)
        self.assertEqual(ipp_validate_job(self.velmora.port, self.paths[self.opener]), 200)
        self.assertEqual(air_strings(), 2)

        # A printer's login and the web's sign-in take turns together: after a wrong password
        # on the web from an address, even the right one for the printer waits its turn.
        Client(self.velmora.port, tls=True, source="127.0.0.6").sign_in(password="wrong")
        credentials = base64.b64encode(("%s:%s" % (user_name(), PASSWORD)).encode()).decode()
        started = time.monotonic()
        self.assertEqual(ipp_validate_job(self.velmora.port, self.paths[self.saver], "127.0.0.6",
                                          "Basic " + credentials), 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.45)

        # Only a printer that opens documents can ask before it does.
        self.assertIsNone(self.button_pressed(page, "Ask before opening", self.saver))
        self.assertFalse(self.button_pressed(page, "Ask before opening", self.opener))
        toggle("ask-before-open", self.opener, "on")
        page = client.get("/admin/printers")[2].decode()
        self.assertTrue(self.button_pressed(page, "Ask before opening", self.opener))
        self.assertIn("<settings_askBeforeOpen>1</settings_askBeforeOpen>",
                      self.configuration("PrinterList.xml"))
        before = self.configuration("PrinterList.xml")
        toggle("ask-before-open", self.saver, "on", 400)
        toggle("require-login", "No such printer", "on", 404)
        toggle("require-login", self.opener, "maybe", 400)
        self.assertEqual(self.configuration("PrinterList.xml"), before)

        # The command line's change shows on the page.
        status, output = self.velmora.command("require-login", self.opener, "on")
        self.assertEqual(status, 0, output)
        page = client.get("/admin/printers")[2].decode()
        self.assertTrue(self.button_pressed(page, "Ask for a password", self.opener))
        self.assertEqual(air_strings(), 4)

        for action, title in [("require-login", self.saver), ("require-login", self.opener),
                              ("ask-before-open", self.opener)]:
            toggle(action, title, "off")
        page = client.get("/admin/printers")[2].decode()
        self.assertFalse(self.button_pressed(page, "Ask for a password", self.saver))
        self.assertFalse(self.button_pressed(page, "Ask before opening", self.opener))
        self.assertEqual(ipp_validate_job(self.velmora.port, self.paths[self.saver]), 200)
        self.assertEqual(air_strings(), 0)

    def test_each_job_shows_where_it_came_from(self):
        client = self.signed_in()
        for path in ["/admin/jobs", "/admin/jobs.part"]:
            with self.subTest(path):
                page = client.get(path)[2].decode()
                self.assertIn('<td data-label="From">jo &lt;3 (signed in as jo) from 192.0.2.9'
                              '</td>', page)
                self.assertIn('<td data-label="From">—</td>', page)
        self.assertIn('<th scope="col">From</th>', client.get("/admin/jobs")[2].decode())
        self.assertIn("jo <3 (signed in as jo) from 192.0.2.9", self.velmora.command("jobs")[1])

    def test_the_printers_page_offers_the_profile_by_a_qr_code_of_a_reachable_address(self):
        client = self.signed_in(tls=True)
        port = self.velmora.port
        status, output = self.velmora.command("export-profile")
        self.assertEqual(status, 0, output)
        fallback = plistlib.loads(output.encode())["PayloadContent"][0]["AirPrint"][0]
        fallback = fallback["IPAddress"]
        name = socket.gethostname().split(".")[0].lower()
        paths = sorted(path[1:] for path in self.paths.values())

        def url_host(host):
            return "[%s]" % host if ":" in host else host

        # A name that is not this machine's gets no page at all (DNS rebinding).
        status, _, _ = client.request("GET", "/admin/printers", None,
                                      {"Host": "evil.example:%d" % port})
        self.assertEqual(status, 421)
        for case, field, host in [
            ("the name the browser used", name, name if name != "localhost" else fallback),
            ("loopback, which a phone can't reach", "127.0.0.1", fallback),
        ]:
            with self.subTest(case):
                status, _, page = client.request("GET", "/admin/printers", None,
                                                 {"Host": "%s:%d" % (field, port)})
                self.assertEqual(status, 200)
                link = re.search(rb'id="profile-link" href="([^"]+)"', page)
                self.assertIsNotNone(link, page)
                url = html.unescape(link.group(1).decode())
                self.assertRegex(url, r"^https://%s:%d/admin/profile\.mobileconfig\?t=[0-9a-f]{64}$"
                                 % (re.escape(url_host(host)), port))
                svg = re.search(rb"<svg .*?</svg>", page, re.S)
                self.assertIsNotNone(svg, page)
                self.assertEqual(decode_qr(svg.group(0)), url)
                self.assertNotIn(b"<script", svg.group(0))

                # A phone that scanned it has no session: the link's token lets it in.
                phone = Client(port, tls=True)
                path = url[url.index("/admin/"):]
                status, headers, data = phone.request("GET", path, None,
                                                      {"Host": url.split("/")[2]})
                self.assertEqual(status, 200, data)
                self.assertEqual(headers["Content-Type"], "application/x-apple-aspen-config")
                self.assertIn("attachment", headers["Content-Disposition"])
                profile = plistlib.loads(data)
                printers = profile["PayloadContent"][0]["AirPrint"]
                self.assertEqual(sorted(p["ResourcePath"] for p in printers), paths)
                for printer in printers:
                    self.assertEqual((printer["IPAddress"], printer["Port"], printer["ForceTLS"]),
                                     (host, port, True))

        # Without a session, a link without its token or with a forged one is refused.
        for path in ["/admin/profile.mobileconfig", "/admin/profile.mobileconfig?t=" + "0" * 64]:
            with self.subTest(path):
                status, _, data = Client(port, tls=True).get(path)
                self.assertEqual(status, 403)
                self.assertNotIn(b"<plist", data)
        # The signed-in browser downloads it without one.
        status, _, data = client.get("/admin/profile.mobileconfig")
        self.assertEqual(status, 200)
        self.assertEqual(plistlib.loads(data)["PayloadType"], "Configuration")


def escl_answer(port, path):
    """(status, body) of a GET of the running service's eSCL path."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


class Scanners(unittest.TestCase):
    """The scanners page against SANE's test backend (two devices, a private configuration):
    each device with its name and state, shared, renamed and unshared from its forms, each
    change in the command line's list and the running service's eSCL answers at once."""

    @classmethod
    def setUpClass(cls):
        cls.velmora = Velmora(PROGRAM)
        sane = os.path.join(cls.velmora.root, "sane")
        os.makedirs(sane)
        with open(os.path.join(sane, "dll.conf"), "w") as f:
            f.write("test\n")
        with open(os.path.join(sane, "test.conf"), "w") as f:
            f.write("number_of_devices 2\n")
        cls.velmora.env["SANE_CONFIG_DIR"] = sane
        cls.velmora.start()

    @classmethod
    def tearDownClass(cls):
        cls.velmora.cleanup()

    def listed(self):
        """The command line's rows: {device: (name, state)}."""
        status, output = self.velmora.command("scanners")
        self.assertEqual(status, 0, output)
        rows = {}
        for line in output.splitlines():
            device, name, state = line.split("\t")[:3]
            rows[device] = (name, state)
        return rows

    def capabilities(self):
        return escl_answer(self.velmora.port, "/eSCL/ScannerCapabilities")

    def test_scanners_are_shared_renamed_and_unshared_from_the_page(self):
        client = Client(self.velmora.port)
        self.assertEqual(client.sign_in()[0], 303)
        status, _, page = client.get("/admin/scanners")
        self.assertEqual(status, 200)
        self.assertIn(b'href="/admin/scanners" aria-current="page"', page)
        for device in (b"test:0", b"test:1"):
            self.assertIn(b'name="device" value="' + device + b'"', page)
        self.assertEqual(page.count(b'class="state-off">not shared<'), 2)
        self.assertEqual(self.capabilities()[0], 404)
        token = client.form_token("/admin/scanners")

        # Share: the list, the command line and the service follow at once.
        status, headers, _ = client.post("/admin/scanners", {
            "token": token, "action": "share", "device": "test:0"})
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/admin/scanners?done=scanner-shared")
        self.assertEqual(self.listed()["test:0"][1], "shared")
        status, _, page = client.get("/admin/scanners?done=scanner-shared")
        self.assertIn(b"The scanner is shared.", page)
        self.assertEqual(page.count(b'class="state-ok">shared<'), 1)
        self.assertEqual(self.capabilities()[0], 200)

        # Rename: a name with markup is kept as it is and shown escaped.
        hostile = '<b>Lab & "Scan"</b>'
        status, _, _ = client.post("/admin/scanners", {
            "token": token, "action": "rename", "device": "test:0", "new-name": hostile})
        self.assertEqual(status, 303)
        self.assertEqual(self.listed()["test:0"], (hostile, "shared"))
        status, _, page = client.get("/admin/scanners")
        self.assertIn(html.escape(hostile).encode(), page)
        self.assertNotIn(b"<b>Lab", page)
        status, caps = self.capabilities()
        self.assertIn(html.escape(hostile, quote=False).encode(), caps)

        # Refusals: a taken name (beside the field), a form without its token, a device the
        # list does not show, an unknown action; none changes anything.
        before = self.listed()
        status, _, page = client.post("/admin/scanners", {
            "token": token, "action": "rename", "device": "test:1", "new-name": hostile})
        self.assertEqual(status, 400)
        self.assertIn(b'aria-invalid="true"', page)
        self.assertIn(b"another scanner is called", page)
        for name, fields, expected in [
            ("no token", {"action": "unshare", "device": "test:0"}, 403),
            ("forged token", {"token": "0" * 64, "action": "unshare", "device": "test:0"}, 403),
            ("unknown device", {"token": token, "action": "share", "device": "test:9"}, 404),
            ("unknown action", {"token": token, "action": "remove", "device": "test:0"}, 400),
        ]:
            with self.subTest(name):
                self.assertEqual(client.post("/admin/scanners", fields)[0], expected)
        self.assertEqual(self.listed(), before)

        # Unshare: gone from the service at once.
        status, _, _ = client.post("/admin/scanners", {
            "token": token, "action": "unshare", "device": "test:0"})
        self.assertEqual(status, 303)
        self.assertEqual(self.listed()["test:0"], (hostile, "not shared"))
        self.assertEqual(self.capabilities()[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
