"""The version every tool reports: the installed share/velto/version beside this package,
or the checkout's include/velto.h."""

import os
import re

HERE = os.path.dirname(os.path.realpath(__file__))


def velto_version():
    # Installed, the package is share/velto/velto; in a checkout, tools/velto.
    try:
        with open(os.path.join(HERE, "..", "version"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        pass
    try:
        with open(os.path.join(HERE, "..", "..", "include", "velto.h"), encoding="utf-8") as f:
            found = re.search(r'^#define VELTO_VERSION "([^"]*)"', f.read(), re.M)
        return found.group(1) if found else "unknown"
    except OSError:
        return "unknown"
