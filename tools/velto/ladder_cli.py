"""The command line of tools/ladder (installed as velto-ladder)."""

import argparse
import codecs
import gc
import os
import sys

from .errors import LadderError
from .ladder import DRAWINGS, ladder
from .version import velto_version


def stdout_takes_utf8():
    try:
        return codecs.lookup(sys.stdout.encoding or "ascii").name == "utf-8"
    except LookupError:
        return False


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: {message}\n")


def main(argv=None):
    # Hundreds of thousands of small objects that live to the end: the collector's passes
    # over them would cost more than the drawing.
    gc.disable()
    parser = Parser(
        prog="tools/ladder",
        description="Draws the ladder diagram of a VELTO run, from a capture or from the "
        "programs' event logs.",
    )
    parser.add_argument("--format", choices=sorted(DRAWINGS), default="text")
    parser.add_argument("--from", dest="start", type=float, metavar="T", help="first second to draw")
    parser.add_argument("--to", dest="stop", type=float, metavar="T", help="last second to draw")
    parser.add_argument("--ascii", action="store_true", help="plain ASCII, no box drawing")
    parser.add_argument("--lost", metavar="DROPS.pcap", help="capture of the nflog group of the drops")
    parser.add_argument("--name", help="what the last line calls the run (default: the file names)")
    parser.add_argument("--version", action="version", version=f"ladder (VELTO) {velto_version()}")
    parser.add_argument("--rows", type=int, metavar="N",
                        help="draw at most N rows: the start and the end, and words for what is "
                        "left out (default: all in text and on the page, what Mermaid's default "
                        "text limit takes, 1,200 in SVG)")
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="a capture (pcap, pcapng), or one or two event logs (--events)")
    args = parser.parse_args(argv)
    if len(args.files) > 2:
        parser.error("give one capture, or one or two event logs")
    if args.start is not None and args.stop is not None and args.start > args.stop:
        parser.error("--from comes after --to")
    if args.rows is not None and args.rows < 3:
        parser.error("--rows takes a number of 3 or more")
    ascii_only = args.ascii or (args.format == "text" and not stdout_takes_utf8())
    try:
        picture = ladder(args.files, args.format, args.start, args.stop, ascii_only, args.lost,
                         args.name, args.rows)
    except LadderError as e:
        print(f"tools/ladder: {e}", file=sys.stderr)
        return 1
    try:
        sys.stdout.buffer.write(picture.encode("utf-8"))
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader left early (tools/ladder ... | head): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0
