"""A drill's result as people and the grader read it: two results a script, the protocol
(what went on the wire, and whether the program ended as it should) and the texts (the
lines it printed); a texts reason with the two lines side by side and their difference
marked; and the name a reason gives a script, its path among the drills or the model's
run, never a temporary folder's."""

import difflib
import os
import re
import tempfile
from dataclasses import asdict, dataclass, field

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NEAR = 0.6  # how alike a printed line must be to be the expected one in other words


def script_name(path, text):
    """What reasons call a script: its "# name:" comment (the model's runs: model.client-22);
    else its path from this checkout's top (tests/drill/server_rows.drill); else from the
    folder it was given in, but never a temporary folder."""
    for raw in text.splitlines():
        if not raw.startswith("#"):
            break
        m = re.fullmatch(r"#\s*name:\s*(\S+)\s*", raw)
        if m:
            return m.group(1)
    full = os.path.realpath(path)
    for top in (ROOT, os.getcwd()):
        top = os.path.realpath(top)
        if full.startswith(top + os.sep) and not full.startswith(os.path.realpath(tempfile.gettempdir()) + os.sep):
            return os.path.relpath(full, top)
    if full.startswith(os.path.realpath(tempfile.gettempdir()) + os.sep):
        return os.path.basename(full)
    return path


@dataclass
class Part:
    """One of a script's two results. passed None: not judged (the run stopped before any
    of its lines)."""
    passed: bool = True
    reason: str = None  # one line: where, what was expected, what came
    line: int = None  # the script's line that the reason names
    quoted: str = None  # that line as written
    expected: str = None
    came: str = None
    at: float = None  # s from the program's start, when what came came
    fault: str = None  # protocol: slow, wrong-length, far, or None for any other
    named: str = None  # the mistake in words, where the drill can tell it (a wait in seconds)
    marked: str = None  # texts: the expected and the printed line, the difference marked
    around: list = field(default_factory=list)  # the lines that came around the one named
    unjudged: int = 0  # texts: lines not reached once the protocol's run stopped


@dataclass
class Result:
    script: str  # its name (script_name)
    side: str
    rules: str
    program: str
    protocol: Part
    texts: Part
    editions: list = field(default_factory=list)  # {difference, edition, lines}
    waits_ms: float = None  # what a 5 ms SO_RCVTIMEO waits here, when the rules allowed it
    plays: list = field(default_factory=list)  # why each play that told nothing sure did not
    took: float = None  # s, the passing or last play
    lines: int = 0
    exchange: str = ""  # the exchange so far, as drawn in a failure
    stderr: str = ""  # the program's standard error

    @property
    def passed(self):
        return self.protocol.passed is True and self.texts.passed is True

    def as_dict(self):
        d = asdict(self)
        d["passed"] = self.passed
        return d


def difference(expected, came):
    """The two lines one under the other, a ^ under each character that differs, and the
    difference in words ("one letter: R for r")."""
    m = difflib.SequenceMatcher(None, expected, came, autojunk=False)
    marks = [" "] * max(len(expected), len(came))
    words = []
    for op, a0, a1, b0, b1 in m.get_opcodes():
        if op == "equal":
            continue
        for i in range(min(a0, b0), max(a1, b1, min(a0, b0) + 1)):
            if i < len(marks):
                marks[i] = "^"
        was, now = expected[a0:a1], came[b0:b1]
        if op == "replace":
            words.append(f"{was} for {now}" if len(was) == len(now) == 1 else f"{was!r} for {now!r}")
        elif op == "delete":
            words.append(f"{was!r} missing")
        else:
            words.append(f"{now!r} more")
    letters = sum(max(a1 - a0, b1 - b0) for op, a0, a1, b0, b1 in m.get_opcodes() if op != "equal")
    said = ("one letter: " if letters == 1 and len(words) == 1 else
            f"{letters} characters: ") + "; ".join(words)
    return (f"expected: {expected}\n"
            f"printed:  {came}\n"
            f"          {''.join(marks).rstrip()}  {said}")


def nearest(want, exact, lines):
    """The index of the line most like want among lines (a whole line, or the part of it
    most like want), if one is near enough to be it in other words."""
    best, at = NEAR, None
    for i, text in enumerate(lines):
        m = difflib.SequenceMatcher(None, want, text, autojunk=False)
        score = m.ratio() if exact else sum(b.size for b in m.get_matching_blocks()) / max(len(want), 1)
        if score > best:
            best, at = score, i
    return at
