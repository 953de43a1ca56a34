# Shared by the bash tools (sourced, not run): their names, --help and
# --version, the refusal of a wrong command line, the checks of their output
# paths, and the build of the default preset under a lock. In a checkout it is
# tools/lib/common.bash; installed, it is PREFIX/share/velto/common.bash,
# beside a file that holds the version.
#   source "$(dirname "$0")/lib/common.bash"

velto_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -f "$velto_lib/version" ]; then
  velto_installed=1
  velto_root=""
  velto_version=$(<"$velto_lib/version")
  velto_bin=$(cd "$velto_lib/../../bin" && pwd)
else
  velto_installed=0
  velto_root=$(cd "$velto_lib/../.." && pwd)
  velto_version=$(sed -n 's/^#define VELTO_VERSION "\(.*\)"/\1/p' "$velto_root/include/velto.h")
fi

# The tool's name as its user runs it: velto-NAME installed, its path in the
# checkout (tools/NAME, bench/run) there. Every message of the tool begins
# with it.
if ((velto_installed)); then
  velto_me=$(basename "$0")
else
  velto_me=$(realpath --relative-to="$velto_root" "$0")
fi

# Another VELTO command as this tool's user runs it: velto_command ladder.
velto_command() {
  if ((velto_installed)); then echo "$velto_bin/velto-$1"; else echo "$velto_root/tools/$1"; fi
}

# The tool's usage comment, from its second line to its first line that is not
# a comment: the one source of its --help. Its command lines ("#   tools/...")
# come first, as "Usage:" lines, then the rest of the text. Installed, the
# tools are named velto-NAME, and the comment's last part, from a line that
# begins "In a checkout", is left out.
velto_help() {
  local comment
  comment=$(sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0")
  if ((velto_installed)); then
    comment=$(sed '/^In a checkout/,$d; s#\btools/\([a-z-]*\)#velto-\1#g' <<<"$comment")
  fi
  grep -E '^  (tools|bench|velto-)' <<<"$comment" | sed '1s/^  /Usage: /; 2,$s/^  /  or:  /'
  echo
  grep -vE '^  (tools|bench|velto-)' <<<"$comment"
}

# Writes its arguments and a newline to standard output, as echo does, for the
# tool's own words. A write that fails is said in words and ends the tool with
# status 1; a reader that has left (tools/demo --help | head -1) ends it
# quietly with status 0: velto_print TEXT.
velto_print() {
  local said status=0
  { said=$( (printf '%s\n' "$*" >&3) 2>&1) || status=$?; } 3>&1
  ((status)) || return 0
  # 141: killed by SIGPIPE; "Broken pipe": SIGPIPE ignored, and EPIPE returned.
  if ((status == 141)) || [[ $said == *"Broken pipe"* ]]; then exit 0; fi
  echo "$velto_me: cannot write standard output${said:+: ${said##*: }}" >&2
  exit 1
}

# What the server's trace FILE says it received, under a heading:
# velto_print_received FILE.
velto_print_received() {
  local received
  velto_print "What the server received:"
  # Taken whole, then written: a grep that cannot write would pass for one that
  # found nothing.
  received=$(grep -a "^\[KESTO\] \(Reception\|Message Recu\)" "$1" || true)
  [ -z "$received" ] || velto_print "$received"
}

# Answers --help (standard output, exit 0) and --version when the first
# argument asks for one: velto_help_or_version "$@".
velto_help_or_version() {
  case ${1:-} in
    -h | --help) velto_print "$(velto_help)"; exit 0 ;;
    --version) velto_print "$(basename "$velto_me") (VELTO) $velto_version"; exit 0 ;;
  esac
}

# A wrong command line: one line on standard error that names what is wrong
# and points to --help, then exit status 2. velto_refuse "unknown option '$1'".
velto_refuse() {
  echo "$velto_me: $* (try '$velto_me --help')" >&2
  exit 2
}

# Refuses an option, for a tool that takes none but --help and --version: an
# unknown option is named before whatever else is wrong with the command line.
# velto_no_options "$@".
velto_no_options() {
  local arg
  for arg; do
    case $arg in -?*) velto_refuse "unknown option '$arg'" ;; esac
  done
}

# The flags a Debian package gets from dpkg-buildflags with hardening=+all
# (PIE being the compiler's default), at -O3 and with the stronger
# fortification, as CMake arguments: written out, so that a build needs no
# dpkg-dev and reads the same on every machine. tools/build-matrix and
# tools/package build with them.
velto_hardening_cflags="-Wdate-time -D_FORTIFY_SOURCE=3 -g -O3 -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security"
[ "$(uname -m)" != x86_64 ] || velto_hardening_cflags+=" -fcf-protection"
velto_hardened=(-DCMAKE_C_FLAGS="$velto_hardening_cflags" -DCMAKE_CXX_FLAGS="$velto_hardening_cflags"
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now")

# True when the file PATH can be made or overwritten: its folder exists and is
# writable, and PATH is not a folder. Else says why and exits 1:
# velto_check_output PATH.
velto_check_output() {
  local path=$1 dir
  dir=$(dirname "$path")
  if [ -d "$path" ]; then
    echo "$velto_me: cannot write '$path': it is a folder" >&2
    exit 1
  elif [ ! -d "$dir" ]; then
    echo "$velto_me: cannot write '$path': no folder '$dir'" >&2
    exit 1
  elif [ ! -w "$dir" ] || { [ -e "$path" ] && [ ! -w "$path" ]; }; then
    echo "$velto_me: cannot write '$path': permission denied" >&2
    exit 1
  fi
}

# Configures and builds TARGETS (default: all) of the default preset in build/, one tool at a
# time: tools started at once in one checkout share build/, and two CMake runs
# in one folder break each other. What the build said goes to standard error
# when it fails.
velto_build_default() {
  local log
  if ((velto_installed)); then return 0; fi
  mkdir -p "$velto_root/build"
  log=$(mktemp)
  if ! (
    flock 9
    cd "$velto_root" && cmake --preset default && cmake --build --preset default ${1:+--target "$@"}
  ) 9>"$velto_root/build/.tools.lock" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "the build of ${*:-everything} in build/ failed (above)" >&2
    return 1
  fi
  rm -f "$log"
}

# Where the programs are: the installed velto-client and velto-server, or
# VELTO_BUILD_DIR, or build/ (built here under the lock). Sets velto_client
# and velto_server.
velto_find_programs() {
  if ((velto_installed)); then
    velto_client=$velto_bin/velto-client velto_server=$velto_bin/velto-server
    return 0
  fi
  local build=${VELTO_BUILD_DIR:-}
  if [ -z "$build" ]; then
    velto_build_default client server "$@" || exit 1
    build=$velto_root/build
  fi
  build=$(realpath "$build")
  velto_client=$build/client velto_server=$build/server
}
