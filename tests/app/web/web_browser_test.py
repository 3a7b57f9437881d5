"""The web administration in a real browser (Debian's chromium, headless, through selenium)
over https with the service's own certificate: sign in, add a folder printer, print to it with
ipptool and see the job arrive without a reload, download the document byte for byte, rename,
disable and remove the printer, a wrong password refused, and sign-out ending the session.
Screenshots of every page at 1280x800 and 390x844 go into the folder named by the second
argument."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmora_run import PASSWORD, Client, Velmora, minimal_pdf, user_name  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else ""
SHOTS = sys.argv.pop(1) if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="velmora-shots-")
SIZES = [(1280, 800), (390, 844)]
PAGES = ["/admin/", "/admin/printers", "/admin/jobs", "/admin/settings", "/admin/log",
         "/admin/help"]
WAIT = 20  # seconds any one thing may take to show


def chromium_options(profile):
    """Debian's chromium, headless, with its own profile folder."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--ignore-certificate-errors", "--user-data-dir=" + profile,
                     "--window-size=1280,800"]:
        options.add_argument(argument)
    return options


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.velmora = Velmora(PROGRAM)
        cls.velmora.start()
        cls.base = "https://127.0.0.1:%d" % cls.velmora.port
        cls.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        cls.downloads = tempfile.mkdtemp(prefix="velmora-downloads-")
        options = chromium_options(cls.profile)
        options.add_experimental_option("prefs", {
            "download.default_directory": cls.downloads, "download.prompt_for_download": False})
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": cls.downloads})
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.velmora.cleanup()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.downloads, ignore_errors=True)

    def open(self, path):
        self.driver.get(self.base + path)

    def wait(self):
        # A form's answer replaces the page: what was found on the old one goes stale.
        return WebDriverWait(self.driver, WAIT,
                             ignored_exceptions=(StaleElementReferenceException,))

    def find(self, css):
        return self.wait().until(lambda d: d.find_element(By.CSS_SELECTOR, css))

    def wait_for_text(self, text):
        """Waits until the page's main part shows text (a new page may still be loading)."""
        self.wait().until(lambda d: text in d.find_element(By.TAG_NAME, "main").text)

    def shoot(self, name):
        for width, height in SIZES:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1,
                "mobile": width < 600})
            self.driver.save_screenshot(os.path.join(SHOTS, "%s-%dx%d.png" % (name, width,
                                                                              height)))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def sign_in(self, password):
        self.open("/admin/login")
        self.find("#user").send_keys(user_name())
        self.find("#password").send_keys(password)
        self.find("form.signin button").click()

    def row_form(self, title, action):
        """The form of a printer's row that does action."""
        for form in self.driver.find_elements(By.CSS_SELECTOR, "form"):
            values = {field.get_attribute("name"): field.get_attribute("value")
                      for field in form.find_elements(By.CSS_SELECTOR, "input[type=hidden]")}
            if values.get("action") == action and values.get("name") == title:
                return form
        self.fail("no %s form for %s" % (action, title))

    def test_a_person_manages_printers_and_jobs_in_the_browser(self):
        driver = self.driver
        # A wrong password is refused, with one message for both kinds of mistake.
        self.sign_in("wrong password")
        self.wait_for_text("The user name or the password is wrong.")
        self.assertIsNone(driver.get_cookie("__Host-velmora_session"))
        self.shoot("signin")

        self.sign_in(PASSWORD)
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("Overview"))
        cookie = driver.get_cookie("__Host-velmora_session")
        self.assertTrue(cookie["httpOnly"] and cookie["secure"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.wait_for_text("SHA-256")

        # A folder printer, added through the page; the command line sees it.
        folder = os.path.join(self.velmora.root, "Received")
        self.open("/admin/printers")
        self.find("#folder").send_keys(folder)
        self.find("#folder").submit()
        # The folder did not exist: the page says it was made.
        self.wait_for_text("The printer was added, and its folder was created.")
        title = 'Save in Folder "Received"'
        self.assertIn(title, self.velmora.command("printers")[1])
        self.shoot("printers")
        # The code that adds the printers to a phone, drawn without script.
        phone = self.find("#phone-heading")
        self.assertTrue(self.find(".qr svg").is_displayed())
        driver.execute_script("arguments[0].scrollIntoView();", phone)
        self.shoot("printers-phone")
        uri = [line.split("\t")[3] for line in self.velmora.command("printers")[1].splitlines()
               if line.startswith(title)][0].replace("ipp://", "").split("/", 1)[1]

        # The jobs page shows the new job without being loaded again.
        self.open("/admin/jobs")
        driver.execute_script("window.velmoraNotReloaded = true;")
        document = os.path.join(self.velmora.root, "page.pdf")
        with open(document, "wb") as f:
            f.write(minimal_pdf())
        test = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e",
                            "print-job-named.test")
        printed = subprocess.run(
            ["ipptool", "-tf", document, "-d", "jobname=browser-job", "-d",
             "filetype=application/pdf", "ipp://127.0.0.1:%d/%s" % (self.velmora.port, uri),
             test], capture_output=True, text=True, timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stdout + printed.stderr)
        download = "#jobs a[href^='/admin/download']"
        self.find(download)
        self.assertTrue(driver.execute_script("return window.velmoraNotReloaded === true;"))
        self.shoot("jobs")

        # The download is the saved document, byte for byte.
        saved = [os.path.join(folder, name) for name in os.listdir(folder)]
        self.assertEqual(len(saved), 1, saved)
        # The live list may replace its rows between the find and the click: find it anew.
        self.wait().until(lambda d: d.find_element(By.CSS_SELECTOR, download).click() or True)
        name = os.path.basename(saved[0])
        target = os.path.join(self.downloads, name)
        WebDriverWait(driver, WAIT).until(
            lambda d: os.path.exists(target) and not os.path.exists(target + ".crdownload"))
        with open(target, "rb") as got, open(saved[0], "rb") as want:
            self.assertEqual(got.read(), want.read())

        # Rename, disable and remove through the printers page.
        self.open("/admin/printers")
        rename = self.row_form(title, "rename")
        field = rename.find_element(By.CSS_SELECTOR, "input[name=new-name]")
        field.clear()
        field.send_keys("Phone scans")
        rename.submit()
        self.wait_for_text("The printer was renamed.")
        self.assertIn("Phone scans\tsave-in-folder\tshared", self.velmora.command("printers")[1])
        self.row_form("Phone scans", "disable").submit()
        self.wait_for_text("no longer shared")
        self.assertIn("Phone scans\tsave-in-folder\twithheld",
                      self.velmora.command("printers")[1])
        # A blank name is refused beside its field.
        rename = self.row_form("Phone scans", "rename")
        field = rename.find_element(By.CSS_SELECTOR, "input[name=new-name]")
        field.clear()
        field.send_keys("   ")
        rename.submit()
        error = self.find("p.error")
        self.assertIn("can't be empty", error.text)
        self.shoot("printers-error")
        # The renamed printer's page, reached by its name, still lists its job.
        self.open("/admin/printers")
        driver.find_element(By.LINK_TEXT, "Phone scans").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("Phone scans"))
        self.wait().until(lambda d: "browser-job" in d.find_element(By.ID, "jobs").text
                          or d.find_elements(By.CSS_SELECTOR, "#jobs a[href^='/admin/download']"))
        self.assertNotIn("No job yet", self.find("#jobs").text)
        self.shoot("printer")
        # Remove asks first: one click never removes.
        self.open("/admin/printers")
        driver.find_element(By.PARTIAL_LINK_TEXT, "Remove").click()
        self.find("#remove-confirm")
        self.assertIn("Phone scans", self.velmora.command("printers")[1])
        self.shoot("printer-remove")
        self.find("#remove-confirm button.danger").click()
        self.wait_for_text("The printer was removed.")
        self.assertNotIn("Phone scans", self.velmora.command("printers")[1])

        for path in PAGES:
            self.open(path)
            self.find("main h1")
            self.shoot("page-" + (path.strip("/").split("/")[-1] or "admin"))
        # The manual's chapter on these pages, at a phone's width too, without a sideways
        # scroll.
        self.open("/admin/help")
        driver.find_element(By.PARTIAL_LINK_TEXT, "The web administration").click()
        self.find("#web")
        self.shoot("manual-web")
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        self.assertLessEqual(driver.execute_script(
            "return document.documentElement.scrollWidth;"), 390)
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # Keyboard: the first Tab reaches the skip link, which leads to the content.
        self.open("/admin/")
        driver.find_element(By.TAG_NAME, "body").send_keys("\t")
        self.assertEqual(driver.switch_to.active_element.get_attribute("class"), "skip")

        # Sign-out ends the session: its cookie no longer opens a page.
        session = driver.get_cookie("__Host-velmora_session")["value"]
        self.find("form.signout button").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("Sign in"))
        replay = Client(self.velmora.port, tls=True)
        replay.cookies = {"__Host-velmora_session": session}
        status, headers, _ = replay.get("/admin/jobs")
        self.assertEqual((status, headers["Location"]), (303, "/admin/login"))


class QueueInTheBrowser(unittest.TestCase):
    """A CUPS printer's own page against a private scheduler: its job waits while the queue is
    paused, for the page and for the phone (Get-Job-Attributes), and completes once it is
    resumed from the page; the test page reaches the queue; pause and resume change CUPS's
    queue."""

    @classmethod
    def setUpClass(cls):
        cls.velmora = Velmora(PROGRAM)
        cls.cups = os.path.join(cls.velmora.root, "cups")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                              "scripts", "private-cupsd.sh")
        started = subprocess.run(
            ["bash", "-c", 'source "$0"; velmora_cupsd_start "$1" "$(velmora_free_port)" '
             '"LogLevel warn" >/dev/null || exit 1; echo "$VELMORA_CUPSD_PID $CUPS_SERVER"',
             script, cls.cups], capture_output=True, text=True, timeout=60)
        assert started.returncode == 0, started.stdout + started.stderr
        pid, server = started.stdout.split()
        cls.cupsd = int(pid)
        cls.velmora.env["CUPS_SERVER"] = server
        cls.lp(["lpadmin", "-p", "velmora_q", "-E", "-v", "file:/dev/null", "-m", "raw"])
        status, output = cls.velmora.command("printers")
        if "velmora_q\t" not in output:
            status, output = cls.velmora.command("add-printer", "velmora_q")
            assert status == 0, output
        cls.resource = [line.split("\t")[3] for line in
                        cls.velmora.command("printers")[1].splitlines()
                        if line.startswith("velmora_q\t")][0].split("/", 3)[3]
        cls.velmora.start()
        cls.base = "https://127.0.0.1:%d" % cls.velmora.port
        cls.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                      options=chromium_options(cls.profile))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.velmora.cleanup()
        os.kill(cls.cupsd, 15)
        for _ in range(100):
            if not os.path.exists("/proc/%d" % cls.cupsd):
                break
            time.sleep(0.1)
        shutil.rmtree(cls.profile, ignore_errors=True)

    @classmethod
    def lp(cls, command):
        done = subprocess.run(command, env=cls.velmora.env, capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    shoot = Browser.shoot
    wait = Browser.wait
    find = Browser.find
    wait_for_text = Browser.wait_for_text

    def ipptool(self, test, *defines):
        uri = "ipp://127.0.0.1:%d/%s" % (self.velmora.port, self.resource)
        command = ["ipptool", "-tv"]
        for define in defines:
            command += ["-d", define]
        return subprocess.run(command + [uri, os.path.join(os.path.dirname(
            os.path.abspath(__file__)), "..", "e2e", test)], capture_output=True, text=True,
            timeout=60).stdout

    def queue_paused(self):
        return "disabled" in self.lp(["lpstat", "-p", "velmora_q"])

    def press(self, label):
        pressed = []

        def click(d):
            button = [b for b in d.find_elements(By.CSS_SELECTOR, "main button")
                      if b.text == label][0]
            button.click()
            pressed.append(button)
            return True
        self.wait().until(click)
        # The answer is a new page: wait for the pressed button's page to go (the address may
        # hold "done=" from the previous press already), then for the answer's notice.
        try:
            WebDriverWait(self.driver, WAIT).until(expected_conditions.staleness_of(pressed[-1]))
            WebDriverWait(self.driver, WAIT).until(lambda d: "done=" in d.current_url)
        except TimeoutException:
            self.fail(self.driver.find_element(By.TAG_NAME, "body").text)

    def test_the_printers_page_runs_its_cups_queue(self):
        driver = self.driver
        driver.get(self.base + "/admin/login")
        self.find("#user").send_keys(user_name())
        self.find("#password").send_keys(PASSWORD)
        self.find("form.signin button").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("Overview"))
        driver.get(self.base + "/admin/printers")
        driver.find_element(By.LINK_TEXT, "velmora_q").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("velmora_q"))
        self.wait_for_text("CUPS queue")

        # Pause from the page: CUPS's queue is stopped.
        self.press("Pause the queue")
        self.wait_for_text("The CUPS queue is paused")
        self.assertTrue(self.queue_paused())
        self.wait_for_text("Paused: it keeps its jobs")

        # A phone's job waits, for the page and for the phone alike.
        document = os.path.join(self.velmora.root, "page.pdf")
        with open(document, "wb") as f:
            f.write(minimal_pdf())
        printed = self.ipptool("print-job-named.test", "jobname=waiting-job",
                               "filetype=application/pdf", "filename=" + document)
        job = printed.split("job-id (integer) = ")[1].split()[0]
        self.wait().until(lambda d: "Waiting: the queue is paused" in
                          d.find_element(By.ID, "active").text)
        answer = self.ipptool("get-job.test", "jobid=" + job)
        self.assertIn("job-state (enum) = processing", answer)
        self.assertIn("printer-stopped", answer)
        self.assertIn("Waiting: the queue is paused", answer)
        self.shoot("printer-cups")

        # Resume from the page: CUPS prints it and the phone sees it completed.
        self.press("Resume the queue")
        self.wait_for_text("The CUPS queue is resumed")
        self.assertFalse(self.queue_paused())
        self.wait().until(lambda d: "= completed" in self.ipptool("get-job.test", "jobid=" + job))
        self.wait().until(lambda d: "waiting-job" not in d.find_element(By.ID, "active").text)

        # The test page reaches the queue.
        completed = self.lp(["lpstat", "-W", "completed", "-o", "velmora_q"])
        self.press("Print Test Page")
        self.wait_for_text("The test page was sent")
        self.wait().until(lambda d: len(self.lp(["lpstat", "-W", "all", "-o", "velmora_q"])
                                        .splitlines()) > len(completed.splitlines()))

        # Reject and accept, as CUPS's own page does.
        self.press("Reject jobs")
        self.wait_for_text("rejects new jobs")
        self.assertIn("not accepting", self.lp(["lpstat", "-a", "velmora_q"]))
        self.press("Accept jobs")
        self.wait_for_text("The CUPS queue accepts jobs")
        self.assertNotIn("not accepting", self.lp(["lpstat", "-a", "velmora_q"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
