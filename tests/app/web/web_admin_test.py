"""The web administration against the running program, without a browser: forms without
their session's token, plain HTTP from another machine, ended sessions, documents outside a
printer's folder, wrong passwords and the one-time sign-in link."""

import html
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmora_run import Client, Velmora, free_port, minimal_pdf, user_name  # noqa: E402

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
        added = [line.split("\t")[0] for line in self.printers().splitlines()
                 if line not in before.splitlines()]
        self.assertEqual(len(added), 1, self.printers())
        status, _, _ = client.post("/admin/printers", {"action": "remove", "token": token,
                                                       "name": added[0]})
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
            self.assertNotIn("velmora_session", client.cookies)
        self.assertEqual(answers, [(403, 1), (403, 1)])
        # The second failure waited before it was checked.
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        with open(os.path.join(self.velmora.home, "VelmoraForWindows.log")) as f:
            self.assertIn("a sign-in from 127.0.0.3 failed", f.read())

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

    def test_the_overview_shows_each_queues_state_and_reasons(self):
        # The first start shares every queue of the scheduler.
        status, output = self.velmora.command("printers")
        self.assertEqual(status, 0, output)
        if "velmora_q\t" not in output:
            status, output = self.velmora.command("add-printer", "velmora_q")
            self.assertEqual(status, 0, output)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
