#!/usr/bin/env python3
# The tools' bad arguments and bad output paths: each gets one clear line on
# standard error and a non-zero exit at once, before any build or run, and
# never a shell's own words. And every tool answers --help and --version.
#   arguments_test.py [-v]

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = ["tools/demo", "tools/capture", "tools/lossy-demo", "tools/fuzz", "tools/build-matrix",
         "tools/run-tests", "tools/package", "tools/ladder", "tools/drill", "bench/run", "bench/soak"]
SHELL_WORDS = ("unbound variable", "line ", "command not found", "mv: ", "syntax error")


def run(args, timeout=20):
    return subprocess.run([os.path.join(ROOT, args[0])] + args[1:], cwd=ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class OutputThatCannotBeWritten(unittest.TestCase):
    """Output that fails (a full device, a file past its size limit): one line with the
    path and the reason, status 1, never a traceback."""

    def test_standard_output_on_a_full_device(self):
        build = os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build"))
        cases = {
            "ladder": (["tools/ladder", "tests/tools/logs/client.qlog"], "tools/ladder"),
            "drill": (["tools/drill", "--server", os.path.join(build, "server"),
                       "tests/drill/server_back_to_back.drill"], "drill"),
        }
        for name, (args, prog) in cases.items():
            with self.subTest(name), open("/dev/full", "w") as full:
                done = subprocess.run([os.path.join(ROOT, args[0])] + args[1:], cwd=ROOT,
                                      stdin=subprocess.DEVNULL, stdout=full,
                                      stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, f"{prog}: cannot write standard output: No space left "
                                              "on device\n")

    @unittest.skipIf(shutil.which("spin") is None, "spin is not installed")
    def test_model_scripts_on_a_full_device(self):
        with tempfile.TemporaryDirectory() as work:
            # The first script's file is the full device.
            os.symlink("/dev/full", os.path.join(work, "server-1.drill"))
            done = subprocess.run([os.path.join(ROOT, "model", "drills"), "2", work], cwd=ROOT,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertRegex(done.stderr, r"^model/drills: cannot write '.*server-1\.drill': No space "
                                          r"left on device\n$")


class BadArguments(unittest.TestCase):
    def test_each_refusal_is_one_clear_line_and_a_failure_at_once(self):
        with tempfile.TemporaryDirectory() as work:
            nowhere = os.path.join(work, "absent", "x")
            cases = {
                "bench count not a number": (["bench/run", "abc"], "not a whole number from 1: 'abc'"),
                "bench count zero": (["bench/run", "0"], "not a whole number from 1: '0'"),
                "bench repeat zero": (["bench/run", "10", "0"], "not a whole number from 1: '0'"),
                "bench unknown option": (["bench/run", "-x"], "unknown option '-x'"),
                "soak count too small": (["bench/soak", "3"], "COUNT must be 10 or more"),
                "soak count not a number": (["bench/soak", "many"], "invalid int value: 'many'"),
                "capture svg nowhere": (["tools/capture", "--svg", nowhere + ".svg"], "cannot write"),
                "capture mermaid missing": (["tools/capture", "--mermaid"], "needs a file name"),
                "capture into a folder": (["tools/capture", work], "it is a folder"),
                "capture into nowhere": (["tools/capture", nowhere + ".pcap"], "no folder"),
                "capture unknown option": (["tools/capture", "-z"], "unknown option '-z'"),
                "lossy-demo rate": (["tools/lossy-demo", "101"], "usage: tools/lossy-demo RATE"),
                "lossy-demo svg nowhere": (["tools/lossy-demo", "10", "--svg", nowhere], "cannot write"),
                "lossy-demo out nowhere": (["tools/lossy-demo", "10", nowhere + ".pcap"], "no folder"),
                "demo operand": (["tools/demo", "x"], "usage: tools/demo"),
                "fuzz seconds": (["tools/fuzz", "soon"], "not a number of seconds: soon"),
                "fuzz target": (["tools/fuzz", "1", "nothing"], "no fuzz target nothing"),
                "build-matrix name": (["tools/build-matrix", "debug"], "no build debug"),
                "run-tests operand": (["tools/run-tests", "x"], "unexpected argument 'x'"),
                "package folder": (["tools/package", nowhere], "cannot write into"),
                "package option": (["tools/package", "--fast"], "unknown option '--fast'"),
                "ladder missing file": (["tools/ladder", nowhere], "cannot read"),
            }
            for name, (args, words) in cases.items():
                with self.subTest(name):
                    done = run(args)
                    self.assertNotEqual(done.returncode, 0, done.stderr)
                    self.assertIn(words, done.stderr)
                    self.assertEqual(done.stdout, "")
                    for shell in SHELL_WORDS:
                        self.assertNotIn(shell, done.stderr.lower().replace("usage", ""))
            self.assertEqual(os.listdir(work), [])


class HelpAndVersion(unittest.TestCase):
    def test_every_tool_says_how_it_is_used_and_its_version(self):
        for tool in TOOLS:
            with self.subTest(tool):
                shown = run([tool, "--help"])
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.lower().startswith("usage: "), shown.stdout)
                version = run([tool, "--version"])
                self.assertEqual(version.returncode, 0, version.stderr)
                self.assertRegex(version.stdout, r"^[a-z-]+ \(VELTO\) [0-9]+\.[0-9]+\n")


class Interrupted(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("VELTO_BUILD_DIR"), "VELTO_BUILD_DIR names no build")
    def test_a_stopped_bench_run_removes_its_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, TMPDIR=tmp)
            bench = subprocess.Popen([os.path.join(ROOT, "bench/run"), "100", "1"], cwd=ROOT, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 30
            while not os.listdir(tmp) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.listdir(tmp), "bench/run made no folder")
            time.sleep(1)  # its pairs are connecting
            bench.send_signal(signal.SIGTERM)
            bench.communicate(timeout=30)
            self.assertEqual(bench.returncode, 143)
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
