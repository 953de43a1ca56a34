"""The grader's lifeline: every sandbox ends with the grader, however the grader ends.

Each sandbox's watch (jail.py --lifeline TOKEN) holds a pidfd of the grader and ends its
sandbox the moment the grader ends, a SIGKILL included; the sandbox's PID namespace takes
every process inside with it. On SIGINT, SIGTERM or SIGHUP the grader itself first ends
every process under it and removes its temporary folder, then ends by that signal.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_starting = threading.Lock()  # held while a run's process starts: none starts after a stop
_stopping = threading.Event()


class Stopped(Exception):
    """The grader was asked to stop: no run starts."""


def start_time(pid):
    """The process's start, in clock ticks since boot; None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def token():
    """This process, named so that a reused process id is not taken for it: PID:START."""
    return f"{os.getpid()}:{start_time(os.getpid())}"


def parse(text):
    """(pid, start) of a token; ValueError for a text that is none."""
    pid, _, start = text.partition(":")
    if not pid.isdigit() or not start.isdigit():
        raise ValueError(f"a lifeline is PID:START: {text!r}")
    return int(pid), int(start)


def watch(text):
    """A pidfd that becomes readable when the process that the token names ends; None
    when it has already ended."""
    pid, start = parse(text)
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    # Opened first, checked after: the pidfd is of that very process or of none.
    if start_time(pid) != start:
        os.close(fd)
        return None
    return fd


def go_on():
    """Raises Stopped once the grader was asked to stop."""
    if _stopping.is_set():
        raise Stopped()


def run(argv, timeout=None, capture_output=False, **kwargs):
    """subprocess.run, but none starts once the grader was asked to stop (Stopped)."""
    if capture_output:
        kwargs.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with _starting:
        go_on()
        proc = subprocess.Popen(argv, **kwargs)
    with proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def descendants():
    """The processes under this one, zombies left out, the nearest first."""
    out, todo = [], [os.getpid()]
    while todo:
        pid = todo.pop(0)
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for kid in kids:
                if state(kid) not in (None, "Z"):
                    out.append(kid)
                todo.append(kid)
    return out


def state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except (OSError, IndexError):
        return None


def end_descendants(within_s=5.0):
    """SIGKILL to every process under this one, until none is left (or within_s passed)."""
    deadline = time.monotonic() + within_s
    while time.monotonic() < deadline:
        left = descendants()
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.02)


def on_stop(temp, name="grade"):
    """On SIGINT, SIGTERM or SIGHUP: no run starts any more, every process under this one
    ends, temp goes, and this process ends by the signal (its status as before)."""
    def stop(sig, _frame):
        for s in STOPS:  # one stop at a time: a second signal would start it over
            signal.signal(s, signal.SIG_IGN)
        held = _starting.acquire(timeout=5)  # a start under way ends first
        _stopping.set()
        if held:
            _starting.release()
        try:
            print(f"{name}: stopped by {signal.Signals(sig).name}: the runs are ended", file=sys.stderr,
                  flush=True)
        except OSError:
            pass  # a terminal that hung up
        end_descendants()
        shutil.rmtree(temp, ignore_errors=True)
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    for s in STOPS:
        signal.signal(s, stop)
