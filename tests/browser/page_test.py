#!/usr/bin/python3
"""The subscription page in a real headless Chromium, driven by chromedriver.

Runs a real quarlo-server on a loopback port with a fresh SQLite file, uploads through its API,
then looks at the page as a user's browser does. Chromium is kept off every network but
loopback. Screenshots are kept in ARTEFACT_DIR (argv[2]) for a person to look at.

usage: page_test.py QUARLO_SERVER ARTEFACT_DIR
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By

SERVER = sys.argv[1] if len(sys.argv) > 1 else "quarlo-server"
ARTEFACTS = sys.argv[2] if len(sys.argv) > 2 else "page-artefacts"
TOKEN = "5d0e3c1a-8b7f-4c2d-9e6a-1f2b3c4d5e6f"

# Texts a hostile edge (or uploader) could put in the fields the page shows.
# (A data-centre code is kept to 8 bytes, so its markup is short; the city carries the scripts.)
CANARY_DC = "<b>X</b>"
CANARY_CITY = '<script>window.canary=1</script><img src=x onerror="window.canary=2">\'&'
NODES = [
    {"Ip": "104.16.0.1", "Port": 443, "SourcePort": 51234, "TLS": True, "DataCenter": "HKG",
     "Region": "Asia Pacific", "Country": "HK", "City": "Hong Kong", "TcpDuration": 35000000,
     "DownloadSpeed": 2048.5},
    {"Ip": "2606:4700::1", "Port": 2053, "SourcePort": 0, "TLS": False, "DataCenter": CANARY_DC,
     "Region": "Asia Pacific", "Country": "JP", "City": CANARY_CITY, "TcpDuration": 41000000,
     "DownloadSpeed": 12},
]


class Server:
    """quarlo-server on 127.0.0.1, any free port, stopped by SIGTERM."""

    def __init__(self, workdir):
        env = dict(os.environ, QUARLO_SUB_TOKEN=TOKEN)
        self.log = open(os.path.join(workdir, "server.log"), "w+")
        self.proc = subprocess.Popen(
            [SERVER, "serve", "-db", "sqlite:" + os.path.join(workdir, "q.db"), "-listen", "http://127.0.0.1:0"],
            env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        self.base = None
        while self.base is None and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
            self.log.seek(0)
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)", self.log.read())
            self.base = found.group(1) if found else None
        if self.base is None:
            self.stop()
            raise RuntimeError("quarlo-server did not start")

    def upload(self, nodes):
        req = urllib.request.Request(self.base + "/sub-" + TOKEN + "/ip", data=json.dumps(nodes).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as reply:
            return json.load(reply)["sub_link"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.seek(0)
        text = self.log.read()
        self.log.close()
        return text


def browser(profile, javascript=True, phone=False, extra=()):
    """Chromium that reaches loopback alone; `extra` may name other hosts (--host-resolver-rules)."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, "--window-size=1280,900",
                # Nothing but loopback: no proxy, no name resolves, no background traffic.
                "--no-proxy-server",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
                "--disable-client-side-phishing-detection", "--no-first-run", "--no-default-browser-check",
                "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                "--lang=zh-CN"]:
        options.add_argument(arg)
    rules = [a for a in extra if a.startswith("--host-resolver-rules=")]
    for arg in list(extra) + ([] if rules else ["--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]):
        options.add_argument(arg)
    if phone:
        # A phone's viewport and pixel ratio (a desktop window cannot be made this narrow).
        options.add_experimental_option("mobileEmulation", {"deviceMetrics": {"width": 390, "height": 844,
                                                                              "pixelRatio": 2.0}})
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    return driver


def enter_code(driver, page, code):
    """Opens the page, types the code into its form and submits it; False when no answer came."""
    driver.get(page)
    form = driver.find_element(By.ID, "lookup")
    driver.find_element(By.ID, "code").send_keys(code)
    driver.find_element(By.CSS_SELECTOR, "form#lookup button[type=submit]").click()
    # The answer is a new document: wait until the form the code was typed into has gone.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            form.is_displayed()
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            # Chromium's spelling of the same thing while the new document replaces the old one.
            if "does not belong to the document" in str(e):
                return True
            raise
        time.sleep(0.05)
    return False


def node_rows(driver):
    """The cells of the page's node table, a list per row."""
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in driver.find_elements(By.CSS_SELECTOR, "tr.node")]


def zbar(png_path):
    out = subprocess.run(["zbarimg", "--raw", "-q", png_path], capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class PageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarlo-page-")
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.server = Server(cls.work)
        cls.code = cls.server.upload(NODES)
        cls.feed = cls.server.base + "/sub/" + cls.code
        cls.driver = browser(os.path.join(cls.work, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        log = cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        # The code went in a form body, so no access-log line may hold it.
        assert cls.code not in log, "the code appears in the server's log"

    def enter(self, driver, code):
        if not enter_code(driver, self.server.base + "/subscribe", code):
            self.fail("the form was not submitted")

    def test_the_code_shows_the_nodes_and_the_copy_target_is_the_feed(self):
        d = self.driver
        self.enter(d, self.code)
        self.assertEqual(d.find_element(By.ID, "feed").get_attribute("value"), self.feed)
        rows = node_rows(d)
        self.assertEqual([r[0] for r in rows], ["104.16.0.1", "2606:4700::1"])  # best first
        self.assertEqual(rows[0][1:], ["443", "是", "HKG", "Asia Pacific / HK / Hong Kong", "35 ms", "2048.5 KB/s"])
        copy = d.find_element(By.ID, "copy")
        self.assertTrue(copy.is_displayed())  # script adds the button
        copy.click()
        time.sleep(0.3)
        self.assertEqual(copy.text, "已复制")
        d.save_screenshot(os.path.join(ARTEFACTS, "page-desktop.png"))

    def test_uploaded_markup_is_shown_as_text_and_runs_nothing(self):
        d = self.driver
        d.get_log("browser")  # drop what earlier pages logged
        self.enter(d, self.code)
        rows = node_rows(d)
        self.assertEqual(rows[1][3], CANARY_DC)
        self.assertEqual(rows[1][4], "Asia Pacific / JP / " + CANARY_CITY)
        self.assertIsNone(d.execute_script("return window.canary === undefined ? null : window.canary"))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img, main script"), [])
        problems = [e["message"] for e in d.get_log("browser")
                    if "Content Security Policy" in e["message"] or e["level"] == "SEVERE"]
        self.assertEqual(problems, [])

    def test_the_qr_code_reads_back_as_the_feed(self):
        d = self.driver
        self.enter(d, self.code)
        path = os.path.join(ARTEFACTS, "qr.png")
        with open(path, "wb") as f:
            f.write(d.find_element(By.ID, "qr").screenshot_as_png)
        self.assertEqual(zbar(path), self.feed)

    def test_a_wrong_code_shows_the_not_found_page(self):
        d = self.driver
        wrong = ("0" if self.code[0] != "0" else "1") + self.code[1:]
        for code in [wrong, "not a code", "<b>x</b>"]:
            with self.subTest(code=code):
                self.enter(d, code)
                self.assertEqual(d.title, "未找到订阅")
                self.assertIn("未找到", d.find_element(By.ID, "note").text)
                self.assertEqual(d.find_elements(By.ID, "feed"), [])
                self.assertNotIn(code, d.page_source)

    def test_a_code_in_the_fragment_is_looked_up_and_dropped_from_the_address(self):
        d = self.driver
        d.get(self.server.base + "/subscribe#" + self.code)
        deadline = time.monotonic() + 10
        while not d.find_elements(By.ID, "feed") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(d.find_element(By.ID, "feed").get_attribute("value"), self.feed)
        self.assertNotIn(self.code, d.current_url)

    def test_phone_width(self):
        phone = browser(os.path.join(self.work, "phone"), phone=True)
        try:
            self.enter(phone, self.code)
            self.assertEqual(len(node_rows(phone)), 2)
            # Nothing but the table may be wider than the screen; it scrolls in its own box.
            wide = phone.execute_script("return document.documentElement.scrollWidth > window.innerWidth")
            self.assertFalse(wide)
            phone.save_screenshot(os.path.join(ARTEFACTS, "page-phone.png"))
            phone.get(self.server.base + "/subscribe")
            phone.save_screenshot(os.path.join(ARTEFACTS, "form-phone.png"))
        finally:
            phone.quit()

    def test_without_javascript_the_page_still_works(self):
        plain = browser(os.path.join(self.work, "nojs"), javascript=False)
        try:
            self.enter(plain, self.code)
            self.assertEqual(plain.find_element(By.ID, "feed").get_attribute("value"), self.feed)
            self.assertEqual(len(node_rows(plain)), 2)
            self.assertFalse(plain.find_element(By.ID, "copy").is_displayed())  # only the script shows it
            plain.save_screenshot(os.path.join(ARTEFACTS, "page-nojs.png"))
        finally:
            plain.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
