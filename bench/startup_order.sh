#!/usr/bin/env bash
# Regenerates cmake/startup-order.txt, the order in which the release link
# places the functions a short command runs.
#
# A start touches a few hundred functions spread over 7 MB of code; each
# 64 KB of the binary first touched costs a page fault, and `run` (which
# starts the program twice: itself and the harness) paid about 70 of them
# for its code alone. Placing the functions these commands run side by side
# brings that down to about 18. The list is what callgrind saw execute in:
# the built-in mock harness's reply as `run` starts it, `run` with each
# report format, and `--version`. A function renamed since the list was made
# is only placed among the rest, so a stale list costs speed, never
# correctness; regenerate it after large changes and compare with
# bench/run_overhead.sh.
# Usage: bench/startup_order.sh [path-to-tallyforge]   (needs valgrind)
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
[ -n "$(command -v valgrind)" ] || { echo "bench/startup_order.sh: valgrind is not installed" >&2; exit 1; }
bench_work_dir tallyforge-order
home=$work/home
mkdir -p "$home"

# Each command in a scrubbed environment, every process it starts profiled
# into its own file.
profile() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" TMPDIR="$home" \
    valgrind --tool=callgrind --trace-children=yes --demangle=no \
    --callgrind-out-file="$work/$1.%p.out" "${@:2}" >"$work/$1.stdout" 2>"$work/$1.log"
}
profile json "$bin" run --compact --harness claude-code --mock-harness claude-code --prompt hi
profile text "$bin" run --harness claude-code --mock-harness claude-code --prompt hi
profile version "$bin" --version

# Function names in the order each profile first names them, the profiles
# in the order their processes ended: the mock harness before the `run` that
# started it, so the code every start runs comes first.
python3 - "$work" > cmake/startup-order.txt <<'PY'
import glob, os, re, sys
work = sys.argv[1]
files = sorted(glob.glob(os.path.join(work, "*.out")), key=os.path.getmtime)
seen, order = set(), []
for path in files:
    names = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        match = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not match:
            continue
        if match.group(2):
            names[match.group(1)] = match.group(2)
        name = names.get(match.group(1), "")
        # callgrind marks a function met again through recursion with 'N;
        # its own entries (below main, bare addresses) are no symbols.
        name = re.sub(r"'\d+$", "", name)
        if not name or name.startswith("(") or name.startswith("0x") or name in seen:
            continue
        seen.add(name)
        order.append(name)
print("\n".join(order))
PY
echo "cmake/startup-order.txt: $(wc -l < cmake/startup-order.txt) functions"
