"""What the ladder says when its input is bad: LadderError (printed on standard error, exit
status 1) and warnings."""

from .names import say


class LadderError(Exception):
    """Bad input: printed on standard error, exit status 1."""


def warn(message):
    say("ladder", message)
