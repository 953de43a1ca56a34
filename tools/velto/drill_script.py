"""The drill's script language and the VELTO datagram as the drill reads and writes it.

A script is lines in time order; each line is a time, an optional tolerance and one
command. The drill (velto.drill) plays it; this module only reads it (parse) and turns
PDUs into bytes and back (encode, decode, describe), so that it can be tested without a
network. The header itself is velto.wire's.
"""

import re
import shlex
from dataclasses import dataclass, field

from . import drill_editions as editions
from . import wire
from .wire import ALL_ONES, HEADER, PROTOCOL_PORT

SERVER_UDP, CLIENT_UDP = wire.SERVER_PORT, wire.CLIENT_PORT
KINDS = {**wire.KINDS, "PDU": (None, None, None)}  # kind word: (syn, ack, fin) that it fixes
# Field words and the header field each sets; "ack" is the acknowledgement number,
# as the trace writes it, and the ACK flag is "ackflag".
FIELDS = {
    "sport": "source_port", "source_port": "source_port",
    "dport": "dest_port", "dest_port": "dest_port",
    "seq": "seq_num", "seq_num": "seq_num",
    "ack": "ack_num", "ack_num": "ack_num",
    "syn": "syn", "ackflag": "ack", "fin": "fin",
    "len": "len",
}
WIDTH = {**{name: (1 << 8 * size) - 1 for name, _, size in wire.FIELDS}, "len": 65507}
SIDES = ("server", "client")
UNITS = {"us": 1_000, "ms": 1_000_000, "s": 1_000_000_000, "": 1_000_000_000}
LONGEST = 86_400 * 1_000_000_000  # ns: a drill's times and waits stay under a day


class ScriptError(Exception):
    """A line the drill cannot read."""

    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


@dataclass
class Pdu:
    """A PDU to send or to expect: the fields given; the rest is None (matches anything,
    or takes its default when sent). raw: bytes given in hex, sent as they are."""
    kind: str = "PDU"
    fields: dict = field(default_factory=dict)
    payload: bytes = None
    raw: bytes = None


@dataclass
class Line:
    number: int
    text: str
    relative: bool  # time counts from the line before, else from the start
    time_ns: int
    tolerance_ns: int  # None: the run's
    command: str  # send, expect, none, count, stdin, close, stdout, absent, exit
    pdu: Pdu = None
    source_port: int = None  # send: from this UDP port instead of the role's own
    text_arg: bytes = None  # stdin text, stdout text
    exact: bool = False  # stdout, absent: the whole line, not a part of it
    duration_ns: int = 0  # none, count; absent: 0 until the next stdout line of the script
    timer: bool = False  # its time is one of the program's own timers
    low: int = 0  # count: how many may come, at least
    high: int = 0  # and at most
    status: int = None  # exit
    edition: str = None  # in a fork: the edition whose answer the line is
    fork: int = None  # and that fork's index in Script.forks


@dataclass
class Fork:
    """Where the editions answer differently: the lines of each edition's answer, between
    [velto NAME], [classic NAME] and [end]."""
    name: str  # the difference (velto.drill_editions.DIFFERENCES)
    number: int  # the line that opens it
    lines: dict = field(default_factory=lambda: {e: [] for e in editions.EDITIONS})


@dataclass
class Script:
    name: str
    side: str  # the side under test, None when the script does not say
    lines: list  # every line, both answers of each fork among them
    options: list = field(default_factory=list)  # given to the program after its command
    points: float = None  # what the script is worth to a grader (tools/grade), if it says
    forks: list = field(default_factory=list)

    def differences(self):
        """The names of the differences whose answers the script forks on, in order."""
        return list(dict.fromkeys(f.name for f in self.forks))

    def played(self, choice):
        """The lines played when each difference is answered as choice says (name: edition;
        velto where it says nothing)."""
        return [line for line in self.lines if line.fork is None
                or line.edition == choice.get(self.forks[line.fork].name, "velto")]


def duration(word, line, what="a duration"):
    m = re.fullmatch(r"(\d+(?:\.\d*)?)(us|ms|s)?", word)
    if not m:
        raise ScriptError(line, f"{what} must be a number with us, ms or s: {word!r}")
    value = float(m.group(1)) * UNITS[m.group(2) or ""]
    if not value < LONGEST:
        raise ScriptError(line, f"{what} is longer than a day: {word!r}")
    return round(value)


def quoted(rest, line):
    """The bytes of a double-quoted text at the start of rest, and what follows it.
    Escapes: \\n \\t \\r \\0 \\\\ \\" \\xHH; other characters as UTF-8."""
    if not rest.startswith('"'):
        raise ScriptError(line, f"expected a text in double quotes, found {rest[:20]!r}")
    out = bytearray()
    i = 1
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"'}
    while i < len(rest):
        c = rest[i]
        if c == '"':
            return bytes(out), rest[i + 1:].strip()
        if c == "\\":
            e = rest[i + 1:i + 2]
            if e in simple:
                out += simple[e]
                i += 2
                continue
            if e == "x" and re.fullmatch(r"[0-9A-Fa-f]{2}", rest[i + 2:i + 4]):
                out.append(int(rest[i + 2:i + 4], 16))
                i += 4
                continue
            raise ScriptError(line, f"unknown escape \\{e} in a text")
        try:
            out += c.encode()
        except UnicodeEncodeError:
            raise ScriptError(line, "a text holds a character that is not UTF-8") from None
        i += 1
    raise ScriptError(line, "a text in double quotes is not closed")


def number(word, name, line):
    if word == "-1":
        return ALL_ONES
    try:
        value = int(word, 0)
    except ValueError:
        raise ScriptError(line, f"{name} takes a number, not {word!r}") from None
    if not 0 <= value <= WIDTH[FIELDS[name]]:
        raise ScriptError(line, f"{name} {word} does not fit its field")
    return value


def parse_pdu(rest, line):
    words = rest.split(None, 1)
    if not words:
        raise ScriptError(line, "a PDU is missing")
    if words[0] == "hex":
        digits = re.sub(r"\s+", "", words[1] if len(words) > 1 else "")
        if not digits or not re.fullmatch(r"([0-9A-Fa-f]{2})+", digits):
            raise ScriptError(line, "hex takes bytes as pairs of hex digits")
        return Pdu(kind="hex", raw=bytes.fromhex(digits))
    kind = words[0]
    if kind not in KINDS:
        raise ScriptError(line, f"unknown PDU kind {kind!r}: one of {', '.join(KINDS)} or hex")
    pdu = Pdu(kind=kind)
    rest = words[1] if len(words) > 1 else ""
    while rest:
        if rest.startswith('"'):
            if pdu.payload is not None:
                raise ScriptError(line, "a PDU has one payload")
            pdu.payload, rest = quoted(rest, line)
            continue
        name, *more = rest.split(None, 2)
        if name not in FIELDS:
            raise ScriptError(line, f"unknown field {name!r}: one of {', '.join(FIELDS)}")
        if not more:
            raise ScriptError(line, f"field {name} has no value")
        if FIELDS[name] in pdu.fields:
            raise ScriptError(line, f"field {name} is given twice")
        pdu.fields[FIELDS[name]] = number(more[0], name, line)
        rest = more[1] if len(more) > 1 else ""
    if "len" in pdu.fields and pdu.payload is not None and pdu.fields["len"] != len(pdu.payload):
        raise ScriptError(line, "len and the payload's length differ")
    return pdu


def expected_pdu(text, number_):
    """A PDU that the program must send: by its kind and fields, never in hex."""
    pdu = parse_pdu(text, number_)
    if pdu.raw is not None:
        raise ScriptError(number_, "an expected PDU is written by its kind and fields, not in hex")
    return pdu


def parse_line(number_, text):
    """One script line, or None for a blank line or a comment."""
    body = strip_comment(text).strip()
    if not body:
        return None
    m = re.match(r"(\+?)(\d+(?:\.\d*)?(?:us|ms|s)?)(?:\s*(?:±|\+-)(\S+))?\s+(.*)$", body)
    if not m:
        raise ScriptError(number_, "a line starts with its time: +0, +5ms, 0.120")
    relative = m.group(1) == "+"
    time_ns = duration(m.group(2), number_, "a time")
    tolerance = duration(m.group(3), number_, "a tolerance") if m.group(3) else None
    rest = m.group(4).strip()
    line = Line(number_, text.rstrip("\n"), relative, time_ns, tolerance, "")
    word, _, after = rest.partition(" ")
    if word == "timer":
        line.timer = True
        rest = after.strip()
    word, _, args = rest.partition(" ")
    args = args.strip()
    if word == "<":
        line.command = "send"
        fm = re.match(r"from\s+(\d+)\s+(.*)$", args)
        if fm:
            line.source_port = int(fm.group(1))
            if not 0 < line.source_port < 65536:
                raise ScriptError(number_, "from takes a UDP port")
            args = fm.group(2)
        line.pdu = parse_pdu(args, number_)
    elif word == ">":
        line.command = "expect"
        line.pdu = expected_pdu(args, number_)
    elif word == ">count":
        cm = re.fullmatch(r"(\d+)\.\.(\d+)\s+for\s+(\S+)\s+(.*)", args)
        if not cm:
            raise ScriptError(number_, ">count takes: LOW..HIGH for DURATION PDU")
        line.command = "count"
        line.low, line.high = int(cm.group(1)), int(cm.group(2))
        if line.low > line.high:
            raise ScriptError(number_, f">count {line.low}..{line.high}: the low end is above the high")
        line.duration_ns = duration(cm.group(3), number_)
        line.pdu = expected_pdu(cm.group(4), number_)
    elif word == ">!":
        nm = re.fullmatch(r"none\s+for\s+(\S+)", args)
        if not nm:
            raise ScriptError(number_, ">! takes: none for DURATION")
        line.command = "none"
        line.duration_ns = duration(nm.group(1), number_)
    elif word == "stdin":
        if args == "close":
            line.command = "close"
        else:
            line.command = "stdin"
            line.text_arg, after = quoted(args, number_)
            if after:
                raise ScriptError(number_, f"unexpected words after the text: {after!r}")
    elif word == "stdout":
        op, _, arg = args.partition(" ")
        if op not in ("~", "=", "!~", "!="):
            raise ScriptError(number_, 'stdout takes ~ "part of a line" or = "a whole line", '
                                       'or !~ or != for a line that must not come')
        line.command = "stdout" if op in ("~", "=") else "absent"
        line.exact = op.endswith("=")
        line.text_arg, after = quoted(arg.strip(), number_)
        if after and line.command == "absent":
            fm = re.fullmatch(r"for\s+(\S+)", after)
            if not fm:
                raise ScriptError(number_, f'{op} takes "a text", then for DURATION or nothing')
            line.duration_ns = duration(fm.group(1), number_)
        elif after:
            raise ScriptError(number_, f"unexpected words after the text: {after!r}")
    elif word == "exit":
        if not re.fullmatch(r"\d{1,3}", args):
            raise ScriptError(number_, "exit takes a status, 0 to 255")
        line.command = "exit"
        line.status = int(args)
    else:
        raise ScriptError(number_, f"unknown command {word!r}: <, >, >!, >count, stdin, stdout or exit")
    if line.timer and line.command not in ("expect", "count", "none"):
        raise ScriptError(number_, "timer marks a PDU that the program sends: >, >count or >!")
    return line


def strip_comment(text):
    """The line up to a # that is outside double quotes."""
    inside = False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and inside:
            i += 2
            continue
        if c == '"':
            inside = not inside
        elif c == "#" and not inside:
            return text[:i]
        i += 1
    return text


FORK = re.compile(r"\[\s*(velto|classic)\s+(\S+)\s*\]")
END = re.compile(r"\[\s*end\s*\]")


def parse(name, text):
    """The script in text; name is what messages call it. A comment "# drills: server"
    (or client) among the comments before the first line says which side it drills, and
    one "# options: --loss 50" what the program is given after its command. A line that
    provokes a difference between the editions (velto.drill_editions) must be answered in
    a fork, [velto NAME] lines [classic NAME] lines [end], before the next line that sends."""
    side = points = None
    options = []
    lines = []
    forks = []
    reading = None  # the edition whose answer the lines are, inside a fork
    for number_, raw in enumerate(text.splitlines(), 1):
        body = strip_comment(raw).strip()
        f, end = FORK.fullmatch(body), END.fullmatch(body)
        if f:
            edition, difference = f.groups()
            if difference not in editions.DIFFERENCES or difference in editions.NOT_FORKED:
                raise ScriptError(number_, f"no difference of the editions is named {difference!r}: "
                                  "one of " + ", ".join(d for d in editions.DIFFERENCES
                                                       if d not in editions.NOT_FORKED))
            if reading is None:
                forks.append(Fork(difference, number_))
            else:
                fork = forks[-1]
                if difference != fork.name or edition == reading or fork.lines[edition]:
                    raise ScriptError(number_, f"[{edition} {difference}] inside the fork of "
                                      f"{fork.name} (line {fork.number}): it gives the other "
                                      f"edition's answer of {fork.name}, then [end]")
                if not fork.lines[reading]:
                    raise ScriptError(number_, f"[{reading} {fork.name}] has no lines")
            reading = edition
            continue
        if end:
            if reading is None:
                raise ScriptError(number_, "[end] without a fork ([velto NAME] or [classic NAME]) before it")
            fork = forks[-1]
            missing = [e for e in editions.EDITIONS if not fork.lines[e]]
            if missing:
                raise ScriptError(number_, f"the fork of {fork.name} (line {fork.number}) gives no "
                                  f"lines for {missing[0]}: each edition's answer is needed")
            reading = None
            continue
        m = re.fullmatch(r"\s*#\s*drills:\s*(\S+)\s*", raw)
        if m and not lines:
            if m.group(1) not in SIDES:
                raise ScriptError(number_, f"drills: names server or client, not {m.group(1)!r}")
            side = m.group(1)
            continue
        o = re.fullmatch(r"\s*#\s*options:(.*)", raw)
        if o and not lines:
            try:
                options = shlex.split(o.group(1))
            except ValueError as e:
                raise ScriptError(number_, f"options: {e}") from None
            continue
        p = re.fullmatch(r"\s*points\s+(\S+)\s*", strip_comment(raw))
        if p:
            if lines or points is not None:
                raise ScriptError(number_, "points comes once, before the first timed line")
            if not re.fullmatch(r"\d+(?:\.\d+)?", p.group(1)):
                raise ScriptError(number_, f"points takes a number, not {p.group(1)!r}")
            points = float(p.group(1))
            continue
        line = parse_line(number_, raw)
        if line is not None:
            if reading is not None:
                line.edition, line.fork = reading, len(forks) - 1
                forks[-1].lines[reading].append(line)
            lines.append(line)
    if reading is not None:
        raise ScriptError(forks[-1].number, f"the fork of {forks[-1].name} has no [end]")
    if not lines:
        raise ScriptError(0, "the script has no lines")
    script = Script(name, side, lines, options, points, forks)
    if side is not None:
        check_provocations(script)
    return script


def check_provocations(script):
    """Refuses a line that provokes a difference of the editions without both answers after
    it: one that fits only one edition's rules would mark the other edition's program wrong."""
    track = editions.Provocations(script.side)
    pending = {}  # difference: the line that provoked it, until its fork comes
    for line in script.lines:
        if line.fork is not None:
            pending.pop(script.forks[line.fork].name, None)
            if line.edition == "classic":
                continue
        elif line.command == "send" and pending:
            raise unanswered(*next(iter(pending.items())))
        for difference in track.feed(line):
            if difference in editions.NOT_FORKED:
                raise ScriptError(line.number, f"a client's PDU {line.text.split()[0]} after the line "
                                  "before is the end of a 5 ms wait, whose length differs between the "
                                  "editions: mark the line timer")
            if line.fork is None:
                pending.setdefault(difference, line)
    if pending:
        raise unanswered(*next(iter(pending.items())))


def unanswered(difference, line):
    return ScriptError(line.number, f"the editions answer this line differently ({editions.describe(difference)}): "
                       f"give both answers, [velto {difference}] lines, [classic {difference}] lines, "
                       "[end], before the next line that sends")


# ---------------------------------------------------------------- datagrams


def encode(pdu, role):
    """The datagram of a PDU that the drill sends playing role (client or server): fields
    left out take the role's ports and all ones for the numbers."""
    if pdu.raw is not None:
        return pdu.raw
    own, other = (0, PROTOCOL_PORT) if role == "client" else (PROTOCOL_PORT, 0)
    syn, ack, fin = (f or 0 for f in KINDS[pdu.kind])
    f = pdu.fields
    payload = pdu.payload if pdu.payload is not None else b"\0" * f.get("len", 0)
    return wire.pack(f.get("source_port", own), f.get("dest_port", other),
                     f.get("seq_num", ALL_ONES), f.get("ack_num", ALL_ONES),
                     f.get("syn", syn), f.get("ack", ack), f.get("fin", fin), payload)


def decode(datagram):
    """The header fields of a datagram as a dict, and its payload; None for one shorter
    than a header."""
    fields = wire.unpack(datagram)
    return None if fields is None else (fields, datagram[HEADER:])


def kind_of(fields):
    for kind, flags in KINDS.items():
        if flags == (fields["syn"], fields["ack"], fields["fin"]):
            return kind
    return "PDU"


def text_of(data, room=None):
    """data as a script writes it in double quotes; with room, a longer one shown by its
    start and end around an ellipsis, with its length."""
    if room is not None and len(data) > room:
        return f"{text_of(data[:room - 16])[:-1]}…{text_of(data[-8:])[1:]} ({len(data)} bytes)"
    out = []
    for b in data:
        c = chr(b)
        out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r", "\0": "\\0", "\\": "\\\\", '"': '\\"'}.get(
            c, c if 32 <= b < 127 else f"\\x{b:02x}"))
    return '"' + "".join(out) + '"'


SHOWN = 72  # bytes of a payload that a description shows whole


def quoted_line(line, room=160):
    """A script's line as a reason quotes it, a long one cut with an ellipsis."""
    text = line.text.strip()
    return text if len(text) <= room else text[:room - 1] + "…"


def describe(datagram):
    """A datagram as a script writes it: kind, the numbers that are not all ones, the
    ports, the payload."""
    d = decode(datagram)
    if d is None:
        return f"hex {datagram.hex()} ({len(datagram)} bytes, shorter than a header)"
    fields, payload = d
    kind = kind_of(fields)
    words = [kind]
    for name, word in (("seq_num", "seq"), ("ack_num", "ack")):
        if fields[name] != ALL_ONES:
            words.append(f"{word} {fields[name]}")
    if kind == "PDU":
        words += [f"syn {fields['syn']}", f"ackflag {fields['ack']}", f"fin {fields['fin']}"]
    words += [f"sport {fields['source_port']}", f"dport {fields['dest_port']}"]
    if payload:
        words.append(text_of(payload, SHOWN))
    return " ".join(words)


def describe_expected(pdu):
    if pdu.raw is not None:
        return f"hex {pdu.raw.hex()}"
    words = [pdu.kind]
    back = {v: k for k, v in FIELDS.items() if len(k) <= 7 and k not in ("seq_num", "ack_num")}
    back.update(seq_num="seq", ack_num="ack", ack="ackflag")
    for name, value in pdu.fields.items():
        words.append(f"{back.get(name, name)} {-1 if value == ALL_ONES else value}")
    if pdu.payload is not None:
        words.append(text_of(pdu.payload, SHOWN))
    return " ".join(words)


def mismatch(pdu, datagram):
    """Why datagram is not the expected pdu, or None when it is."""
    d = decode(datagram)
    if d is None:
        return f"{len(datagram)} bytes, shorter than a header"
    fields, payload = d
    flags = KINDS[pdu.kind]
    if flags[0] is not None and (fields["syn"], fields["ack"], fields["fin"]) != flags:
        return f"a {kind_of(fields)}, not a {pdu.kind}"
    for name, value in pdu.fields.items():
        have = len(payload) if name == "len" else fields[name]
        if have != value:
            return f"its {name} is {have}, not {value}"
    if pdu.payload is not None and payload != pdu.payload:
        return f"its payload is {text_of(payload)}"
    return None
