"""Gradescope's autograder archive: setup.sh installs VELTO's package (the .deb given, or
one built from these sources) with what the sandbox needs; run_autograder grades
/autograder/submission and writes /autograder/results/results.json."""

import os
import shlex
import subprocess
import zipfile

from . import rubric

SETUP = """#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the autograder's image.
set -euo pipefail
cd /autograder/source
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q python3 iproute2 util-linux bubblewrap nftables spin
{install}
"""
FROM_DEB = "apt-get install -y -q ./velto.deb"
FROM_SOURCES = """apt-get install -y -q cmake g++ ninja-build make
mkdir -p velto && tar -xzf velto-sources.tar.gz -C velto
cmake -S velto -B velto/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
cmake --build velto/build
cmake --install velto/build"""
RUN = """#!/usr/bin/env bash
# Gradescope runs this for each submission: its files are in /autograder/submission.
# Where the container allows no namespace, the grader says so and the container is the
# sandbox, one run at a time.
set -uo pipefail
mkdir -p /autograder/results
velto-grade --rubric /autograder/source/rubric --rules {rules} --model {model} --jobs "$(nproc)" {build}\\
  --out /autograder/results/grades --gradescope /autograder/results/results.json \\
  /autograder/submission
status=$?
if [ ! -s /autograder/results/results.json ]; then
  printf '{{"score": 0, "output": "the grader could not run (status %s); see its log"}}\\n' "$status" \\
    >/autograder/results/results.json
fi
"""


def sources_archive(root):
    """The checkout's committed files as a .tar.gz (git archive), or None outside one."""
    done = subprocess.run(["git", "-C", root, "archive", "--format=tar.gz", "HEAD"], capture_output=True)
    return done.stdout if done.returncode == 0 else None


def write(path, args, launcher):
    rules_text = rubric.DEFAULT
    if args.rubric:
        with open(args.rubric, encoding="utf-8") as f:
            rules_text = f.read()
    files = {"rubric": (rules_text.encode(), 0o644)}
    if args.deb:
        with open(args.deb, "rb") as f:
            files["velto.deb"] = (f.read(), 0o644)
        install = FROM_DEB
    else:
        root = os.path.dirname(os.path.dirname(os.path.abspath(launcher)))
        blob = sources_archive(root)
        if blob is None:
            raise OSError(0, "not a checkout of VELTO's sources: give --deb FILE.deb")
        files["velto-sources.tar.gz"] = (blob, 0o644)
        install = FROM_SOURCES
    build = f"--build {shlex.quote(args.build)} " if args.build else ""
    files["setup.sh"] = (SETUP.format(install=install).encode(), 0o755)
    files["run_autograder"] = (RUN.format(model=args.model, build=build, rules=args.rules).encode(), 0o755)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, (data, mode) in files.items():
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
