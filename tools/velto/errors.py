"""What the ladder says when its input is bad: LadderError (printed on standard error, exit
status 1) and warnings."""

import sys

class LadderError(Exception):
    """Bad input: printed on standard error, exit status 1."""


def warn(message):
    print(f"tools/ladder: {message}", file=sys.stderr)
