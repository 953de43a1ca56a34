#!/usr/bin/python3
"""The page of tools/ladder --format html in a real browser (Debian's chromium and
chromium-driver, through python3-selenium): it loads with no script error, a click on an
arrow shows that PDU's bytes, the arrow keys step to the next PDU and back. A screenshot
of the page is left in the build tree (VELTO_BUILD_DIR, ladder-page.png)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LADDER = os.path.join(ROOT, "tools", "ladder")
LOGS = os.path.join(ROOT, "tests", "tools", "logs")
BUILD = os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build"))

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1400,900",
                f"--user-data-dir={profile}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # the sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
class Page(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velto-page-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.page = os.path.join(self.dir, "run.html")
        with open(self.page, "wb") as f:
            subprocess.run([sys.executable, LADDER, "--format", "html", os.path.join(LOGS, "server.qlog"),
                            os.path.join(LOGS, "client.qlog")], stdout=f, check=True)
        self.driver = browser(os.path.join(self.dir, "profile"))
        self.addCleanup(self.driver.quit)

    def shown_bytes(self):
        return self.driver.find_element(By.ID, "bytes").text.replace(" ", "").replace("\n", "")

    def test_loads_clean_then_a_click_and_the_arrow_keys_show_each_pdus_bytes(self):
        d = self.driver
        d.get("file://" + self.page)
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertIn("arrow keys", d.find_element(By.ID, "hint").text)  # the script ran to its end
        pdus = d.execute_script("return JSON.parse(document.getElementById('pdus').textContent)")
        arrows = d.find_elements(By.CSS_SELECTOR, "#ladder g.pdu")
        self.assertEqual(len(arrows), len(pdus))
        self.assertGreater(len(arrows), 3)

        # The third PDU, clicked on its label.
        arrows[2].find_element(By.CSS_SELECTOR, "text.label").click()
        self.assertEqual(self.shown_bytes(), pdus[2]["hex"])
        self.assertIn("selected", arrows[2].get_attribute("class"))
        detail = d.find_element(By.ID, "detail").text
        self.assertIn(pdus[2]["label"], detail)
        self.assertIn("States", detail)
        # Each byte is marked with its field: the ports first, the flags at 12 to 14.
        marks = [s.get_attribute("class") for s in d.find_elements(By.CSS_SELECTOR, "#bytes span")]
        self.assertEqual(marks[:4], ["f-source_port"] * 2 + ["f-dest_port"] * 2)
        self.assertEqual(marks[12:15], ["f-syn", "f-ack", "f-fin"])

        body = d.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(self.shown_bytes(), pdus[3]["hex"])
        self.assertNotIn("selected", arrows[2].get_attribute("class"))
        body.send_keys(Keys.ARROW_UP, Keys.ARROW_UP)
        self.assertEqual(self.shown_bytes(), pdus[1]["hex"])
        # A data PDU: its payload's bytes are marked too, and the receiver's deed is told.
        data = next(i for i, p in enumerate(pdus) if p["payload"] and p["action"] == "delivered")
        arrows[data].find_element(By.CSS_SELECTOR, "text.label").click()
        self.assertEqual(self.shown_bytes(), pdus[data]["hex"])
        self.assertIn("server (ESTABLISHED): delivered", d.find_element(By.ID, "detail").text)
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])

        os.makedirs(BUILD, exist_ok=True)
        self.assertTrue(d.save_screenshot(os.path.join(BUILD, "ladder-page.png")))

    def test_without_javascript_the_ladder_is_still_there(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<svg", text)
        for external in ('src="http', "src='http", 'href="http', "@import", "url(http"):
            self.assertNotIn(external, text)


if __name__ == "__main__":
    unittest.main()
