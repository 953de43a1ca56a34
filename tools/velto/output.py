"""What the tools do when their output cannot be written (a full disk, a file grown past
its size limit, a failing device): one line on standard error with the path and the
reason, and exit status 1, never a traceback or a half-written file left as if whole."""

import os
import sys


def say_cannot_write(prog, path, error):
    print(f"{prog}: cannot write {path}: {error.strerror or error}", file=sys.stderr)


def cannot_write_stdout(prog, error):
    """Says that standard output failed, and points it at /dev/null: what could not be
    written stays in its buffer, and the interpreter's own flush at exit would meet it
    again."""
    say_cannot_write(prog, "standard output", error)
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def flush_stdout(prog):
    """Writes out standard output; False, the failure said, when it cannot be written."""
    try:
        sys.stdout.flush()
        return True
    except OSError as e:
        cannot_write_stdout(prog, e)
        return False
