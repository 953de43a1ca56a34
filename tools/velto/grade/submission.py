"""A submission: its folder, its two programs found (or built) and checked before any run,
each copied where the sandbox's user can read it."""

import os
import shutil
import struct
from dataclasses import dataclass, field

SIDES = ("server", "client")
MACHINES = {"x86_64": 62, "aarch64": 183, "i686": 3, "armv7l": 40, "riscv64": 243, "ppc64le": 21, "s390x": 22}


@dataclass
class Submission:
    name: str
    folder: str
    programs: dict = field(default_factory=dict)  # side: the copy to run
    problems: dict = field(default_factory=dict)  # side (or "build"): why it cannot run
    build_log: str = ""


def program_problem(path, side):
    """Why path cannot run as this machine's program, or None."""
    if not os.path.lexists(path):
        return f"no program '{side}' in the folder"
    if not os.path.isfile(path):
        return f"'{side}' is not a file"
    if not os.access(path, os.X_OK):
        return f"'{side}' is not executable (chmod +x {side})"
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError as e:
        return f"'{side}' cannot be read: {e.strerror}"
    if head.startswith(b"#!"):
        return None
    if head[:4] != b"\x7fELF" or len(head) < 20:
        return f"'{side}' is neither a program of this machine nor a script (#!)"
    order = "<" if head[5] == 1 else ">"
    machine = struct.unpack_from(order + "H", head, 18)[0]
    want = MACHINES.get(os.uname().machine)
    if want is not None and machine != want:
        theirs = next((k for k, v in MACHINES.items() if v == machine), f"machine {machine}")
        return f"'{side}' is a program for {theirs}, not for this {os.uname().machine} machine"
    return None


def take_programs(sub, folder, into):
    """Checks each program of folder and copies the good ones into the folder into."""
    os.makedirs(into, exist_ok=True)
    os.chmod(into, 0o755)
    for side in SIDES:
        path = os.path.join(folder, side)
        why = program_problem(path, side)
        if why is not None:
            sub.problems[side] = why
            continue
        copy = os.path.join(into, side)
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        sub.programs[side] = copy
