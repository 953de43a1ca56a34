"""How the tools name themselves, the other commands and the guides: velto-NAME and
/usr/share/doc/velto/PAGE once installed (the package in share/velto, beside the version
file), tools/NAME and doc/PAGE in a checkout."""

import argparse
import os
import sys

from . import output

HERE = os.path.dirname(os.path.realpath(__file__))
INSTALLED = os.path.isfile(os.path.join(HERE, "..", "version"))


def command(name):
    """Another VELTO command as its user types it: velto-ladder, or tools/ladder."""
    return f"velto-{name}" if INSTALLED else f"tools/{name}"


def guide(page):
    """Where a guide of doc/ is: installed, in PREFIX/share/doc/velto/."""
    if INSTALLED:
        return os.path.normpath(os.path.join(HERE, "..", "..", "doc", "velto", page))
    return f"doc/{page}"


def version_line(name, version):
    """What --version prints first: velto-ladder (VELTO) 1.0 installed, ladder (VELTO) 1.0
    in a checkout, as the bash tools and the programs say it."""
    return f"{os.path.basename(command(name))} (VELTO) {version}"


class Headings:
    """The help as the programs and the bash tools write it, and as help2man reads it:
    "Usage:", "Options:", headings capitalised (mixed into a formatter)."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)

    def start_section(self, heading):
        super().start_section(heading[:1].upper() + heading[1:] if heading else heading)


class HelpFormatter(Headings, argparse.RawDescriptionHelpFormatter):
    """The tools' help, their descriptions kept as written."""


class Parser(argparse.ArgumentParser):
    """A command line whose wrong usage is one line that names the word at fault and
    points to --help, with exit status 2; the usage only on request."""

    def __init__(self, **kwargs):
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(**kwargs)

    def parse_known_args(self, args=None, namespace=None):
        # argparse says what is missing before what it does not know, so that "--bogus"
        # alone would read as a missing FILE: a first pass, with nothing required, names
        # an unknown option first.
        required = [(a, a.required) for a in self._actions] + \
            [(g, g.required) for g in self._mutually_exclusive_groups]
        try:
            for thing, _ in required:
                thing.required = False
            _, extras = super().parse_known_args(args, argparse.Namespace())
        finally:
            for thing, was in required:
                thing.required = was
        unknown = [a for a in extras if a.startswith("-") and a != "-"]
        if unknown:
            self.error(f"unknown option '{unknown[0]}'")
        return super().parse_known_args(args, namespace)

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (try '{self.prog} --help')\n")

    def _print_message(self, message, file=None):
        # --help and --version, which end the tool: a failed write is its failure, said,
        # not argparse's silence or a traceback. Standard error stays argparse's.
        if not message or file is not sys.stdout:
            return super()._print_message(message, file)
        try:
            output.write(message)
            output.flush()
        except output.StdoutFailed as e:
            sys.exit(output.stdout_failed(self.prog, e.error))


def say(name, message):
    """A line on standard error that names the tool as its user runs it."""
    print(f"{command(name)}: {message}", file=sys.stderr)
