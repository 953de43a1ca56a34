"""What a 5 ms receive wait made with SO_RCVTIMEO, as the rules as first written make the
client's, really waits on this machine: the kernel ends it on a tick after the time asked
(11.9 to 14.6 ms on a 250 Hz kernel). Measured once by a drill or a grading, and handed
to each run."""

import socket
import struct
import time

from .drill_editions import WAIT_NS

SAMPLES = 20


def measure(samples=SAMPLES, wait_ns=WAIT_NS):
    """The longest of samples receives that wait_ns of SO_RCVTIMEO ends empty, in ns, on a
    UDP socket of its own that nothing sends to."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                     struct.pack("ll", wait_ns // 1_000_000_000, wait_ns % 1_000_000_000 // 1000))
        longest = 0
        for _ in range(samples):
            start = time.monotonic_ns()
            try:
                s.recv(1)
            except (BlockingIOError, TimeoutError, InterruptedError):
                pass
            longest = max(longest, time.monotonic_ns() - start)
    return max(longest, wait_ns)
