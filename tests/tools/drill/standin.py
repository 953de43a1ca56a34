#!/usr/bin/env python3
"""Small stand-ins that speak VELTO on its fixed ports, each wrong in one way on
purpose, for the drill's own tests:
  standin.py server [--synack-once] [--wrong-line] [--deliver-twice]
  standin.py client [--repeat-ms N]"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from velto import wire  # noqa: E402

ALL = wire.ALL_ONES


def pdu(sport, dport, seq, ack_num, syn, ack, payload=b""):
    return wire.pack(sport, dport, seq, ack_num, syn, ack, 0, payload)


def server(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 13487))
    peer = ("127.0.0.1", 13488)
    print("état du socket en attendant l'établissement de connection", flush=True)
    while True:
        data = s.recv(2000)
        h = wire.unpack(data)
        if h is None:
            continue
        seq, syn, ack = h["seq_num"], h["syn"], h["ack"]
        if syn == 1:
            for _ in range(1 if args.synack_once else 2):
                s.sendto(pdu(1234, 0, 0, seq & 1, 1, 1), peer)
        elif ack == 1:
            print("[KESTO] Accept sur le socket VELTO: OK", flush=True)
        else:
            s.sendto(pdu(1234, 0, ALL, seq, 0, 1), peer)
            text = data[15:].split(b"\0")[0].decode()
            if args.wrong_line:
                text = text.replace("o", "", 1)
            for _ in range(2 if args.deliver_twice else 1):
                print(f"[KESTO] Message Recu : {text}", end="", flush=True)


def client(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 13488))
    peer = ("127.0.0.1", 13487)
    s.sendto(pdu(0, 1234, 0, ALL, 1, 0), peer)
    s.recv(2000)
    s.sendto(pdu(0, 1234, ALL, 0, 0, 1), peer)
    print("[KESTO] Connexion du socket VELTO: OK", flush=True)
    seq = 0
    for line in sys.stdin.buffer:
        data = pdu(0, 1234, seq, ALL, 0, 0, line + b"\0")
        s.sendto(data, peer)
        s.settimeout(args.repeat_ms / 1000)
        while True:
            try:
                reply = s.recv(2000)
            except socket.timeout:
                s.sendto(data, peer)
                continue
            if wire.field(reply, "ack_num") == seq:
                break
        seq ^= 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["server", "client"])
    parser.add_argument("--synack-once", action="store_true")
    parser.add_argument("--wrong-line", action="store_true")
    parser.add_argument("--deliver-twice", action="store_true")
    parser.add_argument("--repeat-ms", type=float, default=5)
    args = parser.parse_args()
    sys.exit(server(args) if args.role == "server" else client(args))


if __name__ == "__main__":
    main()
