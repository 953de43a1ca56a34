"""Captures: the packets of a pcap or pcapng file, the VELTO PDUs among them, and the drops
an nflog capture records, marked on the PDUs they dropped."""

import bisect
import struct
from dataclasses import dataclass

from .errors import LadderError, warn
from .items import Pdu
from .matching import mark_repeats
from .wire import CLIENT_PORT, SERVER_PORT


LINKTYPE_NFLOG = 239


@dataclass
class Packet:
    ns: int  # capture time, nanoseconds since the epoch
    linktype: int
    data: bytes


def read_capture(path):
    """Every packet of a pcap or pcapng file, and whether the file was cut short."""
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    if not blob:
        raise LadderError(f"{path} is empty: not a capture")
    magic = blob[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        return read_pcap(blob)
    if magic == b"\x0a\x0d\x0d\x0a":
        return read_pcapng(blob, path)
    raise LadderError(f"{path} is not a pcap or pcapng capture")


def read_pcap(blob):
    if len(blob) < 24:
        return [], True
    order = "<" if blob[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    nano = blob[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack_from(order + "I", blob, 20)[0] & 0x0FFFFFFF
    packets, at = [], 24
    while at + 16 <= len(blob):
        sec, frac, caplen, _ = struct.unpack_from(order + "IIII", blob, at)
        at += 16
        if at + caplen > len(blob):
            return packets, True
        ns = sec * 1_000_000_000 + (frac if nano else frac * 1000)
        packets.append(Packet(ns, linktype, blob[at : at + caplen]))
        at += caplen
    return packets, at != len(blob)


def read_pcapng(blob, path):
    packets, interfaces, order, at = [], [], "<", 0
    while at + 12 <= len(blob):
        if blob[at : at + 4] == b"\x0a\x0d\x0d\x0a":
            order = "<" if blob[at + 8 : at + 12] == b"\x4d\x3c\x2b\x1a" else ">"
            if struct.unpack_from(order + "I", blob, at + 8)[0] != 0x1A2B3C4D:
                raise LadderError(f"{path} is not a pcap or pcapng capture")
            interfaces = []
        kind, length = struct.unpack_from(order + "II", blob, at)
        if length < 12 or length % 4 or at + length > len(blob):
            return packets, True
        body = blob[at + 8 : at + length - 4]
        if kind == 1:  # interface description
            interfaces.append(interface_of(body, order))
        elif kind in (6, 2):  # enhanced packet, obsolete packet
            if kind == 6:
                iface, high, low, caplen = struct.unpack_from(order + "IIII", body, 0)
            else:
                iface, _, high, low, caplen = struct.unpack_from(order + "HHIII", body, 0)
            if iface >= len(interfaces):
                raise LadderError(f"{path}: a packet names interface {iface}, never described")
            linktype, units, offset = interfaces[iface]
            ns = offset * 1_000_000_000 + ((high << 32) | low) * 1_000_000_000 // units
            packets.append(Packet(ns, linktype, body[20 : 20 + caplen]))
        elif kind == 3 and interfaces:  # simple packet: no time
            linktype = interfaces[0][0]
            packets.append(Packet(0, linktype, body[4:]))
        at += length
    return packets, at != len(blob)


def interface_of(body, order):
    """(link type, time units per second, time offset in seconds) of an interface block."""
    linktype = struct.unpack_from(order + "H", body, 0)[0]
    units, offset, at = 1_000_000, 0, 8
    while at + 4 <= len(body):
        code, size = struct.unpack_from(order + "HH", body, at)
        value = body[at + 4 : at + 4 + size]
        if code == 0:
            break
        if code == 9 and size >= 1:
            units = 2 ** (value[0] & 0x7F) if value[0] & 0x80 else 10 ** value[0]
        elif code == 14 and size >= 8:
            offset = struct.unpack_from(order + "q", value, 0)[0]
        at += 4 + (size + 3) // 4 * 4
    return linktype, units, offset


def ip_of(linktype, data):
    """The IP packet inside a link-layer frame, or None."""
    if linktype in (0, 108):  # BSD loopback: 4-byte address family
        return data[4:]
    if linktype == 1:  # Ethernet, maybe with VLAN tags
        at, kind = 12, None
        while at + 2 <= len(data):
            kind = struct.unpack_from(">H", data, at)[0]
            if kind not in (0x8100, 0x88A8):
                break
            at += 4
        return data[at + 2 :] if kind in (0x0800, 0x86DD) else None
    if linktype in (12, 14, 101, 228, 229):  # raw IP
        return data
    if linktype == 113 and len(data) >= 16:  # Linux cooked v1
        return data[16:] if data[14:16] in (b"\x08\x00", b"\x86\xdd") else None
    if linktype == 276 and len(data) >= 20:  # Linux cooked v2
        return data[20:] if data[0:2] in (b"\x08\x00", b"\x86\xdd") else None
    return None


def udp_of(ip):
    """(IP packet without link padding, source port, destination port, UDP payload) of an
    unfragmented UDP datagram, or None."""
    if len(ip) < 20:
        return None
    version = ip[0] >> 4
    if version == 4:
        ihl = (ip[0] & 0x0F) * 4
        ip = ip[: struct.unpack_from(">H", ip, 2)[0]]
        if ip[9] != 17 or struct.unpack_from(">H", ip, 6)[0] & 0x1FFF or len(ip) < ihl + 8:
            return None
        udp = ip[ihl:]
    elif version == 6 and len(ip) >= 48 and ip[6] == 17:
        ip = ip[: 40 + struct.unpack_from(">H", ip, 4)[0]]
        udp = ip[40:]
    else:
        return None
    sport, dport, length = struct.unpack_from(">HHH", udp, 0)
    return ip, sport, dport, udp[8 : max(8, length)]


def nflog_records(packets):
    """(time in ns, IP packet) of each nflog record: the kernel's time of the packet."""
    records = []
    for p in packets:
        if p.linktype != LINKTYPE_NFLOG or len(p.data) < 4:
            continue
        ns, ip, at = p.ns, None, 4
        while at + 4 <= len(p.data):
            # The TLV header is in the capturing host's order: little-endian on x86.
            size, kind = struct.unpack_from("<HH", p.data, at)
            if size < 4:
                break
            value = p.data[at + 4 : at + size]
            if kind == 3 and len(value) >= 16:  # NFULA_TIMESTAMP, big-endian seconds and µs
                sec, usec = struct.unpack_from(">QQ", value, 0)
                ns = sec * 1_000_000_000 + usec * 1000
            elif kind == 9:  # NFULA_PAYLOAD
                ip = value
            at += (size + 3) // 4 * 4
        if ip is not None:
            records.append((ns, ip))
    return records


def pdu_of(ns, ip):
    udp = udp_of(ip) if ip else None
    if udp is None:
        return None
    ip, sport, dport, datagram = udp
    if (sport, dport) == (CLIENT_PORT, SERVER_PORT):
        return Pdu(ns, "client", bytes(ip), bytes(datagram))
    if (sport, dport) == (SERVER_PORT, CLIENT_PORT):
        return Pdu(ns, "server", bytes(ip), bytes(datagram))
    return None


def load(path, lost_path):
    packets, cut = read_capture(path)
    if cut:
        warn(f"{path} is cut short; drawing what it holds")
    drops = nflog_records(packets)
    pdus = [p for p in (pdu_of(k.ns, ip_of(k.linktype, k.data)) for k in packets) if p]
    if lost_path:
        lost_packets, _ = read_capture(lost_path)
        if any(k.linktype != LINKTYPE_NFLOG for k in lost_packets):
            raise LadderError(f"{lost_path} is not a capture of an nflog group (tshark -i nflog:N)")
        drops += nflog_records(lost_packets)
    pdus.sort(key=lambda p: p.ns)
    pdus = mark_lost(pdus, drops)
    if not pdus:
        raise LadderError(
            f"{path} holds no VELTO PDU (no UDP datagram between ports {CLIENT_PORT} and {SERVER_PORT})"
        )
    mark_repeats(pdus)
    return pdus


def mark_lost(pdus, drops):
    """Marks the PDU of each drop record: the one with the same IP packet, nearest in time.
    A drop that no capture on lo saw (one on the output hook) becomes a PDU of its own."""
    by_bytes = {}
    for p in pdus:
        by_bytes.setdefault(p.ip, []).append(p)
    extra = []
    for ns, ip in drops:
        trimmed = udp_of(ip)
        candidates = [p for p in by_bytes.get(trimmed[0] if trimmed else b"", []) if not p.lost]
        if candidates:
            min(candidates, key=lambda p: abs(p.ns - ns)).marks.append("lost")
            continue
        dropped = pdu_of(ns, ip)
        if dropped:
            dropped.marks.append("lost")
            extra.append(dropped)
    for p in extra:
        pdus.insert(bisect.bisect_right([q.ns for q in pdus], p.ns), p)
    return pdus
