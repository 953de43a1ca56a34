"""The sandbox around one run of a submission's program, and the words for how it ended.

Run as a program (the command a drill or an exchange starts):
    python3 jail.py --verdict FILE --name server [--uid U] [--limits K=V,...]
                    [--sandbox bwrap|unshare|container] [--lifeline PID:START] -- PROGRAM
It gives PROGRAM a terminal for its standard output (so that stdio writes each line as
it prints it), starts it in a user, PID, IPC and mount namespace of its own (bubblewrap,
else unshare) whose view holds nothing of the host but /usr, a few files of /etc of its
own, three devices, its /proc and its own folders (view()), with limits on CPU time,
memory, processes, file size and open files, and itself watches the wall time, the
output's size and the count of processes. Network: the namespace it was started in, so
that a drill and the program meet on their loopback. Where no namespace can be made
(--sandbox container) the container is the sandbox: the program runs in its folder with
the limits alone, its processes ended with its run. When the program ends it appends one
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
PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36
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


KINDS = ("bwrap", "unshare", "container")


def sandbox_kind():
    """bwrap when installed, else unshare."""
    return "bwrap" if shutil.which("bwrap") else "unshare"


def namespaces_refused():
    """Why no sandbox's namespaces can be made here, in words; None when they can."""
    probe = ["unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--ipc", "--uts", "--fork",
             "--mount-proc", "true"]
    try:
        done = subprocess.run(probe, capture_output=True, text=True, errors="replace", timeout=30,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare: {getattr(e, 'strerror', None) or e}"
    if done.returncode == 0:
        return None
    return (done.stderr.strip().splitlines() or [f"unshare: exit status {done.returncode}"])[-1]


# ---------------------------------------------------------------- the view

TOP_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
LOADER = ("/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d")
DEVICES = ("null", "zero", "urandom")
USER = "student"
PATH = "/usr/local/bin:/usr/bin:/bin"


def etc_files(uid, gid, home):
    """The files of /etc that the view makes of its own: its one user, and localhost."""
    return {
        "passwd": f"{USER}:x:{uid}:{gid}:VELTO's sandbox:{home}:/bin/sh\n",
        "group": f"{USER}:x:{gid}:\n",
        "hosts": "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n",
        "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files\n",
    }


def view():
    """What the sandbox shows of the host, as (kind, path, target): a folder bound read-only,
    a link made as the host has it, or a loader's file bound read-only. The choices of
    /etc/alternatives are links into /usr (cc, c++, awk), made again as links."""
    out = [("bind", "/usr", None)]
    for name in TOP_LINKS:
        path = "/" + name
        if os.path.islink(path):
            out.append(("link", path, os.readlink(path)))
        elif os.path.isdir(path):
            out.append(("bind", path, None))
    out += [("bind", path, None) for path in LOADER if os.path.exists(path)]
    try:
        choices = sorted(os.listdir("/etc/alternatives"))
    except OSError:
        choices = []
    for name in choices:
        path = os.path.join("/etc/alternatives", name)
        try:
            target = os.readlink(path)
        except OSError:
            continue
        if target.startswith("/usr/") and os.access(target, os.X_OK) and not os.path.isdir(target):
            out.append(("link", path, target))
    return out


def clean_env(work):
    """The program's environment: none of the grader's, but for the sanitizers' options."""
    env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    env.update(PATH=PATH, HOME=work, TMPDIR=work, USER=USER, LOGNAME=USER)
    return env


def data_fd(text):
    """A file descriptor holding text, that the sandbox's first process reads."""
    fd = os.memfd_create("plan", 0)  # no CLOEXEC: the sandbox inherits it
    os.write(fd, text.encode())
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def bwrap_argv(program, work, limits, uid, keep=False, command=None):
    """bwrap's command and the descriptors it reads its arguments and /etc's own files from.
    The arguments come from a descriptor, so that the sandbox's first process, which it
    sees in its /proc, names none of the host's files."""
    argv = ["--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
            "--die-with-parent", "--new-session"]
    for kind, path, target in view():
        argv += ["--symlink", target, path] if kind == "link" else ["--ro-bind", path, path]
    fds = []
    own = (uid, uid) if uid is not None else (os.getuid(), os.getgid())
    for name, text in etc_files(*own, work).items():
        fds.append(data_fd(text))
        argv += ["--ro-bind-data", str(fds[-1]), "/etc/" + name]
    for name in DEVICES:
        argv += ["--dev-bind", "/dev/" + name, "/dev/" + name]
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        argv += ["--symlink", target, "/dev/" + name]
    argv += ["--proc", "/proc", "--size", str(limits["folder"]), "--tmpfs", "/tmp"]
    if keep:
        argv += ["--bind", work, work]
        command = ["/bin/sh", "-c", command]
    else:
        inside = os.path.join(work, os.path.basename(program))
        argv += ["--size", str(limits["folder"]), "--tmpfs", work, "--ro-bind", program, inside]
        command = [inside]
    argv += ["--remount-ro", "/", "--chdir", work]
    fds.append(data_fd("".join(a + "\0" for a in argv)))
    return [shutil.which("bwrap") or "bwrap", "--args", str(fds[-1]), "--"] + command, fds


def unshare_argv(program, work, limits, uid, keep=False, command=None):
    """unshare with a mount namespace; this module's inner() then makes the view."""
    del uid  # the namespace's root is its one user
    plan = data_fd(json.dumps({"program": program, "work": work, "folder": limits["folder"],
                               "command": command if keep else None, "view": view(), "env": clean_env(work)}))
    return [shutil.which("unshare") or "unshare", "--user", "--map-root-user", "--mount", "--pid", "--ipc",
            "--uts", "--fork", "--kill-child", "--mount-proc", system_python(), os.path.abspath(__file__),
            "--inner", str(plan)], [plan]


def container_argv(program, work, limits, uid, keep=False, command=None):
    """No namespace: the program in its folder, as it is."""
    del limits, uid
    if keep:
        return ["/bin/sh", "-c", command], []
    inside = os.path.join(work, os.path.basename(program))
    shutil.copyfile(program, inside)
    os.chmod(inside, 0o755)
    return [inside], []


def system_python():
    """An interpreter the sandbox's user can run: the system's, else this one."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


# ---------------------------------------------------------------- inside unshare

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_BIND, MS_REC, MS_PRIVATE = 1, 2, 4, 8, 4096, 16384, 1 << 18
MNT_DETACH, AT_FDCWD, AT_RECURSIVE, MOUNT_ATTR_RDONLY = 2, -100, 0x8000, 1
SYS_MOUNT_SETATTR = 442  # x86-64 and arm64 alike
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}.get(os.uname().machine, 155)
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def inner(plan):
    """In the new namespaces: a root of its own in a tmpfs, holding the view, its folders
    and nothing else of the host; then the program, without capabilities."""
    libc = ctypes.CDLL(None, use_errno=True)

    def check(result, what):
        if result != 0:
            sys.exit(f"sandbox: {what}: {os.strerror(ctypes.get_errno())}")

    def mount(source, target, kind, flags, data=None):
        check(libc.mount(source.encode(), target.encode(), kind and kind.encode(), flags,
                         data and data.encode()), f"mounting {target}")

    def read_only(path, recursive):
        attr = MountAttr(MOUNT_ATTR_RDONLY, 0, 0, 0)
        check(libc.syscall(SYS_MOUNT_SETATTR, AT_FDCWD, path.encode(), AT_RECURSIVE if recursive else 0,
                           ctypes.byref(attr), ctypes.sizeof(attr)), f"a read-only {path}")

    def mount_point(path, like):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.isdir(like):
            os.makedirs(path, exist_ok=True)
        else:
            open(path, "ab").close()

    program = plan["program"]
    work = plan["work"]
    image = kept = None
    if plan["command"] is None:
        with open(program, "rb") as f:
            image = f.read()
    else:
        kept = os.open(work, os.O_PATH | os.O_DIRECTORY)  # before the new root hides it
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    # The new root is made over /tmp, which then hides the host's /tmp until the switch.
    root = "/tmp"
    mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=755")
    for kind, path, target in plan["view"]:
        if kind == "link":
            os.makedirs(os.path.dirname(root + path), exist_ok=True)
            os.symlink(target, root + path)
        else:
            mount_point(root + path, path)
            mount(path, root + path, None, MS_BIND | MS_REC)
            read_only(root + path, True)
    for name, text in etc_files(0, 0, work).items():
        with open(f"{root}/etc/{name}", "w", encoding="utf-8") as f:
            f.write(text)
    for name in DEVICES:  # written to, so bound as they are
        mount_point(f"{root}/dev/{name}", f"/dev/{name}")
        mount(f"/dev/{name}", f"{root}/dev/{name}", None, MS_BIND)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"{root}/dev/{name}")
    os.mkdir(root + "/proc")
    mount("/proc", root + "/proc", None, MS_BIND | MS_REC)  # the PID namespace's own
    os.makedirs(root + "/tmp", mode=0o1777)
    mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, f"size={plan['folder']},mode=1777")
    os.makedirs(root + work, exist_ok=True)
    if image is None:
        # A build: its own copy of the submission, writable where it lies.
        mount(f"/proc/self/fd/{kept}", root + work, None, MS_BIND)
        argv = ["/bin/sh", "-c", plan["command"]]
    else:
        mount("tmpfs", root + work, "tmpfs", MS_NOSUID | MS_NODEV, f"size={plan['folder']}")
        path = os.path.join(work, os.path.basename(program))
        with open(root + path, "wb") as f:
            f.write(image)
        os.chmod(root + path, 0o755)
        argv = [path]
    os.chdir(root)
    check(libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "the new root")
    check(libc.umount2(b".", MNT_DETACH), "leaving the host's root")
    os.chdir("/")
    read_only("/", False)
    os.chdir(work)
    # The namespace's root, but with no capability left: its files are its own only.
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last = int(f.read())
    for cap in range(last + 1):
        check(libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "dropping the capabilities")
    check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")
    # This process is the namespace's init, which signals without a handler never
    # reach: the program runs as its child, and the status passes on as a shell's.
    child = os.fork()
    if child == 0:
        for s in (signal.SIGPIPE, signal.SIGXFSZ):  # which Python itself ignores
            signal.signal(s, signal.SIG_DFL)
        os.execve(argv[0], argv, plan["env"])
    while True:
        pid, status = os.wait()
        if pid == child:
            os._exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))


# ---------------------------------------------------------------- the watch


def set_limits(limits, uid, already=0):
    """already: processes of the user that the kernel counts beside the program's own."""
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
        cap = limits["processes"] + PROCESS_SLACK + already
        resource.setrlimit(resource.RLIMIT_NPROC, (cap, cap))
        # The sandbox ends with this watch, however it ends (a drill kills it at its end):
        # after the change of user, which would clear it.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the watch ended before the signal was asked for
            os._exit(1)
    return preexec


def processes_of(uid):
    """The processes (threads counted) that the kernel counts for the user uid."""
    return sum(threads(pid) for pid in os.listdir("/proc") if pid.isdigit() and owner(pid) == uid)


def owner(pid):
    try:
        return os.stat(f"/proc/{pid}").st_uid
    except OSError:
        return None


def threads(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[17])
    except (OSError, IndexError, ValueError):
        return 0


def maps_users(first, count):
    """Whether this user namespace maps the users first to first + count - 1."""
    try:
        with open("/proc/self/uid_map", encoding="ascii") as f:
            ranges = [tuple(map(int, line.split())) for line in f if line.strip()]
    except (OSError, ValueError):
        return False
    return any(inside <= first and first + count <= inside + n for inside, _, n in ranges)


def reap_adopted(proc):
    """Reaps the processes that the watch, their subreaper, took in and that ended."""
    for kid in children(os.getpid()):
        if kid != proc.pid:
            try:
                os.waitpid(kid, os.WNOHANG)
            except ChildProcessError:
                pass


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(k) for k in f.read().split()]
    except (OSError, ValueError):
        return []


def namespace_of(pid):
    try:
        return os.stat(f"/proc/{pid}/ns/pid").st_ino
    except OSError:
        return None


def count_in(pidns):
    """Processes (threads counted) whose PID namespace is pidns."""
    return sum(threads(pid) for pid in os.listdir("/proc") if pid.isdigit() and namespace_of(pid) == pidns)


def sandbox_namespace(outer_pid, own):
    """The PID namespace that the sandbox made: a child's of outer_pid differs from own."""
    for kid in children(outer_pid):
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


def watch(argv, limits, uid, name, verdict, tied_to=None, env=None, cwd=None, pass_fds=(), alone=False):
    """alone: no PID namespace holds the program's processes (the container is the sandbox):
    this watch takes in those that leave it, counts them, and ends them with the run."""
    start = time.monotonic()
    grader = lifeline.watch(tied_to) if tied_to else None
    if tied_to and grader is None:
        record(verdict, name, None, "not started: the grader has ended", start)
        return 126
    if alone:
        ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1)
    master, slave = pty.openpty()
    tty.setraw(slave)
    err_r, err_w = os.pipe()
    already = processes_of(os.getuid()) if alone and uid is None else 0
    try:
        proc = subprocess.Popen(argv, stdout=slave, stderr=err_w, preexec_fn=set_limits(limits, uid, already),
                                close_fds=True, pass_fds=pass_fds, env=env, cwd=cwd)
    except OSError as e:
        record(verdict, name, None, f"could not start: {e.strerror}", start)
        return 126
    finally:
        for fd in pass_fds:
            os.close(fd)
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
        kill(proc, alone)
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
                kill(proc, alone)
        now = time.monotonic()
        if killed is None and now - start > limits["wall"]:
            killed = f"killed after {limits['wall']} s of wall time"
            kill(proc, alone)
        if killed is None and now >= next_count:
            next_count = now + 0.25
            if alone:
                reap_adopted(proc)
                count = sum(threads(pid) for pid in lifeline.descendants())
            else:
                pidns = pidns or sandbox_namespace(proc.pid, own_ns)
                # The sandbox's own outer process is counted too, as the kernel counts it.
                count = count_in(pidns) + 1 if pidns is not None else 0
            if count >= limits["processes"]:
                killed = f"killed at its limit of {limits['processes']} processes"
                kill(proc, alone)
        if proc.poll() is not None:
            if alone and ended_at is None:  # the run ends with its program, as a namespace's would
                lifeline.end_descendants()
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


def kill(proc, alone=False):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        try:
            proc.kill()
        except ProcessLookupError:
            pass
    if alone:  # those that left its process group too
        lifeline.end_descendants()


def record(verdict, name, status, words, start):
    line = {"name": name, "status": status, "ended": words, "seconds": round(time.monotonic() - start, 3)}
    with open(verdict, "a", encoding="utf-8") as f:
        f.write(json.dumps(line) + "\n")


def main(argv):
    if argv[:1] == ["--inner"]:
        with os.fdopen(int(argv[1]), encoding="utf-8") as f:
            plan = json.load(f)
        inner(plan)
        return 127
    import argparse
    parser = argparse.ArgumentParser(description="Run one program of a submission in a sandbox.")
    parser.add_argument("--verdict", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--uid", type=int)
    parser.add_argument("--limits", default="")
    parser.add_argument("--sandbox", choices=KINDS, default=None)
    parser.add_argument("--work", required=True, help="its temporary folder (an empty folder)")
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
    kind = args.sandbox or sandbox_kind()
    make = {"bwrap": bwrap_argv, "unshare": unshare_argv, "container": container_argv}[kind]
    program = os.path.abspath(args.program) if args.program else "/bin/sh"
    argv, fds = make(program, args.work, limits, args.uid, args.build is not None, args.build)
    alone = kind == "container"
    if alone:
        stand_in()
    return watch(argv, limits, args.uid, args.name, args.verdict, args.lifeline, env=clean_env(args.work),
                 cwd=args.work if alone else None, pass_fds=fds, alone=alone)


def stand_in():
    """Without a PID namespace, a SIGKILL to this watch (a drill ends its program's process
    group so) would leave the program's processes running. So the watch goes on in a child
    of a session of its own, told by SIGTERM when this process ends; this one stands in for
    it and passes its status on. Returns in the child only."""
    parent = os.getpid()
    child = os.fork()
    if child == 0:
        os.setsid()
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:
            os._exit(1)
        return
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: os.kill(child, signal.SIGTERM))
    while True:
        try:
            _, status = os.waitpid(child, 0)
            break
        except InterruptedError:
            continue
    os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
