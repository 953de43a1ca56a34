"""The VELTO datagram as the Python tools know it: the one description of the PDU's header
(its fields, their offsets and widths, the flags of each kind) and the UDP ports of the two
roles. Every tool that reads or writes a PDU's bytes goes through this module."""

import struct

CLIENT_PORT = 13488  # UDP
SERVER_PORT = 13487  # UDP
PROTOCOL_PORT = 1234  # the server's protocol port
ALL_ONES = 0xFFFFFFFF  # a number field that a PDU kind does not use
# The header: each field's name, its first byte and its width in bytes, in order; numbers
# in the host's order (little-endian on the machines VELTO runs on).
FIELDS = (
    ("source_port", 0, 2),
    ("dest_port", 2, 2),
    ("seq_num", 4, 4),
    ("ack_num", 8, 4),
    ("syn", 12, 1),
    ("ack", 13, 1),
    ("fin", 14, 1),
)
NAMES = tuple(name for name, _, _ in FIELDS)
HEADER = sum(size for _, _, size in FIELDS)
FORMAT = "<" + "".join({1: "B", 2: "H", 4: "I"}[size] for _, _, size in FIELDS)
KINDS = {  # kind word: the (syn, ack, fin) flags it has
    "SYN": (1, 0, 0),
    "SYN-ACK": (1, 1, 0),
    "ACK": (0, 1, 0),
    "DATA": (0, 0, 0),
}
_HEADER = struct.Struct(FORMAT)
assert _HEADER.size == HEADER


SPANS = {name: slice(at, at + size) for name, at, size in FIELDS}  # each field's bytes in the header
FLAGS = slice(SPANS["syn"].start, SPANS["fin"].stop)  # syn, ack, fin: a byte each, in a row
assert FLAGS.stop - FLAGS.start == 3
KIND_FLAGS = {kind: bytes(flags) for kind, flags in KINDS.items()}  # a kind's flags as bytes


def pack(source_port, dest_port, seq_num, ack_num, syn, ack, fin, payload=b""):
    """A datagram: the header of these fields, then the payload."""
    return _HEADER.pack(source_port, dest_port, seq_num, ack_num, syn, ack, fin) + payload


def unpack(datagram):
    """The header's fields of a datagram as a dict; None for one shorter than a header."""
    if len(datagram) < HEADER:
        return None
    return dict(zip(NAMES, _HEADER.unpack_from(datagram)))


def field(datagram, name):
    """One field of a datagram's header."""
    return int.from_bytes(datagram[SPANS[name]], "little")


def info(datagram, whole=None):
    """The Info words of the Wireshark dissector; whole: the datagram's length when only its
    first bytes are known."""
    if len(datagram) < HEADER:
        return f"Malformed: {len(datagram)} bytes"
    _, _, seq, ack_num, syn, ack, fin = _HEADER.unpack_from(datagram)
    if fin != 0 or syn > 1 or ack > 1:
        return "PDU"
    if syn == 1 and ack == 1:
        return "SYN-ACK"
    if syn == 1:
        return "SYN"
    if ack == 1:
        return f"ACK {ack_num}"
    return f"DATA {seq} len={(whole or len(datagram)) - HEADER}"
