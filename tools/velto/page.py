"""The ladder as one HTML page that needs no network: the run's data in columns, the page's
script and style (page.js, page.css beside this module) written into it, and the first rows
as SVG for a reader without JavaScript."""

import html
import json
import os

from .items import SIDES, Note
from .layout import Gap, Picture, Row, TakeRow, cut_rows
from .svg import SVG_MAX_ROWS, draw_svg
from . import wire
from .words import MARK_WORDS, gap_text, net_words, window_command

HERE = os.path.dirname(os.path.abspath(__file__))


def asset(name):
    """A file of the page (its script, its style) as it is written into the page."""
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return "\n" + f.read()


PAGE_STATIC_ROWS = 120  # rows drawn as SVG for a reader without JavaScript
MARK_BITS = {"retransmission": 1, "synack": 2, "dupack": 4, "lost": 8, "outside": 16}
# Each mark the page knows: its bit in a PDU's m, its words in the details and beside the arrow.
PAGE_MARKS = [(bit, MARK_WORDS[m], short) for (m, bit), short in zip(
    MARK_BITS.items(), ("again", "again", "dup ACK", "lost", "outside"))] + [
    (64, "no record of its receipt", "not taken"), (128, "taken more than once", "taken twice"),
    (256, "duplicated by the network", "duplicated"), (512, "corrupted by the network", "bit flipped"),
    (1024, "reordered by the network", "reordered"), (2048, "sent after the receiver’s log ends", "after its log")]
ROW_KINDS = {"state": 2, "timer": 3, "delivered": 4, "rejected": 5, "other": 6, "wrong": 8}


class Strings:
    """Each string once: its number in a list the page holds."""

    def __init__(self):
        self.index, self.list = {}, []

    def __call__(self, s):
        if s is None:
            return -1
        at = self.index.get(s)
        if at is None:
            at = self.index[s] = len(self.list)
            self.list.append(s)
        return at


def page_data(pic):
    """The run in columns: one list per field, numbers where they can be, each string and
    each PDU's bytes once. Times in µs since the start."""
    strings, hexes = Strings(), Strings()
    us = lambda ns: (ns - pic.origin) // 1000
    rk, rs, rt, rx = [], [], [], []
    cols = {k: [] for k in ("h", "n", "m", "f", "t", "row", "r", "rt", "k", "st", "tk", "af", "ac", "c",
                            "nw", "fb", "wd", "w", "ms")}
    span_of = {id(t): j for j, (t, _, _) in enumerate(pic.spans)}
    pdu_at = {}
    for i, r in enumerate(pic.rows):
        if isinstance(r, Row):
            p = r.first
            pdu_at[id(p)] = len(cols["h"])
            rk.append(0); rs.append(SIDES.index(p.sender)); rt.append(us(p.ns)); rx.append(len(cols["h"]))
            bits = sum(MARK_BITS[m] for m in p.marks)
            if not p.sent_known and not p.outside:
                bits |= 32
            if pic.both_logs and p.sent_known and not p.lost and not p.takes and not p.unseen:
                bits |= 64
            if p.unseen and not p.takes:
                bits |= 2048
            if len(p.takes) > 1:
                bits |= 128
            flips = [n["corrupt"] for n in (p.net or {}).values() if n.get("corrupt")]
            if p.net:
                bits |= (256 if p.copies > 1 else 0) | (512 if flips else 0) | \
                    (1024 if any(n.get("reordered") for n in p.net.values()) else 0)
            held = [n["held"] for n in (p.net or {}).values() if "held" in n]
            net = net_words(p) + (["held " + ", ".join(f"{h:.3f}" for h in held) + " ms by the network"]
                                  if held else [])
            cols["nw"].append(strings("; ".join(net)) if net else -1)
            cols["wd"].append(strings(p.wrong) if p.wrong else -1)
            cols["ms"].append(p.message or 0)  # a client's DATA: the message its log numbers
            # The sender's own waits as it sent it (an expiry since its previous send listed).
            cols["w"].append([span_of[id(t)] for t in p.waits or () if id(t) in span_of])
            cols["fb"].append(flips[0][0] * 8 + flips[0][1] if flips else -1)
            first = p.takes[0] if p.takes else None
            cols["h"].append(hexes(p.datagram.hex())); cols["n"].append(p.length or 0)
            cols["m"].append(bits); cols["f"].append(SIDES.index(p.sender)); cols["t"].append(us(p.ns))
            cols["row"].append(i); cols["r"].append(i if r.takes else -1)
            cols["rt"].append(us(first.ns) if first else -1); cols["k"].append(len(p.takes))
            cols["st"].append(strings(p.state)); cols["tk"].append(strings(first.took if first else None))
            cols["af"].append(strings(first.after if first else None))
            cols["ac"].append(strings(first.action if first else None)); cols["c"].append(r.count)
        elif isinstance(r, TakeRow):
            at = pdu_at.get(id(r.take.pdu), -1)
            if at >= 0 and cols["r"][at] < 0:
                cols["r"][at] = i
            rk.append(1); rs.append(SIDES.index(r.take.side)); rt.append(us(r.ns)); rx.append(at)
        elif isinstance(r, Note):
            rk.append(ROW_KINDS[r.kind]); rs.append(SIDES.index(r.side)); rt.append(us(r.ns))
            rx.append(strings(r.text))
        else:  # a Gap: the page draws every row, but keeps the shape
            rk.append(7); rs.append(0); rt.append(us(r.ns)); rx.append(strings(gap_text(r, pic.origin)))
    spans = {k: [] for k in ("s", "n", "d", "a", "b", "f", "ra", "rb")}
    for t, a, b in pic.spans:
        spans["s"].append(SIDES.index(t.side)); spans["n"].append(strings(t.name))
        spans["d"].append(t.duration); spans["a"].append(us(t.set_ns))
        spans["b"].append(us(t.end_ns) if t.end_ns is not None else -1); spans["f"].append(strings(t.fate))
        spans["ra"].append(round(a * 2)); spans["rb"].append(round(b * 2))
    return {"strings": strings.list, "hex": hexes.list, "rows": {"k": rk, "s": rs, "t": rt, "x": rx},
            "pdus": cols, "spans": spans, "logs": pic.from_logs, "both": pic.both_logs, "words": pic.words,
            "files": [os.path.basename(f) for f in pic.files], "summary": pic.summary,
            "wire": {"header": wire.HEADER, "fields": wire.FIELDS, "kinds": wire.KINDS},
            "marks": PAGE_MARKS}


def draw_html(pic, live=None):
    """The page; live: the address of the stream of Server-Sent Events that sends it the run
    again as it grows (tools/ladder --follow)."""
    return "".join(html_pieces(pic, live))


def script_json(data, depth=2):
    """The JSON of data as a page's script holds it ("</" written "<\\/"), a piece at a
    time: an object's members (and theirs, to depth) one by one, each column once."""
    dumps = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":")).replace("</", "<\\/")
    if not isinstance(data, dict) or depth == 0:
        yield dumps(data)
        return
    sep = "{"
    for k, v in data.items():
        yield sep + dumps(k) + ":"
        yield from script_json(v, depth - 1)
        sep = ","
    yield "}" if sep == "," else "{}"


def html_pieces(pic, live=None):
    """draw_html's page, a piece at a time: the run's data is never held whole as text."""
    data = page_data(pic)
    if live:
        data["live"] = live
    title = f"VELTO run: {pic.name}"
    sources = "the event logs" if pic.from_logs else "a capture"
    rows, spans = cut_rows(pic.rows, pic.spans, PAGE_STATIC_ROWS, "")
    if len(rows) < len(pic.rows):
        g = next(r for r in rows if isinstance(r, Gap))
        g.command = window_command(Picture(**{**pic.__dict__, "fmt": "svg"}), g.left, SVG_MAX_ROWS - 24)
    static = draw_svg(Picture(**{**pic.__dict__, "rows": rows, "spans": spans}), standalone=False)
    words = "".join(f'<p class="warning">{html.escape(w)}</p>' for w in pic.words)
    head = "\n".join([
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width">',
        f"<title>{html.escape(title)}</title>", f"<style>{asset('page.css')}</style>", "</head>", "<body>",
        f'<header><h1>{html.escape(title)}</h1><p><span id="summary">{html.escape(pic.summary)}</span>, '
        f"drawn from {sources}{' as it is written' if live else ''}.</p>{words}"
        '<p id="keys" hidden><span id="keytext">Keys: ↓ ↑ step, r/R repetition, l/L loss, s/S state change, '
        'v to scale, ? legend, t time: </span><input id="goto" placeholder="seconds" aria-label="go to a time, in seconds">'
        '<button id="scale" type="button">to scale</button><button id="legend-button" type="button">legend</button>'
        '<button id="export" type="button">SVG of the view</button><button id="link" type="button">link</button></p>'
        '<p id="status" role="status" aria-live="polite"></p></header>',
        '<main><div id="ladder" tabindex="0"><div id="static">', static, "</div></div>",
        '<div id="overview" title="The whole run: losses (red), repetitions (orange), state changes (green). '
        'Click to go there."></div>',
        '<aside id="detail"><h2>The selected PDU</h2><p class="hint" id="hint">Each arrow is one PDU; '
        "its details show here with JavaScript on.</p></aside></main>",
        '<script type="application/json" id="pdus">'])
    del static
    yield head
    del head
    yield from script_json(data)
    del data
    yield "\n".join(["</script>", f"<script>{asset('page.js')}</script>", "</body>", "</html>", ""])
