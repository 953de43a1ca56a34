"""The two editions of VELTO's rules as the drills meet them: `classic`, the rules as first
written, and `velto`, VELTO's own, with each place where a drill's answer differs between
them named once (DIFFERENCES). The reader (velto.drill_script) follows a script with a
Provocations tracker and refuses a line that provokes a difference unless the script gives
the answers of both editions after it.
"""

from dataclasses import dataclass

EDITIONS = ("velto", "classic")
RULES = EDITIONS + ("either",)  # what tools/drill --rules takes
DEFAULT_RULES = "velto"
WAIT_NS = 5_000_000  # the client's receive wait, as the rules give it: 5 ms
SECOND_NS = 1_000_000_000


@dataclass(frozen=True)
class Difference:
    name: str
    side: str  # the program whose answer differs
    provoked_by: str  # the line that provokes it, in words
    velto: str  # what VELTO's rules answer
    classic: str  # what the rules as first written answer


DIFFERENCES = {d.name: d for d in (
    Difference("sender", "server", "a datagram from another UDP port than the client's",
               "not answered: the sender's port is checked",
               "answered like the client's own: the UDP sender's address is not used"),
    Difference("later-syn", "server", "a SYN on the ESTABLISHED connection",
               'reported ("PDU inattendu recu :"), not answered, nothing delivered',
               "judged like data (rows 4 and 5): acknowledged, and delivered when its number "
               "is the one expected"),
    Difference("seq-width", "server", "a SYN whose seq_num's low 8 bits are not its low bit (seq 2)",
               "the peer's number kept to its low bit: seq 2 starts at 0",
               "kept to its low 8 bits: seq 2 keeps 2, so no data is new after it"),
    Difference("short-message", "server", "new data without a zero byte",
               "printed as its own bytes",
               "printed over the message buffer: the rest of an earlier, longer message follows it"),
    Difference("synack-in-send", "client", "a SYN-ACK during a send whose ack_num is the send's sequence bit",
               "answered with the connection's ACK again; the send goes on",
               "taken as the acknowledgement: the send ends"),
    Difference("waits", "client", "a 5 ms receive wait (a timer line)",
               "exactly 5 ms",
               "SO_RCVTIMEO of 5 ms: up to the next kernel ticks, 11.9 to 14.6 ms on a 250 Hz kernel"),
)}
# Carried by the word timer, not by two answers: the drill widens a timer line's 5 ms waits
# to what SO_RCVTIMEO waits on the machine (velto.drill_timer).
NOT_FORKED = ("waits",)


def waits(line):
    """How many of the client's 5 ms receive waits a timer line's time holds: the time is
    whole seconds of the program's sleeps and, less than a tenth of a second past them, its
    waits (+5ms: one; +10.005s: two sleeps and one)."""
    if not line.timer or not line.relative:
        return 0
    rest = line.time_ns % SECOND_NS
    return round(rest / WAIT_NS) if rest < SECOND_NS // 10 else 0


def rules_word(word):
    """The edition or `either` that --rules names; ValueError for another."""
    if word not in RULES:
        raise ValueError(f"--rules takes {', '.join(RULES)}, not {word!r}")
    return word


def header_of(pdu, role):
    """The header fields and the payload of a PDU as the drill sends it (velto.drill_script's
    encode), or None for raw bytes shorter than a header."""
    from .drill_script import decode, encode  # the reader imports this module
    return decode(encode(pdu, role))


class Provocations:
    """Follows a script of one side, line by line, as VELTO's program would take it, and says
    which differences each line provokes. It knows what a drill's lines need it to know: on
    the server, the connection's phase and the next data's bit; on the client, the sequence
    bit of the current send."""

    def __init__(self, side):
        self.side = side
        self.phase = "listening"  # server: listening, syn_received, established
        self.bit = 0  # server: the bit that new data carries
        self.sending = False  # client: a send (or the one after it) will take what comes
        self.seq = 0  # client: that send's bit

    def feed(self, line):
        """The names of the differences that line provokes."""
        out = []
        if self.side == "client" and line.command in ("expect", "count") and not line.timer \
                and line.relative and _holds_a_wait(line.time_ns):
            out.append("waits")
        if line.command in ("expect", "count") and self.side == "client":
            fields = line.pdu.fields
            if line.pdu.kind == "DATA" and "seq_num" in fields:
                self.sending, self.seq = True, fields["seq_num"] & 1
            return out
        if line.command != "send":
            return out
        decoded = header_of(line.pdu, "server" if self.side == "client" else "client")
        if decoded is None:
            return out
        h, payload = decoded
        if self.side == "server":
            out += self._server(line, h, payload)
        elif h["syn"] == 1 and h["ack"] == 1:
            if self.sending and h["ack_num"] == self.seq:
                out.append("synack-in-send")
        elif h["ack"] == 1 and h["syn"] != 1 and self.sending and h["ack_num"] == self.seq:
            self.seq ^= 1  # acknowledged: the next send carries the other bit
        return out

    def _server(self, line, h, payload):
        if line.source_port is not None:
            return ["sender"]
        if self.phase == "listening":
            if h["syn"] == 1:
                self.phase, self.bit = "syn_received", h["seq_num"] & 1
                if h["seq_num"] & 0xFF != h["seq_num"] & 1:
                    return ["seq-width"]
        elif self.phase == "syn_received":
            if h["syn"] != 1 and h["ack"] == 1:
                self.phase = "established"
        elif h["syn"] == 1 and h["ack"] == 0:
            return ["later-syn"]
        elif h["ack"] == 0 and h["seq_num"] == self.bit:
            self.bit ^= 1
            if b"\0" not in payload:
                return ["short-message"]
        return []


def _holds_a_wait(time_ns):
    """A client's expected PDU this long after the line before it: a 5 ms wait's end."""
    rest = time_ns % SECOND_NS
    return rest < SECOND_NS // 10 and round(rest / WAIT_NS) > 0


def describe(name):
    d = DIFFERENCES[name]
    return f"{d.name} ({d.provoked_by}): velto: {d.velto}; classic: {d.classic}"

