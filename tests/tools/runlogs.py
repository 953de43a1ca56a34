"""The two event logs of a run of n messages, made without running the programs: a
handshake, then each DATA and its ACK (taken 1 ms after the DATA left, the ACK 1 ms after
that); every lose_every-th DATA is lost once and sent again when its 5 ms ACK wait runs
out. For the long-run tests and the page's test in a browser."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
from velto import wire  # noqa: E402

ALL_ONES = wire.ALL_ONES


def header(side):
    return {"file_schema": "urn:ietf:params:qlog:file:sequential",
            "serialization_format": "application/qlog+json-seq", "title": f"VELTO {side} event log",
            "trace": {"vantage_point": {"name": side, "type": side},
                      "event_schemas": ["urn:x-velto:qlog:events:velto"],
                      "common_fields": {"protocol_types": ["VELTO"], "time_format": "relative_to_epoch",
                                        "reference_time": {"clock_type": "system",
                                                           "epoch": "2026-12-24T10:00:00.000000Z"}}}}


def pdu(sender, seq, ack_num, syn, ack, payload=b""):
    ports = (0, 1234) if sender == "client" else (1234, 0)
    raw = wire.pack(*ports, seq, ack_num, syn, ack, 0, payload)
    return {"payload_length": len(payload), "raw": raw.hex()}


def logs(n, lose_every=0):
    """(client records, server records), numbered as the programs number them: each PDU a
    side makes (pdu), each datagram it hands to its socket (datagram), each receipt by the
    sender's datagram number, each message the client's velto_send returned for."""
    c, s = [header("client")], [header("server")]
    # t in seconds; a record's time is in ms.
    rec = lambda to, t, name, data: to.append({"time": round(t * 1000, 3), "name": "velto:" + name, "data": data})
    state = lambda to, t, old, new: rec(to, t, "state_updated", {"socket": 0, "old": old, "new": new})
    count = {"client": [0, 0], "server": [0, 0]}  # pdus made, datagrams handed over

    def send(side, t, p, lost=False):
        """Records a send; the datagram's number, None when the loss simulation dropped it."""
        n = count[side]
        n[0] += 1
        if not lost:
            n[1] += 1
        rec(c if side == "client" else s, t, "pdu_dropped" if lost else "pdu_sent",
            dict(p, pdu=n[0], datagram=None if lost else n[1]))
        return None if lost else n[1]

    def take(side, t, p, number, action, st):
        rec(c if side == "client" else s, t, "pdu_received", dict(p, action=action, state=st, datagram=number))

    rec(s, 0.1, "state_updated", {"socket": 0, "old": "IDLE", "new": "ACCEPTING"})
    syn, synack, ack = pdu("client", 0, ALL_ONES, 1, 0), pdu("server", ALL_ONES, 0, 1, 1), pdu("client", ALL_ONES, 0, 0, 1)
    state(c, 0.2, "IDLE", "SYN_SENT")
    k = send("client", 0.3, syn)
    take("server", 0.4, syn, k, "handshake step", "ACCEPTING")
    state(s, 0.41, "ACCEPTING", "SYN_RECEIVED")
    k = send("server", 0.5, synack)
    take("client", 0.6, synack, k, "handshake step", "SYN_SENT")
    k = send("client", 0.7, ack)
    state(c, 0.71, "SYN_SENT", "ESTABLISHED")
    take("server", 0.8, ack, k, "handshake step", "SYN_RECEIVED")
    state(s, 0.81, "SYN_RECEIVED", "ESTABLISHED")
    t = 1.0
    for i in range(n):
        d = pdu("client", i % 2, ALL_ONES, 0, 0, f"ligne {i}\n\0".encode())
        a = pdu("server", ALL_ONES, i % 2, 0, 1)
        if lose_every and i % lose_every == lose_every - 1:
            send("client", t, d, lost=True)
            state(c, t + 0.001, "ESTABLISHED", "WAITING")
            rec(c, t + 0.002, "timer_set", {"timer": "ACK wait", "duration": 5})
            rec(c, t + 0.007, "timer_expired", {"timer": "ACK wait"})
            t += 0.008
            k = send("client", t, d)
        else:
            k = send("client", t, d)
            state(c, t + 0.001, "ESTABLISHED", "WAITING")
        rec(c, t + 0.002, "timer_set", {"timer": "ACK wait", "duration": 5})
        take("server", t + 0.003, d, k, "delivered", "ESTABLISHED")
        k = send("server", t + 0.0035, a)
        rec(s, t + 0.004, "message_delivered", {"length": len(d["raw"]) // 2 - 15})
        take("client", t + 0.004, a, k, "acknowledgement", "WAITING")
        rec(c, t + 0.0041, "timer_cancelled", {"timer": "ACK wait"})
        state(c, t + 0.0042, "WAITING", "ESTABLISHED")
        rec(c, t + 0.0042, "message_sent", {"length": len(d["raw"]) // 2 - 15})
        t += 0.03
    return c, s


def sequence(recs):
    return b"".join(b"\x1e" + json.dumps(r, separators=(",", ":")).encode() + b"\n" for r in recs)


def write(directory, n, lose_every=0):
    """Writes client.sqlog and server.sqlog of a made run into directory; their paths."""
    paths = [f"{directory}/client.sqlog", f"{directory}/server.sqlog"]
    for path, recs in zip(paths, logs(n, lose_every)):
        with open(path, "wb") as f:
            f.write(sequence(recs))
    return paths
