"""Work shared with a few forked processes: a function's results over a list of jobs, in
the jobs' order, each computed in a child and sent back marshalled through a pipe. A job
whose child could not start or ended early is done here instead, so the results are the
same whatever the processes do; only the time differs."""

import fcntl
import marshal
import os
import signal
import struct
import threading

from .errors import warn

MOST = 4  # children at most: past this, the parent's own work on the results is the bound
LENGTH = struct.Struct("<Q")
PIPE_BYTES = 1 << 20  # what Linux lets any process ask for


def count_for(jobs):
    """How many children suit this many jobs here: none on one core, or while other threads
    run (a fork copies the calling thread alone)."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    if threading.active_count() > 1:
        return 0
    return max(0, min(MOST, cores - 1, jobs))


def serve(work, jobs, out):
    """A child's life: work(job) for each of its jobs, written to the pipe out in order."""
    status = 1
    try:
        with os.fdopen(out, "wb") as f:
            for job in jobs:
                data = marshal.dumps(work(job))
                f.write(LENGTH.pack(len(data)))
                f.write(data)
        status = 0
    finally:
        os._exit(status)


def result(f):
    """The next result on a child's pipe, or None when the child ended before writing it."""
    head = f.read(LENGTH.size)
    if len(head) < LENGTH.size:
        return None
    data = f.read(LENGTH.unpack(head)[0])
    try:
        return (marshal.loads(data),)
    except (EOFError, ValueError, TypeError):
        return None


def how_it_ended(status):
    """A child's end in words, from its wait status."""
    code = os.waitstatus_to_exitcode(status)
    return f"killed by signal {-code}" if code < 0 else f"exit status {code}"


def in_order(work, jobs, children):
    """work(job) for each job, in order: job k in child k mod children (children of 0: all
    here). work must return what marshal writes, and be the same in the child and here."""
    started = []  # (pid, the pipe it writes to), child k at place k
    ended = set()  # the children that ended before they had sent their part
    whole = False  # every result taken: the children are ending by themselves
    try:
        for k in range(children if len(jobs) > 1 else 0):
            try:
                read_end, write_end = os.pipe()
                try:
                    pid = os.fork()
                except OSError:
                    os.close(read_end)
                    os.close(write_end)
                    raise
            except OSError as e:
                warn(f"cannot start a reading process ({e.strerror}): the rest is read here")
                break
            if pid == 0:
                os.close(read_end)
                for _, f in started:
                    f.close()
                serve(work, jobs[k::children], write_end)
            os.close(write_end)
            try:  # a result of megabytes in fewer turns between the two processes (Linux)
                fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
            except (AttributeError, OSError):
                pass
            started.append((pid, os.fdopen(read_end, "rb")))
        for i, job in enumerate(jobs):
            k = i % children if children else 0
            got = None
            if k < len(started) and k not in ended:
                got = result(started[k][1])
                if got is None:
                    ended.add(k)
                    warn("a reading process ended early: its part is read here")
            yield got[0] if got else work(job)
        whole = True
    finally:
        for k, (pid, f) in enumerate(started):
            f.close()
            if not whole:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            status = os.waitpid(pid, 0)[1]
            if whole and k not in ended and status:
                warn(f"a reading process ended with {how_it_ended(status)} once its part was sent")
