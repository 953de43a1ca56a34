"""Event logs: one side's log (a JSON text sequence, qlog-shaped, written by a program run
with --events) read into the items of that side, in the log's order."""

import json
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


NET_KINDS = ("datagram_duplicated", "datagram_corrupted", "datagram_reordered", "datagram_delayed")


@dataclass
class SideLog:
    side: str
    path: str
    items: list  # Pdu, Take, Note, TimerEdge, in the log's order
    origin_ns: int  # the log's reference time
    timers: list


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
    whole = HEADER + whole if isinstance(whole, int) and not isinstance(whole, bool) and whole >= 0 else len(raw)
    if len(raw) < HEADER and isinstance(d.get("header"), dict) and whole >= HEADER:
        h = d["header"]
        raw = wire.pack(*(int(h[k]) for k in wire.NAMES))
    return raw, (whole if whole > len(raw) else None)


def read_log(path):
    """The side and the items of a VELTO event log (a JSON text sequence, qlog-shaped). A bad
    record is skipped with a warning that names it; a file with no usable header is refused."""
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    if not blob.strip():
        raise LadderError(f"{path} is empty: there is nothing to draw")
    if not blob.startswith(b"\x1e"):
        raise LadderError(f"{path} is not an event log: a JSON text sequence starts each record "
                          "with the byte 0x1E (run the programs with --events)")
    # One decoding of the whole text, then each record parsed as a str: far quicker than
    # json.loads on each piece of bytes.
    parts = blob.decode("utf-8", "surrogateescape").split("\x1e")[1:]
    decode = json.JSONDecoder().decode
    try:
        header = decode(parts[0])
    except ValueError:
        raise LadderError(f"{path} is not a qlog event log: its first record is not JSON") from None
    side, origin = log_header(path, header)
    items, timers, running, bad = [], [], {}, []
    state, open_take = "IDLE", None
    # The network's records name a datagram by its bytes: the last one sent with them (or,
    # once corrupted, with the bytes it went out with).
    sent_by_bytes, net_pdus, message, last_data = {}, [], 0, None
    for i, part in enumerate(parts[1:], 2):
        why = None
        if not part.endswith("\n"):
            why = "is not whole (was the program killed while writing it?)" if i == len(parts) \
                else "does not end its line"
        else:
            try:
                r = decode(part)
            except ValueError:
                why = "is not JSON"
        if why is None:
            if not isinstance(r, dict):
                why = "is not a JSON object"
            elif not isinstance(r.get("name"), str):
                why = "has no name"
            elif not isinstance(r.get("time"), (int, float)) or isinstance(r.get("time"), bool):
                why = "has no time"
            elif not isinstance(r.get("data", {}), dict):
                why = "has a data that is not an object"
        if why is None:
            try:
                item = item_of(side, origin + round(r["time"] * 1_000_000), r["name"], r.get("data") or {})
            except (KeyError, TypeError, ValueError):
                why = f"({r['name']}) lacks a field it needs"
        if why is not None:
            bad.append(f"record {i} {why}")
            continue
        if isinstance(item, NetEvent):
            if not fold_net(item, sent_by_bytes, net_pdus):
                bad.append(f"record {i} ({r['name']}) names no datagram this side sent")
            continue
        if item is None:
            continue
        name = r["name"]
        if isinstance(item, Pdu):
            sent_by_bytes[item.datagram] = item
            # A message is known by its DATA's bytes: a DATA unlike the one before starts one.
            if info(item.datagram).startswith("DATA"):
                if item.datagram != last_data:
                    message += 1
                item.message, last_data = message, item.datagram
        # What a side's state was at each of its own events, in one pass over its log.
        if open_take is not None and (name[6:] in HANDLING_ENDS or (
                isinstance(item, Pdu) and not info(item.datagram).startswith("ACK"))):
            open_take.after, open_take = state, None
        if isinstance(item, Pdu):
            item.state = state
        elif isinstance(item, Take):
            item.took = item.took or state
            open_take = item
        elif isinstance(item, Note) and item.kind == "state":
            state = item.text
        elif isinstance(item, TimerEdge):
            t = item.timer
            if t.fate == "set":
                t.fate = "running"
                if running.get(t.name):
                    running[t.name].end_ns, running[t.name].fate = item.ns, "set again"
                running[t.name] = t
                timers.append(t)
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
    for p in net_pdus:
        lost = [c for c in range(p.copies) if p.net.get(c, {}).get("lost")]
        if lost and len(lost) == p.copies and "lost" not in p.marks:
            p.marks.append("lost")
    for line in bad[:WARNINGS_SHOWN]:
        warn(f"{path}: {line}: skipped")
    if len(bad) > WARNINGS_SHOWN:
        warn(f"{path}: {len(bad) - WARNINGS_SHOWN} more bad records skipped")
    return SideLog(side, path, items, origin, timers)


def item_of(side, ns, name, d):
    """What one record is on the ladder, or None for what it does not draw."""
    if not name.startswith("velto:"):
        return None
    kind = name[6:]
    if kind in NET_KINDS or (kind == "pdu_dropped" and "cause" in d):
        return NetEvent(kind, bytes.fromhex(d["raw"]), d)
    if kind in ("pdu_sent", "pdu_dropped"):
        raw, whole = datagram_of(d)
        return Pdu(ns, side, b"", raw, ["lost"] if kind == "pdu_dropped" else [], length=whole)
    if kind == "pdu_received":
        raw, whole = datagram_of(d)
        t = Take(ns, side, took=d.get("state") if isinstance(d.get("state"), str) else None,
                 action=str(d.get("action") or ""))
        t.pdu = Pdu(ns, side, b"", raw, length=whole)  # the key, until it is matched
        return t
    if kind == "state_updated":
        return Note(ns, side, "state", str(d["new"]))
    if kind in ("timer_set", "timer_expired", "timer_cancelled"):
        fate = {"timer_set": "set", "timer_expired": "expired", "timer_cancelled": "cancelled"}[kind]
        length = d.get("duration", 0) if kind == "timer_set" else 0
        return TimerEdge(ns, side, Timer(side, str(d["timer"]), length, ns, fate=fate))
    if kind == "message_delivered":
        return Note(ns, side, "delivered", f"delivered {d.get('length')} bytes to the application")
    if kind == "message_sent":
        return None
    if kind == "datagram_rejected":
        return Note(ns, side, "rejected", f"turned away {d.get('length')} bytes from "
                    f"{d.get('from', 'somewhere')} ({d.get('reason', 'no reason given')})")
    words = ", ".join(f"{k} {v}" for k, v in d.items() if isinstance(v, (str, int, float)))
    return Note(ns, side, "other", kind.replace("_", " ") + (f" ({words})" if words else ""))


def fold_net(e, sent_by_bytes, net_pdus):
    """Writes what the network did into the Pdu it did it to; False when none is known."""
    d = e.data
    raw = e.raw
    if e.kind == "datagram_corrupted":
        byte, bit = int(d["byte"]), int(d["bit"])
        if byte < len(raw):
            raw = raw[:byte] + bytes([raw[byte] ^ (1 << bit)]) + raw[byte + 1:]
    p = sent_by_bytes.get(raw)
    if p is None:
        return False
    if p.net is None:
        p.net = {}
        net_pdus.append(p)
    copy = p.net.setdefault(int(d.get("copy", 0)), {})
    if e.kind == "datagram_duplicated":
        p.copies = int(d.get("copies", 2))
    elif e.kind == "pdu_dropped":
        copy["lost"] = str(d["cause"])
    elif e.kind == "datagram_corrupted":
        copy["corrupt"] = (byte, bit, e.raw)
        sent_by_bytes[e.raw] = p  # its delay's record names it by the flipped bytes
    elif e.kind == "datagram_reordered":
        copy["reordered"] = True
    else:
        copy["held"] = float(d.get("held", d.get("delay", 0)))
    return True
