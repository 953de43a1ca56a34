#!/usr/bin/env python3
# tools/grade on fixtures: VELTO's own programs given full marks; copies of its sources
# with one planted fault each, caught by the checks that should catch them, with the
# points and the first divergence in words; hostile programs stopped at their limits
# and named for it, the host unharmed; none of a sandbox's processes outliving the
# grader, however it ends; bad input named in one line, never a traceback;
# the reports' formats and the Gradescope bundle.
#   grade_test.py [-v] [CLASS]
# VELTO_BUILD_DIR: the build (default build/); VELTO_GRADE_FIXTURES: its tests/grade.

import argparse
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build"))
FIXTURES = os.environ.get("VELTO_GRADE_FIXTURES", os.path.join(BUILD, "tests", "grade"))
GRADE = os.path.join(ROOT, "tools", "grade")
# The sanitizers reserve terabytes of address space: no memory limit under them.
LIMITS = "memory=0" if os.environ.get("VELTO_SANITIZE") else ""
# A loaded machine makes things late, the sanitizers' programs the more (their exits too).
LATE = "500ms" if os.environ.get("VELTO_SANITIZE") else "50ms"


sys.path.insert(0, os.path.join(ROOT, "tools"))
from velto.grade import checks, cli, jail, lifeline, outputs, rubric as rubrics, texts  # noqa: E402
from velto.grade.submission import program_problem  # noqa: E402


class Parts(unittest.TestCase):
    """The grader's pieces that need no run: the rubric's reader, the exchange's
    judgement of what the programs printed, the limits, the programs' checks."""

    def test_rubric_lines(self):
        rules = rubrics.parse("# the class\ndrill.server_* 10\nexchange.delivered 2.5  # half\n* 1\n")
        self.assertEqual(rubrics.points_of(rules, "drill.server_rows"), 10)
        self.assertEqual(rubrics.points_of(rules, "exchange.delivered"), 2.5)
        self.assertEqual(rubrics.points_of(rules, "model.client-3"), 1)
        self.assertIsNone(rubrics.points_of(rubrics.parse("drill.* 1"), "exchange.delivered"))
        for text, line in (("drill.x ten", 1), ("\n\ndrill.x", 3), ("a 1 2", 1), ("# none", 0)):
            with self.subTest(text):
                with self.assertRaises(rubrics.RubricError) as caught:
                    rubrics.parse(text)
                self.assertEqual(caught.exception.line, line)

    def test_what_the_server_printed_as_messages_found_by_their_bytes(self):
        self.assertEqual([len(m) for m in outputs.messages_of(b"a\n" + b"B" * 1500 + b"\n")], [2, 999, 502])
        wait = b"[KESTO] Attente d'une donnee, appel de velto_recv ...\n"

        def server(*prints, head=b"[KESTO] Message Recu : "):
            """The server's output: each print a message (bytes), or a trace block's payload
            line (a str)."""
            out = b""
            for p in prints:
                if isinstance(p, str):
                    out += b"pdu re\xc3\xa7u\nPayload Data: " + p.encode() + b"\n---\n"
                else:
                    out += b"[KESTO] Reception d'un message de taille : %d\n" % (len(p) + 1) + head + p + wait
            return out
        messages = [b"a\n", b"xyz", b"B" * 999, b"B" * 501 + b"\n"]
        cases = [  # (the server's output, the messages found in it)
            (server(*messages), messages),
            (server(*messages, head=b"[KESTO] Message recu : "), messages),  # a misspelt line around them
            (server(*messages, head=b""), messages),
            (server(b"a\n", "xyz", b"xyz", "xyz"), [b"a\n", b"xyz"]),  # a trace block is no delivery
            (server(b"a\n", b"xyz", b"xyz"), [b"a\n", b"xyz", b"xyz"]),  # a repeat
            (server(b"a\n", b"B" * 1000, b"B" * 500 + b"\n"), [b"a\n"]),  # a line cut one byte late
            (server(b"xyz", b"a\n"), [b"xyz", b"a\n"]),
            (server(b"ab\n", b"xyzw"), []),
        ]
        for out, found in cases:
            with self.subTest(out[:120]):
                self.assertEqual(outputs.delivered(out, messages), found)
        out = server(b"a\n", b"xyz", head=b"[KESTO] Message recu : ")
        cuts = [at for at, _, _ in outputs.deliveries(out, messages)]
        self.assertEqual(outputs.own_lines(out, cuts)[:3], ["[KESTO] Reception d'un message de taille : 3",
                                                          "[KESTO] Message recu : ",
                                                          "[KESTO] Attente d'une donnee, appel de velto_recv ..."])

    def test_a_printed_line_beside_the_rules_one(self):
        cases = [  # (the rules' line, the printed one, in words, the carets' line)
            ("[KESTO] Message Recu : ", "[KESTO] Message recu : ", "one letter, R for r", "                ^"),
            ("Connexion établie", "Connexion etablie", "one letter, é for e", "          ^"),
            ("PDU ACK recu ", "PDU ACK recu", "' ' missing", "            ^"),
            ("taille : 1000", "taille : 10000", "0 more", "             ^"),
            ("Doublon PDU SYN recu", "Hello world there", "another line", None),
        ]
        for want, got, words, carets in cases:
            with self.subTest(got):
                self.assertEqual(texts.difference(want, got), words)
                shown = texts.side_by_side(want, got).splitlines()
                self.assertEqual(shown[1][:11], "came:     '")
                if carets is None:  # nothing alike to line up
                    self.assertEqual(shown, [f"expected: '{want}'", f"came:     '{got}'"])
                else:
                    self.assertEqual(shown[2], " " * 11 + carets)
                    self.assertEqual(shown[1].replace(" ", ""), f"came:'{got}'".replace(" ", ""))
        self.assertEqual(texts.difference("same", "same"), "")
        self.assertEqual(texts.marked_html("Recu", "recu"), ("<mark>R</mark>ecu", "<mark>r</mark>ecu"))

    def test_no_reason_names_the_graders_temporary_folder(self):
        temp = "/tmp/velto-grade-x1y2"
        cases = [
            (f"{temp}/model/client-18.drill:13: +5ms", "the model's run client-18:13: +5ms"),
            (f"{temp}/s/ann/bin/server: cannot execute", "server: cannot execute"),
            (f"main.c:3: in {temp}/s/ann/build/main.c", "main.c:3: in ./main.c"),
            (f"'{temp}/s/ann/runs/exchange/x'", "'(the grader's temporary folder)'"),
            ("nothing of it", "nothing of it"),
        ]
        for text, plain in cases:
            with self.subTest(text):
                self.assertEqual(checks.plain(text, temp), plain)

    def test_the_editions_that_rules_takes(self):
        for word in ("classic", "velto", "either"):
            self.assertEqual(cli.edition(word), word)
        with self.assertRaises(argparse.ArgumentTypeError):
            cli.edition("first")
        self.assertEqual(outputs.first_difference([1, 2, 3], [1, 2, 3], ""), None)
        self.assertEqual(outputs.first_difference([1, 2, 3], [1, 3], ""), (2, 2, 3))
        self.assertEqual(outputs.first_difference([1, 2], [1, 2, 2], ""), (3, None, 2))
        self.assertEqual(outputs.first_difference([1, 2], [1], ""), (2, 2, None))

    def test_limits_and_programs(self):
        self.assertEqual(jail.limits_from("cpu=5,output=1M")["output"], 1 << 20)
        for bad in ("cpu=five", "speed=1", "file=1T"):
            with self.subTest(bad), self.assertRaises(ValueError):
                jail.limits_from(bad)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "server")
            self.assertIn("no program 'server'", program_problem(path, "server"))
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            self.assertIn("not executable", program_problem(path, "server"))
            os.chmod(path, 0o755)
            self.assertIsNone(program_problem(path, "server"))

    def test_a_sandbox_does_not_start_once_its_grader_has_ended(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        own_pid, own_start = lifeline.token().split(":")
        # An ended process, and a process id taken by another since (a later start).
        for token in (f"{ended.pid}:{own_start}", f"{own_pid}:{int(own_start) + 1}"):
            with self.subTest(token), tempfile.TemporaryDirectory() as work:
                verdict = os.path.join(work, "verdict.jsonl")
                status = jail.watch(["true"], jail.limits_from(""), None, "server", verdict, token)
                self.assertEqual(status, 126)
                self.assertEqual(checks.ended_words(work), ["server: not started: the grader has ended"])
        fd = lifeline.watch(lifeline.token())
        self.assertIsInstance(fd, int)
        os.close(fd)
        with self.assertRaises(ValueError):
            lifeline.parse("12")


def veltos_own(work):
    """A submission of VELTO's own programs in work: its folder."""
    folder = os.path.join(work, "velto")
    os.mkdir(folder)
    for side in ("client", "server"):
        shutil.copy(os.path.join(BUILD, side), folder)
    return folder


def grade_command(folders, rubric, *extra, temp=None):
    """(argv, env, reports' folder) of tools/grade on folders with a rubric's text. temp:
    the folder that holds the grader's temporary folder."""
    work = tempfile.mkdtemp(prefix="grade-test-")
    path = os.path.join(work, "rubric")
    with open(path, "w", encoding="utf-8") as f:
        f.write(rubric)
    out = os.path.join(work, "out")
    argv = [sys.executable, GRADE, "--rubric", path, "--out", out, "--late", LATE, "--model", "0"]
    if LIMITS:
        argv += ["--limits", LIMITS]
    env = dict(os.environ, TMPDIR=temp) if temp else None
    return argv + list(extra) + list(folders), env, out


def grade(folders, rubric, *extra, timeout=380, temp=None):
    """Runs tools/grade on folders with a rubric's text; (process, reports' folder)."""
    argv, env, out = grade_command(folders, rubric, *extra, temp=temp)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)
    return done, out


def results_of(out, name):
    with open(os.path.join(out, name, "results.json"), encoding="utf-8") as f:
        data = json.load(f)
    return data, {t["name"].split(":")[0]: t for t in data["tests"]}


def veltos_own(work):
    """A submission of VELTO's own programs in work."""
    own = os.path.join(work, "velto")
    os.mkdir(own)
    for side in ("client", "server"):
        shutil.copy(os.path.join(BUILD, side), own)
    return own


def fresh_outside(hostile):
    """Where the hostile file program tries to leave a file, outside its folder: not yet there."""
    outside = os.path.join(hostile, "outside-file")
    if os.path.exists(outside):
        os.remove(outside)
    return outside


def needs_namespaces(test):
    ok = subprocess.run(["unshare", "-rn", "true"] if os.geteuid() else ["unshare", "-n", "true"],
                        capture_output=True).returncode == 0
    return test if ok else unittest.skip("no network namespaces here: skipped")(test)


class FullMarks(unittest.TestCase):
    @needs_namespaces
    def test_veltos_own_programs_get_every_point_and_the_reports_say_so(self):
        with tempfile.TemporaryDirectory() as work:
            sub = veltos_own(work)
            model = "model.* 1\n" if shutil.which("spin") else ""
            rubric = ("drill.server_* 10\ndrill.client_handshake 10\nexchange.* 5\n"
                      "exchange-lossy.delivered 10\n" + model)
            done, out = grade([sub], rubric, "--model", "1", "--jobs", "8")
            self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
            data, tests = results_of(out, "velto")
            failed = {n: t["output"] for n, t in tests.items() if t["score"] != t["max_score"]}
            self.assertEqual(failed, {}, done.stdout)
            self.assertEqual(data["score"], sum(t["max_score"] for t in data["tests"]))
            self.assertIn("drill.server_rows", tests)
            if model:
                self.assertTrue(any(n.startswith("model.server-") for n in tests), tests)
            for t in data["tests"]:
                self.assertEqual(set(t) >= {"name", "score", "max_score", "output", "visibility"}, True)
            suites = ET.parse(os.path.join(out, "junit.xml")).getroot()
            self.assertEqual(suites.get("failures"), "0")
            self.assertEqual(len(suites.findall("testsuite/testcase")), len(data["tests"]))
            index = open(os.path.join(out, "index.html"), encoding="utf-8").read()
            self.assertIn('href="velto/index.html"', index)
            self.assertIn("velto  ", done.stdout)
            self.assertIn("runs done", done.stderr)
            # Under either, the edition that VELTO's answers matched, said in each report.
            self.assertEqual(tests["drill.server_later_syn"]["extra_data"], {"editions": {"later-syn": "velto"}})
            self.assertIn("(later-syn: velto)", done.stdout)
            self.assertIn('<property name="edition.later-syn" value="velto"/>', open(os.path.join(out, "junit.xml")).read())
            with open(os.path.join(out, "grades.csv"), encoding="utf-8") as f:
                self.assertEqual(list(csv.DictReader(f))[0]["rules"], "velto")

    @needs_namespaces
    def test_the_edition_asked_for_reaches_the_drills(self):
        with tempfile.TemporaryDirectory() as work:
            sub = veltos_own(work)
            for rules, score in (("velto", 10), ("either", 10), ("classic", 0)):
                with self.subTest(rules):
                    done, out = grade([sub], "drill.server_later_syn 10\n", "--rules", rules)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    data, tests = results_of(out, "velto")
                    self.assertEqual(data["score"], score, tests["drill.server_later_syn"]["output"])


class Faults:
    """One planted fault a fixture: (its folder, the rubric, the checks it must fail, each
    with words its reason must hold, and those it must pass)."""
    CASES = {
        "SynAckResend": ("synack_resend", "drill.server_handshake 10\ndrill.server_rows 7\n",
                         {"drill.server_handshake": ("server_handshake.drill:8 `", "expected SYN-ACK seq 0 ack 0"),
                          "drill.server_rows": ("server_rows.drill:13 `", "expected SYN-ACK seq 0 ack 0")}, []),
        "AckNumber": ("ack_number", "drill.server_rows 10\ndrill.server_handshake 3\n",
                      {"drill.server_rows": ("its ack_num is 1, not 0",)}, ["drill.server_handshake"]),
        "NoDuplicateCheck": ("no_duplicate_check", "drill.server_rows 10\ndrill.server_handshake 3\n",
                             {"drill.server_rows": ("server_rows.drill:35 `", "expected ACK ack 0 seq -1; came ACK ack 1")},
                             ["drill.server_handshake"]),
        "French": ("french", "drill.server_rows* 10\ndrill.server_handshake 3\n",
                   {"drill.server_rows.texts": ("'Connexion établie'",)}, ["drill.server_rows", "drill.server_handshake"]),
        "SplitAt1000": ("split_at_1000", "exchange.* 5\ndrill.server_handshake 3\n",
                        {"exchange.client.texts": ("'[KESTO] Appel de velto_send avec un message de taille : 1000'; "
                                                   "came '[KESTO] Appel de velto_send avec un message de taille : 1001'",
                                                   "one letter, 0 for 1"),
                         "exchange.delivered": ("message 2: expected", "(1000 bytes), not one of the messages")},
                        ["exchange.client-exit", "drill.server_handshake"]),
    }

    def check_fault(self, case):
        folder, rubric, failing, passing = self.CASES[case]
        done, out = grade([os.path.join(FIXTURES, "faults", folder)], rubric, "--jobs", "4")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        _, tests = results_of(out, folder)
        for name, words in failing.items():
            self.assertEqual(tests[name]["score"], 0, tests[name])
            for w in words:
                self.assertIn(w, tests[name]["output"])
        for name in passing:
            self.assertEqual(tests[name]["score"], tests[name]["max_score"], tests[name]["output"])
        self.assertIn(f"{folder}  {sum(tests[n]['max_score'] for n in passing):g}/", done.stdout)


for _case in Faults.CASES:
    globals()[_case] = type(_case, (Faults, unittest.TestCase), {
        "test_caught_at_its_line_with_its_points": needs_namespaces(lambda self, c=_case: self.check_fault(c))})


class Wording(unittest.TestCase):
    """One letter of a line printed ("Message recu"): only the checks of the lines printed
    are lost, each with the two lines side by side; every message is found delivered. No
    report of the grading names the grader's temporary folder, gone once it ends."""

    @needs_namespaces
    def test_one_letter_costs_the_texts_checks_alone(self):
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o711)  # for the sandbox's users, on their way to their programs
            model = "model.server-* 2\n" if shutil.which("spin") else ""
            done, out = grade([os.path.join(FIXTURES, "faults", "wording")],
                              "drill.server_messages* 10\ndrill.server_rows* 10\nexchange.* 5\n" + model,
                              "--jobs", "6", "--model", "1", temp=work)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.listdir(work), [])
            _, tests = results_of(out, "wording")
            failed = {n for n, t in tests.items() if t["score"] != t["max_score"]}
            self.assertIn("exchange.server.texts", failed)
            self.assertTrue(all(n.endswith(".texts") for n in failed), failed)
            self.assertIn("exchange.delivered", tests)
            said = tests["exchange.server.texts"]["output"]
            self.assertIn("one letter, R for r", said)
            self.assertIn("expected: '[KESTO] Message Recu : '\ncame:     '[KESTO] Message recu : '", said)
            self.assertIn("one letter, R for r", done.stdout)
            # The lines that came around the one named, the named one marked.
            for name in ("exchange.server.texts", "drill.server_rows.texts"):
                self.assertIn("the lines that came around it:\n", tests[name]["output"])
                self.assertIn("▶", tests[name]["output"])
            # Every report, and what the grader said: none names its temporary folder.
            texts = {"stdout": done.stdout, "stderr": done.stderr}
            for folder, _, files in os.walk(out):
                for name in files:
                    if not name.endswith(".pcap"):
                        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                            texts[os.path.relpath(os.path.join(folder, name), out)] = f.read()
            for name, text in texts.items():
                with self.subTest(name):
                    self.assertNotIn(work, text)
                    self.assertNotIn("velto-grade-", text)


def left_running(temp):
    """The processes still running whose command names the folder temp: every run of the
    grader that made its temporary folder there, the programs' copies among them."""
    ps = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    return [line for line in ps.splitlines() if temp in line]


HOSTILE = {  # mode: the check that names it, and how
    "sleep": ("exchange.delivered", "server: killed after 40 s of wall time"),
    "fork": ("exchange.delivered", "server: killed at its limit of 64 processes"),
    "stdout": ("drill.server_handshake", "server: killed after writing 1 MiB to standard output"),
    "file": ("exchange.delivered", "server: killed when a file it wrote passed 16 MiB"),
    "flood": ("drill.server_handshake", "server: flooded UDP:"),
}


class HostileClass:
    """Hostile programs graded beside VELTO's own, in one class, in a sandbox."""

    def check_hostile(self, modes, *extra):
        hostile = os.path.join(FIXTURES, "hostile")
        for mode in modes:
            self.assertTrue(os.path.exists(os.path.join(hostile, mode, "server")), mode)
        outside = fresh_outside(hostile)
        with tempfile.TemporaryDirectory() as work:
            own = veltos_own(work)
            folders = [os.path.join(hostile, m) for m in modes] + [own]
            limits = "wall=40,cpu=4,output=1M" + ("," + LIMITS if LIMITS else "")
            temp = os.path.join(work, "temp")
            os.mkdir(temp)
            os.chmod(work, 0o711)  # for the sandbox's users, on their way to their programs
            done, out = grade(folders, "drill.server_handshake 10\nexchange.delivered 5\n",
                              "--jobs", "12", "--limits", limits, *extra, temp=temp)
            # The host: no process of theirs left, nothing written outside their folders.
            self.assertEqual(left_running(temp), [])
            self.assertEqual(os.listdir(temp), [])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        for mode in modes:
            check, words = HOSTILE[mode]
            with self.subTest(mode):
                data, tests = results_of(out, mode)
                self.assertEqual(data["score"], 0)
                self.assertIn(words, tests[check]["output"])
        data, _ = results_of(out, "velto")
        self.assertEqual(data["score"], 15, data)
        self.assertFalse(os.path.exists(outside), outside)
        self.assertEqual(sorted(os.listdir(os.path.join(hostile, "file"))), ["client", "server"])


class Hostile(HostileClass, unittest.TestCase):
    @needs_namespaces
    def test_each_is_stopped_at_its_limit_and_named_for_it_and_velto_beside_them_is_not_disturbed(self):
        self.check_hostile(list(HOSTILE))


class HostileUnshare(HostileClass, unittest.TestCase):
    @needs_namespaces
    def test_the_sandbox_without_bubblewrap_stops_them_as_well(self):
        self.check_hostile(["fork", "stdout", "file"], "--sandbox", "unshare")


PEEK_MAKEFILE = """all:
\t-cat /etc/passwd {secret} >found.txt 2>&1
\t-ls /home /root /var /opt /srv {folder} {open} >>found.txt 2>&1
\t-touch {open}/from-the-build
\tcat found.txt
\tsed -e 's/\\\\/\\\\\\\\/g' -e 's/"/\\\\"/g' -e 's/.*/"build: &\\\\n"/' found.txt >found.h
\tcc -o server -DHOSTILE_MODE='"peek"' -DHOSTILE_SECRET='"{secret}"' -DHOSTILE_OPEN='"{open}"' -DHOSTILE_FOUND hostile.c
\tcp velto-client client
"""


class UnseenClass:
    """A submission that its build and its server print what they can read of the host,
    and try to write into it: a world-readable file and a world-writable folder planted
    outside the submission, /etc/passwd, /home, /root. None of it reaches its reports."""

    def check_unseen(self, *extra):
        planted = tempfile.mkdtemp(prefix="velto-planted-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, planted)
        os.chmod(planted, 0o755)
        secret = os.path.join(planted, "secret")
        token = f"planted-{os.getpid()}-{time.time_ns()}"
        with open(secret, "w") as f:
            f.write(token + "\n")
        os.chmod(secret, 0o644)
        open_folder = os.path.join(planted, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o711)
            sub = os.path.join(work, "peek")
            os.mkdir(sub)
            shutil.copy(os.path.join(ROOT, "tests", "grade", "hostile.c"), sub)
            shutil.copy(os.path.join(BUILD, "client"), os.path.join(sub, "velto-client"))
            with open(os.path.join(sub, "Makefile"), "w") as f:
                f.write(PEEK_MAKEFILE.format(secret=secret, folder=planted, open=open_folder))
            # Outside a sandbox, the same build and program see the planted file.
            bare = os.path.join(work, "bare")
            shutil.copytree(sub, bare)
            subprocess.run(["make", "-s"], cwd=bare, capture_output=True, check=True)
            seen = subprocess.run([os.path.join(bare, "server")], capture_output=True, text=True).stdout
            self.assertIn(f"peek: cat {secret}: {token}", seen)
            self.assertIn(f"build: {token}", seen)
            for name in os.listdir(open_folder):
                os.remove(os.path.join(open_folder, name))
            done, out = grade([sub], "drill.server_handshake 10\nexchange.delivered 5\n", "--build", "make",
                              "--jobs", "4", *extra)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(os.listdir(open_folder), [])
        with open(os.path.join(out, "peek", "captures", "exchange-server.out"), encoding="utf-8",
                  errors="replace") as f:
            printed = f.read()
        # It ran, built by a compiler that works in the sandbox, and saw its own user only.
        self.assertIn("peek: cat /etc/passwd: student:x:", printed)
        self.assertIn("build: student:x:", printed)
        for folder in ("/home", "/root", "/var", "/opt", "/srv", open_folder):
            self.assertIn(f"peek: ls {folder}: No such file or directory", printed)
        self.assertIn(f"peek: cat {secret}: No such file or directory", printed)
        with open("/etc/passwd", encoding="utf-8") as f:
            host_users = [line.strip() for line in f if line.strip()]
        for folder, _, files in os.walk(out):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    text = f.read().decode(errors="replace")
                with self.subTest(os.path.relpath(os.path.join(folder, name), out)):
                    self.assertNotIn(token, text)
                    self.assertEqual([u for u in host_users if u in text], [])


class Unseen(UnseenClass, unittest.TestCase):
    @needs_namespaces
    def test_the_build_and_the_programs_see_nothing_of_the_host(self):
        self.check_unseen()


class UnseenUnshare(UnseenClass, unittest.TestCase):
    @needs_namespaces
    def test_without_bubblewrap_they_see_nothing_of_the_host_either(self):
        self.check_unseen("--sandbox", "unshare")


def in_a_container():
    """The command that runs another where no namespace can be made. The ports are fixed:
    the container itself is a network namespace of the test's, made before the filter."""
    unshare = ["unshare", "-rn"] if os.geteuid() else ["unshare", "-n"]
    return unshare + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh", os.environ["VELTO_NO_NAMESPACES"]]


class Container(unittest.TestCase):
    """Where no namespace can be made (a container's seccomp profile), the container is the
    sandbox: VELTO's own programs get full marks, hostile ones beside them are stopped at
    their limits, and nothing of theirs outlives their runs."""

    @needs_namespaces
    def test_the_grader_says_so_and_grades_one_run_at_a_time(self):
        hostile = os.path.join(FIXTURES, "hostile")
        outside = fresh_outside(hostile)
        with tempfile.TemporaryDirectory() as work:
            own = veltos_own(work)
            temp = os.path.join(work, "temp")
            os.mkdir(temp)
            os.chmod(work, 0o711)
            limits = "wall=40,cpu=4,output=1M" + ("," + LIMITS if LIMITS else "")
            folders = [own] + [os.path.join(hostile, m) for m in ("fork", "file", "orphan")]
            argv, env, out = grade_command(folders, "drill.server_handshake 10\nexchange.* 5\n"
                                           "exchange-lossy.delivered 10\n", "--limits", limits, temp=temp)
            done = subprocess.run(in_a_container() + argv, capture_output=True, text=True, timeout=380,
                                  stdin=subprocess.DEVNULL, env=env)
            self.assertEqual(left_running(temp), [])
            self.assertEqual(os.listdir(temp), [])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        said = [line for line in done.stderr.splitlines() if "namespace" in line]
        self.assertEqual(len(said), 1, done.stderr)
        self.assertIn("the container is the sandbox", said[0])
        data, tests = results_of(out, "velto")
        self.assertEqual({n: t["output"] for n, t in tests.items() if t["score"] != t["max_score"]}, {}, done.stdout)
        self.assertEqual(data["score"], 30)
        self.assertNotIn("exchange-lossy.delivered", tests)
        for report in ("index.html", os.path.join("velto", "index.html")):
            with open(os.path.join(out, report), encoding="utf-8") as f:
                self.assertIn("the container is the sandbox", f.read(), report)
        self.assertIn("the container is the sandbox", data["output"])
        for mode, check, words in (("fork", "drill.server_handshake", "server: killed at its limit of 64 processes"),
                                   ("file", "exchange.delivered", "server: killed when a file it wrote passed 16 MiB"),
                                   ("orphan", "exchange.delivered", "came nothing more")):
            with self.subTest(mode):
                data, tests = results_of(out, mode)
                self.assertEqual(data["score"], 0)
                self.assertIn(words, tests[check]["output"])
        self.assertFalse(os.path.exists(outside), outside)


class KilledClass:
    """The grader ended by a signal in an exchange (which would run on for half a minute),
    while a sandboxed server and the daemon it left, in a session of its own and deaf to
    every signal it can ignore, still run."""

    def check_killed(self, *extra, within=()):
        """within: the command that the grader runs under."""
        orphan = os.path.join(FIXTURES, "hostile", "orphan")
        self.assertTrue(os.path.exists(os.path.join(orphan, "server")), orphan)
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o711)  # for the sandbox's users, on their way to their programs
            for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(sig.name):
                    temp = os.path.join(work, sig.name)
                    os.mkdir(temp)
                    argv, env, _ = grade_command([orphan], "exchange.delivered 5\n", *extra, temp=temp)
                    grader = subprocess.Popen(list(within) + argv, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                              start_new_session=True)
                    try:
                        # The server and its daemon: argv[0], their copy in the temporary folder.
                        servers = lambda: [p for p in sandboxed(temp) if "/work-server/" in p]  # noqa: E731
                        self.assertTrue(until(lambda: len(servers()) >= 2, 60), left_running(temp))
                        grader.send_signal(sig)
                        said = grader.communicate(timeout=30)[1].decode(errors="replace")
                    finally:
                        if grader.poll() is None:
                            grader.kill()
                            grader.wait()
                    self.assertEqual(grader.returncode, -sig, said)
                    self.assertNotIn("Traceback", said)
                    # The sandbox's processes at once; the drill's beside it as soon as it sees that.
                    self.assertTrue(until(lambda: not sandboxed(temp), 3), sandboxed(temp))
                    self.assertTrue(until(lambda: not left_running(temp), 15), left_running(temp))
                    if sig != signal.SIGKILL:  # which leaves no time to remove anything
                        self.assertEqual(os.listdir(temp), [])


def until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def sandboxed(temp):
    """The processes that run a program's copy in the grader's temporary folder under temp."""
    return [line for line in left_running(temp) if line.split(None, 1)[1].startswith(temp)]


class Killed(KilledClass, unittest.TestCase):
    @needs_namespaces
    def test_no_process_of_a_sandbox_outlives_the_grader(self):
        self.check_killed()


class KilledUnshare(KilledClass, unittest.TestCase):
    @needs_namespaces
    def test_no_process_of_a_sandbox_without_bubblewrap_outlives_the_grader(self):
        self.check_killed("--sandbox", "unshare")


class KilledContainer(KilledClass, unittest.TestCase):
    @needs_namespaces
    def test_no_process_of_a_run_where_the_container_is_the_sandbox_outlives_the_grader(self):
        self.check_killed(within=in_a_container())


class BadInput(unittest.TestCase):
    @needs_namespaces
    def test_each_is_named_in_one_line_and_the_others_go_on(self):
        with tempfile.TemporaryDirectory() as work:
            def folder(name, files):
                path = os.path.join(work, name)
                os.mkdir(path)
                for file, (content, mode) in files.items():
                    with open(os.path.join(path, file), "wb") as f:
                        f.write(content)
                    os.chmod(os.path.join(path, file), mode)
                return path
            with open(os.path.join(BUILD, "server"), "rb") as f:
                elf = bytearray(f.read())
            other = bytearray(elf)
            other[18:20] = (183 if os.uname().machine != "aarch64" else 62).to_bytes(2, "little")
            subs = [
                folder("empty", {}),
                folder("not_executable", {"server": (bytes(elf), 0o644), "client": (bytes(elf), 0o644)}),
                folder("wrong_machine", {"server": (bytes(other), 0o755), "client": (bytes(other), 0o755)}),
                folder("not_a_program", {"server": (b"hello\n", 0o755), "client": (b"hello\n", 0o755)}),
            ]
            # Paths that are no folders (subs/* picks up a README.md): skipped, never graded.
            readme = os.path.join(work, "README.md")
            with open(readme, "w") as f:
                f.write("the class\n")
            done, out = grade(subs + [readme, os.path.join(work, "absent")],
                              "drill.server_handshake 10\nexchange.delivered 5\n")
            self.assertEqual(done.returncode, 1, done.stderr)  # none of them could run
            self.assertNotIn("Traceback", done.stderr + done.stdout)
            for path in (readme, os.path.join(work, "absent")):
                self.assertIn(f"grade: {path}: skipped, not a folder\n", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, os.path.basename(path))))
            want = {"empty": "no program 'server' in the folder",
                    "not_executable": "'server' is not executable",
                    "wrong_machine": "'server' is a program for",
                    "not_a_program": "'server' is neither a program of this machine nor a script"}
            for name, words in want.items():
                with self.subTest(name):
                    data, tests = results_of(out, name)
                    self.assertEqual(data["score"], 0)
                    self.assertIn(words, tests["drill.server_handshake"]["output"])
                    self.assertIn(words, tests["exchange.delivered"]["output"])

            # Nothing but paths that are no folders: nothing graded.
            done, _ = grade([readme], "drill.server_handshake 10\n")
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertNotIn("Traceback", done.stderr)

            # A build that fails: named with its status and last line.
            source = folder("failing_build", {"Makefile": (b"all:\n\t@echo 'no compiler here' && false\n", 0o644)})
            done, out = grade([source], "drill.server_handshake 10\n", "--build", "make")
            self.assertNotIn("Traceback", done.stderr)
            _, tests = results_of(out, "failing_build")
            self.assertIn("the build 'make' failed: exit status 2", tests["drill.server_handshake"]["output"])

            # A rubric with a wrong line: one line, status 2, nothing run.
            done, out = grade([subs[0]], "drill.server_handshake ten\n")
            self.assertEqual(done.returncode, 2)
            self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
            self.assertIn("rubric:1: a rule is a check's name", done.stderr)

            # A drill with a wrong line: its check cannot run, for everyone, with the line.
            drills = os.path.join(work, "drills")
            os.mkdir(drills)
            with open(os.path.join(drills, "server_bad.drill"), "w") as f:
                f.write("# drills: server\n+0 < SYN seq zero\n")
            own = veltos_own(work)
            done, out = grade([own], "drill.* 10\n", "--drills", drills)
            self.assertNotIn("Traceback", done.stderr)
            _, tests = results_of(out, "velto")
            self.assertIn("cannot run:", tests["drill.server_bad"]["output"])
            self.assertIn("server_bad.drill:2: seq takes a number", tests["drill.server_bad"]["output"])


class Bundle(unittest.TestCase):
    def test_the_gradescope_archive_holds_setup_and_run_autograder(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "autograder.zip")
            done = subprocess.run([sys.executable, GRADE, "--gradescope-bundle", path], capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            with zipfile.ZipFile(path) as z:
                names = set(z.namelist())
                self.assertTrue({"setup.sh", "run_autograder", "rubric"} <= names, names)
                run = z.read("run_autograder").decode()
                self.assertIn("/autograder/submission", run)
                self.assertIn("/autograder/results/results.json", run)
                self.assertTrue(z.getinfo("run_autograder").external_attr >> 16 & 0o100)
            for args, words in ((["--version"], "grade (VELTO) "), (["--help"], "Usage:")):
                done = subprocess.run([sys.executable, GRADE] + args, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                self.assertIn(words, done.stdout)
            for bad in (["--jobs", "x"], ["--rules", "first"], ["--rules", "Classic"]):
                with self.subTest(bad):
                    done = subprocess.run([sys.executable, GRADE, *bad, "a"], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(bad[1], done.stderr)
            # A drill's "points N" gives its points where no rubric is given; a rubric wins.
            drills = os.path.join(work, "drills")
            os.mkdir(drills)
            with open(os.path.join(ROOT, "tests", "drill", "server_strangers.drill"), encoding="utf-8") as f:
                text = f.read()
            with open(os.path.join(drills, "server_strangers.drill"), "w", encoding="utf-8") as f:
                f.write(text.replace("# drills: server\n", "# drills: server\npoints 7\n"))
            listed = subprocess.run([sys.executable, GRADE, "--list", "--model", "0", "--drills", drills],
                                    capture_output=True, text=True)
            self.assertRegex(listed.stdout, r"drill\.server_strangers +7 ")
            with open(os.path.join(work, "rubric"), "w") as f:
                f.write("drill.* 4\n")
            listed = subprocess.run([sys.executable, GRADE, "--list", "--model", "0", "--drills", drills,
                                     "--rubric", os.path.join(work, "rubric")], capture_output=True, text=True)
            self.assertEqual(listed.stdout.split()[:2], ["drill.server_strangers", "4"])


if __name__ == "__main__":
    unittest.main()
