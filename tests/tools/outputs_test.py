#!/usr/bin/env python3
# Every tool's standard output when it cannot be written, and its reader that leaves
# early: a full device is one line in words on standard error and status 1; a closed
# pipe (tool | head) ends the tool quietly with status 0, never with a traceback, with
# SIGPIPE as the system leaves it or ignored as some shells and runners leave it. And
# an unknown option is named first, before what is missing. The Python tools under
# Debian's /usr/bin/python3 and the python3 on PATH alike.
#   outputs_test.py [-v]

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASH_TOOLS = ["tools/build-matrix", "tools/capture", "tools/demo", "tools/fuzz", "tools/lossy-demo",
              "tools/package", "tools/run-tests"]
PYTHON_TOOLS = ["tools/drill", "tools/grade", "tools/ladder"]
INTERPRETERS = sorted({os.path.realpath(p) for p in ("/usr/bin/python3", shutil.which("python3")) if p})
NAMES = {"tools/grade": "grade"}  # how each tool begins its messages, when not by its path
LOGS = ["tests/tools/logs/five-client.sqlog", "tests/tools/logs/five-server.sqlog"]
WORK = tempfile.TemporaryDirectory()
QUICK_DRILL = os.path.join(WORK.name, "quick.drill")
with open(QUICK_DRILL, "w", encoding="utf-8") as f:
    f.write("# drills: client\n+0 ±1s exit 0\n")
# Beside --help and --version, a real output that takes no more than a moment.
OUTPUTS = {
    "tools/ladder": [LOGS, ["--format", "svg"] + LOGS],
    "tools/drill": [["--client", "true", QUICK_DRILL, QUICK_DRILL]],
    "tools/grade": [["--list"]],
}
FULL = "cannot write standard output: No space left on device\n"


def ways_to_run(tool):
    """(how, argv) for each way the tool is run: a bash tool as it is, a Python tool by each
    interpreter."""
    path = os.path.join(ROOT, tool)
    if tool in PYTHON_TOOLS:
        return [(interpreter, [interpreter, path]) for interpreter in INTERPRETERS]
    return [("bash", [path])]


def cases():
    for tool in BASH_TOOLS + PYTHON_TOOLS:
        for how, argv in ways_to_run(tool):
            for args in [["--help"], ["--version"]] + OUTPUTS.get(tool, []):
                yield f"{how} {tool} {' '.join(args)}", tool, argv + args


def run(argv, stdout, ignore_sigpipe=False):
    return subprocess.run(argv, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=60,
                          preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore_sigpipe
                          else None)


class StandardOutput(unittest.TestCase):
    def test_a_full_device_is_said_once_and_a_failure(self):
        for name, tool, argv in cases():
            with self.subTest(name), open("/dev/full", "w") as full:
                done = run(argv, full)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, f"{NAMES.get(tool, tool)}: {FULL}")

    def test_a_closed_pipe_ends_the_tool_quietly(self):
        for name, _, argv in cases():
            for ignored in (False, True):
                with self.subTest(name, sigpipe_ignored=ignored):
                    read_end, write_end = os.pipe()
                    os.close(read_end)  # the reader left before the first line
                    try:
                        done = run(argv, write_end, ignored)
                    finally:
                        os.close(write_end)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")

    def test_a_followed_run_ends_when_its_reader_leaves(self):
        # The logs are whole: nothing more will come to write, and the reader's going is
        # all that ends the tool.
        for how, argv in ways_to_run("tools/ladder"):
            with self.subTest(how):
                ladder = subprocess.Popen(argv + ["--follow", "--format", "text"] + LOGS, cwd=ROOT,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                try:
                    heads = [ladder.stdout.readline() for _ in range(2)]
                    ladder.stdout.close()  # as head -2 does
                    _, said = ladder.communicate(timeout=10)
                finally:
                    ladder.kill()
                self.assertIn("client", heads[0])
                self.assertEqual(ladder.returncode, 0, said)
                self.assertEqual(said, "")


class UnknownOption(unittest.TestCase):
    def test_an_unknown_option_is_named_first(self):
        # After it, what would else be wrong: a missing argument, a bad one.
        for tool in BASH_TOOLS + PYTHON_TOOLS:
            for how, argv in ways_to_run(tool):
                for args in (["--bogus"], ["x", "--bogus"], ["--bogus", "x", "y", "z"]):
                    with self.subTest(f"{how} {tool} {' '.join(args)}"):
                        done = run(argv + args, subprocess.PIPE)
                        self.assertEqual(done.returncode, 2, done.stderr)
                        self.assertEqual(done.stdout, "")
                        name = NAMES.get(tool, tool)
                        self.assertEqual(done.stderr, f"{name}: unknown option '--bogus' (try '{name} --help')\n")


if __name__ == "__main__":
    unittest.main()
