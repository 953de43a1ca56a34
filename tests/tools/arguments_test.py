#!/usr/bin/env python3
# The tools' bad arguments and bad output paths: each gets one clear line on
# standard error and a non-zero exit at once, before any build or run, and
# never a shell's own words; a wrong command line is exit status 2 and points
# to --help. Every tool answers --help and --version, under its installed
# name once installed.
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
         "tools/run-tests", "tools/package", "tools/ladder", "tools/drill", "tools/record-docs", "bench/run",
         "bench/soak"]
SHELL_WORDS = ("unbound variable", "line ", "command not found", "mv: ", "syntax error")


def run(args, timeout=20):
    return subprocess.run([os.path.join(ROOT, args[0])] + args[1:], cwd=ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class OutputThatCannotBeWritten(unittest.TestCase):
    """Output that fails (a full device, a file past its size limit): one line with the
    path and the reason, status 1, never a traceback. Standard output: outputs_test.py."""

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
    def test_a_wrong_command_line_is_one_line_naming_the_word_and_exit_two(self):
        cases = {
            "bench count not a number": (["bench/run", "abc"], "not a whole number from 1: 'abc'"),
            "bench count zero": (["bench/run", "0"], "not a whole number from 1: '0'"),
            "bench repeat zero": (["bench/run", "10", "0"], "not a whole number from 1: '0'"),
            "bench unknown option": (["bench/run", "-x"], "unknown option '-x'"),
            "bench operand": (["bench/run", "1", "2", "3"], "unexpected argument '3'"),
            "capture mermaid missing": (["tools/capture", "--mermaid"], "option '--mermaid' needs a file name"),
            "capture unknown option": (["tools/capture", "-z"], "unknown option '-z'"),
            "capture two files": (["tools/capture", "a.pcap", "b.pcap"], "unexpected argument 'b.pcap'"),
            "lossy-demo rate": (["tools/lossy-demo", "150"], "bad RATE '150'"),
            "lossy-demo no rate": (["tools/lossy-demo"], "no RATE"),
            "lossy-demo option": (["tools/lossy-demo", "10", "--fast"], "unknown option '--fast'"),
            "lossy-demo svg missing": (["tools/lossy-demo", "10", "--svg"], "option '--svg' needs a file name"),
            "demo operand": (["tools/demo", "extra"], "unexpected argument 'extra'"),
            "fuzz seconds": (["tools/fuzz", "soon"], "not a number of seconds: 'soon'"),
            "fuzz target": (["tools/fuzz", "1", "nothing"], "no fuzz target 'nothing'"),
            "build-matrix name": (["tools/build-matrix", "debug"], "no build 'debug'"),
            "run-tests operand": (["tools/run-tests", "x"], "unexpected argument 'x'"),
            "package option": (["tools/package", "--fast"], "unknown option '--fast'"),
            "package operand": (["tools/package", "a", "b"], "unexpected argument 'b'"),
            "ladder format": (["tools/ladder", "--format", "png", "x.pcap"], "invalid choice: 'png'"),
            "ladder rows": (["tools/ladder", "--rows", "2", "x.pcap"], "--rows takes a number of 3 or more"),
            "ladder no file": (["tools/ladder"], "required: FILE"),
            "ladder three files": (["tools/ladder", "a", "b", "c"], "give one capture, or one or two event logs"),
            "drill no script": (["tools/drill"], "required: SCRIPT"),
            "drill late": (["tools/drill", "--late", "soon", "x.drill"], "'soon'"),
            "drill both sides": (["tools/drill", "--server", "a", "--client", "b", "x.drill"], "not allowed"),
            "drill timer": (["tools/drill", "--timer", "soon", "x.drill"], "'soon'"),
            "soak count too small": (["bench/soak", "3"], "COUNT must be 10 or more"),
            "soak count not a number": (["bench/soak", "many"], "invalid int value: 'many'"),
        }
        for name, (args, words) in cases.items():
            with self.subTest(name):
                done = run(args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"{args[0]}: "), done.stderr)
                self.assertIn(words, done.stderr)
                self.assertTrue(done.stderr.endswith(f" (try '{args[0]} --help')\n"), done.stderr)

    def test_each_bad_path_is_one_clear_line_and_a_failure_at_once(self):
        with tempfile.TemporaryDirectory() as work:
            nowhere = os.path.join(work, "absent", "x")
            cases = {
                "capture svg nowhere": (["tools/capture", "--svg", nowhere + ".svg"], "cannot write"),
                "capture into a folder": (["tools/capture", work], "it is a folder"),
                "capture into nowhere": (["tools/capture", nowhere + ".pcap"], "no folder"),
                "lossy-demo svg nowhere": (["tools/lossy-demo", "10", "--svg", nowhere], "cannot write"),
                "lossy-demo out nowhere": (["tools/lossy-demo", "10", nowhere + ".pcap"], "no folder"),
                "package folder": (["tools/package", nowhere], "cannot write into"),
                "ladder missing file": (["tools/ladder", nowhere], "cannot read"),
            }
            for name, (args, words) in cases.items():
                with self.subTest(name):
                    done = run(args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(words, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                    for shell in SHELL_WORDS:
                        self.assertNotIn(shell, done.stderr.lower())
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


class InstalledNames(unittest.TestCase):
    """Installed tools, laid out as the package lays them out (PREFIX/bin/velto-NAME, and in
    PREFIX/share/velto common.bash, the Python package and the version), speak of themselves
    and the other tools by their installed names, and leave out what only a checkout has."""

    def test_an_installed_tool_names_itself_and_the_others_as_installed(self):
        with tempfile.TemporaryDirectory() as prefix:
            share = os.path.join(prefix, "share", "velto")
            os.makedirs(os.path.join(prefix, "bin"))
            os.makedirs(share)
            shutil.copy(os.path.join(ROOT, "tools/lib/common.bash"), share)
            shutil.copytree(os.path.join(ROOT, "tools/velto"), os.path.join(share, "velto"))
            with open(os.path.join(share, "version"), "w") as f:
                f.write("9.8\n")
            guides = os.path.join(prefix, "share", "doc", "velto")
            cases = {  # the tool, and the other command or guide its help names
                "capture": "velto-ladder",
                "ladder": os.path.join(guides, "ladder.md"),
                "drill": "velto-drill(5)",
            }
            for name, named in cases.items():
                with self.subTest(name):
                    tool = os.path.join(prefix, "bin", f"velto-{name}")
                    shutil.copy(os.path.join(ROOT, "tools", name), tool)
                    shown = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=20)
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertTrue(shown.stdout.lower().startswith(f"usage: velto-{name} "), shown.stdout)
                    self.assertIn(named, shown.stdout)
                    for checkout_word in ("tools/", "VELTO_BUILD_DIR", "build/", "In a checkout", " doc/"):
                        self.assertNotIn(checkout_word, shown.stdout)
                    version = subprocess.run([tool, "--version"], capture_output=True, text=True, timeout=20)
                    self.assertEqual(version.stdout, f"velto-{name} (VELTO) 9.8\n")
                    wrong = subprocess.run([tool, "--bogus"], capture_output=True, text=True, timeout=20)
                    self.assertEqual(wrong.returncode, 2, wrong.stderr)
                    self.assertTrue(wrong.stderr.startswith(f"velto-{name}: "), wrong.stderr)
                    self.assertTrue(wrong.stderr.endswith(f" (try 'velto-{name} --help')\n"), wrong.stderr)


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
