# shellcheck shell=bash
# The start-up every whole-process bench script shares; source it first:
#   source "$(dirname "$0")/common.sh"
# It stops on the first failure and moves to the repository's root, so paths
# such as build/release are the same whatever directory the script ran from.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Sets `bin` to the tallyforge to time: $1 unless it is empty, else the
# release build. When `bin` is not an executable, the release build is made.
bench_release_binary() {
  bin=${1:-build/release/tallyforge}
  [ -x "$bin" ] || scripts/build release
}

# Sets `dir` to the bench build: $1 unless it is empty, else build/bench. When
# tallyforge or any of the programs named after $1 is missing there, the
# bench build is made.
bench_build_dir() {
  dir=${1:-build/bench}
  shift
  local program
  for program in tallyforge "$@"; do
    if [ ! -x "$dir/$program" ]; then
      scripts/build bench
      return
    fi
  done
}

# Sets `work` to a new scratch directory under $TMPDIR whose name starts with
# $1; it is removed when the script exits, however it exits. Once per script.
bench_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# The machine the figures come from: a median means little without the core
# count and the load it was taken under.
bench_print_machine() {
  echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
}
