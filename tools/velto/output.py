"""What the tools do when their output cannot be written (a full disk, a file grown past
its size limit, a failing device): one line on standard error with the path and the
reason, and exit status 1, never a traceback or a half-written file left as if whole.
A reader of standard output that leaves early (tools/ladder ... | head) is no failure:
the tool stops there, quietly, with status 0.

Every write of a tool to its standard output goes through write() and flush(); the
launcher runs the tool's main() through run(), which turns a failed write into its end."""

import errno
import os
import select
import sys


class StdoutFailed(Exception):
    """Standard output could not be written; raised where the write failed."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


def say_cannot_write(prog, path, error):
    print(f"{prog}: cannot write {path}: {error.strerror or error}", file=sys.stderr)


def write(data):
    """Writes data (str, or bytes as they are) to standard output, buffered."""
    try:
        if isinstance(data, bytes):
            sys.stdout.buffer.write(data)
        else:
            sys.stdout.write(data)
    except OSError as e:
        raise StdoutFailed(e) from None


def flush():
    try:
        sys.stdout.flush()
    except OSError as e:
        raise StdoutFailed(e) from None


def check_reader():
    """Ends the tool, as write() would, when standard output is a pipe whose reader has
    left: a tool that waits for more to print would otherwise learn it only at its next
    write, which may never come (as tail -f, it looks for the pipe's error)."""
    watch = select.poll()
    watch.register(sys.stdout.fileno(), 0)
    if any(events & select.POLLERR for _, events in watch.poll(0)):
        raise StdoutFailed(BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE)))


def stdout_failed(prog, error):
    """The exit status of a tool whose standard output failed with error: 0 when its reader
    left, 1, said, otherwise. Standard output then points at /dev/null: what could not be
    written stays in its buffer, and the interpreter's own flush at exit would meet it
    again."""
    if not isinstance(error, BrokenPipeError):
        say_cannot_write(prog, "standard output", error)
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0 if isinstance(error, BrokenPipeError) else 1


def run(prog, main, *args):
    """Runs main(*args) (which returns or exits with its status) and returns that status
    once standard output is written out, or the status that a failed write ends it with."""
    try:
        try:
            status = main(*args)
        except SystemExit as e:
            status = e.code
        flush()
    except StdoutFailed as e:
        return stdout_failed(prog, e.error)
    if isinstance(status, str):  # sys.exit("message")
        print(status, file=sys.stderr)
        return 1
    return status or 0
