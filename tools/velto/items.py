"""What a run is made of, as the ladder reads it from a capture or from the event logs: the
PDUs, each side's receipts of them, the notes on its lifeline and its waits."""

from dataclasses import dataclass, field


SIDES = ("client", "server")


@dataclass(slots=True)
class Pdu:
    ns: int
    sender: str  # "client" or "server"
    ip: bytes  # the whole IP packet: what a drop record is matched on
    datagram: bytes  # the VELTO PDU, or its first bytes (--events-bytes)
    marks: list = field(default_factory=list)
    # From event logs: each time the receiver took it (a duplicate is taken twice).
    takes: list = field(default_factory=list)
    state: str = None  # the sender's state when it sent it
    length: int = None  # its whole length, when the log keeps fewer bytes
    sent_known: bool = True  # False: only the receiver's log tells of it
    # What the sender's network (--net) did to each copy: {copy: {"lost": cause, "corrupt":
    # (byte, bit, bytes as they went out), "reordered": True, "held": ms}}.
    net: dict = None
    copies: int = 1
    message: int = None  # a client's DATA: the message (from 1) it carries
    wrong: list = None  # each wrong delivery of its bytes, in words
    # From numbered logs: its `pdu` number on its side, and the datagram number each copy
    # had as it was handed to the socket {copy: number}.
    number: int = None
    handed: dict = None
    # Words for why no receipt is known, when the receiver's log ended before it.
    unseen: str = None
    waits: list = None  # the sender's waits running as it was sent (Timer), from its log
    # Those that ran out since the sender's previous send, at or before this one in its log:
    # the last of them is what made a repetition go.
    ran_out: list = None

    @property
    def outside(self):
        return "outside" in self.marks

    @property
    def lost(self):
        return "lost" in self.marks


@dataclass(slots=True)
class Note:
    """Something a side's log says on its lifeline: a state it entered, a wait that ran out,
    a message handed to the application, a datagram it turned away, or a record of a kind
    this tool does not know (drawn by its name)."""
    ns: int
    side: str
    kind: str  # "state", "timer", "delivered", "rejected", "other" or "wrong" (a delivery)
    text: str


@dataclass(slots=True)
class Take:
    """A side's pdu_received: when and in what state it took a PDU, the state right after
    it handled it, and what it did."""
    ns: int
    side: str
    pdu: Pdu = None
    took: str = None
    after: str = None
    action: str = None
    duplicate: bool = False
    corrupted: tuple = None  # (byte, bit) the network flipped in the copy taken
    # The bytes taken: all of them until the receipt is matched (pdu None), then only when
    # they differ from those sent.
    got: bytes = None
    # From numbered logs: the sender's datagram number this receipt is (its own number plus
    # the kernel's drops before it), and which copy of the PDU it was.
    number: int = None
    copy: int = None
    length: int = None  # until it is matched: the whole length of got, when the log kept fewer


@dataclass(slots=True)
class Timer:
    """A wait of one side: set, then cancelled or expired (or still running at the end)."""
    side: str
    name: str
    duration: int
    set_ns: int
    end_ns: int = None
    fate: str = "running"


@dataclass(slots=True)
class TimerEdge:
    """Where a wait starts or ends in a side's order: not a row of its own."""
    ns: int
    side: str
    timer: Timer


def other_side(side):
    return "server" if side == "client" else "client"
