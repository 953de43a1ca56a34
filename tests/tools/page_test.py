#!/usr/bin/python3
"""The page of tools/ladder --format html in a real browser (Debian's chromium and
chromium-driver, through python3-selenium), on a run of 100,000 messages made here. A
screenshot of the page at 1024 x 768 is left in the build tree (VELTO_BUILD_DIR,
ladder-page.png)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runlogs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LADDER = os.path.join(ROOT, "tools", "ladder")
BUILD = os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build"))

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None


# Whether the PDU arguments[0] (the last if -1) is drawn within the view, and no element is
# taller than the page's spacer (Chromium lays out nothing beyond 33,554,432 px).
SHOWN = """
var box = document.getElementById('ladder'), p = arguments[0] < 0 ? window.veltoPage.count()[1] - 1 : arguments[0];
var g = document.querySelector('#ladder g.pdu[data-index="' + p + '"]');
var tallest = Math.max.apply(null, Array.prototype.map.call(document.querySelectorAll('#ladder *'),
  function (e) { return e.getBoundingClientRect().height; }));
if (!g || tallest > 8000000) return false;
var r = g.getBoundingClientRect(), b = box.getBoundingClientRect();
return r.top >= b.top && r.bottom <= b.bottom;
"""
# The view scrolled to its end: the last PDU drawn within it. bench/ladder-page checks the
# same on its long runs.
LAST_PDU = """
var box = document.getElementById('ladder'), v = window.veltoPage;
box.scrollTop = box.scrollHeight; box.dispatchEvent(new Event('scroll')); v.draw();
""" + SHOWN.replace("arguments[0]", "-1")
# The run with FILLER notes after the send of its first PDU, which is taken after them: a
# ladder some 40 million px tall (more than Chromium lays out), one arrow across it all.
TALLER = """
var D = JSON.parse(document.getElementById('pdus').textContent), F = arguments[0];
var R = D.rows, P = D.pdus, T = D.spans, at = P.row[0], note = D.strings.push('filler') - 1;
function widen(a, v) { return a.slice(0, at + 1).concat(new Array(F).fill(v), a.slice(at + 1)); }
R.k = widen(R.k, 6); R.s = widen(R.s, 0); R.t = widen(R.t, R.t[at]); R.x = widen(R.x, note);
['row', 'r'].forEach(function (c) { P[c] = P[c].map(function (r) { return r > at ? r + F : r; }); });
['ra', 'rb'].forEach(function (c) { T[c] = T[c].map(function (h) { return h > 2 * at + 1 ? h + 2 * F : h; }); });
window.veltoPage.more(D);
return [window.veltoPage.rowY(R.k.length - 1), P.r[0] - P.row[0]];
"""


def write_page(path, *logs):
    """The page of logs, written to path; path."""
    with open(path, "wb") as f:
        subprocess.run([sys.executable, LADDER, "--format", "html", *logs], stdout=f, check=True)
    return path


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
        cls.page = write_page(os.path.join(cls.dir, "run.html"), *runlogs.write(cls.dir, 100_000, lose_every=500))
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

    def settled(self):
        """Waits out the redrawing that a selection's details may start: the panes resized,
        the ladder drawn again at their width a frame later."""
        self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "requestAnimationFrame(function () { requestAnimationFrame(function () {"
            " requestAnimationFrame(done); }); });")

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
        self.settled()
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
        self.assertGreater(top, 0)
        self.assertAlmostEqual(d.execute_script("return window.veltoPage.first()") / rows, 0.25, delta=0.02)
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

    def test_the_last_pdu_is_reachable_and_no_element_is_taller_than_the_browser_allows(self):
        d = self.driver
        d.set_window_size(1024, 768)
        rows = self.driver.execute_script("return window.veltoPage.rows")
        self.assertGreater(26 * rows, 8_000_000)  # placed by virtual coordinates
        self.assertTrue(d.execute_script(LAST_PDU), "the end of the view does not show the last PDU")
        self.assertEqual(self.errors(), [])

    def test_without_javascript_the_start_and_the_command_for_another_window(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<svg", text)
        self.assertRegex(text, r"rows left out .*tools/ladder --format svg --from [\d.]+ --to [\d.]+ ")
        for external in ('src="http', "src='http", 'href="http', "@import", "url(http"):
            self.assertNotIn(external, text)


def rgb(css):
    """(r, g, b) of a computed colour."""
    return tuple(int(float(v)) for v in re.findall(r"[\d.]+", css)[:3])


def contrast(a, b):
    """WCAG's contrast ratio of two colours."""
    def lum(c):
        c = [v / 255 for v in c]
        c = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    hi, lo = sorted((lum(a), lum(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


# What the page shows, from its computed styles: each text with its size, its colour and the
# colour behind it, and whether it lies within its pane; each bar and arrow with its colour.
LOOK = """
var out = [], box = document.getElementById('ladder').getBoundingClientRect(), lad = document.getElementById('ladder');
function behind(e) {
  for (; e; e = e.parentElement) { var c = getComputedStyle(e).backgroundColor; if (c && c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c; }
  return 'rgb(255, 255, 255)';
}
document.querySelectorAll('#ladder svg text').forEach(function (t) {
  var r = t.getBoundingClientRect(); if (r.bottom < box.top || r.top > box.bottom || !t.textContent) return;
  var note = t.closest('g.note, g.fold'), rect = note && note.querySelector('rect');
  out.push(['svg', t.textContent, parseFloat(getComputedStyle(t).fontSize), getComputedStyle(t).fill,
            rect ? getComputedStyle(rect).fill : 'rgb(255, 255, 255)', r.left >= box.left - 0.5 && r.right <= box.left + lad.clientWidth + 0.5]);
});
document.querySelectorAll('header *, #detail *').forEach(function (e) {
  var own = Array.prototype.some.call(e.childNodes, function (n) { return n.nodeType === 3 && n.textContent.trim(); });
  if (!own || e.offsetParent === null || e.closest('svg')) return;
  var p = e.closest('#detail, header').getBoundingClientRect(), r = e.getBoundingClientRect();
  out.push(['html', e.textContent.trim().slice(0, 40), parseFloat(getComputedStyle(e).fontSize), getComputedStyle(e).color,
            behind(e), r.left >= p.left - 0.5 && r.right <= p.right + 0.5]);
});
document.querySelectorAll('#ladder rect.wait, #ladder line.arrow, #ladder line.lifeline').forEach(function (e) {
  var cs = getComputedStyle(e);
  out.push(['bar', e.getAttribute('class'), 0, e.tagName === 'rect' ? cs.fill : cs.stroke, 'rgb(255, 255, 255)', true]);
});
return out;
"""


# What covers what in the view: a note's box (or mark) over any words but its own or over
# another note or an arrowhead, an arrowhead (the triangle its marker draws, 11 px long and wide) over any words.
COVERS = """
var box = document.getElementById('ladder').getBoundingClientRect(), out = [];
var svg = document.querySelector('#ladder svg'), m = svg.getScreenCTM();
function shown(r) { return r.width > 0 && r.bottom > box.top && r.top < box.bottom; }
function meet(a, b) { return a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5; }
var words = Array.prototype.filter.call(document.querySelectorAll('#ladder svg text'), function (t) {
  return t.textContent && shown(t.getBoundingClientRect()); });
var notes = Array.prototype.filter.call(document.querySelectorAll('#ladder g.note rect'), function (r) {
  return shown(r.getBoundingClientRect()); });
notes.forEach(function (n) { // a box, or to scale a mark on the lifeline (which may lie on another mark)
  var r = n.getBoundingClientRect(), mark = n.classList.contains('dot');
  words.forEach(function (t) { if (t.parentNode !== n.parentNode && meet(r, t.getBoundingClientRect())) out.push(['note', n.parentNode.textContent, t.textContent]); });
  notes.forEach(function (o) { if (o !== n && !(mark && o.classList.contains('dot')) && meet(r, o.getBoundingClientRect())) out.push(['note', n.parentNode.textContent, o.parentNode.textContent]); });
});
document.querySelectorAll('#ladder line.arrow[marker-end]').forEach(function (l) {
  var x1 = +l.getAttribute('x1'), y1 = +l.getAttribute('y1'), x2 = +l.getAttribute('x2'), y2 = +l.getAttribute('y2');
  var n = Math.hypot(x2 - x1, y2 - y1), dx = (x2 - x1) / n, dy = (y2 - y1) / n;
  var xs = [x2, x2 - 11 * dx + 5.5 * dy, x2 - 11 * dx - 5.5 * dy], ys = [y2, y2 - 11 * dy - 5.5 * dx, y2 - 11 * dy + 5.5 * dx];
  var head = {left: Math.min.apply(null, xs) * m.a + m.e, right: Math.max.apply(null, xs) * m.a + m.e,
              top: Math.min.apply(null, ys) * m.d + m.f, bottom: Math.max.apply(null, ys) * m.d + m.f};
  if (!shown({width: 1, top: head.top, bottom: head.bottom})) return;
  words.forEach(function (t) { if (meet(head, t.getBoundingClientRect())) out.push(['arrowhead', l.parentNode.getAttribute('data-index'), t.textContent]); });
  notes.forEach(function (n) { if (!n.classList.contains('dot') && meet(head, n.getBoundingClientRect())) out.push(['note over an arrowhead', l.parentNode.getAttribute('data-index'), n.parentNode.textContent]); });
});
return out;
"""
# Each arrow in view clicked at points along it (from 3 % to 97 % of its length, but where
# another arrow passes within 3 px): the PDUs a click there did not select, and how many
# points were clicked, of them over a note or another PDU's words.
ALONG = """
var v = window.veltoPage, box = document.getElementById('ladder').getBoundingClientRect(), svg = document.querySelector('#ladder svg');
var m = svg.getScreenCTM(), lines = Array.prototype.map.call(document.querySelectorAll('#ladder line.arrow'), function (l) {
  return [+l.parentNode.getAttribute('data-index'), +l.getAttribute('x1'), +l.getAttribute('y1'), +l.getAttribute('x2'), +l.getAttribute('y2')]; });
function dist(a, x, y) {
  var dx = a[3] - a[1], dy = a[4] - a[2], l = dx * dx + dy * dy, f = l ? Math.max(0, Math.min(1, ((x - a[1]) * dx + (y - a[2]) * dy) / l)) : 0;
  return Math.hypot(x - a[1] - f * dx, y - a[2] - f * dy);
}
var missed = [], points = 0, over = 0;
lines.forEach(function (a) {
  for (var k = 0; k <= 20; k++) {
    var f = 0.03 + 0.94 * k / 20, x = a[1] + f * (a[3] - a[1]), y = a[2] + f * (a[4] - a[2]);
    if (lines.some(function (b) { return b[0] !== a[0] && dist(b, x, y) < 3; })) continue;
    var cx = x * m.a + m.e, cy = y * m.d + m.f;
    if (cy < box.top + 2 || cy > box.bottom - 2) continue;
    v.select(a[0] === 0 ? 1 : 0, false);
    var e = document.elementFromPoint(cx, cy), g = e.closest('g.note, g.pdu');
    if (g && (g.classList.contains('note') || +g.getAttribute('data-index') !== a[0])) over++;
    e.dispatchEvent(new MouseEvent('click', {clientX: cx, clientY: cy, bubbles: true}));
    points++;
    if (v.current() !== a[0]) missed.push([a[0], Math.round(f * 100)]);
    lines = Array.prototype.map.call(document.querySelectorAll('#ladder line.arrow'), function (l) {
      return [+l.parentNode.getAttribute('data-index'), +l.getAttribute('x1'), +l.getAttribute('y1'), +l.getAttribute('x2'), +l.getAttribute('y2')]; });
  }
});
return [missed, points, over];
"""
# The view moved down by its height less two rows, drawn; false at the end of the run.
PAGE_ON = """
var v = window.veltoPage, box = document.getElementById('ladder'), before = v.top();
box.focus(); document.dispatchEvent(new KeyboardEvent('keydown', {key: 'PageDown', bubbles: true})); v.draw();
return v.top() > before;
"""


def srgb_to_lab(c):
    """CIELAB (D65) of an sRGB colour (0-255 each)."""
    lin = [v / 255 for v in c]
    lin = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in lin]
    x = (0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047
    y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    z = (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883
    f = lambda t: t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


def ciede2000(c1, c2):
    """The CIEDE2000 colour difference of two sRGB colours (Sharma, Wu and Dalal's formulae)."""
    from math import atan2, cos, degrees, exp, hypot, radians, sin, sqrt
    (l1, a1, b1), (l2, a2, b2) = srgb_to_lab(c1), srgb_to_lab(c2)
    cbar = (hypot(a1, b1) + hypot(a2, b2)) / 2
    g = 0.5 * (1 - sqrt(cbar ** 7 / (cbar ** 7 + 25 ** 7)))
    a1, a2 = (1 + g) * a1, (1 + g) * a2
    ch1, ch2 = hypot(a1, b1), hypot(a2, b2)
    h1, h2 = degrees(atan2(b1, a1)) % 360, degrees(atan2(b2, a2)) % 360
    dl, dc = l2 - l1, ch2 - ch1
    dh = 0 if ch1 * ch2 == 0 else (h2 - h1 if abs(h2 - h1) <= 180 else h2 - h1 - 360 if h2 > h1 else h2 - h1 + 360)
    dhh = 2 * sqrt(ch1 * ch2) * sin(radians(dh / 2))
    lbar, cbar2 = (l1 + l2) / 2, (ch1 + ch2) / 2
    if ch1 * ch2 == 0:
        hbar = h1 + h2
    elif abs(h1 - h2) <= 180:
        hbar = (h1 + h2) / 2
    else:
        hbar = (h1 + h2 + 360) / 2 if h1 + h2 < 360 else (h1 + h2 - 360) / 2
    t = (1 - 0.17 * cos(radians(hbar - 30)) + 0.24 * cos(radians(2 * hbar)) + 0.32 * cos(radians(3 * hbar + 6))
         - 0.20 * cos(radians(4 * hbar - 63)))
    sl = 1 + 0.015 * (lbar - 50) ** 2 / sqrt(20 + (lbar - 50) ** 2)
    sc, sh = 1 + 0.045 * cbar2, 1 + 0.015 * cbar2 * t
    rt = -2 * sqrt(cbar2 ** 7 / (cbar2 ** 7 + 25 ** 7)) * sin(radians(60 * exp(-(((hbar - 275) / 25) ** 2))))
    return sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dhh / sh) ** 2 + rt * (dc / sc) * (dhh / sh))


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
class RoomPage(unittest.TestCase):
    """The page of a made run of 300 messages, one in 7 lost once, and of recorded runs (a
    delay of 8 ms, reordering, duplication and corruption), as a class sees it on a
    projector: nothing clipped, large enough and in contrast at 1024 x 768, at 625 px of
    height and at 150 % zoom; the ladder as wide as its pane from the start; no note over
    words, no arrowhead over text; a click anywhere along an arrow; the details and the
    legend within their pane; a PDU never taken; the strip's marks; keys that always act or
    say why not; the address; a retransmission's story; the view to scale; export."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velto-room-")
        cls.page = write_page(os.path.join(cls.dir, "run.html"), *runlogs.write(cls.dir, 300, lose_every=7))
        five = os.path.join(ROOT, "tests", "tools", "logs")
        cls.calm = write_page(os.path.join(cls.dir, "five.html"), os.path.join(five, "five-client.sqlog"),
                              os.path.join(five, "five-server.sqlog"))
        # Recorded runs: --net "delay 8ms" (real waits and transits), reordering (a PDU
        # never taken), duplication and corruption.
        cls.recorded = {name: write_page(os.path.join(cls.dir, name + ".html"), os.path.join(five, name + "-client.sqlog"),
                                         os.path.join(five, name + "-server.sqlog"))
                        for name in ("numbered-delay8", "reorder", "dupcor")}
        # Six messages, two lost: the strip's marks far apart.
        os.makedirs(os.path.join(cls.dir, "few"))
        cls.few = write_page(os.path.join(cls.dir, "few.html"), *runlogs.write(os.path.join(cls.dir, "few"), 6, lose_every=3))
        cls.driver = browser(os.path.join(cls.dir, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, True)

    def open(self, page=None, where="", size=(1024, 768, 1)):
        d = self.driver
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": size[0], "height": size[1], "deviceScaleFactor": size[2], "mobile": False})
        d.get("about:blank")
        d.get("file://" + (page or self.page) + where)
        self.assertTrue(d.find_element(By.ID, "keys").is_displayed())
        return d

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def key(self, *keys):
        self.driver.find_element(By.TAG_NAME, "body").send_keys(*keys)

    def current(self):
        return self.js("return window.veltoPage.current()")

    def data(self, expr):
        return self.js("var D = JSON.parse(document.getElementById('pdus').textContent); return " + expr)

    def first_retransmission(self):
        return self.data("D.pdus.m.findIndex(function (m) { return m & 1; })")

    def test_in_a_room_nothing_is_clipped_and_all_is_large_enough_and_in_contrast(self):
        for size in ((1024, 768, 1), (1024, 625, 1), (683, 417, 1.5)):  # the last: 1024 x 625 at 150 %
            with self.subTest(size=size):
                d = self.open(size=size)
                self.js("window.veltoPage.select(arguments[0], true)", self.first_retransmission())
                self.assertEqual(self.js("return [document.documentElement.scrollWidth <= innerWidth, "
                                         "document.documentElement.scrollHeight <= innerHeight]"), [True, True])
                ladder = d.find_element(By.ID, "ladder").rect
                detail = d.find_element(By.ID, "detail").rect
                self.assertGreaterEqual(ladder["height"] / 26, 15 if size[2] == 1 else 6)
                self.assertGreater(detail["width"], 300)
                if size[0] == 1024:  # the details beside the ladder, whole, without scrolling
                    self.assertGreater(detail["x"], ladder["x"] + ladder["width"])
                    self.assertEqual(self.js("var e = document.getElementById('detail'); return e.scrollHeight <= e.clientHeight"), True)
                seen = self.js(LOOK)
                self.assertGreater(len([x for x in seen if x[0] == "svg"]), 30 if size[2] == 1 else 10)
                for kind, text, px, fg, bg, inside in seen:
                    with self.subTest(kind=kind, text=text):
                        self.assertTrue(inside, "clipped")
                        ratio = contrast(rgb(fg), rgb(bg))
                        if kind == "bar":
                            self.assertGreaterEqual(ratio, 3, (fg, bg))
                        else:
                            self.assertGreaterEqual(px, 14)
                            self.assertGreaterEqual(ratio, 4.5, (fg, bg))

    def test_a_click_anywhere_along_a_sloping_arrow_selects_it(self):
        d = self.open()
        self.js("window.veltoPage.select(arguments[0], true)", self.first_retransmission())
        # The lower end of the longest sloping arrow in view, far from its send row.
        point = """var best = null, want = arguments[0], box = document.getElementById('ladder').getBoundingClientRect();
            document.querySelectorAll('#ladder g.pdu line.arrow').forEach(function (l) {
              var y1 = +l.getAttribute('y1'), y2 = +l.getAttribute('y2'), p = +l.parentNode.getAttribute('data-index');
              var r = l.getBoundingClientRect();
              if (r.top < box.top + 30 || r.bottom > box.bottom - 30) return;
              if (want === p || (want < 0 && (!best || y2 - y1 > best[1]))) best = [l, y2 - y1];
            });
            var l = best[0], svg = l.ownerSVGElement, pt = svg.createSVGPoint();
            pt.x = +l.getAttribute('x1') + 0.8 * (l.getAttribute('x2') - l.getAttribute('x1'));
            pt.y = +l.getAttribute('y1') + 0.8 * (l.getAttribute('y2') - l.getAttribute('y1'));
            var at = pt.matrixTransform(svg.getScreenCTM());
            return [+l.parentNode.getAttribute('data-index'), at.x, at.y];"""
        p, _, _ = self.js(point, -1)
        y = lambda row: self.js("return window.veltoPage.rowY(arguments[0])", row)
        self.assertGreater(y(self.data(f"D.pdus.r[{p}]")) - y(self.data(f"D.pdus.row[{p}]")), 40)
        self.js("window.veltoPage.select(arguments[0], false)", p - 1)
        _, x, y = self.js(point, p)
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        action = ActionBuilder(d)
        action.pointer_action.move_to_location(int(x), int(y) + 6).click()  # beside the line, not on it
        action.perform()
        self.assertEqual(self.current(), p)

    def test_keys_always_act_or_say_why_not(self):
        d = self.open()
        self.js("window.veltoPage.select(0, true)")
        rows = self.data("D.pdus.row")
        kinds = self.data("D.rows.k")
        # s: the next state change, and the PDU there; again: the one after; S: back.
        landed = []
        for _ in range(3):
            self.key("s")
            at = self.js("return window.veltoPage.landed()")
            landed.append(at)
            self.assertEqual(kinds[at], 2)
            self.assertEqual(rows[self.current()], next(i for i in range(at, len(kinds)) if kinds[i] == 0))
        self.assertEqual(landed, sorted(set(landed)))
        self.assertNotIn(2, kinds[landed[0] + 1:landed[1]])
        self.key("S")
        self.assertEqual(self.js("return window.veltoPage.landed()"), landed[1])
        # t, a time, Enter: the keys are the ladder's again.
        self.key("t")
        self.assertEqual(self.js("return document.activeElement.id"), "goto")
        d.switch_to.active_element.send_keys("6.09", Keys.ENTER)
        self.assertNotEqual(self.js("return document.activeElement.id"), "goto")
        at = self.current()
        self.assertGreaterEqual(self.data(f"D.pdus.t[{at}]"), 6_090_000)
        self.key(Keys.ARROW_DOWN)
        self.assertEqual(self.current(), at + 1)
        # After a jump by the overview, ↓ steps from where the view is.
        overview = d.find_element(By.ID, "overview")
        webdriver.ActionChains(d).move_to_element_with_offset(overview, 0, overview.size["height"] // 4).click().perform()
        first = self.js("return window.veltoPage.first()")
        self.key(Keys.ARROW_DOWN)
        self.assertGreaterEqual(rows[self.current()], first)
        self.assertLess(rows[self.current()], first + 20)
        # Keys with nothing to go to say so.
        self.js("window.veltoPage.select(arguments[0], true)", len(rows) - 1)
        self.key(Keys.ARROW_DOWN)
        self.assertIn("last PDU", d.find_element(By.ID, "status").text)
        self.open(self.calm)
        self.js("window.veltoPage.select(0, true)")
        self.key("l")
        self.assertEqual(d.find_element(By.ID, "status").text, "No loss after this row.")
        self.assertEqual(self.current(), 0)

    def test_the_address_names_the_place(self):
        d = self.open(where="#pdu=13")
        self.assertEqual(self.current(), 12)
        self.assertTrue(d.find_element(By.CSS_SELECTOR, "#detail h2").text.startswith("PDU 13:"))
        self.key(Keys.ARROW_DOWN)
        self.assertEqual(self.js("return location.hash"), "#pdu=14")
        self.open(where="#13")  # the number alone
        self.assertEqual(self.current(), 12)
        self.open(where="#t=6.09")
        at = self.current()
        self.assertGreaterEqual(self.data(f"D.pdus.t[{at}]"), 6_090_000)
        self.assertLess(self.data(f"D.pdus.t[{at - 1}]"), 6_090_000)
        self.assertTrue(self.js("return window.veltoPage.link()").endswith(f"#pdu={at + 1}"))
        self.open(where="#pdu=99999")
        self.assertIn("has no PDU 99999", d.find_element(By.ID, "status").text)

    def test_the_legend_and_the_story_of_a_retransmission(self):
        d = self.open()
        legend = d.find_element(By.ID, "detail").text
        self.assertIn("What the ladder shows", legend)
        for bit, words, short in self.data("D.marks"):
            self.assertIn(words, legend)
            self.assertIn(short, legend)
        for what in ("lost", "from outside", "taken later", "a wait running", "state", "wrong delivery"):
            self.assertIn(what, legend)
        self.js("window.veltoPage.select(arguments[0], true)", self.first_retransmission())
        story = d.find_element(By.CSS_SELECTOR, "#detail .story").text
        self.assertRegex(story, r"^This copy went at \d+\.\d{3} s, sent because the 5 ms ACK wait set at \d+\.\d{3} s "
                                r"expired at \d+\.\d{3} s; the first copy went at \d+\.\d{3} s and was lost\.$")

    def test_the_view_to_scale_is_to_scale(self):
        """One number of px a ms for every wait and every arrow, and for the rows between
        folds; an idle stretch folded; no note over words, in rows and to scale."""
        for name, page in (("made", self.page), ("delay 8ms", self.recorded["numbered-delay8"])):
            with self.subTest(run=name):
                d = self.open(page, size=(1024, 625, 1))
                times = self.data("D.rows.t")
                self.key("v")
                k = self.js("return window.veltoPage.pxPerMs()")
                self.assertIn(f"To scale: {k} px a millisecond", d.find_element(By.ID, "status").text)
                ys = self.js("var v = window.veltoPage; return D = JSON.parse(document.getElementById('pdus').textContent)"
                             ".rows.t.map(function (t, i) { return v.rowY(i); })")
                for i in range(1, len(times)):
                    dt = times[i] - times[i - 1]
                    if dt <= 40_000:  # rows of one moment on one line, the others at their distance
                        self.assertAlmostEqual(ys[i] - ys[i - 1], k * dt / 1000, delta=0.01, msg=i)
                    else:
                        self.assertLess(ys[i] - ys[i - 1], 100, "an idle stretch not folded")
                spans = self.data("[D.spans.a, D.spans.b]")
                self.js("var b = document.getElementById('ladder'); b.scrollTop = 0; window.veltoPage.scale(true)")
                waits = arrows = 0
                while True:
                    bars = self.js("""var b = document.getElementById('ladder').getBoundingClientRect();
                        return Array.prototype.map.call(document.querySelectorAll('#ladder rect.wait'), function (r) {
                          var c = r.getBoundingClientRect(); return [+r.getAttribute('data-span'), +r.getAttribute('height'),
                          c.top > b.top + 2 && c.bottom < b.bottom - 2]; });  // not cut to the view""")
                    for j, h, whole in bars:
                        a, b = spans[0][j], spans[1][j]
                        if whole and b >= 0 and k * (b - a) / 1000 >= 2 and not any(  # nor across a fold
                                times[i] < b and a < times[i + 1] and times[i + 1] - times[i] > 40_000 for i in range(len(times) - 1)):
                            self.assertAlmostEqual(h, k * (b - a) / 1000, delta=0.01, msg=(j, a, b))
                            waits += 1
                    # Each arrow within the view from its send's time to its first receipt's (on its
                    # own row or later).
                    bottom = self.js("return document.getElementById('ladder').clientHeight") - 4
                    for p, y1, y2, sent, taken in self.js("""var D = JSON.parse(document.getElementById('pdus').textContent), P = D.pdus;
                        return Array.prototype.map.call(document.querySelectorAll('#ladder g.pdu'), function (g) {
                          var l = g.querySelector('line.arrow[marker-end]'), p = +g.getAttribute('data-index');
                          return [p, l ? +l.getAttribute('y1') : 0, l ? +l.getAttribute('y2') : 0, P.t[p],
                                  !l || P.m[p] & 32 || P.r[p] < 0 ? -1 : P.r[p] === P.row[p] ? P.rt[p] : D.rows.t[P.r[p]]]; });"""):
                        if taken >= 0 and -4 < y1 and y2 < bottom and not any(sent < times[i + 1] and times[i] < taken and times[i + 1] - times[i] > 40_000
                                                  for i in range(len(times) - 1)):
                            self.assertAlmostEqual(y2 - y1, k * (taken - sent) / 1000, delta=0.01, msg=p)
                            arrows += 1
                    self.assertEqual(self.js(COVERS), [])
                    if not self.js(PAGE_ON):
                        break
                self.assertGreater(waits, 10)
                self.assertGreater(arrows, 10)
                self.js("var b = document.getElementById('ladder'); b.scrollTop = 0; b.dispatchEvent(new Event('scroll')); "
                        "window.veltoPage.draw()")
                self.assertIn("s idle, folded", d.find_element(By.ID, "ladder").text)
                self.key("v")
                self.assertEqual(self.js("return window.veltoPage.pxPerMs()"), 0)
                self.assertAlmostEqual(self.js("return window.veltoPage.rowY(5) - window.veltoPage.rowY(4)"), 26, delta=0.01)

    def test_no_note_covers_words_and_no_arrowhead_covers_text_in_rows(self):
        for page in (self.page, *self.recorded.values()):
            with self.subTest(page=os.path.basename(page)):
                self.open(page, size=(1024, 625, 1))
                seen = 0
                while True:
                    self.assertEqual(self.js(COVERS), [])
                    seen += 1
                    if not self.js(PAGE_ON):
                        break
                self.assertGreater(seen, 1)

    def test_every_point_along_an_arrow_selects_it_over_notes_and_words(self):
        clicked = over = 0
        for page, scaled in ((self.page, False), (self.recorded["numbered-delay8"], False),
                             (self.recorded["numbered-delay8"], True), (self.recorded["reorder"], False)):
            with self.subTest(page=os.path.basename(page), scaled=scaled):
                self.open(page, size=(1024, 625, 1))
                if scaled:
                    self.key("v")
                for _ in range(6):
                    missed, points, on_top = self.js(ALONG)
                    self.assertEqual(missed, [])
                    clicked, over = clicked + points, over + on_top
                    if not self.js(PAGE_ON):
                        break
        self.assertGreater(clicked, 500)
        self.assertGreater(over, 20)  # points where a note or another PDU's words lie on the arrow

    def test_a_pdu_never_taken_stops_short_with_its_words_whole(self):
        d = self.open(self.recorded["reorder"], size=(1024, 625, 1))
        never = self.data("D.pdus.m.map(function (m, i) { return m & 64 ? i : -1; }).filter(function (i) { return i >= 0; })")
        self.assertTrue(never)
        for p in never:
            self.js("window.veltoPage.select(arguments[0], true)", p)
            g = d.find_element(By.CSS_SELECTOR, f'#ladder g.pdu[data-index="{p}"]')
            line = g.find_element(By.CSS_SELECTOR, "line.arrow")
            receiver = self.js("""var l = document.querySelectorAll('#ladder line.lifeline'), f = arguments[0];
                return +l[f === 0 ? 1 : 0].getAttribute('x1');""", self.data(f"D.pdus.f[{p}]"))
            self.assertGreater(abs(float(line.get_attribute("x2")) - receiver), 40)  # short of the lifeline
            self.assertIsNone(line.get_attribute("marker-end"))
            self.assertEqual(line.get_attribute("y1"), line.get_attribute("y2"))
            words = [t.text for t in g.find_elements(By.CSS_SELECTOR, "text.mark")]
            self.assertIn("not taken", words)
            self.assertFalse([w for w in words if "\u2026" in w], words)
            self.assertIn("no record of its receipt", d.find_element(By.ID, "detail").text)

    def test_the_ladder_fills_its_pane_at_opening(self):
        for size in ((1024, 625, 1), (1024, 768, 1), (1280, 800, 1)):
            with self.subTest(size=size):
                self.open(self.recorded["numbered-delay8"], size=size)
                drawn, pane = self.js("""var b = document.getElementById('ladder');
                    return [+b.querySelector('svg').getAttribute('width'), b.clientWidth];""")
                self.assertEqual(drawn, pane)
                marks = self.js("return Array.prototype.map.call(document.querySelectorAll('#ladder text.mark'), "
                                "function (t) { return t.firstChild.textContent; })")
                self.assertTrue(marks)
                self.assertFalse([m for m in marks if "\u2026" in m], marks)

    def test_the_details_and_the_legend_fit_their_pane_at_1024_by_625(self):
        fits = """var e = document.getElementById('detail'), d = document.documentElement;
            return e.scrollHeight <= e.clientHeight && d.scrollHeight <= innerHeight && d.scrollWidth <= innerWidth;"""
        for page in (self.page, *self.recorded.values()):
            with self.subTest(page=os.path.basename(page)):
                self.open(page, size=(1024, 625, 1))
                self.assertTrue(self.js(fits), "the legend")
                worst = self.js("""var v = window.veltoPage, e = document.getElementById('detail'), bad = [];
                    for (var p = 0; p < v.pdus; p++) { v.select(p, false); if (e.scrollHeight > e.clientHeight) bad.push([p, e.scrollHeight, e.clientHeight]); }
                    return bad;""")
                self.assertEqual(worst, [])
        for size in ((1024, 768, 1), (768, 1024, 1)):  # the latter: the details below the ladder
            with self.subTest(legend=size):
                self.open(size=size)
                self.assertTrue(self.js(fits))
        # At 768 x 625 the legend scrolls, within its pane only.
        self.open(size=(768, 625, 1))
        self.assertEqual(self.js("var d = document.documentElement; return [d.scrollHeight <= innerHeight, d.scrollWidth <= innerWidth]"),
                         [True, True])

    def test_the_overview_tells_losses_from_repetitions_by_colour_and_by_shape(self):
        self.open(self.few, size=(1024, 625, 1))
        self.js("document.getElementById('ladder').scrollTop = 1e6; window.veltoPage.draw()")  # the frame off the marks
        # A loss and a repetition alone in their stretch of the strip, and the marks drawn there.
        glyphs = self.js("""var D = JSON.parse(document.getElementById('pdus').textContent), R = D.rows, P = D.pdus;
            var c = document.querySelector('#overview canvas'), h = c.height, w = c.width, n = R.k.length;
            var px = c.getContext('2d').getImageData(0, 0, w, h).data, found = {};
            function at(i) { return Math.floor(i * h / n); }
            function kind(i) { return R.k[i] === 0 ? (P.m[R.x[i]] & 8 ? 'loss' : P.m[R.x[i]] & 7 ? 'repetition' : '') : ''; }
            for (var i = 0; i < n; i++) {
              var k = kind(i); if (!k || found[k]) continue;
              var y = at(i), alone = true;
              for (var j = 0; j < n; j++) if (j !== i && kind(j) && Math.abs(at(j) - y) < 12) alone = false;
              if (!alone || y < 12 || y > h - 12) continue;
              var mask = [], colours = [];
              for (var yy = y - 8; yy <= y + 8; yy++) for (var x = 0; x < w; x++) {
                var o = (yy * w + x) * 4, a = px[o + 3];
                if (a > 200 && !(px[o] === px[o + 1] && px[o + 1] === px[o + 2]) && !(px[o] === 31 && px[o + 1] === 78)) { mask.push([x, yy - y]); colours.push([px[o], px[o + 1], px[o + 2]]); }
              }
              found[k] = [mask, colours];
            }
            return found;""")
        self.assertEqual(sorted(glyphs), ["loss", "repetition"])

        def solid(colours):  # the colour most of the mark's pixels have
            return max(set(map(tuple, colours)), key=[tuple(c) for c in colours].count)
        loss, rep = solid(glyphs["loss"][1]), solid(glyphs["repetition"][1])
        self.assertGreaterEqual(ciede2000(loss, rep), 20, (loss, rep))
        # The shapes, without colour: the pixels each covers, about its own middle.
        shape = lambda mask: {(x - min(p[0] for p in mask), y) for x, y in mask}
        a, b = shape(glyphs["loss"][0]), shape(glyphs["repetition"][0])
        self.assertLess(len(a & b) / len(a | b), 0.6)

    def test_a_live_page_takes_the_run_again_with_its_new_words(self):
        d = self.open()
        self.js("window.veltoPage.select(5, true)")
        self.js("""var D = JSON.parse(document.getElementById('pdus').textContent);
            D.live = '/events'; D.words = ['a warning the run now says']; D.summary = 'the run as it is now';
            window.veltoPage.more(D);""")
        header = d.find_element(By.TAG_NAME, "header").text
        self.assertIn("a warning the run now says", header)
        self.assertIn("the run as it is now", header)
        self.assertEqual(self.current(), 5)  # the selection kept
        self.assertEqual(self.errors(), [])

    def errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_a_ladder_taller_than_the_browser_lays_out_keeps_its_end_in_reach(self):
        d = self.open()
        height, across = self.js(TALLER, 1_600_000)
        self.assertGreater(height, 1.2 * 33_554_432)
        self.assertGreater(across, 1_600_000)
        box = d.find_element(By.ID, "ladder")
        overview = d.find_element(By.ID, "overview")
        to_end = {
            "scrolled to the end": lambda: self.js("var b = arguments[0]; b.scrollTop = b.scrollHeight", box),
            "End": lambda: (box.click(), box.send_keys(Keys.END)),
            "the address": lambda: self.js("location.hash = '#pdu=' + window.veltoPage.count()[1]"),
            "the overview's last pixel": lambda: webdriver.ActionChains(d).move_to_element_with_offset(
                overview, 0, overview.size["height"] // 2 - 1).click().perform(),
        }
        for way, go in to_end.items():
            with self.subTest(way=way):
                self.js("location.hash = ''; window.veltoPage.select(1, true)")
                go()
                self.assertTrue(self.shown_soon(-1), "the last PDU is not drawn within the view")
        # Halfway down, the arrow across it all: cut to the view, not 40 million px long.
        webdriver.ActionChains(d).move_to_element_with_offset(overview, 0, 0).click().perform()
        self.assertTrue(self.shown_soon(0), "the arrow across the run is not drawn within the view")
        # The wheel and the page keys move the rows by as much as they say, not by as many
        # virtual px as a px of the scroll bar stands for.
        top = lambda: self.js("return window.veltoPage.top()")
        page = self.js("return arguments[0].clientHeight", box) - 2 * 26
        for way, go, by in (("wheel", lambda: webdriver.ActionChains(d).scroll_from_origin(
                                 ScrollOrigin.from_element(box), 0, 120).perform(), 120),
                            ("Page Down", lambda: box.send_keys(Keys.PAGE_DOWN), page),
                            ("Page Up", lambda: box.send_keys(Keys.PAGE_UP), -page)):
            with self.subTest(way=way):
                before = top()
                go()
                deadline = time.monotonic() + 1
                while top() == before and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertAlmostEqual(top() - before, by, delta=1)
        self.assertEqual(self.errors(), [])

    def shown_soon(self, pdu):
        """Whether the page draws PDU pdu within its view in a second, scrolling done."""
        deadline = time.monotonic() + 1
        while not self.js(SHOWN, pdu):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def test_the_rows_in_view_export_as_one_svg_file(self):
        self.open()
        self.js("window.veltoPage.select(30, true)")
        text = self.js("return window.veltoPage.exportSvg()")
        root = ET.fromstring(text.split("\n", 1)[1].encode())
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        words = " ".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text"))
        self.assertIn("DATA", words)
        self.assertIn(".arrow", "".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}style")))


IN_NAMESPACE = "VELTO_PAGE_TEST_NAMESPACE"


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
@unittest.skipUnless(os.access(os.path.join(BUILD, "client"), os.X_OK), "no client program in the build")
class LivePage(unittest.TestCase):
    """tools/ladder --follow on a real run, in a network namespace of its own (the test runs
    itself again inside one, with the browser): a line typed into the running client is on
    the page within a second, at the newest row, which the page follows."""

    def test_a_line_typed_into_the_client_is_on_the_page_within_a_second(self):
        if os.environ.get(IN_NAMESPACE) != "1":
            ns = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
            done = subprocess.run(ns + [sys.executable, os.path.abspath(__file__), "-v", "LivePage"],
                                  env=dict(os.environ, **{IN_NAMESPACE: "1"}), capture_output=True, text=True,
                                  timeout=200)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        work = tempfile.mkdtemp(prefix="velto-live-")
        self.addCleanup(shutil.rmtree, work, True)
        logs = [os.path.join(work, "client.sqlog"), os.path.join(work, "server.sqlog")]
        follow = subprocess.Popen([sys.executable, LADDER, "--follow", *logs], stderr=subprocess.PIPE, text=True)
        self.addCleanup(follow.wait)
        self.addCleanup(follow.terminate)
        self.addCleanup(follow.stderr.close)
        address = follow.stderr.readline()
        self.assertRegex(address, r"^tools/ladder: the live page is at http://127\.0\.0\.1:\d+/ ")
        url = address.split(" at ")[1].split()[0]
        d = browser(os.path.join(work, "profile"))
        self.addCleanup(d.quit)
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": 1024, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        d.get(url)
        self.assertIn("waiting for client.sqlog and server.sqlog", d.find_element(By.ID, "summary").text)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        server = subprocess.Popen([os.path.join(BUILD, "server"), "-q", "--events", logs[1]], **quiet)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        time.sleep(0.3)
        client = subprocess.Popen([os.path.join(BUILD, "client"), "-q", "--events", logs[0]], stdin=subprocess.PIPE, **quiet)
        self.addCleanup(client.wait)
        self.addCleanup(client.kill)
        self.addCleanup(client.stdin.close)
        # The client reads its input once connected: after a SYN-ACK wait that brought
        # nothing (the handshake takes 25 to 35 s).
        deadline = time.monotonic() + 90
        while True:
            if os.path.exists(logs[0]):
                with open(logs[0], "rb") as f:
                    if b'timer_expired","data":{"timer":"SYN-ACK wait"' in f.read():
                        break
            self.assertLess(time.monotonic(), deadline, "the client never connected")
            time.sleep(0.2)
        self.assertIn("ESTABLISHED", d.find_element(By.ID, "ladder").text)
        time.sleep(0.5)
        client.stdin.write(b"bonjour la classe\n")
        client.stdin.flush()
        typed = time.monotonic()
        while 'bonjour la classe' not in d.find_element(By.ID, "ladder").text:
            self.assertLess(time.monotonic() - typed, 1.0, "the line is not on the page within a second")
            time.sleep(0.02)
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
class NetworkPage(unittest.TestCase):
    """The page of a recorded run with --net "delay 1ms duplicate 20% corrupt 10%": a
    corrupted PDU shows its flipped bit in its bytes."""

    def test_the_flipped_bit_is_shown_in_the_bytes(self):
        logs = os.path.join(ROOT, "tests", "tools", "logs")
        tmp = tempfile.mkdtemp(prefix="velto-page-net-")
        self.addCleanup(shutil.rmtree, tmp, True)
        page = write_page(os.path.join(tmp, "run.html"), os.path.join(logs, "dupcor-client.sqlog"),
                          os.path.join(logs, "dupcor-server.sqlog"))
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
