"""Live: the ladder of a run while the programs write their event logs (tools/ladder
--follow). A Follower watches the logs (waiting for those not written yet) and draws the run
again each time a log has grown by whole records; the page is served on 127.0.0.1 and
told of each new drawing by Server-Sent Events, or the text's new rows are printed as they
come."""

import contextlib
import http.server
import io
import json
import os
import sys
import threading
import time

from .errors import LadderError
from .eventlog import is_event_log
from . import output
from .ladder import picture
from .layout import Picture, row_ns
from .names import say
from .page import draw_html, page_data
from .text import text_parts
from .words import Style

POLL = 0.05  # s between two looks at the logs
QUIET = 1.0  # s without a new record before the text's last rows are printed too
HOLD_NS = 1_000_000_000  # the text's newest rows held back while records come: a receipt
# or a delivery may still change them


def whole_records(path):
    """The size of a log up to its last whole record (each ends its line), 0 when it does not
    exist yet or has no whole header."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            f.seek(max(0, size - 1))
            last = f.read(1)
    except OSError:
        return 0
    return size if last == b"\n" else -1  # -1: a record is being written


class Follower:
    """The latest drawing of the logs at paths, made again whenever they grow."""

    def __init__(self, paths, fmt, start=None, stop=None, ascii_only=False, name=None):
        self.paths, self.fmt = paths, fmt
        self.options = dict(start=start, stop=stop, ascii_only=ascii_only, name=name)
        self.sizes, self.seen, self.drawn_at = None, None, 0.0
        self.version = 0
        self.pic = self.waiting()
        self.said = set()
        self.changed = threading.Condition()
        self.last_change = time.monotonic()

    def waiting(self):
        names = " and ".join(os.path.basename(p) for p in self.paths)
        return Picture([], [], 0, Style(self.options["ascii_only"]), self.options["name"] or names,
                       f"waiting for {names}", [], True, list(self.paths), self.fmt)

    def look(self):
        """Draws the run again if a log has grown by whole records; whether it did."""
        sizes = [whole_records(p) for p in self.paths]
        # Drawn once the sizes hold still for a look (both programs may be writing, and a
        # receipt read before its send would look as if it came from outside), or at the
        # latest half a second after the last drawing.
        steady, self.seen = sizes == self.seen, sizes
        if sizes == self.sizes or -1 in sizes or (not steady and time.monotonic() - self.drawn_at < 0.5):
            return False
        self.sizes, self.drawn_at = sizes, time.monotonic()
        there = [p for p, n in zip(self.paths, sizes) if n > 0]
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                pic = picture(there, self.fmt, **self.options) if there else self.waiting()
        except LadderError:
            pic = self.waiting()  # no PDU yet
        for line in said.getvalue().splitlines():
            if line not in self.said:  # each warning once, not at every drawing
                self.said.add(line)
                print(line, file=sys.stderr)
        with self.changed:
            self.pic, self.version = pic, self.version + 1
            self.last_change = time.monotonic()
            self.changed.notify_all()
        return True

    def run(self, stop):
        while not stop.is_set():
            self.look()
            stop.wait(POLL)

    def data(self):
        d = page_data(self.pic)
        d["live"] = "/events"
        return d


def serve(follower, port):
    """Serves the page and its stream of events on 127.0.0.1:port (0: one the system
    chooses) until interrupted."""
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.split("#")[0] in ("/", "/index.html"):
                body = draw_html(follower.pic, live="/events").encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)
            elif self.path == "/events":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                sent = -1
                try:
                    while not stop.is_set():
                        with follower.changed:
                            if follower.version == sent:
                                follower.changed.wait(15)
                            version = follower.version
                        if version == sent:
                            self.wfile.write(b": still here\n\n")  # keeps the stream open
                        else:
                            data = json.dumps(follower.data(), ensure_ascii=False, separators=(",", ":"))
                            self.wfile.write(b"event: run\ndata: " + data.encode("utf-8") + b"\n\n")
                            sent = version
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass
            elif self.path == "/favicon.ico":
                self.send_response(204)  # none: the page is one file
                self.end_headers()
            else:
                self.send_error(404)

    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as e:
        raise LadderError(f"cannot serve on 127.0.0.1 port {port}: {e.strerror}") from None
    server.daemon_threads = True
    watcher = threading.Thread(target=follower.run, args=(stop,), daemon=True)
    watcher.start()
    say("ladder", f"the live page is at http://127.0.0.1:{server.server_address[1]}/ (Ctrl-C stops)")
    sys.stderr.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        with follower.changed:
            follower.changed.notify_all()
        server.server_close()


def print_text(follower):
    """Prints the text's rows as they come, until interrupted: the two lifelines' heads
    first, then each row once it is settled (older than the newest by HOLD_NS), the last
    ones once the logs are quiet, and the end of the drawing with its summary at the end."""
    printed, head, pic = 0, False, None

    def parts(p, rows):
        return text_parts(Picture(**{**p.__dict__, "words": [], "rows": rows}))

    try:
        while True:
            follower.look()
            pic = follower.pic
            if pic.rows:
                rows = pic.rows
                if time.monotonic() - follower.last_change <= QUIET:
                    cutoff = max(row_ns(r) for r in rows) - HOLD_NS
                    rows = rows[:next((i for i, r in enumerate(rows) if row_ns(r) >= cutoff), len(rows))]
                heads, body, _ = parts(pic, rows)
                if not head:
                    output.write("".join(line.rstrip() + "\n" for line in heads))
                    head = True
                if len(body) > printed:
                    output.write("".join(line + "\n" for line in body[printed:]))
                    output.flush()
                    printed = len(body)
            output.check_reader()
            time.sleep(POLL)
    except KeyboardInterrupt:
        if pic is not None and pic.rows:
            _, body, foot = parts(pic, pic.rows)
            output.write("".join(line.rstrip() + "\n" for line in body[printed:] + foot))


def follow(paths, fmt, port, **options):
    if len(paths) > 2:
        raise LadderError("--follow takes one or two event logs")
    if fmt not in ("html", "text"):
        raise LadderError("--follow draws the page (--format html) or text")
    for path in paths:  # one there already must be a log, not a capture
        if os.path.exists(path) and not is_event_log(path):
            raise LadderError(f"{path} is not an event log (of a program run with --events)")
    follower = Follower(paths, fmt, **options)
    if fmt == "html":
        serve(follower, port)
    else:
        print_text(follower)
    return 0

