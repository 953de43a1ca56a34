"""An exchange between a submission's two programs, each in a network namespace of its
own with a relay between them that loses and delays what it carries, as asked, and
writes what it saw to a pcap file for tools/ladder.

Run as a program, in a network namespace of its own (the grader starts it with unshare):
    python3 exchange.py PLAN.json
PLAN: {"server": [argv], "client": [argv], "input": FILE, "out": FOLDER, "loss": percent,
       "delay_ms": ms, "seed": n, "wall": s, "spare_opening": bool}: spare_opening keeps the
relay from losing any datagram before the client's first data. It writes FOLDER/server.out, client.out,
FOLDER/exchange.pcap and FOLDER/exchange.json (the client's status, what the relay did).
With "direct" (no namespace can be made) the two programs meet on this loopback with no
relay between them: nothing lost, nothing captured.
"""

import ctypes
import heapq
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
SERVER_UDP, CLIENT_UDP = 13487, 13488
HEADER = 15  # bytes of a VELTO header: a longer datagram carries data
LINGER_S = 1.5  # after the client's end, for the server's last lines


def libc():
    return ctypes.CDLL(None, use_errno=True)


def netns_fd():
    return os.open("/proc/thread-self/ns/net", os.O_RDONLY)


def enter(fd):
    if libc().setns(fd, CLONE_NEWNET) != 0:
        sys.exit(f"exchange: cannot enter a network namespace: {os.strerror(ctypes.get_errno())}")


def lo_up():
    done = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"exchange: cannot bring lo up: {done.stderr.strip()}")


def ip_packet(sport, dport, data, ident):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0, 64, 17, 0,
                       bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp


class Pcap:
    """A pcap file with times in ns: raw IP (link type 101) for what travelled, nflog
    (239) for what the relay lost, as tools/ladder --lost reads a firewall's drops."""

    def __init__(self, path, linktype=101):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, linktype))

    def record(self, t_ns, frame):
        self.f.write(struct.pack("<IIII", t_ns // 1_000_000_000, t_ns % 1_000_000_000, len(frame), len(frame)) + frame)

    def write(self, t_ns, ip):
        self.record(t_ns, ip)

    def write_nflog(self, t_ns, ip):
        def tlv(kind, value):
            return struct.pack("<HH", 4 + len(value), kind) + value + b"\0" * (-len(value) % 4)
        stamp = struct.pack(">QQ", t_ns // 1_000_000_000, t_ns % 1_000_000_000 // 1000)
        self.record(t_ns, bytes([2, 0, 0, 0]) + tlv(3, stamp) + tlv(9, ip))

    def close(self):
        self.f.close()


def start(plan, side, stdin):
    out = plan["out"]
    return subprocess.Popen(plan[side], stdin=stdin, stdout=open(os.path.join(out, f"{side}.out"), "wb"),
                            stderr=open(os.path.join(out, f"{side}.err"), "wb"), start_new_session=True)


def end(client, server):
    for proc in (client, server):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    for proc in (client, server):
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def direct(plan):
    server = start(plan, "server", subprocess.DEVNULL)
    time.sleep(plan.get("server_head_start", 0.5))
    with open(plan["input"], "rb") as stdin:
        client = start(plan, "client", stdin)
    deadline = time.monotonic() + plan.get("wall", 120)
    client_end = None
    while time.monotonic() < deadline:
        if client_end is None and (client.poll() is not None or server.poll() is not None):
            client_end = time.monotonic()
        if client_end is not None and time.monotonic() - client_end > LINGER_S:
            break
        time.sleep(0.05)
    client_status = client.poll()
    end(client, server)
    with open(os.path.join(plan["out"], "exchange.json"), "w", encoding="utf-8") as f:
        json.dump({"client_status": client_status, "relayed": None, "lost": [],
                   "timed_out": client_status is None}, f)
    return 0


def main(plan_path):
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    if plan.get("direct"):
        return direct(plan)
    out = plan["out"]
    rng = random.Random(plan.get("seed", 1))
    loss, delay = plan.get("loss", 0) / 100, plan.get("delay_ms", 0) * 1_000_000
    # The server's side: this namespace. The relay plays the client there.
    lo_up()
    server_ns = netns_fd()
    to_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to_server.bind(("127.0.0.1", CLIENT_UDP))
    # The client's side: a namespace of its own, where the relay plays the server.
    if libc().unshare(CLONE_NEWNET) != 0:
        sys.exit(f"exchange: cannot make a network namespace: {os.strerror(ctypes.get_errno())}")
    lo_up()
    client_ns = netns_fd()
    to_client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to_client.bind(("127.0.0.1", SERVER_UDP))

    enter(server_ns)
    server = start(plan, "server", subprocess.DEVNULL)
    time.sleep(plan.get("server_head_start", 0.5))
    enter(client_ns)
    with open(plan["input"], "rb") as stdin:
        client = start(plan, "client", stdin)
    enter(server_ns)

    pcap = Pcap(os.path.join(out, "exchange.pcap"))
    drops = Pcap(os.path.join(out, "lost.pcap"), 239)
    held = []  # (due, n, socket, data, port) waiting out the delay
    counts = {"to server": 0, "to client": 0, "lost": 0}
    lost = []
    n = 0
    # Under the rules as first written, a SYN-ACK that comes during a send can end it: the
    # opening's datagrams lost in such a way lose a message, the rules' own fault, not
    # the program's. Spared, the losses are drawn all the same, so that the rest fall alike.
    opening = plan.get("spare_opening", False)
    deadline = time.monotonic() + plan.get("wall", 120)
    client_status = None
    client_end = None
    while True:
        now_m = time.monotonic()
        if client_status is None and client.poll() is not None:
            client_status = client.returncode
            client_end = now_m
        if client_end is None and server.poll() is not None:
            client_end = now_m  # a server that ended has nothing more to say
        if client_end is not None and now_m - client_end > LINGER_S:
            break
        if now_m > deadline:
            break
        wait = 0.05
        if held:
            wait = max(0, min(wait, (held[0][0] - time.time_ns()) / 1e9))
        ready, _, _ = select.select([to_server, to_client], [], [], wait)
        for sock in ready:
            data, sender = sock.recvfrom(65536)
            t = time.time_ns()
            from_server = sock is to_server
            if sender != ("127.0.0.1", SERVER_UDP if from_server else CLIENT_UDP):
                continue  # a stranger's datagram: not part of the exchange
            n += 1
            if opening and not from_server and len(data) > HEADER:
                opening = False
            if rng.random() < loss and not opening:
                counts["lost"] += 1
                lost.append({"n": n, "from": "server" if from_server else "client", "at_ns": t})
                ip = ip_packet(SERVER_UDP if from_server else CLIENT_UDP,
                               CLIENT_UDP if from_server else SERVER_UDP, data, n)
                pcap.write(t, ip)
                drops.write_nflog(t, ip)
                continue
            heapq.heappush(held, (t + delay, n, to_client if from_server else to_server, data,
                                  CLIENT_UDP if from_server else SERVER_UDP))
        now = time.time_ns()
        while held and held[0][0] <= now:
            _, number, sock, data, port = heapq.heappop(held)
            sock.sendto(data, ("127.0.0.1", port))
            counts["to client" if port == CLIENT_UDP else "to server"] += 1
            pcap.write(time.time_ns(), ip_packet(SERVER_UDP if port == CLIENT_UDP else CLIENT_UDP, port, data, number))
    end(client, server)
    pcap.close()
    drops.close()
    with open(os.path.join(out, "exchange.json"), "w", encoding="utf-8") as f:
        json.dump({"client_status": client_status, "relayed": counts, "lost": lost,
                   "timed_out": client_status is None}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
