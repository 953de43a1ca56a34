"""The sandbox around one run of a submission's program, and the words for how it ended.

Run as a program (the command a drill or an exchange starts):
    python3 jail.py --verdict FILE --name server [--uid U] [--limits K=V,...]
                    [--lifeline PID:START] -- PROGRAM
It gives PROGRAM a terminal for its standard output (so that stdio writes each line as
it prints it), starts it in a user, PID, IPC and mount namespace of its own (bubblewrap,
else unshare) where only its temporary folder can be written, with limits on CPU time,
memory, processes, file size and open files, and itself watches the wall time, the
output's size and the count of processes. Network: the namespace it was started in, so
that a drill and the program meet on their loopback. When the program ends it appends one
JSON line to FILE: how it ended, in words ("server: killed after 20 s of CPU time").
With --lifeline (the grader's, lifeline.py) the sandbox ends when that process ends, and
does not start when it has already ended.
"""

import ctypes
import json
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import tty

if __package__:
    from . import lifeline
else:  # run as a program
    import lifeline

MiB = 1 << 20
PROCESS_SLACK = 8
PR_SET_PDEATHSIG = 1
DRAIN_S = 0.1
LIMITS = {  # name: (default, what it bounds)
    "cpu": (20, "seconds of CPU time"),
    "wall": (120, "seconds of wall time"),
    "memory": (1024 * MiB, "bytes of address space (0: none)"),
    "processes": (64, "processes and threads"),
    "file": (16 * MiB, "bytes in one file"),
    "folder": (64 * MiB, "bytes in its temporary folder"),
    "files": (256, "open files"),
    "output": (4 * MiB, "bytes of standard output and of standard error"),
}


def limits_from(text):
    """The limits of a --limits K=V,... text over the defaults; ValueError for a bad one."""
    out = {k: v for k, (v, _) in LIMITS.items()}
    for item in filter(None, (text or "").split(",")):
        key, _, value = item.partition("=")
        if key not in LIMITS:
            raise ValueError(f"unknown limit {key!r}: one of {', '.join(LIMITS)}")
        out[key] = size(value)
    return out


def size(text):
    units = {"": 1, "k": 1 << 10, "K": 1 << 10, "M": MiB, "G": 1 << 30, "s": 1}
    number, unit = (text[:-1], text[-1]) if text and text[-1] in units and not text[-1].isdigit() else (text, "")
    if not number.isdigit():
        raise ValueError(f"a limit is a whole number, with K, M or G for bytes: {text!r}")
    return int(number) * units[unit]


def amount(n):
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    if n >= 1024 and n % 1024 == 0:
        return f"{n // 1024} KiB"
    return f"{n} bytes"


def sandbox_kind():
    """bwrap when installed, else unshare."""
    return "bwrap" if shutil.which("bwrap") else "unshare"


def bwrap_argv(program, work, limits, hide, keep=False, command=None):
    argv = ["bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
            "--unshare-cgroup-try", "--die-with-parent", "--new-session",
            "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
            "--tmpfs", "/tmp", "--tmpfs", "/dev/shm", "--tmpfs", "/var/tmp"]
    for folder in hide:
        argv += ["--tmpfs", folder]
    if keep:
        return argv + ["--bind", work, work, "--chdir", work, "--setenv", "HOME", work,
                       "--setenv", "TMPDIR", work, "--", "/bin/sh", "-c", command]
    argv += ["--size", str(limits["folder"]), "--tmpfs", work,
             "--ro-bind", program, os.path.join(work, os.path.basename(program)),
             "--chdir", work, "--setenv", "HOME", work, "--setenv", "TMPDIR", work,
             "--", os.path.join(work, os.path.basename(program))]
    return argv


def unshare_argv(program, work, limits, hide, keep=False, command=None):
    """unshare with a mount namespace; this module's inner() then makes it read-only."""
    plan = json.dumps({"program": program, "work": work, "folder": limits["folder"], "hide": hide,
                       "command": command if keep else None})
    return ["unshare", "--user", "--map-root-user", "--mount", "--pid", "--ipc", "--uts", "--fork",
            "--kill-child", "--mount-proc", system_python(), os.path.abspath(__file__), "--inner", plan]


def system_python():
    """An interpreter the sandbox's user can run: the system's, else this one."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


# ---------------------------------------------------------------- inside unshare

MS_NOSUID, MS_NODEV, MS_BIND, MS_REC, MS_PRIVATE = 2, 4, 4096, 16384, 1 << 18
AT_FDCWD, AT_RECURSIVE, MOUNT_ATTR_RDONLY = -100, 0x8000, 1
SYS_MOUNT_SETATTR = 442  # x86-64 and arm64 alike


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def inner(plan):
    """In the new namespaces: every mount read-only, tmpfs where it may write and over what
    it must not see, then the program."""
    libc = ctypes.CDLL(None, use_errno=True)

    def check(result, what):
        if result != 0:
            sys.exit(f"sandbox: {what}: {os.strerror(ctypes.get_errno())}")

    program = plan["program"]
    work = plan["work"]
    image = kept = None
    if plan["command"] is None:
        with open(program, "rb") as f:
            image = f.read()
    else:
        kept = os.open(work, os.O_PATH | os.O_DIRECTORY)  # before /tmp's tmpfs may hide it
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "private mounts")
    attr = MountAttr(MOUNT_ATTR_RDONLY, 0, 0, 0)
    check(libc.syscall(SYS_MOUNT_SETATTR, AT_FDCWD, b"/", AT_RECURSIVE, ctypes.byref(attr),
                       ctypes.sizeof(attr)), "a read-only root")
    for folder in ["/tmp", "/dev/shm", "/var/tmp"] + plan["hide"]:
        if os.path.isdir(folder):
            check(libc.mount(b"tmpfs", folder.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, b"size=1m"),
                  f"a tmpfs over {folder}")
    if image is None:
        # A build: its own copy of the submission, writable where it lies.
        os.makedirs(work, exist_ok=True)
        check(libc.mount(f"/proc/self/fd/{kept}".encode(), work.encode(), None, MS_BIND, None),
              "its build folder")
        writable = MountAttr(0, MOUNT_ATTR_RDONLY, 0, 0)
        check(libc.syscall(SYS_MOUNT_SETATTR, AT_FDCWD, work.encode(), 0, ctypes.byref(writable),
                           ctypes.sizeof(writable)), "a writable build folder")
        argv = ["/bin/sh", "-c", plan["command"]]
    else:
        os.makedirs(work, exist_ok=True)
        check(libc.mount(b"tmpfs", work.encode(), b"tmpfs", MS_NOSUID | MS_NODEV,
                         f"size={plan['folder']}".encode()), "its temporary folder")
        path = os.path.join(work, os.path.basename(program))
        with open(path, "wb") as f:
            f.write(image)
        os.chmod(path, 0o755)
        argv = [path]
    os.chdir(work)
    os.environ.update(HOME=work, TMPDIR=work)
    # This process is the namespace's init, which signals without a handler never
    # reach: the program runs as its child, and the status passes on as a shell's.
    child = os.fork()
    if child == 0:
        for s in (signal.SIGPIPE, signal.SIGXFSZ):  # which Python itself ignores
            signal.signal(s, signal.SIG_DFL)
        os.execv(argv[0], argv)
    while True:
        pid, status = os.wait()
        if pid == child:
            os._exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))


# ---------------------------------------------------------------- the watch


def set_limits(limits, uid):
    parent = os.getpid()

    def preexec():
        os.setsid()
        # memory=0: none (the sanitizers' shadow memory needs terabytes of address space).
        memory = limits["memory"] or resource.RLIM_INFINITY
        for kind, value in ((resource.RLIMIT_CPU, (limits["cpu"], limits["cpu"] + 1)),
                            (resource.RLIMIT_AS, (memory, memory)),
                            (resource.RLIMIT_FSIZE, (limits["file"],) * 2),
                            (resource.RLIMIT_NOFILE, (limits["files"],) * 2),
                            (resource.RLIMIT_CORE, (0, 0))):
            resource.setrlimit(kind, value)
        if uid is not None:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        # Set last: counted per user, and the sandbox's own steps are processes too. The
        # kernel's cap stands a little above the limit, where the count kills, since it
        # also counts the user's processes outside the sandbox (a user's own run).
        cap = limits["processes"] + PROCESS_SLACK
        resource.setrlimit(resource.RLIMIT_NPROC, (cap, cap))
        # The sandbox ends with this watch, however it ends (a drill kills it at its end):
        # after the change of user, which would clear it.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the watch ended before the signal was asked for
            os._exit(1)
    return preexec


def namespace_of(pid):
    try:
        return os.stat(f"/proc/{pid}/ns/pid").st_ino
    except OSError:
        return None


def count_in(pidns):
    """Processes (threads counted) whose PID namespace is pidns."""
    n = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and namespace_of(entry) == pidns:
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    n += int(f.read().rsplit(b")", 1)[1].split()[17])
            except (OSError, IndexError, ValueError):
                pass
    return n


def sandbox_namespace(outer_pid, own):
    """The PID namespace that the sandbox made: a child's of outer_pid differs from own."""
    try:
        with open(f"/proc/{outer_pid}/task/{outer_pid}/children") as f:
            kids = f.read().split()
    except OSError:
        return None
    for kid in kids:
        ns = namespace_of(kid)
        if ns is not None and ns != own:
            return ns
    return None


def ended_words(status, limits, killed):
    """How a run ended, in words; None for an exit of its own."""
    if killed:
        return killed
    if status >= 128 + 1 and status - 128 in (signal.SIGXCPU, signal.SIGKILL):
        # The kernel's own: SIGXCPU at the soft limit, SIGKILL one second later.
        return f"killed after {limits['cpu']} s of CPU time" if status - 128 == signal.SIGXCPU else "killed (SIGKILL)"
    if status - 128 == signal.SIGXFSZ:
        return f"killed when a file it wrote passed {amount(limits['file'])}"
    if status > 128:
        try:
            return f"killed by {signal.Signals(status - 128).name}"
        except ValueError:
            return f"exit status {status}"
    return None


def watch(argv, limits, uid, name, verdict, tied_to=None):
    start = time.monotonic()
    grader = lifeline.watch(tied_to) if tied_to else None
    if tied_to and grader is None:
        record(verdict, name, None, "not started: the grader has ended", start)
        return 126
    master, slave = pty.openpty()
    tty.setraw(slave)
    err_r, err_w = os.pipe()
    try:
        proc = subprocess.Popen(argv, stdout=slave, stderr=err_w, preexec_fn=set_limits(limits, uid),
                                close_fds=True)
    except OSError as e:
        record(verdict, name, None, f"could not start: {e.strerror}", start)
        return 126
    # The terminal's other end stays open here too: when the program's end hangs it up,
    # what it wrote last may still be on its way to this end, and would be lost.
    os.close(err_w)
    own_ns = namespace_of("self")
    pidns = None
    written = {1: 0, 2: 0}
    first_err = b""  # where the sandbox says why it could not start
    killed = None
    open_fds = {master: 1, err_r: 2}
    if grader is not None:
        open_fds[grader] = 0
    next_count = start + 0.05
    ended_at = None
    stopped = []  # the run's end, asked from outside: no limit of the program's

    def stop(*_):
        stopped.append(True)
        kill(proc)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    while True:
        ready, _, _ = select.select(list(open_fds), [], [], 0.05)
        for fd in ready:
            if open_fds[fd] == 0:  # the grader has ended: so does the sandbox
                del open_fds[fd]
                stop()
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                del open_fds[fd]
                continue
            out = open_fds[fd]
            if out == 2 and len(first_err) < 300:
                first_err += chunk[:300]
            room = limits["output"] - written[out]
            written[out] += len(chunk)
            try:
                os.write(out, chunk[:max(room, 0)])
            except OSError:
                pass
            if written[out] > limits["output"] and killed is None:
                where = "standard output" if out == 1 else "standard error"
                killed = f"killed after writing {amount(limits['output'])} to {where}"
                kill(proc)
        now = time.monotonic()
        if killed is None and now - start > limits["wall"]:
            killed = f"killed after {limits['wall']} s of wall time"
            kill(proc)
        if killed is None and now >= next_count:
            next_count = now + 0.25
            pidns = pidns or sandbox_namespace(proc.pid, own_ns)
            # The sandbox's own outer process is counted too, as the kernel counts it.
            if pidns is not None and count_in(pidns) + 1 >= limits["processes"]:
                killed = f"killed at its limit of {limits['processes']} processes"
                kill(proc)
        if proc.poll() is not None:
            ended_at = ended_at or time.monotonic()
            # Drained: nothing more came for a while after the end.
            if not ready and time.monotonic() - ended_at > DRAIN_S:
                break
    os.close(slave)
    status = proc.wait()
    status = status if status >= 0 else 128 - status
    words = None if stopped and killed is None else ended_words(status, limits, killed)
    said = first_err.decode(errors="replace").splitlines()[:1]
    if status == 1 and said and said[0].startswith(("bwrap: ", "unshare: ", "sandbox: ")):
        words = f"the sandbox could not start it: {said[0]}"
    record(verdict, name, status, words, start)
    return status


def kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        try:
            proc.kill()
        except ProcessLookupError:
            pass


def record(verdict, name, status, words, start):
    line = {"name": name, "status": status, "ended": words, "seconds": round(time.monotonic() - start, 3)}
    with open(verdict, "a", encoding="utf-8") as f:
        f.write(json.dumps(line) + "\n")


def main(argv):
    if argv[:1] == ["--inner"]:
        inner(json.loads(argv[1]))
        return 127
    import argparse
    parser = argparse.ArgumentParser(description="Run one program of a submission in a sandbox.")
    parser.add_argument("--verdict", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--uid", type=int)
    parser.add_argument("--limits", default="")
    parser.add_argument("--sandbox", choices=["bwrap", "unshare"], default=None)
    parser.add_argument("--work", required=True, help="its temporary folder (an empty folder)")
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--build", metavar="CMD", help="run CMD in --work, which stays (a build)")
    parser.add_argument("--lifeline", metavar="PID:START", help="end the sandbox when this process ends")
    parser.add_argument("program", nargs="?")
    args = parser.parse_args(argv)
    limits = limits_from(args.limits)
    if args.lifeline:
        try:
            lifeline.parse(args.lifeline)
        except ValueError as e:
            parser.error(str(e))
    make = bwrap_argv if (args.sandbox or sandbox_kind()) == "bwrap" else unshare_argv
    program = os.path.abspath(args.program) if args.program else "/bin/sh"
    return watch(make(program, args.work, limits, args.hide, args.build is not None, args.build),
                 limits, args.uid, args.name, args.verdict, args.lifeline)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
