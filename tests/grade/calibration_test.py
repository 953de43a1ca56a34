#!/usr/bin/env python3
# tools/grade calibrated on what a class hands in, not on VELTO's programs alone: a
# student's submission in C written from the rules as first written (tests/grade/student,
# built with --build make) full marks under the classic edition and under either, and
# under VELTO's rules failing exactly where the editions differ; VELTO's own programs
# full marks under their edition, played with --rules classic under the classic one;
# copies of the student's sources with one mistake planted each, losing points only where
# the mistake is, the reason naming it.
#   calibration_test.py [-v] [CLASS]
# VELTO_BUILD_DIR: the build (default build/).

import base64
import fnmatch
import os
import shutil
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from grade_test import BUILD, grade, needs_namespaces, results_of  # noqa: E402

STUDENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "student")
SIDES = ("client", "server")
MODEL = 3 if shutil.which("spin") else 0  # the runs 18, 22 and 57 against the client among them
RUBRIC = "drill.server_* 10\ndrill.client_* 10\nmodel.* 2\nexchange.* 5\nexchange-lossy.* 10\n"  # the default

# Where a program that follows the rules as first written parts from VELTO's rules, as
# the checks see it: the checks it fails under --rules velto, each with words of its
# reason. The 5 ms waits that SO_RCVTIMEO makes on the kernel's tick are the timer lines;
# the rest is on the wire (drill.NAME) or in what the server prints (drill.NAME.texts).
DIFFERENCES = {
    "drill.client_handshake": "late",
    "drill.client_repeats": "late",
    "drill.client_syn_repeats": "late",
    "drill.server_later_syn": "came ACK ack 0",  # a later client's SYN judged like data
    "drill.server_later_syn.texts": "PDU inattendu recu :",  # and printed as a message
    "drill.server_messages.texts": "Message Recu : ab",  # the rest of an earlier, longer message
    "drill.server_strangers": "came SYN-ACK",  # the UDP sender's address not used
    "drill.server_syn_numbers": "its ack_num is 2, not 0",  # the peer's number kept to 8 bits
    "drill.server_syn_numbers.texts": "not reached",  # the drill stopped at the SYN-ACK
    # A drill stopped by a difference on the wire before its lines of output: those lines
    # unseen, no points.
    "drill.client_handshake.texts": "not reached",
    "drill.server_strangers.texts": "not reached",
}
if MODEL:
    DIFFERENCES.update({
        "model.client-18": "late",
        "model.client-22": "(a DATA, not a ACK)",  # a SYN-ACK whose ack_num is the bit ends the send
        "model.client-57": "(a DATA, not a ACK)",
    })


def copy_student(into):
    """The student's folder as handed in: its sources and Makefile, nothing built."""
    def built(folder, names):
        top = os.path.samefile(folder, STUDENT)
        return [n for n in names if n.endswith(".o") or (top and n in SIDES + (".gitignore",))]
    shutil.copytree(STUDENT, into, ignore=built)
    return into


def wrapped(into, *args):
    """A submission whose programs are VELTO's own run with args: each a shell script that
    carries its program and unpacks it where the sandbox lets it write, since the sandbox
    runs a copy of the script alone."""
    os.mkdir(into)
    for side in SIDES:
        with open(os.path.join(BUILD, side), "rb") as f:
            image = base64.encodebytes(f.read()).decode()
        path = os.path.join(into, side)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    "d=$(mktemp -d) && tail -n +5 \"$0\" | base64 -d > \"$d/p\" && chmod +x \"$d/p\" || exit 126\n"
                    f"exec \"$d/p\" {' '.join(args)} \"$@\"\n"
                    "exit 126\n" + image)
        os.chmod(path, 0o755)
    return into


def own(into):
    os.mkdir(into)
    for side in SIDES:
        shutil.copy(os.path.join(BUILD, side), into)
    return into


# Each grading: (the submission, made in a temporary folder; grade's --rules; --build
# make or not; the checks it must fail, each with words of its reason, and no others; under
# either, the edition that every difference it met matched).
GRADINGS = {
    "StudentClassic": (copy_student, "classic", True, {}, None),
    "StudentEither": (copy_student, "either", True, {}, "classic"),
    "StudentVelto": (copy_student, "velto", True, DIFFERENCES, None),
    "VeltoVelto": (own, "velto", False, {}, None),
    "VeltoEither": (own, "either", False, {}, "velto"),
    "VeltoClassicClassic": (lambda d: wrapped(d, "--rules", "classic"), "classic", False, {}, None),
    "VeltoClassicEither": (lambda d: wrapped(d, "--rules", "classic"), "either", False, {}, "classic"),
}


class Calibration:
    def check_grading(self, case):
        make, rules, build, failing, edition = GRADINGS[case]
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o711)  # for the sandbox's users, on their way to their programs
            sub = make(os.path.join(work, "sub"))
            extra = ["--build", "make"] if build else []
            done, out = grade([sub], RUBRIC, "--rules", rules, "--model", str(MODEL), "--jobs", "8", *extra,
                              timeout=560)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        data, tests = results_of(out, "sub")
        failed = {n: t["output"] for n, t in tests.items() if t["score"] != t["max_score"]}
        self.assertEqual(sorted(failed), sorted(failing), done.stdout)
        for name, words in failing.items():
            with self.subTest(name):
                self.assertIn(words, failed[name])
        if not failing:
            self.assertEqual(data["score"], sum(t["max_score"] for t in data["tests"]))
            self.assertTrue(any(n.endswith(".texts") for n in tests), sorted(tests))
        if edition:
            # The report says which edition each difference matched: who built what.
            met = {n: t["extra_data"]["editions"] for n, t in tests.items()
                   if "editions" in t.get("extra_data", {})}
            self.assertTrue(met, sorted(tests))
            # A line that fits both editions (a wait short enough for either) tells nothing.
            verdicts = {n: {k: v.split()[0] for k, v in e.items()} for n, e in met.items()}
            self.assertEqual({n: e for n, e in verdicts.items() if set(e.values()) - {edition, "both"}}, {})
            self.assertIn(edition, {v for e in verdicts.values() for v in e.values()}, met)
            self.assertRegex(done.stdout, rf"\nsub +[\d.]+/[\d.]+ +{edition} ")


for _case in GRADINGS:
    globals()[_case] = type(_case, (Calibration, unittest.TestCase), {
        "test_graded_as_its_edition_says": needs_namespaces(lambda self, c=_case: self.check_grading(c))})


@dataclass
class Mistake:
    """One mistake planted in a copy of the student's sources: its edits (file, text, the
    text in its place); the rubric; the checks it may lose, as patterns, each with words
    its reason must hold (None: any); patterns of which each must catch it; checks that
    must keep their points."""
    edits: list
    rubric: str
    lose: dict
    caught_by: list
    keep: list
    rules: str = "either"
    within_s: float = None  # the grading's time at most: a wrong wait is not played again
    words_not: list = field(default_factory=list)


SECONDS = "a time in seconds taken for milliseconds?"
MISTAKES = {
    "Seconds": Mistake(
        [("src/api/velto_core/velto_core.c", "tv.tv_sec = (time_t)(timeout / 1000);", "tv.tv_sec = (time_t)timeout;")],
        "drill.client_repeats* 10\ndrill.server_rows* 10\n",
        {"drill.client_repeats": SECONDS, "drill.client_repeats.texts": None},
        ["drill.client_repeats"], ["drill.server_rows", "drill.server_rows.texts"], within_s=60,
        words_not=["slow", "played 3 times", "passed when run again"]),
    "OneLetter": Mistake(
        [("src/apps/server/server.c", "[KESTO] Message Recu : %.*s", "[KESTO] Message recu : %.*s")],
        "drill.server_messages* 10\nexchange.* 5\n",
        {"*texts": "one letter, R for r"},
        ["drill.server_messages.texts", "exchange*server*texts"],
        ["drill.server_messages", "exchange.delivered", "exchange.client-exit", "exchange.client.texts"],
        words_not=["came nothing more"]),
    "AckWait50ms": Mistake(
        [("src/velto/active.c", "IP_recv(&pdu_r, &addr_r, timeout) == -1) {\n      sent_size",
          "IP_recv(&pdu_r, &addr_r, 10 * timeout) == -1) {\n      sent_size")],
        "drill.client_repeats* 10\ndrill.server_handshake* 3\n",
        {"drill.client_repeats": "ms late at", "drill.client_repeats.texts": None},
        ["drill.client_repeats"], ["drill.server_handshake", "drill.server_handshake.texts"],
        within_s=60, words_not=["came nothing by", "played 3 times", "passed when run again"]),
    "StateName": Mistake(
        [("src/velto/display.c", '"ESTABLISHED", "CLOSING"', '"ESTABLISED", "CLOSING"')],
        "drill.server_handshake* 10\ndrill.client_handshake* 10\nexchange.* 5\n",
        {"drill.*.texts": "ESTABLISED"},
        ["drill.server_handshake.texts"],  # the state its trace names once open
        ["drill.server_handshake", "drill.client_handshake", "exchange.delivered", "exchange.server.texts",
         "exchange.client.texts"]),
    "RepeatDelivered": Mistake(
        [("src/velto/passive.c", "send_data_ack(s, h.seq_num);",
          "send_data_ack(s, h.seq_num);\n        app_buffer_put(pdu.payload);")],
        "drill.server_rows* 10\ndrill.server_back_to_back* 10\ndrill.server_handshake* 3\n"
        "exchange-lossy.delivered 10\n",
        {"drill.server_rows": "no line '[KESTO] Message Recu : bonjour'",  # its second delivery
         "drill.server_rows.texts": "not reached",  # the drill stopped there
         "drill.server_*.texts": "[KESTO] Message Recu", "exchange-lossy.delivered": "message 1 again"},
        ["drill.server_rows"],
        ["drill.server_back_to_back", "drill.server_handshake", "drill.server_handshake.texts"]),
    "SplitAt1000": Mistake(
        [("src/apps/client/client.c", "char chaine[1000];", "char chaine[1001];"),
         ("src/apps/client/client.c", "fgets(chaine, 1000, stdin)", "fgets(chaine, 1001, stdin)")],
        "drill.client_* 10\nexchange.* 5\ndrill.server_handshake* 3\n",
        {"drill.client_*": None, "exchange.delivered": "message 2: expected",
         "exchange.client*texts": "taille : 1001", "exchange.server*texts": "taille : 502"},
        ["drill.client_*", "exchange.delivered"],
        ["drill.client_handshake", "drill.client_repeats", "drill.server_handshake", "exchange.client-exit"]),
}


def planted(into, edits):
    """A copy of the student's sources with the edits made, each text found exactly once."""
    copy_student(into)
    for file, before, after in edits:
        path = os.path.join(into, file)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text.count(before) != 1:
            raise AssertionError(f"{file}: {before!r} is there {text.count(before)} times, not once")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(before, after))
    return into


class Planted:
    def check_mistake(self, case):
        m = MISTAKES[case]
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o711)
            sub = planted(os.path.join(work, case.lower()), m.edits)
            start = time.monotonic()
            done, out = grade([sub], m.rubric, "--rules", m.rules, "--build", "make", "--jobs", "8", timeout=560)
            took = time.monotonic() - start
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        _, tests = results_of(out, case.lower())
        failed = {n: t["output"] for n, t in tests.items() if t["score"] != t["max_score"]}
        for name, reason in failed.items():
            with self.subTest(name):
                pattern = next((p for p in m.lose if fnmatch.fnmatchcase(name, p)), None)
                self.assertIsNotNone(pattern, f"{name} lost points away from the mistake: {reason}")
                if m.lose[pattern] is not None:
                    self.assertIn(m.lose[pattern], reason)
                for words in m.words_not:
                    self.assertNotIn(words, reason)
        for pattern in m.caught_by:
            self.assertTrue(any(fnmatch.fnmatchcase(n, pattern) for n in failed), (pattern, sorted(tests)))
        for name in m.keep:
            self.assertIn(name, tests)
            self.assertEqual(tests[name]["score"], tests[name]["max_score"], tests[name]["output"])
        if m.within_s is not None:
            self.assertLess(took, m.within_s, done.stderr)


for _case in MISTAKES:
    globals()["Mistake" + _case] = type("Mistake" + _case, (Planted, unittest.TestCase), {
        "test_loses_points_only_where_its_mistake_is": needs_namespaces(lambda self, c=_case: self.check_mistake(c))})


if __name__ == "__main__":
    unittest.main()
