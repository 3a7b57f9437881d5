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
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else ""
SHOTS = sys.argv.pop(1) if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="velmora-shots-")
SIZES = [(1280, 800), (390, 844)]
PAGES = ["/admin/", "/admin/printers", "/admin/jobs", "/admin/settings", "/admin/log",
         "/admin/help"]
WAIT = 20  # seconds any one thing may take to show


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.velmora = Velmora(PROGRAM)
        cls.velmora.start()
        cls.base = "https://127.0.0.1:%d" % cls.velmora.port
        cls.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        cls.downloads = tempfile.mkdtemp(prefix="velmora-downloads-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--ignore-certificate-errors",
                         "--user-data-dir=" + cls.profile, "--window-size=1280,800"]:
            options.add_argument(argument)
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
        self.wait_for_text("The printer was added.")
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
        self.open("/admin/printers")
        self.row_form("Phone scans", "remove").submit()
        self.wait_for_text("The printer was removed.")
        self.assertNotIn("Phone scans", self.velmora.command("printers")[1])

        for path in PAGES:
            self.open(path)
            self.find("main h1")
            self.shoot("page-" + (path.strip("/").split("/")[-1] or "admin"))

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
