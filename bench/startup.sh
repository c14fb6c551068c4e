#!/usr/bin/env bash
# Whole-process start-up time of `tallyforge --version`: median of many runs,
# against /bin/true as the floor of what starting any process costs here.
# Usage: bench/startup.sh [path-to-tallyforge]   (default: build/release/tallyforge)
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
runs=${RUNS:-1000}
bench_work_dir tallyforge-startup
bench_print_machine
python3 - "$bin" "$runs" "$work" <<'PY'
import os, statistics, sys, time
binary, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# What the processes print goes to a file of the scratch directory.
output = os.open(os.path.join(work, "output"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
def once(argv):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, {}, file_actions=[(os.POSIX_SPAWN_DUP2, output, 1)])
    os.waitpid(pid, 0)
    return (time.perf_counter() - start) * 1000
def median(argv):
    for _ in range(20): once(argv)
    return statistics.median(once(argv) for _ in range(runs))
floor = median(["/bin/true"])
version = median([binary, "--version"])
print(f"/bin/true            median {floor:.3f} ms")
print(f"tallyforge --version median {version:.3f} ms ({version - floor:+.3f} ms over /bin/true)")
PY
