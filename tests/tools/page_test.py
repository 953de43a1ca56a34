#!/usr/bin/python3
"""The page of tools/ladder --format html in a real browser (Debian's chromium and
chromium-driver, through python3-selenium), on a run of 100,000 messages made here. A
screenshot of the page at 1024 x 768 is left in the build tree (VELTO_BUILD_DIR,
ladder-page.png)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runlogs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LADDER = os.path.join(ROOT, "tools", "ladder")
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
    """The page of a made run of 100,000 messages, one in 500 lost once: it opens with its
    first rows and its overview, serves a click late in the run and the arrow keys from it,
    moves when the overview is clicked, and fits 1024 x 768."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velto-page-")
        logs = runlogs.write(cls.dir, 100_000, lose_every=500)
        cls.page = os.path.join(cls.dir, "run.html")
        with open(cls.page, "wb") as f:
            subprocess.run([sys.executable, LADDER, "--format", "html", *logs], stdout=f, check=True)
        cls.driver = browser(os.path.join(cls.dir, "profile"))
        cls.driver.get("file://" + cls.page)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, True)

    def shown_bytes(self):
        return self.driver.find_element(By.ID, "bytes").text.replace(" ", "").replace("\n", "")

    def hex_of(self, index):
        return self.driver.execute_script(
            "var D = JSON.parse(document.getElementById('pdus').textContent); return D.hex[D.pdus.h[arguments[0]]]",
            index)

    def errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_opens_with_its_first_rows_and_the_overview(self):
        d = self.driver
        self.assertEqual(self.errors(), [])
        self.assertTrue(d.find_element(By.ID, "keys").is_displayed())  # the script ran to its end
        d.execute_script("arguments[0].scrollTop = 0", d.find_element(By.ID, "ladder"))
        arrows = d.find_elements(By.CSS_SELECTOR, "#ladder g.pdu")
        # Only the rows on screen are drawn: a few dozen, not 200,000.
        self.assertTrue(5 < len(arrows) < 200, len(arrows))
        self.assertIn("SYN", arrows[0].text)
        overview = d.find_element(By.CSS_SELECTOR, "#overview canvas")
        self.assertGreater(overview.size["height"], 100)

    def test_a_click_late_in_the_run_shows_its_bytes_and_the_keys_step_from_it(self):
        d = self.driver
        pdus = d.execute_script("return window.veltoPage.pdus")
        late = pdus - 1000
        d.execute_script("window.veltoPage.select(arguments[0], true)", late - 1)
        arrow = d.find_element(By.CSS_SELECTOR, f'#ladder g.pdu[data-index="{late}"] text.label')
        arrow.click()
        self.assertEqual(self.shown_bytes(), self.hex_of(late))
        detail = d.find_element(By.ID, "detail").text
        self.assertIn("States", detail)
        self.assertIn("Fields", detail)
        marks = [s.get_attribute("class") for s in d.find_elements(By.CSS_SELECTOR, "#bytes span")]
        self.assertEqual(marks[:4], ["f-source_port"] * 2 + ["f-dest_port"] * 2)
        body = d.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(self.shown_bytes(), self.hex_of(late + 1))
        body.send_keys(Keys.ARROW_UP, Keys.ARROW_UP)
        self.assertEqual(self.shown_bytes(), self.hex_of(late - 1))
        self.assertIn("selected", d.find_element(By.CSS_SELECTOR, f'#ladder g.pdu[data-index="{late - 1}"]')
                      .get_attribute("class"))
        self.assertEqual(self.errors(), [])

    def test_the_overview_moves_the_view_and_the_keys_find_the_next_loss(self):
        d = self.driver
        box = d.find_element(By.ID, "ladder")
        d.execute_script("arguments[0].scrollTop = 0", box)
        overview = d.find_element(By.ID, "overview")
        # Selenium measures the offset from the element's centre.
        webdriver.ActionChains(d).move_to_element_with_offset(overview, 0, -overview.size["height"] // 4).click().perform()
        top = d.execute_script("return arguments[0].scrollTop", box)
        rows = d.execute_script("return window.veltoPage.rows")
        # A quarter down the strip: a quarter into the run.
        self.assertAlmostEqual(top / (24 * rows), 0.25, delta=0.02)
        d.find_element(By.TAG_NAME, "body").send_keys("l")
        self.assertIn("lost", d.find_element(By.ID, "detail").text)
        self.assertEqual(self.errors(), [])

    def test_at_1024_by_768_the_details_are_within_the_window(self):
        d = self.driver
        d.set_window_size(1024, 768)
        d.execute_script("window.veltoPage.select(3, true)")
        width, height = d.execute_script("return [window.innerWidth, window.innerHeight]")
        r = d.find_element(By.ID, "detail").rect
        self.assertLessEqual(r["x"] + r["width"], width)
        self.assertLessEqual(r["y"] + r["height"], height)
        self.assertGreater(r["width"], 250)
        os.makedirs(BUILD, exist_ok=True)
        self.assertTrue(d.save_screenshot(os.path.join(BUILD, "ladder-page.png")))

    def test_without_javascript_the_start_and_the_command_for_another_window(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<svg", text)
        self.assertRegex(text, r"rows left out .*tools/ladder --format svg --from [\d.]+ --to [\d.]+ ")
        for external in ('src="http', "src='http", 'href="http', "@import", "url(http"):
            self.assertNotIn(external, text)


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
class NetworkPage(unittest.TestCase):
    """The page of a recorded run with --net "delay 1ms duplicate 20% corrupt 10%": a
    corrupted PDU shows its flipped bit in its bytes."""

    def test_the_flipped_bit_is_shown_in_the_bytes(self):
        logs = os.path.join(ROOT, "tests", "tools", "logs")
        tmp = tempfile.mkdtemp(prefix="velto-page-net-")
        self.addCleanup(shutil.rmtree, tmp, True)
        page = os.path.join(tmp, "run.html")
        with open(page, "wb") as f:
            subprocess.run([sys.executable, LADDER, "--format", "html", os.path.join(logs, "dupcor-client.sqlog"),
                            os.path.join(logs, "dupcor-server.sqlog")], stdout=f, check=True)
        d = browser(os.path.join(tmp, "profile"))
        self.addCleanup(d.quit)
        d.get("file://" + page)
        # The client's DATA "ligne 12", bit 6 of byte 17 flipped: its "g" (0x67) went out as "'".
        ligne12 = d.execute_script("""var D = JSON.parse(document.getElementById('pdus').textContent);
            for (var i = 0; i < D.pdus.fb.length; i++) if (D.pdus.fb[i] === 17 * 8 + 6) return i; return -1;""")
        self.assertGreaterEqual(ligne12, 0)
        d.execute_script("window.veltoPage.select(arguments[0], true)", ligne12)
        spans = d.find_elements(By.CSS_SELECTOR, "#bytes span")
        self.assertEqual([i for i, e in enumerate(spans) if "flipped" in e.get_attribute("class")], [17])
        self.assertIn("flipped bit 6 of byte 17 (0 the least significant): 0x67 went out as 0x27",
                      d.find_element(By.ID, "detail").text)
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])


if __name__ == "__main__":
    unittest.main()
