"""The rubric: which checks run and the points of each.

A rubric file has one line a rule, `PATTERN POINTS`, where PATTERN names checks as a shell
would match names (`drill.server_*`, `exchange.delivered`); the first rule that matches a
check gives its points, and a check that no rule matches is not run. `#` starts a comment.
"""

import fnmatch
import re

DEFAULT = """\
# Every drill of each side, the model's runs, and the exchanges of the two programs. Each
# drill's and exchange's .texts check is the lines its program prints: a line that
# differs only in its words costs that check alone, the protocol's checks being passed.
drill.*.texts 2
drill.server_* 8
drill.client_* 8
model.*.texts 1
model.* 2
exchange.*.texts 4
exchange.delivered 8
exchange.* 4
exchange-lossy.*.texts 4
exchange-lossy.delivered 22
exchange-lossy.* 10
"""


class RubricError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line, self.message = line, message


def parse(text):
    """[(pattern, points)] of a rubric's text."""
    rules = []
    for number, raw in enumerate(text.splitlines(), 1):
        body = raw.split("#", 1)[0].strip()
        if not body:
            continue
        m = re.fullmatch(r"(\S+)\s+(\d+(?:\.\d+)?)", body)
        if not m:
            raise RubricError(number, f"a rule is a check's name (or a pattern) and its points: {body!r}")
        rules.append((m.group(1), float(m.group(2))))
    if not rules:
        raise RubricError(0, "the rubric names no check")
    return rules


def points_of(rules, check_id):
    """The points of a check, or None when the rubric does not run it."""
    for pattern, points in rules:
        if fnmatch.fnmatchcase(check_id, pattern):
            return points
    return None


def unused(rules, check_ids):
    """The rules that match no check (a misspelt name, most likely)."""
    return [p for p, _ in rules if not any(fnmatch.fnmatchcase(c, p) for c in check_ids)]
