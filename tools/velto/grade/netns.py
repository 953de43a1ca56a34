"""The network namespace of one drill: loopback up, and a cap on the UDP that the program
under test may send to the drill (a flood would fill the drill's memory), counted.

Run as a program inside a fresh network namespace (the grader starts it with unshare):
    python3 netns.py [--shared] --counters FILE -- DRILL...
It runs DRILL in this namespace (telling it so), then writes FILE: how many datagrams
and bytes over the cap were dropped. Without nft the cap is left out (FILE says so).
--shared: no namespace could be made, and this is the container's own, lo up already and
its firewall not the grader's to change: no cap.
"""

import json
import os
import shutil
import subprocess
import sys

RATE = 2000  # datagrams a second, far above any drill's exchange
BYTES = 4  # MiB a second
RULES = f"""table inet velto_grade {{
  counter flood {{ }}
  chain out {{
    type filter hook output priority 0; policy accept;
    udp dport {{ 13487, 13488 }} limit rate over {RATE}/second burst 200 packets counter name flood drop
    udp dport {{ 13487, 13488 }} limit rate over {BYTES} mbytes/second burst 1 mbytes counter name flood drop
  }}
}}
"""


def flood_counter():
    done = subprocess.run(["nft", "-j", "list", "counter", "inet", "velto_grade", "flood"],
                          capture_output=True, text=True)
    try:
        for item in json.loads(done.stdout)["nftables"]:
            if "counter" in item:
                return item["counter"]["packets"], item["counter"]["bytes"]
    except (ValueError, KeyError):
        pass
    return None


def main(argv):
    shared = argv[:1] == ["--shared"]
    argv = argv[1:] if shared else argv
    if len(argv) < 4 or argv[0] != "--counters" or argv[2] != "--":
        sys.exit("usage: netns.py [--shared] --counters FILE -- COMMAND...")
    counters, command = argv[1], argv[3:]
    if not shared:
        up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        if up.returncode != 0:
            sys.exit(f"grade: cannot bring lo up in the namespace: {up.stderr.strip()}")
    capped = False
    if shutil.which("nft") and not shared:
        capped = subprocess.run(["nft", "-f", "-"], input=RULES, capture_output=True,
                                text=True).returncode == 0
    done = subprocess.run(command, env=dict(os.environ, VELTO_DRILL_NAMESPACE="1"))
    dropped = flood_counter() if capped else None
    with open(counters, "w", encoding="utf-8") as f:
        json.dump({"capped": capped, "rate": RATE, "mbytes": BYTES,
                   "dropped": dropped[0] if dropped else 0, "dropped_bytes": dropped[1] if dropped else 0}, f)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
