#!/usr/bin/env bash
# Whole-process time of one mock hook call, `tallyforge mock claude-code
# --rules r.json --spy-file s.jsonl` on one event: a mocked harness pays it
# before every tool call. Median of many runs (target: at most 5 ms), against
# /bin/true as the floor of starting any process.
# Usage: bench/mock_hook.sh [path-to-tallyforge]   (default: build/release/tallyforge)
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
runs=${RUNS:-500}
bench_work_dir tallyforge-bench
cat >"$work/r.json" <<'JSON'
{"rules":[
  {"match":{"tool":"Read"},"action":{"deny":{"message":"no reading"}}},
  {"match":{"tool":"Bash","input":{"command":{"regex":"^rm "}}},"action":{"stub":{"output":"gone"}}},
  {"match":{"event_regex":"curl|wget"},"action":{"deny":{"message":"no network"}}}]}
JSON
printf '%s' '{"tool_name":"Bash","tool_input":{"command":"rm -rf build"}}' >"$work/event.json"
bench_print_machine
python3 - "$bin" "$runs" "$work" <<'PY'
import os, statistics, sys, time
binary, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# What the processes print goes to a file of the scratch directory.
output = os.open(os.path.join(work, "output"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
event = os.path.join(work, "event.json")
def once(argv):
    source = os.open(event, os.O_RDONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, {}, file_actions=[
        (os.POSIX_SPAWN_DUP2, source, 0), (os.POSIX_SPAWN_DUP2, output, 1)])
    os.waitpid(pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    os.close(source)
    return elapsed
def median(argv):
    for _ in range(20): once(argv)
    return statistics.median(once(argv) for _ in range(runs))
floor = median(["/bin/true"])
mock = median([binary, "mock", "claude-code", "--rules", os.path.join(work, "r.json"),
               "--spy-file", os.path.join(work, "s.jsonl")])
print(f"/bin/true                 median {floor:.3f} ms")
print(f"tallyforge mock (1 event) median {mock:.3f} ms ({mock - floor:+.3f} ms over /bin/true)")
PY
