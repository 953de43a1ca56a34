"""A printed line against the line the rules give: where they differ, in words a student
reads at once ("one letter, R for r"), and the two side by side with the difference
marked, as text (carets under it) and as HTML (<mark>)."""

import difflib
import html


def _pieces(expected, came):
    """[(tag, expected's part, came's part)] of the two lines, character by character."""
    matcher = difflib.SequenceMatcher(None, expected, came, autojunk=False)
    return [(tag, expected[i1:i2], came[j1:j2]) for tag, i1, i2, j1, j2 in matcher.get_opcodes()]


def _letters(n):
    return "one letter" if n == 1 else f"{n} letters"


def _shown(text):
    return text if text.isalnum() else repr(text)


def difference(expected, came):
    """In words, how came differs from expected ("one letter, R for r": the rules' R,
    the program's r); '' when they are the same."""
    if expected == came:
        return ""
    changes = [(tag, a, b) for tag, a, b in _pieces(expected, came) if tag != "equal"]
    if len(changes) > 3 or sum(max(len(a), len(b)) for _, a, b in changes) > max(len(expected), 8) // 2:
        return "another line"
    words = []
    for tag, a, b in changes:
        if tag == "replace" and len(a) == len(b):
            words.append(f"{_letters(len(a))}, {_shown(a)} for {_shown(b)}")
        elif tag == "replace":
            words.append(f"{_shown(a)} for {_shown(b)}")
        elif tag == "delete":
            words.append(f"{_shown(a)} missing")
        else:
            words.append(f"{_shown(b)} more")
    return "; ".join(words)


def side_by_side(expected, came, indent=""):
    """The two lines one above the other, a line of carets under the characters of came
    that differ (or where some are missing)."""
    if difference(expected, came) == "another line":
        return f"{indent}expected: '{expected}'\n{indent}came:     '{came}'"
    marks, top, bottom = [], [], []
    for tag, a, b in _pieces(expected, came):
        width = max(len(a), len(b))
        top.append(a.ljust(width))
        bottom.append(b.ljust(width))
        marks.append((" " if tag == "equal" else "^") * width)
    return (f"{indent}expected: '{''.join(top)}'\n{indent}came:     '{''.join(bottom)}'\n"
            f"{indent}           {''.join(marks).rstrip()}")


def marked_html(expected, came):
    """(expected, came) as HTML, the characters that differ in <mark>."""
    left, right = [], []
    for tag, a, b in _pieces(expected, came):
        if tag == "equal":
            left.append(html.escape(a))
            right.append(html.escape(b))
            continue
        if a:
            left.append(f"<mark>{html.escape(a)}</mark>")
        if b:
            right.append(f"<mark>{html.escape(b)}</mark>")
    return "".join(left), "".join(right)
