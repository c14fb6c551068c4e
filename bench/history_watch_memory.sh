#!/usr/bin/env bash
# How much memory `history watch --all-time` takes to print a large backlog,
# beside `history list --all-time` over the same store: the peak resident
# set (ru_maxrss of the child) of each, the median of a few runs. The watch
# prints the backlog as it reads it, so its peak should not grow with the
# store beyond the set of history ids it has delivered (target: under 32 MB
# for 50,000 runs). The watch never ends by itself: it reads into a pipe
# that is closed after the backlog's last line, and ends once it sees that.
# The store is written by bench/history_store_gen (by default 50,000 runs
# over the last 100 days, 5 tool events each, in 1,000 sessions of 10
# projects).
# Usage: bench/history_watch_memory.sh [build-dir]   (default: build/bench)
#   RUNS_TOTAL, DAYS, EVENTS, SESSIONS, PROJECTS size the store; REPEAT=n
#   (default 5) runs per command.
source "$(dirname "$0")/common.sh"
bench_build_dir "${1:-}" bench/history_store_gen
bench_print_machine
bench_work_dir tallyforge-bench-watch
home=$work
store=$home/history
runs=${RUNS_TOTAL:-50000}
"$dir/bench/history_store_gen" "$store" "$runs" "${DAYS:-100}" "${EVENTS:-5}" \
  "${SESSIONS:-1000}" "${PROJECTS:-10}" >"$work/store_gen.out"
echo "store of $runs runs: $(du -sh "$store" | cut -f1)"
python3 - "$(realpath "$dir/tallyforge")" "$store" "$home" "$runs" "${REPEAT:-5}" <<'PY'
import os, statistics, subprocess, sys

binary, store, home, runs, repeat = sys.argv[1:4] + [int(sys.argv[4]), int(sys.argv[5])]
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": home}
common = ["--history-dir", store, "--all-projects", "--all-time"]

def peak_mb(args, lines):
    child = subprocess.Popen([binary, "history"] + args + common, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if lines is None:
        child.stdout.read()
    else:
        for _ in range(lines):
            if not child.stdout.readline():
                break
    child.stdout.close()
    stderr = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(args)}: exit {code}: {stderr.decode()}")
    return usage.ru_maxrss / 1024

# The watch prints one line per run (jsonl); list is read to its end.
commands = {
    "history watch --all-time": (["watch"], runs),
    "history list --all-time": (["list", "--format", "json"], None),
}
for label, (args, lines) in commands.items():
    peaks = [peak_mb(args, lines) for _ in range(repeat)]
    print(f"{label:34} peak RSS median {statistics.median(peaks):7.1f} MB "
          f"(min {min(peaks):.1f}, max {max(peaks):.1f})")
PY
