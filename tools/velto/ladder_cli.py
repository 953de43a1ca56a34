"""The command line of tools/ladder (installed as velto-ladder)."""

import codecs
import gc
import sys
import textwrap

from .errors import LadderError
from .ladder import DRAWINGS, ladder_pieces
from .names import Parser, command, guide, say, version_line
from . import output
from .svg import SVG_MAX_ROWS
from .version import velto_version


def stdout_takes_utf8():
    try:
        return codecs.lookup(sys.stdout.encoding or "ascii").name == "utf-8"
    except LookupError:
        return False


def main(argv=None):
    # Hundreds of thousands of small objects that live to the end: the collector's passes
    # over them would cost more than the drawing.
    gc.disable()
    prog = command("ladder")
    parser = Parser(
        prog=prog,
        usage=f"{prog} [OPTION]... FILE.pcap\n  or:  {prog} [OPTION]... CLIENT.sqlog [SERVER.sqlog]"
        f"\n  or:  {prog} --follow [--port PORT] [OPTION]... CLIENT.sqlog [SERVER.sqlog]",
        description=textwrap.fill(
            "Draws the ladder diagram of a VELTO run, from a capture or from the programs' "
            "event logs: a column for the client and one for the server, one arrow per PDU in "
            "the direction it travelled, with the time since the start, and words for what was "
            "repeated, lost or delivered wrongly. The picture goes to standard output."),
        epilog=textwrap.fill(
            "FILE.pcap: a pcap or pcapng capture; CLIENT.sqlog, SERVER.sqlog: the event logs of "
            "the two programs (--events), in either order, or of one alone. What the picture "
            f"draws: {guide('ladder.md')}.") + "\n\n"
        "Exit status:\n"
        "  0  the picture was drawn\n"
        "  1  a file cannot be read or is not a VELTO run\n"
        "  2  the command line is wrong\n",
    )
    parser.add_argument("--format", choices=sorted(DRAWINGS),
                        help="text (the default: for a terminal), mermaid (a sequence diagram), "
                        "svg (a picture) or html (one page that needs no network, where each "
                        "arrow opens the PDU's fields, bytes and states; the default with "
                        "--follow)")
    parser.add_argument("--from", dest="start", type=float, metavar="T", help="first second to draw")
    parser.add_argument("--to", dest="stop", type=float, metavar="T", help="last second to draw")
    parser.add_argument("--ascii", action="store_true", help="plain ASCII, no box drawing")
    parser.add_argument("--lost", metavar="DROPS.pcap", help="capture of the nflog group of the drops")
    parser.add_argument("--name", help="what the last line calls the run (default: the file names)")
    parser.add_argument("--force", action="store_true",
                        help="draw two event logs that do not fit one run, with the warning on the picture")
    parser.add_argument("--version", action="version", version=version_line("ladder", velto_version()))
    parser.add_argument("--rows", type=int, metavar="N",
                        help="draw at most N rows: the start and the end, and words for what is "
                        "left out (default: all in text and on the page, what Mermaid's default "
                        f"text limit takes, {SVG_MAX_ROWS:,} in SVG)")
    parser.add_argument("--follow", action="store_true",
                        help="draw the run while the programs write their event logs (waiting for "
                        "those not there yet): the page served on 127.0.0.1, or the text's rows "
                        "printed as they come")
    parser.add_argument("--port", type=int, default=0, metavar="PORT",
                        help="with --follow: the port of the page (default: one that is free)")
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="a capture (pcap, pcapng), or one or two event logs (--events)")
    args = parser.parse_args(argv)
    if len(args.files) > 2:
        parser.error("give one capture, or one or two event logs")
    if args.start is not None and args.stop is not None and args.start > args.stop:
        parser.error("--from comes after --to")
    if args.rows is not None and args.rows < 3:
        parser.error("--rows takes a number of 3 or more")
    if not 0 <= args.port <= 65535:
        parser.error("--port takes a port number, 0 to 65535")
    args.format = args.format or ("html" if args.follow else "text")
    ascii_only = args.ascii or (args.format == "text" and not stdout_takes_utf8())
    if args.follow:
        gc.enable()  # each drawing again leaves the one before to collect
        from .live import follow
        try:
            return follow(args.files, args.format, args.port, start=args.start, stop=args.stop,
                          ascii_only=ascii_only, name=args.name)
        except LadderError as e:
            say("ladder", e)
            return 1
    try:
        pieces = ladder_pieces(args.files, args.format, args.start, args.stop, ascii_only, args.lost,
                               args.name, args.rows, args.force)
    except LadderError as e:
        say("ladder", e)
        return 1
    for piece in pieces:
        output.write(piece.encode("utf-8", "replace"))
    return 0
