#!/usr/bin/env bash
# How fast the history reads on a large store: `history list --format json`
# (default window), `history show <history-id>`, and for reference `history
# list --all-time` and `history show <name> --all`, each the median of many
# whole-process runs. The store is written by bench/history_store_gen through
# the store's own writers: by default 100,000 runs over the last 100 days
# (1,000 a day), 5 tool events each, in 2,000 sessions of 10 projects. The
# target is under 100 ms for the first two.
# Each line gives the median wall time and the median CPU time (user + sys)
# of the child; on a shared machine the CPU time is the steadier figure.
# For a 2-core figure, run it under `taskset -c 0,1`.
# Usage: bench/history_read.sh [build-dir]   (default: build/bench)
#   RUNS_TOTAL, DAYS, EVENTS, SESSIONS, PROJECTS size the store; REPEAT=n
#   (default 21) runs per command; STORE=dir keeps the store there and reuses
#   it when it exists (its history id and name in dir.found), so a before and
#   after can read the same files. Do not run it on a loaded machine.
source "$(dirname "$0")/common.sh"
bench_build_dir "${1:-}" bench/history_store_gen
bench_print_machine
bench_work_dir tallyforge-bench
home=$work
store=${STORE:-$home/history}
if [ -n "${STORE:-}" ] && [ -f "$STORE.found" ]; then
  mapfile -t found <"$STORE.found"
  echo "store reused: $store"
else
  start=$(date +%s.%N)
  mapfile -t found < <("$dir/bench/history_store_gen" "$store" "${RUNS_TOTAL:-100000}" \
    "${DAYS:-100}" "${EVENTS:-5}" "${SESSIONS:-2000}" "${PROJECTS:-10}")
  [ -z "${STORE:-}" ] || printf '%s\n' "${found[@]}" >"$STORE.found"
  echo "store written in $(echo "$(date +%s.%N) - $start" | bc) s: $(du -sh "$store" | cut -f1)"
fi
python3 - "$(realpath "$dir/tallyforge")" "$store" "$home" "${found[0]}" "${found[1]}" \
  "${REPEAT:-21}" <<'PY'
import os, statistics, subprocess, sys, time

binary, store, home, history_id, name, repeat = sys.argv[1:6] + [int(sys.argv[6])]
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": home}
common = ["--history-dir", store, "--all-projects"]
commands = {
    "history list --format json": ["list", "--format", "json"] + common,
    "history show <history-id>": ["show", history_id] + common,
    "history list --all-time": ["list", "--all-time", "--format", "json"] + common,
    "history show <name> --all": ["show", name, "--all"] + common,
}
for label, args in commands.items():
    times, cpu = [], []
    for _ in range(repeat):
        # What it prints goes to a file of the scratch directory, made anew
        # (and emptied) before the clock starts.
        with open(os.path.join(home, "output"), "wb") as output:
            start = time.perf_counter()
            child = subprocess.Popen([binary, "history"] + args, env=env, stdout=output,
                                     stderr=subprocess.PIPE)
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        times.append((time.perf_counter() - start) * 1000)
        cpu.append((usage.ru_utime + usage.ru_stime) * 1000)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{label}: exit {os.waitstatus_to_exitcode(status)}: {stderr.decode()}")
    print(f"{label:28} median {statistics.median(times):8.2f} ms   cpu {statistics.median(cpu):8.2f} ms")
PY
