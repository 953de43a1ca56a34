"""Captures that the tests write byte by byte: VELTO PDUs (made by velto.wire) in IPv4 and
UDP, in pcap or pcapng files with the link-layer headers tshark writes, and nflog captures of
drops."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
from velto import wire  # noqa: E402

CLIENT, SERVER = wire.CLIENT_PORT, wire.SERVER_PORT
ALL_ONES = wire.ALL_ONES


def pdu(sender, seq, ack_num, syn, ack, payload=b""):
    """A VELTO PDU: its protocol ports are 0 for the client and 1234 for the server."""
    src, dst = (0, wire.PROTOCOL_PORT) if sender == CLIENT else (wire.PROTOCOL_PORT, 0)
    return wire.pack(src, dst, seq, ack_num, syn, ack, 0, payload)


def ipv4(sport, dport, datagram, ident):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(datagram), 0) + datagram
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0x4000, 64, 17, 0,
                       bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp


# The link-layer headers that tshark writes for -i lo and -i any, and raw IP.
FRAMES = {
    1: lambda ip: b"\0" * 12 + b"\x08\x00" + ip,  # Ethernet
    101: lambda ip: ip,  # raw IP
    0: lambda ip: struct.pack("<I", 2) + ip,  # BSD loopback
    113: lambda ip: struct.pack(">HHH8sH", 0, 772, 0, b"", 0x0800) + ip,  # Linux cooked v1
    276: lambda ip: struct.pack(">HHIHBB8s", 0x0800, 0, 1, 772, 0, 0, b"") + ip,  # cooked v2
}


def pcap(packets, linktype=101):
    """A classic pcap file, little-endian, microseconds: packets are (seconds, bytes)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, linktype)
    for t, data in packets:
        usec = round(t * 1e6)
        out += struct.pack("<IIII", usec // 10**6, usec % 10**6, len(data), len(data)) + data
    return out


def pcapng(packets, linktype=1, resolution=9):
    """A pcapng file of one interface with times in 10^-resolution seconds."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", linktype, 0, 262144) + struct.pack("<HHB3x", 9, 1, resolution)
                 + struct.pack("<HH", 0, 0))
    for t, data in packets:
        units = round(t * 10**resolution)
        out += block(6, struct.pack("<IIIII", 0, units >> 32, units & 0xFFFFFFFF, len(data), len(data))
                     + data)
    return out


def nflog(drops, group=1):
    """An nflog capture: each drop (seconds, IP packet) with the kernel's timestamp TLV."""
    packets = []
    for t, ip in drops:
        usec = round(t * 1e6)
        tlv = lambda kind, value: (struct.pack("<HH", 4 + len(value), kind) + value
                                   + b"\0" * (-len(value) % 4))
        body = struct.pack(">BBH", 2, 0, group)
        body += tlv(1, struct.pack(">HBB", 0x0800, 1, 0))  # packet header
        body += tlv(10, b"\0")  # prefix
        body += tlv(3, struct.pack(">QQ", usec // 10**6, usec % 10**6))
        body += tlv(9, ip)
        packets.append((t + 0.000150, body))  # the capture's own time comes later
    return pcap(packets, 239)


