#!/usr/bin/env bash
# What recording history adds to a `run`: `tallyforge run --history` against
# `run --no-history`, both of claude-code on the built-in mock harness's
# one-shot reply, timed in turns (median of many runs). The history run
# appends to one store for all its runs, as a user's store grows. The
# target is at most 2 ms added per run.
# Usage: bench/history_overhead.sh [path-to-tallyforge]   (default: build/release/tallyforge)
#   RUNS=n (default 200); pin it with taskset -c 2,3 on a shared machine.
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
bench_print_machine
python3 - "$bin" "${RUNS:-200}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

binary, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
home = tempfile.mkdtemp(prefix="tallyforge-bench-")
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": home}
base = [binary, "run", "--compact", "--harness", "claude-code", "--mock-harness", "claude-code",
        "--prompt", "Fix the login form"]
with_history = base + ["--history", "--history-dir", home + "/history"]
without = base + ["--no-history"]
# What the runs print goes to a file of the scratch directory.
output = open(os.path.join(home, "output"), "wb")

def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=output, stderr=output, check=True)
    return (time.perf_counter() - start) * 1000

on, off = [], []
for _ in range(runs):
    off.append(timed(without))
    on.append(timed(with_history))
output.close()
shutil.rmtree(home)
print(f"run --no-history  median {statistics.median(off):8.3f} ms")
print(f"run --history     median {statistics.median(on):8.3f} ms")
print(f"added by history  median {statistics.median(on) - statistics.median(off):8.3f} ms per run")
PY
