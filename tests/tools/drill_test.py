#!/usr/bin/env python3
"""tools/drill: its script reader, line by line, good and bad; and whole runs against
stand-ins that are each wrong in one way, every fault caught at its line, in words
that name it; a script it cannot read is refused with its line and exit 2."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
from velto import drill_editions as editions  # noqa: E402
from velto import drill_report as report  # noqa: E402
from velto import drill_script as ds  # noqa: E402
from velto import drill_timer  # noqa: E402

DRILL = os.path.join(TOOLS, "drill")
MODEL_DRILLS = os.path.join(HERE, "..", "..", "model", "drills")
SUITE = sorted(glob.glob(os.path.join(HERE, "..", "drill", "*.drill")))
BUILD = os.environ.get("VELTO_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
STANDIN = [sys.executable, os.path.join(HERE, "drill", "standin.py")]
MS = 1_000_000
WORK = tempfile.TemporaryDirectory()


class Reader(unittest.TestCase):
    GOOD = [
        # line, command, relative, time in ns, tolerance, what the PDU or text holds
        ("+0 < SYN seq 0", "send", True, 0, None, (0, 1, 0)),
        ("0.120 > SYN-ACK seq 0 ack 0", "expect", False, 120 * MS, None, (None, 0, 1)),
        ("+5ms ±2ms > ACK ack 0", "expect", True, 5 * MS, 2 * MS, (None, 0, 1)),
        ("+5s+-20ms > ACK ack -1", "expect", True, 5000 * MS, 20 * MS, (None, ds.ALL_ONES, 1)),
        ('+1 < DATA seq 1 "bonjour\\n\\0"  # a comment', "send", True, 1000 * MS, None, b"bonjour\n\0"),
        ('+0 < DATA seq 0 "a # b \\"c\\" \\xff"', "send", True, 0, None, b'a # b "c" \xff'),
        ("+0 < PDU seq 7 ack 3 syn 2 ackflag 1 fin 1 sport 9 dport 10", "send", True, 0, None, None),
        ("+0 < hex d2 04 00", "send", True, 0, None, b"\xd2\x04\x00"),
        ("+0 < from 13490 SYN seq 0", "send", True, 0, None, (0, 1, 0)),
        ("+0 >! none for 20ms", "none", True, 0, None, 20 * MS),
        ('+0 stdin "ligne\\n"', "stdin", True, 0, None, b"ligne\n"),
        ("+0 stdin close", "close", True, 0, None, None),
        ('+1s stdout ~ "Connexion établie"', "stdout", True, 1000 * MS, None, "Connexion établie".encode()),
        ('+1s stdout = "PDU ACK recu "', "stdout", True, 1000 * MS, None, b"PDU ACK recu "),
        ("+250us exit 0", "exit", True, 250_000, None, 0),
        ("+5ms timer > DATA seq 0", "expect", True, 5 * MS, None, (None, None, 1)),
        ("+5ms ±1ms timer > DATA seq 0", "expect", True, 5 * MS, MS, (None, None, 1)),
        ('+0 >count 34..41 for 200ms DATA seq 0 "un\\n\\0"', "count", True, 0, None, (34, 41, 200 * MS)),
    ]
    BAD = [
        ("< SYN seq 0", "starts with its time"),
        ("+0 ±fast > SYN", "a tolerance must be a number"),
        ("+0 < FOO", "unknown PDU kind 'FOO'"),
        ("+0 < SYN seq", "field seq has no value"),
        ("+0 < SYN seq 0 seq 1", "given twice"),
        ("+0 < SYN seq x", "seq takes a number"),
        ("+0 < SYN sport 70000", "does not fit"),
        ("+0 < SYN window 3", "unknown field 'window'"),
        ("+0 < hex 0", "pairs of hex digits"),
        ("+0 > hex 00", "not in hex"),
        ('+0 < DATA "a" "b"', "one payload"),
        ('+0 < DATA len 2 "a"', "len and the payload"),
        ('+0 < DATA "open', "not closed"),
        ('+0 < DATA "\\q"', "unknown escape"),
        ("+0 >! none", "none for DURATION"),
        ('+0 stdout "x"', "stdout takes ~"),
        ('+0 stdin "x" y', "after the text"),
        ("+0 exit -1", "exit takes a status"),
        ("+0 send SYN", "unknown command 'send'"),
        ("+0 >count 5..3 for 1ms DATA", "the low end is above the high"),
        ("+0 >count 3 for 1ms DATA", ">count takes: LOW..HIGH for DURATION PDU"),
        ("+0 >count 1..2 for 1ms hex 00", "not in hex"),
    ]

    def test_good_lines(self):
        for text, command, relative, t, tol, what in self.GOOD:
            with self.subTest(text):
                line = ds.parse_line(1, text)
                self.assertEqual((line.command, line.relative, line.time_ns, line.tolerance_ns),
                                 (command, relative, t, tol))
                if command == "send" and isinstance(what, tuple):
                    f, _ = ds.decode(ds.encode(line.pdu, "client"))
                    self.assertEqual((f["seq_num"], f["syn"], f["ack"]), what)
                elif command == "send" and isinstance(what, bytes):
                    datagram = ds.encode(line.pdu, "client")
                    self.assertTrue(datagram.endswith(what))
                elif command == "expect":
                    self.assertEqual(line.pdu.fields.get("ack_num"), what[1])
                    self.assertEqual(line.timer, "timer" in text)
                elif command == "count":
                    self.assertEqual((line.low, line.high, line.duration_ns), what)
                elif command in ("stdin", "stdout"):
                    self.assertEqual(line.text_arg, what)
                elif command == "none":
                    self.assertEqual(line.duration_ns, what)
                elif command == "exit":
                    self.assertEqual(line.status, what)

    def test_bad_lines(self):
        for text, words in self.BAD:
            with self.subTest(text):
                with self.assertRaises(ds.ScriptError) as caught:
                    ds.parse_line(7, text)
                self.assertIn(words, caught.exception.message)
                self.assertEqual(caught.exception.line, 7)

    def test_a_fuzzed_script_is_read_or_refused_at_its_line_never_anything_else(self):
        # Seeded mutations of the suite's drills: characters changed, cut, or hostile
        # words put in (a duration of 400 digits, a lone surrogate, huge numbers).
        import glob
        import random
        hostile = ["9" * 400 + "s", "1e400", "\ud800", "\x00", "len 99999999999999999999", "hex zz",
                   '"\\', ">!", "nan"]
        texts = []
        for path in sorted(glob.glob(os.path.join(HERE, "..", "drill", "*.drill"))):
            with open(path, encoding="utf-8") as f:
                texts.append(f.read())
        rng = random.Random(29)
        for round_ in range(3000):
            t = list(rng.choice(texts))
            for _ in range(rng.randint(1, 6)):
                at = rng.randrange(len(t) + 1)
                how = rng.randrange(3)
                if how == 0 and t:
                    t[rng.randrange(len(t))] = chr(rng.randrange(0x3000))
                elif how == 1:
                    t[at:at] = list(rng.choice(hostile))
                else:
                    del t[at:at + rng.randrange(30)]
            try:
                ds.parse("fuzzed", "".join(t))
            except ds.ScriptError as e:
                self.assertIsInstance(e.line, int)
            except Exception as e:  # noqa: BLE001 - the point of the test
                self.fail(f"round {round_}: {type(e).__name__}: {e}")

    def test_blank_and_comment_lines_and_the_side(self):
        script = ds.parse("s", "# drills: client\n\n   # only a comment\n+0 stdin close\n")
        self.assertEqual((script.side, len(script.lines), script.lines[0].number), ("client", 1, 4))
        with self.assertRaises(ds.ScriptError):
            ds.parse("s", "# drills: router\n+0 stdin close\n")
        # The program's options, split as a shell would.
        script = ds.parse("s", "# drills: client\n# options: --loss 50 --net 'delay 1ms'\n+0 stdin close\n")
        self.assertEqual(script.options, ["--loss", "50", "--net", "delay 1ms"])
        self.assertEqual(ds.parse("s", "+0 stdin close\n").options, [])

    def test_datagrams_as_sent_and_as_described(self):
        # The 18 bytes of a data ACK with a payload, field by field.
        pdu = ds.parse_line(1, '+0 < PDU sport 1234 dport 1234 seq 1 ack 0 syn 0 ackflag 1 fin 0 "abc"').pdu
        datagram = ds.encode(pdu, "client")
        self.assertEqual(datagram.hex(), "d204d2040100000000000000000100616263")
        self.assertEqual(ds.describe(datagram), 'ACK seq 1 ack 0 sport 1234 dport 1234 "abc"')
        # Left out: the role's ports and all ones.
        self.assertEqual(ds.describe(ds.encode(ds.parse_line(1, "+0 < SYN seq 0").pdu, "client")),
                         "SYN seq 0 sport 0 dport 1234")
        self.assertIn("shorter than a header", ds.describe(b"\x01\x02"))
        expected = ds.parse_line(1, "+0 > SYN-ACK seq 0 ack 0").pdu
        self.assertIsNone(ds.mismatch(expected, ds.encode(expected, "server")))
        self.assertIn("its ack_num is 1", ds.mismatch(expected, ds.encode(
            ds.parse_line(1, "+0 < SYN-ACK seq 0 ack 1").pdu, "server")))
        self.assertIn("a SYN, not a SYN-ACK", ds.mismatch(expected, ds.encode(
            ds.parse_line(1, "+0 < SYN seq 0").pdu, "server")))


SERVER_OPEN = """# drills: server
+0 < SYN seq 0
+0 > SYN-ACK seq 0 ack 0
+0 < ACK ack 0
"""


class Editions(unittest.TestCase):
    # A script whose line provokes a difference of the editions, and what the reader says:
    # None when it reads it (both answers given), else words of its refusal and the line.
    SCRIPTS = [
        ("a later SYN answered by both editions", SERVER_OPEN + """+0 < SYN seq 0
[velto later-syn]
+0 >! none for 20ms
[classic later-syn]
+0 > ACK ack 0
[end]
+0 < DATA seq 0 "x\\0"
""", None),
        ("a later SYN with VELTO's answer alone", SERVER_OPEN + "+0 < SYN seq 0\n+0 >! none for 20ms\n+0 < DATA seq 0\n",
         (5, "the editions answer this line differently (later-syn")),
        ("a SYN from a stranger at the end, unanswered", "# drills: server\n+0 < from 13490 SYN seq 0\n",
         (2, "[velto sender]")),
        ("a SYN numbered 2 opening", "# drills: server\n+0 < SYN seq 2\n+0 > SYN-ACK seq 0 ack 0\n+0 < ACK ack 0\n",
         (2, "seq-width")),
        ("a SYN numbered 256 keeps its low bit in both", "# drills: server\n+0 < SYN seq 256\n+0 > SYN-ACK seq 0 ack 0\n", None),
        ("new data without a zero byte", SERVER_OPEN + '+0 < DATA seq 0 "ab"\n+0 stdout ~ "ab"\n', (5, "short-message")),
        ("repeated data without a zero byte is not printed", SERVER_OPEN + '+0 < DATA seq 1 "ab"\n', None),
        ("a SYN-ACK whose ack_num is the send's bit", "# drills: client\n+0 > DATA seq 1\n+0 < SYN-ACK seq 0 ack 1\n",
         (3, "synack-in-send")),
        ("a SYN-ACK with the other bit", "# drills: client\n+0 > DATA seq 1\n+0 < SYN-ACK seq 0 ack 0\n", None),
        ("a SYN-ACK after the send was acknowledged takes the next bit",
         "# drills: client\n+0 > DATA seq 0\n+0 < ACK ack 0\n+0 < SYN-ACK seq 0 ack 1\n", (4, "synack-in-send")),
        ("a 5 ms wait not marked timer", "# drills: client\n+0 > DATA seq 0\n+5ms > DATA seq 0\n", (3, "mark the line timer")),
        ("a fork of a difference that does not exist", "# drills: server\n[velto window]\n+0 < SYN\n[end]\n", (2, "no difference")),
        ("a fork without its other edition", "# drills: server\n[velto sender]\n+0 < SYN\n[end]\n",
         (4, "gives no lines for classic")),
        ("a fork without its end", "# drills: server\n[velto sender]\n+0 < SYN\n[classic sender]\n+0 < SYN\n",
         (2, "has no [end]")),
        ("an end without a fork", "# drills: server\n+0 < SYN\n[end]\n", (3, "without a fork")),
        ("one edition twice", "# drills: server\n[velto sender]\n+0 < SYN\n[velto sender]\n", (4, "the other edition's")),
        ("another difference inside a fork", "# drills: server\n[velto sender]\n+0 < SYN\n[classic later-syn]\n",
         (4, "inside the fork of sender")),
        ("the waits, which no fork names", "# drills: client\n[velto waits]\n", (2, "no difference")),
    ]

    def test_each_provocation_needs_both_answers(self):
        for title, text, refused in self.SCRIPTS:
            with self.subTest(title):
                if refused is None:
                    ds.parse("s", text)
                    continue
                with self.assertRaises(ds.ScriptError) as caught:
                    ds.parse("s", text)
                self.assertEqual(caught.exception.line, refused[0], caught.exception.message)
                self.assertIn(refused[1], caught.exception.message)

    def test_every_differing_line_of_the_suite_carries_both_answers(self):
        # The reader refuses a script otherwise; and each difference that a fork can name
        # is met by the suite, so that no edition's program is drilled on VELTO's word alone.
        met = set()
        for path in SUITE:
            with open(path, encoding="utf-8") as f:
                script = ds.parse(path, f.read())
            met.update(script.differences())
        self.assertEqual(met, set(editions.DIFFERENCES) - set(editions.NOT_FORKED))

    def test_a_choice_plays_one_answer_of_each_fork_and_every_common_line(self):
        script = ds.parse("s", self.SCRIPTS[0][1])
        for edition, answer in (("velto", "none"), ("classic", "expect")):
            with self.subTest(edition):
                played = script.played({"later-syn": edition})
                self.assertEqual([l.command for l in played][-3:], ["send", answer, "send"])
                self.assertEqual(len(played), len(script.lines) - 1)

    def test_timer_lines_count_their_waits(self):
        for text, waits in (("+5ms timer > DATA", 1), ("+10.005s ±20ms timer > DATA", 1), ("+5s ±20ms timer > ACK", 0),
                            ("+4ms timer > DATA", 1), ("+2500ms ±20ms timer > ACK", 0), ("+5ms > DATA", 0)):
            with self.subTest(text):
                self.assertEqual(editions.waits(ds.parse_line(1, text)), waits)

    def test_a_5_ms_rcvtimeo_is_measured_at_least_5_ms_and_within_a_few_ticks(self):
        figure = drill_timer.measure(samples=5)
        self.assertGreaterEqual(figure, 5_000_000)
        self.assertLess(figure, 200_000_000)

    def test_a_texts_difference_side_by_side(self):
        for expected, came, words in (("[KESTO] Message Recu : bonjour", "[KESTO] Message recu : bonjour", "one letter: R for r"),
                                      ("Socket Protocol State: ESTABLISHED", "Socket Protocol State: ESTABLISED", "'H' missing"),
                                      ("Connexion établie", "Connexion etablie", "é for e")):
            with self.subTest(came):
                shown = report.difference(expected, came).splitlines()
                self.assertEqual(shown[:2], [f"expected: {expected}", f"printed:  {came}"])
                self.assertIn(words, shown[2])
                first = next(i for i, (a, b) in enumerate(zip(expected, came)) if a != b)
                self.assertEqual(shown[2].index("^"), len("printed:  ") + first)

    def test_a_reason_names_a_script_by_its_place_among_the_drills_never_a_temporary_folder(self):
        inside = os.path.join(HERE, "..", "drill", "server_rows.drill")
        self.assertEqual(report.script_name(inside, "# drills: server\n"), "tests/drill/server_rows.drill")
        temp = os.path.join(tempfile.gettempdir(), "velto-grade-1", "model", "client-18.drill")
        self.assertEqual(report.script_name(temp, "# drills: client\n# name: model.client-18\n"), "model.client-18")
        self.assertNotIn(tempfile.gettempdir(), report.script_name(temp, "# drills: client\n"))


def drill(side, standin_args, script, *more):
    with tempfile.NamedTemporaryFile("w", suffix=".drill", dir=WORK.name, delete=False) as f:
        f.write(script)
    command = " ".join(STANDIN + [side] + standin_args)
    return subprocess.run([sys.executable, DRILL, f"--{side}", command, *more, f.name],
                          capture_output=True, text=True, timeout=60), report.script_name(f.name, script)


OPENING = """\
+2s     stdout ~ "en attendant l'établissement de connection"
+10ms   < SYN seq 0
+0 ±20ms > SYN-ACK seq 0 ack 0
+0 ±5ms > SYN-ACK seq 0 ack 0
+1ms    < ACK ack 0
+1s     stdout = "[KESTO] Accept sur le socket VELTO: OK"
+10ms   < DATA seq 0 "bonjour\\n\\0"
+0 ±20ms > ACK ack 0
+1s     stdout = "[KESTO] Message Recu : bonjour"
"""


# A client's opening and its first data, each answered at once.
CLIENT_OPENING = """\
+0      stdin "un\\n"
+0 ±2s  > SYN seq 0
+0      < SYN-ACK seq 0 ack 0
+0 ±20ms > ACK ack 0
+0 ±50ms > DATA seq 0 "un\\n\\0"
"""


class StandIns(unittest.TestCase):
    def caught(self, done, path, line, *words):
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"FAIL {path}:{line}:", done.stdout)
        for w in words:
            self.assertIn(w, done.stdout)
        self.assertIn("the exchange so far:", done.stdout)

    def test_a_right_server_passes_in_one_line(self):
        done, path = drill("server", [], OPENING)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.count("\n"), 1)
        self.assertTrue(done.stdout.startswith(f"ok   {path}"))

    def test_a_server_that_answers_a_syn_once(self):
        # A PDU that never comes is no slowness: said at once, played once.
        done, path = drill("server", ["--synack-once"], OPENING)
        self.caught(done, path, 4, "expected: SYN-ACK seq 0 ack 0 at", "came:     nothing by",
                    "10 times its window", "◀── SYN-ACK seq 0 ack 0 sport 1234 dport 0")
        self.assertNotIn("played", done.stdout)
        self.assertNotIn("again", done.stderr)

    def test_a_server_that_prints_a_wrong_line(self):
        # One letter: only the texts fail, the two lines shown one under the other.
        done, path = drill("server", ["--wrong-line"], OPENING, "--json")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        result = json.loads(done.stdout)
        self.assertTrue(result["protocol"]["passed"])
        texts = result["texts"]
        self.assertEqual((texts["passed"], texts["line"]), (False, 9))
        self.assertEqual(texts["came"], "'[KESTO] Message Recu : bnjour'")
        self.assertIn("printed:  [KESTO] Message Recu : bnjour", texts["marked"])
        self.assertIn("one letter: 'o' missing", texts["marked"])
        self.assertTrue(texts["reason"].startswith(f"{result['script']}:9: "))
        self.assertNotIn(tempfile.gettempdir(), result["script"])
        self.assertTrue(any("▶" in a and "bnjour" in a for a in texts["around"]), texts["around"])

    def test_a_message_delivered_twice(self):
        # A line that must not come, until the script's next line of output: the protocol fails.
        script = OPENING + '+0 stdout != "[KESTO] Message Recu : bonjour"\n+10ms < DATA seq 1 "deux\\n\\0"\n' \
                           '+0 ±20ms > ACK ack 1\n+1s stdout = "[KESTO] Message Recu : deux"\n'
        for standin, passed in (([], True), (["--deliver-twice"], False)):
            with self.subTest(standin):
                done, path = drill("server", standin, script, "--json")
                result = json.loads(done.stdout)
                self.assertEqual(result["protocol"]["passed"], passed, done.stdout)
                if not passed:
                    self.assertEqual(result["protocol"]["line"], 10)
                    self.assertIn("no line '[KESTO] Message Recu : bonjour'", result["protocol"]["expected"])
                    self.assertTrue(any(a.startswith("▶") and "bonjour" in a for a in result["protocol"]["around"]))

    def test_a_client_whose_wait_is_far_too_long(self):
        # Ten times the rules' wait, or seconds for milliseconds: a fault said at once and
        # named, never played again as slowness.
        for ms, words in ((5000, "waited 5.0 s where the rules give 5 ms: a time in seconds taken for milliseconds?"),
                          (50, "where the rules give 5 ms: a wait of the wrong length")):
            with self.subTest(ms):
                done, path = drill("client", ["--repeat-ms", str(ms)], CLIENT_OPENING +
                                   '+5ms timer > DATA seq 0 "un\\n\\0"\n', "--json")
                result = json.loads(done.stdout)
                protocol = result["protocol"]
                self.assertEqual((protocol["passed"], protocol["line"], protocol["fault"]), (False, 6, "far"))
                self.assertIn(words, protocol["named"])
                self.assertEqual(result["plays"], [])
                self.assertNotIn("again", done.stderr)

    def test_a_client_that_repeats_its_data_after_12_ms(self):
        # Each way of holding a wait to 5 ms: a timer line's own tolerance, the run's
        # timer tolerance however late answers may come, the copies counted in a window.
        # A wait of twice its length or more is played once more, not three times.
        cases = [
            ("+5ms ±2ms timer > DATA seq 0 \"un\\n\\0\"", (),
             ('expected: DATA seq 0 "un\\n\\0" at', "ms late", "came:     DATA seq 0")),
            ("+5ms timer > DATA seq 0 \"un\\n\\0\"", ("--late", "50ms"),
             ("1 ms early to 5 ms late", "ms late", "came:     DATA seq 0")),
            ("+0 >count 34..41 for 200ms DATA seq 0 \"un\\n\\0\"", (),
             ('expected: 34 to 41 of DATA seq 0 "un\\n\\0" from', "of them")),
        ]
        for last, more, words in cases:
            with self.subTest(last):
                done, path = drill("client", ["--repeat-ms", "12"], CLIENT_OPENING + last + "\n", *more)
                self.caught(done, path, 6, *words)
                self.assertIn("(played 2 times: 1. ", done.stdout)
                self.assertEqual(done.stderr.count("again "), 1, done.stderr)

    def test_a_wait_of_rcvtimeo_passes_under_the_rules_as_first_written_only(self):
        # 12 ms, as a 5 ms SO_RCVTIMEO waits on a 250 Hz kernel: the figure given (--waits).
        line = CLIENT_OPENING + '+5ms timer > DATA seq 0 "un\\n\\0"\n'
        for rules, passed in (("velto", False), ("classic", True), ("either", True)):
            with self.subTest(rules):
                done, path = drill("client", ["--repeat-ms", "12"], line, "--rules", rules, "--waits", "14.6ms", "--json")
                result = json.loads(done.stdout)
                self.assertEqual(result["protocol"]["passed"], passed, done.stdout)
                if passed:
                    self.assertEqual(result["waits_ms"], 14.6)
                    self.assertEqual([(m["difference"], m["edition"], m["lines"]) for m in result["editions"]],
                                     [("waits", "classic", [6])])

    def test_an_unknown_edition_is_one_line_and_status_2(self):
        done = subprocess.run([sys.executable, DRILL, "--rules", "modern", SUITE[0]], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr.count("\n")), (2, "", 1), done.stderr)
        self.assertIn("--rules takes velto, classic, either", done.stderr)

    def test_a_script_it_cannot_read(self):
        done, path = drill("server", [], "+0 < SYN seq 0\n+0 > SIN\n")
        self.assertEqual(done.returncode, 2)
        self.assertIn(f"{path}:2: unknown PDU kind 'SIN'", done.stderr)
        self.assertEqual(done.stdout, "")


def accepts_rules(program):
    """Whether VELTO's program takes --rules (its usage names the option)."""
    try:
        done = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10)
    except OSError:
        return False
    return "--rules" in done.stdout + done.stderr


def play_suite(rules, programs):
    """The suite under rules against programs ({side: command}), side by side: each
    script's result."""
    def one(path):
        side = os.path.basename(path).split("_")[0]
        done = subprocess.run([sys.executable, DRILL, f"--{side}", programs[side], "--rules", rules, "--json", path],
                              capture_output=True, text=True, timeout=300)
        return json.loads(done.stdout) if done.stdout.strip() else {"script": path, "passed": False, "stderr": done.stderr}
    with ThreadPoolExecutor(len(SUITE)) as pool:
        return list(pool.map(one, SUITE))


VELTO = {side: os.path.join(BUILD, side) for side in ("server", "client")}


class Suite:
    def full_marks(self, programs, rows):
        """Each row: the drill's rules, and the edition that each difference must match."""
        for rules, matched in rows:
            with self.subTest(rules=rules):
                for r in play_suite(rules, programs):
                    self.assertTrue(r["passed"], json.dumps(r, ensure_ascii=False, indent=1)[:3000])
                    for m in r["editions"]:
                        if m["difference"] != "waits":
                            self.assertEqual(m["edition"], matched, (r["script"], m))


@unittest.skipIf(not os.path.exists(VELTO["server"]), "VELTO's programs are not built")
class VeltoPrograms(Suite, unittest.TestCase):
    def test_full_marks_under_velto_and_either(self):
        self.full_marks(VELTO, [("velto", "velto"), ("either", "velto")])


@unittest.skipIf(not all(accepts_rules(p) for p in VELTO.values()),
                 "VELTO's programs take no --rules: the rules as first written are not played")
class ClassicPrograms(Suite, unittest.TestCase):
    def test_full_marks_under_classic_and_either(self):
        self.full_marks({side: f"{p} --rules classic" for side, p in VELTO.items()},
                        [("classic", "classic"), ("either", "classic")])


@unittest.skipIf(shutil.which("spin") is None, "spin is not installed")
class ModelRuns(unittest.TestCase):
    def test_a_run_that_a_server_does_not_follow_names_its_step(self):
        command = " ".join(STANDIN + ["server", "--synack-once"])
        done = subprocess.run([sys.executable, MODEL_DRILLS, "--replay", "2", "--side", "server",
                               "--server", command],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"FAIL model\.server-1:\d+: \+0 ±5ms > SYN-ACK seq 0 ack 0  # step \d+, resend at once")
        self.assertIn("0 of 2 runs of the model followed", done.stdout)


if __name__ == "__main__":
    unittest.main()
