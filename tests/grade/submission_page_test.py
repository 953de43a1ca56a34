#!/usr/bin/python3
"""A submission's page of tools/grade in a real browser (Debian's chromium and
chromium-driver, through python3-selenium): long lines of a failing drill's exchange
and of its reason wrap within the page, the script is shown around the line that the
reason names, and a texts check shows the rules' line beside the printed one with the
difference marked."""

import os
import sys
import tempfile
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from page_test import browser, webdriver  # noqa: E402
from velto.grade import page  # noqa: E402
from velto.grade.checks import Check, Result  # noqa: E402
from velto.grade.submission import Submission  # noqa: E402

# Whether anything is wider than the view: the page itself, or a box that scrolls sideways.
WIDER = """
var w = document.documentElement.clientWidth, out = [];
if (document.documentElement.scrollWidth > w) out.push('the page');
document.querySelectorAll('pre, div, p, td, code').forEach(function (e) {
  if (e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > w + 1) out.push(e.tagName + ': ' + e.textContent.slice(0, 60));
});
return out;
"""


def results():
    drill = Check("drill.server_rows", "the server's decision table", "server", "drill", shown="server_rows.drill",
                  points=8)
    timeline = "\n".join(f"{0.1 * i:9.3f}          ◀── DATA seq 0 sport 0 dport 1234 \"{'A' * 300}\"" for i in range(5))
    failing = Result(drill, False, "server_rows.drill:25 `+0 ±5ms > ACK ack 0`: expected ACK ack 0; came " + "x" * 400,
                     where="server_rows.drill:25: +0 ±5ms > ACK ack 0 seq -1 sport 1234 dport 0 len 0",
                     expected="ACK ack 0 seq -1 sport 1234 dport 0 len 0 " * 6, came="ACK ack 1 " * 40,
                     details="  the exchange so far:\n" + timeline, line=25,
                     script={n: (n == 25, f"+0 ±5ms > ACK ack {n}") for n in range(22, 29)})
    texts = Check("exchange.server.texts", "the server's own lines", "both", "exchange", points=4)
    wording = Result(texts, False, "own line 7: expected '[KESTO] Message Recu : '; came …",
                     where="own line 7", expected="'[KESTO] Message Recu : '", came="'[KESTO] Message recu : '",
                     lines=("[KESTO] Message Recu : ", "[KESTO] Message recu : "))
    return [failing, wording]


@unittest.skipIf(webdriver is None, "python3-selenium is not installed")
@unittest.skipIf(not os.path.exists("/usr/bin/chromedriver"), "chromium-driver is not installed")
class SubmissionPage(unittest.TestCase):
    def test_long_lines_wrap_and_the_script_and_the_difference_are_shown(self):
        with tempfile.TemporaryDirectory() as work:
            page.write_submission(work, Submission("ann", work), results(), types.SimpleNamespace(ladder=None))
            d = browser(os.path.join(work, "profile"))
            try:
                d.set_window_size(1024, 768)
                d.get("file://" + os.path.join(work, "index.html"))
                self.assertEqual(d.execute_script(WIDER), [])
                named = d.execute_script("return [...document.querySelectorAll('pre.script .at')]"
                                         ".map(e => e.textContent)")
                self.assertEqual(len(named), 1)
                self.assertIn("25", named[0])
                marks = d.execute_script("return [...document.querySelectorAll('.side mark')].map(e => e.textContent)")
                self.assertEqual(marks, ["R", "r"])
                self.assertIn("one letter, R for r", d.find_element("tag name", "body").text)
            finally:
                d.quit()


if __name__ == "__main__":
    unittest.main()
