#!/usr/bin/env python3
"""tools/drill: its script reader, line by line, good and bad; and whole runs against
stand-ins that are each wrong in one way, every fault caught at its line, in words
that name it; a script it cannot read is refused with its line and exit 2."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
from velto import drill_script as ds  # noqa: E402

DRILL = os.path.join(TOOLS, "drill")
MODEL_DRILLS = os.path.join(HERE, "..", "..", "model", "drills")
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


def drill(side, standin_args, script, *more):
    with tempfile.NamedTemporaryFile("w", suffix=".drill", dir=WORK.name, delete=False) as f:
        f.write(script)
    command = " ".join(STANDIN + [side] + standin_args)
    return subprocess.run([sys.executable, DRILL, f"--{side}", command, *more, f.name],
                          capture_output=True, text=True, timeout=60), f.name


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


# What a failure that a loaded machine could also make says: why each of its three
# plays told nothing sure.
PLAYED_THRICE = r"\(played 3 times: 1\. .*; 2\. .*; 3\. .*\)"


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
        done, path = drill("server", ["--synack-once"], OPENING)
        self.caught(done, path, 4, "expected: SYN-ACK seq 0 ack 0 at", "came:     nothing by",
                    "◀── SYN-ACK seq 0 ack 0 sport 1234 dport 0")
        self.assertRegex(done.stdout, PLAYED_THRICE)

    def test_a_server_that_prints_a_wrong_line(self):
        done, path = drill("server", ["--wrong-line"], OPENING)
        self.caught(done, path, 9, "expected: the line '[KESTO] Message Recu : bonjour'",
                    "the last: '[KESTO] Message Recu : bnjour'")

    def test_a_client_that_repeats_its_data_after_12_ms(self):
        # Each way of holding a wait to 5 ms: a timer line's own tolerance, the run's
        # timer tolerance however late answers may come, the copies counted in a window.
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
                # Slow is what a loaded machine makes too: played again, slow each time.
                self.caught(done, path, 6, *words)
                self.assertRegex(done.stdout, PLAYED_THRICE)
                self.assertEqual(done.stderr.count(f"again {path}: "), 2, done.stderr)

    def test_a_script_it_cannot_read(self):
        done, path = drill("server", [], "+0 < SYN seq 0\n+0 > SIN\n")
        self.assertEqual(done.returncode, 2)
        self.assertIn(f"{path}:2: unknown PDU kind 'SIN'", done.stderr)
        self.assertEqual(done.stdout, "")


@unittest.skipIf(shutil.which("spin") is None, "spin is not installed")
class ModelRuns(unittest.TestCase):
    def test_a_run_that_a_server_does_not_follow_names_its_step(self):
        command = " ".join(STANDIN + ["server", "--synack-once"])
        done = subprocess.run([sys.executable, MODEL_DRILLS, "--replay", "2", "--side", "server",
                               "--server", command],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"FAIL \S+server-1\.drill:\d+: \+0 ±5ms > SYN-ACK seq 0 ack 0  # step \d+, resend at once")
        self.assertIn("0 of 2 runs of the model followed", done.stdout)


if __name__ == "__main__":
    unittest.main()
