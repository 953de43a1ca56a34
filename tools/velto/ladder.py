"""The whole drawing of a run: its items read (from a capture or from the event logs), the
window kept, laid out in rows and drawn in one format."""

import os

from .capture import load
from .errors import LadderError
from .eventlog import is_event_log
from .layout import FOLD_OVER, Gap, Picture, cut_rows, layout, window
from .matching import load_logs
from .mermaid import draw_mermaid
from .page import draw_html, html_pieces
from .svg import SVG_MAX_ROWS, draw_svg
from .text import draw_text, text_pieces
from .words import Style, summary, window_command


DRAWINGS = {"text": draw_text, "mermaid": draw_mermaid, "svg": draw_svg, "html": draw_html}
# Each format a piece at a time (the long ones): what is written out as it is drawn.
PIECES = {"text": text_pieces, "mermaid": lambda pic: [draw_mermaid(pic)], "svg": lambda pic: [draw_svg(pic)],
          "html": html_pieces}
ROW_LIMITS = {"text": None, "mermaid": None, "svg": SVG_MAX_ROWS, "html": None}


def ladder(paths, fmt="text", start=None, stop=None, ascii_only=False, lost_path=None, name=None, rows=None,
           force=False):
    """The whole picture, as text: of one capture, or of one or two event logs (force: two logs
    that do not fit one run drawn all the same, with the warning on the picture)."""
    return DRAWINGS[fmt](picture(paths, fmt, start, stop, ascii_only, lost_path, name, rows, force))


def ladder_pieces(paths, fmt="text", start=None, stop=None, ascii_only=False, lost_path=None, name=None,
                  rows=None, force=False):
    """ladder()'s picture, a piece at a time: the run read first (LadderError then, before
    any piece), then drawn as it is written."""
    return PIECES[fmt](picture(paths, fmt, start, stop, ascii_only, lost_path, name, rows, force))


def picture(paths, fmt="text", start=None, stop=None, ascii_only=False, lost_path=None, name=None, rows=None,
            force=False):
    """What ladder() draws, not drawn yet."""
    if isinstance(paths, str):
        paths = [paths]
    logs, words, wrong = None, [], []
    if len(paths) == 2 or is_event_log(paths[0]):
        for path in paths:
            if not is_event_log(path):
                raise LadderError(f"{path} is not an event log (of a program run with --events)")
        if lost_path:
            raise LadderError("--lost goes with a capture: event logs hold their drops")
        items, logs, words, wrong = load_logs(paths, force)
    else:
        items = load(paths[0], lost_path)
    items, origin = window(items, start, stop)
    # On the page every PDU is an arrow of its own, to be selected.
    laid, spans = layout(items, float("inf") if fmt == "html" else FOLD_OVER)
    sources = [log.path for log in logs] if logs else paths
    name = name or " + ".join(os.path.basename(p) for p in sources)
    # A log its side went on past: what the other log tells after it is drawn, not counted.
    upto = min((log.end_ns for log in logs if log.early), default=None) if logs and len(logs) == 2 else None
    pic = Picture(laid, spans, origin, Style(ascii_only), name, summary(laid, origin, name, wrong, upto), words,
                  logs is not None, sources, fmt, logs is not None and len(logs) == 2)
    limit = rows if rows is not None else ROW_LIMITS[fmt]
    if limit is not None and fmt != "html" and len(laid) > limit:
        cut, pic.spans = cut_rows(laid, spans, max(limit, 3), "")
        g = next(r for r in cut if isinstance(r, Gap))
        # The hint draws no more rows than this drawing had room for.
        g.command = window_command(pic, g.left, max(3, limit - max(3, limit // 50)))
        pic.rows = cut
    return pic
