"""Event logs: one side's log (a JSON text sequence, qlog-shaped, written by a program run
with --events) read into the items of that side, in the log's order."""

import json
import re
import struct
from dataclasses import dataclass

from . import wire
from .errors import LadderError, warn
from .items import SIDES, Note, Pdu, Take, Timer, TimerEdge
from .wire import HEADER, info


NEW_SCHEMA = "urn:ietf:params:qlog:file:sequential"
HANDLING_ENDS = {"pdu_received", "datagram_rejected", "timer_set", "timer_expired"}
WARNINGS_SHOWN = 10  # bad records named one by one; past this, only counted


@dataclass
class NetEvent:
    """A record of what the sender's network did to a datagram: folded into its Pdu."""
    kind: str
    raw: bytes
    data: dict
    ns: int = 0


NET_KINDS = ("datagram_duplicated", "datagram_corrupted", "datagram_reordered", "datagram_delayed",
             "datagram_sent")
LONGEST_MS = 10 * 86_400_000  # a record's time past ten days is not one of a run's


@dataclass
class Handover:
    """A datagram the side handed to its socket, known by its number: the PDU, which copy,
    and when."""
    pdu: Pdu
    copy: int
    ns: int

    @property
    def bytes(self):
        """The bytes it went out with: a corrupted copy's flipped ones."""
        n = (self.pdu.net or {}).get(self.copy, {})
        return n["corrupt"][2] if n.get("corrupt") else self.pdu.datagram


@dataclass
class SideLog:
    side: str
    path: str
    items: list  # Pdu, Take, Note, TimerEdge, in the log's order
    origin_ns: int  # the log's reference time
    timers: list
    # Whether its records number the datagrams (a log of this version): then handed holds
    # each datagram handed to the socket by its number.
    numbered: bool = False
    handed: dict = None
    end_ns: int = None  # the time of its last record (its reference time if it has none)
    cut: bool = False  # its last record was not whole: the program was killed writing it
    pdus: int = 0  # the PDUs it sent or took
    kept_short: bool = False  # a PDU's record kept fewer bytes than it had (--events-bytes)


def whole_number(v, least=1):
    """v when it is a whole number of at least `least` (not a bool), else None."""
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= least else None


def a_text(v):
    """v, which must be a text."""
    if not isinstance(v, str):
        raise TypeError("not a text")
    return v


def text_of(v):
    """A text of the log as it can be printed: a lone surrogate (from an escape in the
    JSON) becomes U+FFFD."""
    s = v if isinstance(v, str) else str(v)
    return s if s.isascii() else s.encode("utf-8", "replace").decode("utf-8")


def is_event_log(path):
    """Whether a file is to be read as an event log: a JSON text sequence, or anything that
    looks like JSON or is empty (refused then in words about logs, never about captures)."""
    try:
        with open(path, "rb") as f:
            start = f.read(64).lstrip(b" \t\r\n")
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    return not start or start[:1] in (b"\x1e", b"{", b"[")


def reference_ns(common):
    """The log's reference time in ns since the epoch: a number of ms (older logs) or
    {"clock_type": "system", "epoch": RFC 3339 time}."""
    ref = common.get("reference_time")
    if isinstance(ref, (int, float)) and not isinstance(ref, bool):
        return round(ref * 1000) * 1000
    if isinstance(ref, dict) and isinstance(ref.get("epoch"), str):
        import datetime
        try:
            t = datetime.datetime.fromisoformat(ref["epoch"].replace("Z", "+00:00"))
        except ValueError:
            return None
        if t.tzinfo is None:
            t = t.replace(tzinfo=datetime.timezone.utc)
        delta = t - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return (delta.days * 86400 + delta.seconds) * 1_000_000_000 + delta.microseconds * 1000
    return None


def log_header(path, header):
    """(side, reference ns) of a VELTO log's header, in the current qlog shape or the older
    one (qlog_format JSON-SEQ), else LadderError."""
    if not isinstance(header, dict) or not isinstance(header.get("trace"), dict):
        raise LadderError(f"{path} is not a qlog event log: its first record is not a qlog header")
    if header.get("file_schema") != NEW_SCHEMA and header.get("qlog_format") != "JSON-SEQ":
        raise LadderError(f"{path} is not a qlog event log: its header names neither file_schema "
                          f"{NEW_SCHEMA} nor qlog_format JSON-SEQ")
    trace = header["trace"]
    common = trace.get("common_fields") if isinstance(trace.get("common_fields"), dict) else {}
    vantage = trace.get("vantage_point") if isinstance(trace.get("vantage_point"), dict) else {}
    side = vantage.get("type")
    protocols = common.get("protocol_types", common.get("protocol_type"))
    if not isinstance(protocols, list) or "VELTO" not in protocols or side not in SIDES:
        raise LadderError(f"{path} is a qlog log, but not one of VELTO's client or server "
                          "(written with --events)")
    origin = reference_ns(common)
    if origin is None:
        raise LadderError(f"{path}: its header has no usable reference_time")
    return side, origin


def datagram_of(d):
    """The bytes a PDU record holds, and its whole length when they are fewer: with
    --events-bytes, a header cut short is made again from the record's fields."""
    raw = bytes.fromhex(d["raw"])
    whole = d.get("payload_length")
    if whole is None:
        whole = len(raw)
    elif type(whole) is int and whole >= 0:
        whole += HEADER
    else:
        raise ValueError("a payload_length that is not a length")
    if len(raw) < HEADER and isinstance(d.get("header"), dict) and whole >= HEADER:
        h = d["header"]
        raw = wire.pack(*(int(h[k]) for k in wire.NAMES))
    return raw, (whole if whole > len(raw) else None)


def record_time(r, last_ms):
    """The record's time in ms, or why it cannot be taken."""
    t = r.get("time")
    if (type(t) is float or type(t) is int) and last_ms <= t <= LONGEST_MS:
        return t, None  # the common record: a time in range, not before the last one
    if not isinstance(t, (int, float)) or isinstance(t, bool):
        return None, "has no time"
    if t != t or t in (float("inf"), float("-inf")) or t > LONGEST_MS:
        return None, "has a time out of range"
    if t < 0:
        return None, f"has a negative time ({t} ms)"
    if t < last_ms:
        return None, f"goes back in time ({t:.3f} ms after {last_ms:.3f} ms)"
    return t, None


# A record that starts with its time: the number (group 1, group 2 when it is not whole),
# then its next member.
time_first = re.compile(r'\{"time":(-?(?:0|[1-9][0-9]*)((?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?)),(?=")').match
SCAN = json.JSONDecoder().scan_once
SEEN_MOST = 4096  # records kept parsed by what follows their time
PIECE = 1 << 24  # bytes of a log read and decoded at a time


def records(f, first):
    """Each record of a log (a file whose first bytes, first, start with 0x1E) as (text, start,
    end, whether its text is not UTF-8, whether it is the last): the record is text[start:end].
    The log is read and decoded a piece of whole records at a time, never all at once."""
    rest = first
    while True:
        more = f.read(PIECE)
        blob = rest + more
        upto = blob.rfind(b"\x1e") if more else len(blob)
        if upto <= 0:
            rest = blob
            continue
        rest = blob[upto:]
        try:
            text, not_utf8 = blob[:upto].decode("utf-8"), False
        except UnicodeDecodeError:
            text, not_utf8 = blob[:upto].decode("utf-8", "surrogateescape"), True
        del blob
        start = 1
        while True:
            end = text.find("\x1e", start)
            if end < 0:
                yield text, start, len(text), not_utf8, not more
                break
            yield text, start, end, not_utf8, False
            start = end + 1
        if not more:
            return


def read_log(path):
    """The side and the items of a VELTO event log (a JSON text sequence, qlog-shaped). A bad
    record is skipped with a warning that names it; a file with no usable header is refused."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    with f:
        try:
            first = f.read(PIECE)
            if not first.startswith(b"\x1e"):
                if not (first + f.read()).strip():
                    raise LadderError(f"{path} is empty: there is nothing to draw")
                raise LadderError(f"{path} is not an event log: a JSON text sequence starts each record "
                                  "with the byte 0x1E (run the programs with --events)")
            return read_records(path, records(f, first))
        except OSError as e:
            raise LadderError(f"cannot read {path}: {e.strerror}") from None


def read_records(path, records):
    """read_log's work on the log's records."""
    # Each record is parsed in place by the JSON scanner: far quicker than json.loads on each
    # piece of bytes. Only in a piece that is not UTF-8 is each record tried on its own.
    def valid(part):
        try:
            part.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False

    decoder = json.JSONDecoder()
    decode, scan = decoder.decode, decoder.scan_once
    text, start, end, not_utf8, _ = next(records)
    header_part = text[start:end]
    try:
        if not_utf8 and not valid(header_part):
            raise ValueError
        header = decode(header_part)
    except (ValueError, RecursionError):
        raise LadderError(f"{path} is not a qlog event log: its first record is not JSON") from None
    del header_part, text
    side, origin = log_header(path, header)
    items, timers, running, bad = [], [], {}, []
    state, open_take = "IDLE", None
    # The network's records name their PDU by its number (older logs: by its bytes, the last
    # one sent with them or, once corrupted, with the bytes it went out with).
    sent_by_bytes, by_number, handed, net_pdus = {}, {}, {}, []
    message, last_data, messages_sent, last_ms, pdus = 0, None, 0, 0.0, 0
    numbered = cut = kept_short = False
    active = []  # the waits the next send lists: running, or ended since the last send
    data_pdus = []  # each DATA sent, and the message its velto_send calls make it
    seen = {}  # the parsed record after its time, by its text
    for i, (text, start, end, not_utf8, last) in enumerate(records, 2):
        why = r = None
        # Most records repeat all but their time ("velto:state_updated" to the same states,
        # the same waits set and cancelled): what follows the time is parsed once.
        m = None if not_utf8 else time_first(text, start, end)
        make = None
        if m is not None:
            rest = text[m.end():end]
            known = seen.get(rest)
            if known is None:
                known = after_time(rest)
                if known is not None and len(seen) < SEEN_MOST and '"raw"' not in rest:
                    seen[rest] = known
            if known is not None:
                name, d, why, make, ends = known
                t_ms = m.group(1)
                t_ms = float(t_ms) if m.group(2) else int(t_ms)
                if why is None and not last_ms <= t_ms <= LONGEST_MS:
                    t_ms, why = record_time({"time": t_ms}, last_ms)
                r = known
        # The common record: an object on one line, nothing after it but its newline.
        if r is None and not not_utf8 and text.startswith("{", start):
            try:
                r, at = scan(text, start)
                if at != end - 1 or text[at] != "\n":
                    r = None
            except (ValueError, StopIteration, RecursionError):
                r = None
        if r is None:
            part = text[start:end]
            if not part.endswith("\n"):
                why = "is not whole (was the program killed while writing it?)" if last \
                    else "does not end its line"
                cut = cut or last
            elif not_utf8 and not valid(part):
                why = "is not valid UTF-8"
            else:
                try:
                    r = decode(part)
                except (ValueError, RecursionError):
                    why = "is not JSON"
            del part
        if why is None and make is None:
            # The values come from the JSON parser: a dict, a str, an int are of those types
            # exactly.
            if type(r) is not dict:
                why = "is not a JSON object"
            else:
                name, d, t_ms = r.get("name"), r.get("data", {}), r.get("time")
                if type(name) is not str:
                    why = "has no name"
                elif type(d) is not dict:
                    why = "has a data that is not an object"
                elif not ((type(t_ms) is float or type(t_ms) is int) and last_ms <= t_ms <= LONGEST_MS):
                    t_ms, why = record_time(r, last_ms)
                if why is None:
                    if not name.isascii():
                        name = text_of(name)
                    ends = name[6:] in HANDLING_ENDS
        if why is None:
            try:
                ns = origin + round(t_ms * 1_000_000)
                item = make(side, ns, d) if make is not None else item_of(side, ns, name, d)
            except (KeyError, TypeError, ValueError, AttributeError, OverflowError, IndexError,
                    RecursionError, struct.error):
                why = f"({name}) lacks a field it needs, or one of it has the wrong type"
        if why is not None:
            bad.append(f"record {i} {why}")
            continue
        last_ms = t_ms
        cls = type(item)
        if cls is Pdu:
            pdus += 1
            kept_short = kept_short or item.length is not None
            numbered = numbered or "datagram" in d or "pdu" in d
            n = d.get("pdu")
            if type(n) is int and n >= 1:
                item.number = n
                by_number[n] = item
            n = d.get("datagram")
            if type(n) is int and n >= 1:
                if n in handed:
                    bad.append(f"record {i} ({name}) gives datagram {n} a second time: its number "
                               "is not taken")
                else:
                    handed[n] = Handover(item, 0, ns)
                    item.handed = {0: n}
            datagram = item.datagram
            sent_by_bytes[datagram] = item
            words = info(datagram)
            # A message is known by the client's velto_send calls that returned before its
            # DATA; by its bytes in a log without them (a DATA unlike the one before starts
            # one), settled once the whole log is read.
            if words.startswith("DATA"):
                if datagram != last_data:
                    message += 1
                item.message, last_data = message, datagram
                data_pdus.append((item, messages_sent + 1))
            # What a side's state was at each of its own events, in one pass over its log.
            if open_take is not None and not words.startswith("ACK"):
                open_take.after, open_take = state, None
            item.state = state
            # The waits running as it was sent, and those that ran out since this side's
            # previous send (at or before this one): a repetition lists the expiry that made
            # it. Only the running ones stay in view for the next send.
            if active:
                item.waits = [t for t in active if t.end_ns is None or t.fate == "expired"]
                active = [t for t in active if t.end_ns is None]
            else:
                item.waits = []
            items.append(item)
            continue
        if cls is NetEvent:
            item.ns = ns
            problem = fold_net(item, sent_by_bytes, by_number, handed, net_pdus)
            if problem:
                bad.append(f"record {i} ({name}) {problem}")
            continue
        if item is None:
            if name == "velto:message_sent":
                messages_sent += 1
            continue
        if open_take is not None and ends:
            open_take.after, open_take = state, None
        if cls is Take:
            pdus += 1
            kept_short = kept_short or item.pdu.length is not None
            numbered = numbered or item.number is not None
            item.took = item.took or state
            open_take = item
        elif cls is Note:
            if item.kind == "state":
                state = item.text
        elif cls is TimerEdge:
            t = item.timer
            if t.fate == "set":
                t.fate = "running"
                if running.get(t.name):
                    running[t.name].end_ns, running[t.name].fate = item.ns, "set again"
                running[t.name] = t
                timers.append(t)
                active.append(t)
            else:
                began = running.pop(t.name, None)
                if began is None:
                    continue
                began.end_ns, began.fate = item.ns, t.fate
                item.timer = began
                if t.fate == "expired":
                    items.append(item)
                    item = Note(item.ns, side, "timer", f"{t.name} expired")
        items.append(item)
    if open_take is not None:
        open_take.after = state
    if messages_sent:
        for p, k in data_pdus:
            p.message = k
    for p in net_pdus:
        lost = [c for c in range(p.copies) if p.net.get(c, {}).get("lost")]
        if lost and len(lost) == p.copies and "lost" not in p.marks:
            p.marks.append("lost")
    for line in bad[:WARNINGS_SHOWN]:
        warn(f"{path}: {line}: skipped")
    if len(bad) > WARNINGS_SHOWN:
        warn(f"{path}: {len(bad) - WARNINGS_SHOWN} more bad records skipped")
    end = origin + round(last_ms * 1_000_000)
    return SideLog(side, path, items, origin, timers, numbered, handed, end, cut, pdus, kept_short)


def a_pdu(side, ns, d):
    raw, whole = datagram_of(d)
    return Pdu(ns, side, b"", raw, [], length=whole)


def a_take(side, ns, d):
    raw, whole = datagram_of(d)
    took = d.get("state")
    t = Take(ns, side, took=(took if took.isascii() else text_of(took)) if type(took) is str else None,
             action=text_of(d.get("action") or ""))
    t.pdu = Pdu(ns, side, b"", raw, length=whole)  # the key, until it is matched
    n = d.get("datagram")
    if type(n) is int and n >= 1:
        t.number = n + (whole_number(d.get("kernel_dropped"), 0) or 0)
    return t


def a_state(side, ns, d):
    new = d["new"]
    if type(new) is not str:
        raise TypeError("not a text")
    return Note(ns, side, "state", new if new.isascii() else text_of(new))


def a_timer_edge(fate):
    def edge(side, ns, d):
        length = whole_number(d.get("duration"), 0) or 0 if fate == "set" else 0
        return TimerEdge(ns, side, Timer(side, text_of(a_text(d["timer"])), length, ns, fate=fate))
    return edge


def a_delivery(side, ns, d):
    return Note(ns, side, "delivered", f"delivered {text_of(d.get('length'))} bytes to the application")


def a_rejection(side, ns, d):
    return Note(ns, side, "rejected", f"turned away {text_of(d.get('length'))} bytes from "
                f"{text_of(d.get('from', 'somewhere'))} ({text_of(d.get('reason', 'no reason given'))})")


# What each kind of record is on the ladder (the network's and the drops apart).
MAKERS = {
    "pdu_sent": a_pdu,
    "pdu_received": a_take,
    "state_updated": a_state,
    "timer_set": a_timer_edge("set"),
    "timer_expired": a_timer_edge("expired"),
    "timer_cancelled": a_timer_edge("cancelled"),
    "message_delivered": a_delivery,
    "message_sent": lambda side, ns, d: None,
    "datagram_rejected": a_rejection,
}


NUMBER = "(0|[1-9][0-9]{0,17})"  # a whole number JSON reads as an int
HEADER_MEMBERS = '"header":\\{' + ",".join(f'"{k}":' + NUMBER for k in wire.NAMES) + '\\},'
# The records of PDUs as the programs write them, whole and alone on their line: read without
# the JSON parser (their header's fields only for a raw shorter than a header, so the
# parser's).
PDU_RECORDS = {
    "sent": re.compile('"name":"velto:pdu_sent","data":\\{' + HEADER_MEMBERS + '"payload_length":' + NUMBER
                       + ',"raw":"((?:[0-9a-f]{2}){15,})","pdu":' + NUMBER + ',"datagram":' + NUMBER
                       + '\\}\\}\n').fullmatch,
    "received": re.compile('"name":"velto:pdu_received","data":\\{' + HEADER_MEMBERS + '"payload_length":'
                           + NUMBER + ',"raw":"((?:[0-9a-f]{2}){15,})","action":"([a-z ]*)","state":"([A-Z_]*)",'
                           '"datagram":' + NUMBER + '\\}\\}\n').fullmatch,
}
assert HEADER == 15


def a_pdu_record(rest):
    """after_time's answer for the record of a PDU as the programs write it, else None."""
    m = PDU_RECORDS["sent"](rest) if rest.startswith('"name":"velto:pdu_sent"') else \
        PDU_RECORDS["received"](rest) if rest.startswith('"name":"velto:pdu_received"') else None
    if m is None:
        return None
    g = m.groups()
    if len(g) == 11:
        return "velto:pdu_sent", {"payload_length": int(g[7]), "raw": g[8], "pdu": int(g[9]),
                                  "datagram": int(g[10])}, None, a_pdu, False
    return "velto:pdu_received", {"payload_length": int(g[7]), "raw": g[8], "action": g[9], "state": g[10],
                                  "datagram": int(g[11])}, None, a_take, True


def after_time(rest):
    """What a record is from what follows its time (rest, its text from the next member to
    its newline): (name, data, why it is bad or None, its maker, whether it ends the handling
    of a receipt), or None when it is not that of a whole record alone on its line."""
    pdu = a_pdu_record(rest)
    if pdu is not None:
        return pdu
    try:
        r, at = SCAN("{" + rest, 0)
    except (ValueError, StopIteration, RecursionError):
        return None
    if at != len(rest) or rest[-1] != "\n" or "time" in r:
        return None
    name, d = r.get("name"), r.get("data", {})
    if type(name) is not str:
        return name, d, "has no name", None, False
    if type(d) is not dict:
        return name, d, "has a data that is not an object", None, False
    if not name.isascii():
        name = text_of(name)
    if not name.startswith("velto:"):
        return name, d, None, lambda side, ns, d: None, False
    make = MAKERS.get(name[6:])
    if make is None:
        make = lambda side, ns, d: item_of(side, ns, name, d)
    return name, d, None, make, name[6:] in HANDLING_ENDS


def item_of(side, ns, name, d):
    """What one record is on the ladder, or None for what it does not draw."""
    if not name.startswith("velto:"):
        return None
    kind = name[6:]
    make = MAKERS.get(kind)
    if make is not None:
        return make(side, ns, d)
    if kind in NET_KINDS or (kind == "pdu_dropped" and "cause" in d):
        raw = bytes.fromhex(d["raw"]) if kind != "datagram_sent" else b""
        return NetEvent(kind, raw, d)
    if kind == "pdu_dropped":
        raw, whole = datagram_of(d)
        return Pdu(ns, side, b"", raw, ["lost"], length=whole)
    words = ", ".join(f"{text_of(k)} {text_of(v)}" for k, v in d.items()
                      if isinstance(v, (str, int, float)) and not isinstance(v, bool))
    return Note(ns, side, "other", kind.replace("_", " ") + (f" ({words})" if words else ""))


def fold_net(e, sent_by_bytes, by_number, handed, net_pdus):
    """Writes what the network did into the Pdu it did it to, found by its number (older
    logs: by its bytes); words for why it cannot be, or None."""
    d = e.data
    raw = e.raw
    copy_no = d.get("copy", 0)
    if copy_no not in (0, 1) or isinstance(copy_no, bool):
        return "names no copy 0 or 1"
    if e.kind == "datagram_corrupted":
        byte, bit = whole_number(d["byte"], 0), whole_number(d["bit"], 0)
        if byte is None or bit is None or bit > 7:
            return "names no bit of a byte"
        if byte < len(raw):
            raw = raw[:byte] + bytes([raw[byte] ^ (1 << bit)]) + raw[byte + 1:]
    number = whole_number(d.get("pdu"))
    p = by_number.get(number) if number is not None else sent_by_bytes.get(raw)
    if p is None:
        return "names no datagram this side sent"
    if p.net is None:
        p.net = {}
        net_pdus.append(p)
    copy = p.net.setdefault(copy_no, {})
    n = whole_number(d.get("datagram"))
    if n is not None and e.kind in ("datagram_sent", "datagram_delayed"):
        if n in handed:
            return f"gives datagram {n} a second time: its number is not taken"
        handed[n] = Handover(p, copy_no, e.ns)
        p.handed = p.handed or {}
        p.handed[copy_no] = n
    if e.kind == "datagram_duplicated":
        copies = d.get("copies", 2)
        p.copies = 2 if copies == 2 else 1
    elif e.kind == "pdu_dropped":
        copy["lost"] = text_of(d["cause"])
    elif e.kind == "datagram_corrupted":
        copy["corrupt"] = (byte, bit, e.raw)
        sent_by_bytes[e.raw] = p  # an older log's delay record names it by the flipped bytes
    elif e.kind == "datagram_reordered":
        # Older logs: reordered by the reorder word, no cause named.
        copy["reordered"] = text_of(d["cause"]) if "cause" in d else True
    elif e.kind == "datagram_delayed":
        held = d.get("held", d.get("delay", 0))
        copy["held"] = float(held) if isinstance(held, (int, float)) and not isinstance(held, bool) \
            and 0 <= held < LONGEST_MS else 0.0
    return None
