#!/usr/bin/env bash
# What `tallyforge run` costs on top of the harness it runs, measured on the
# built-in mock harness's one-shot reply (median of many runs).
#  1. One harness: `tallyforge run` of claude-code on the mock, against
#     starting the mock directly with the same command line.
#  2. A batch of 64 prompts with --max-parallel 8, against 64 direct mock
#     starts eight at a time; the difference is divided by 64 (overhead per
#     job).
# Usage: bench/run_overhead.sh [path-to-tallyforge]   (default: build/release/tallyforge)
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
echo "cores: $(nproc)"
bench_work_dir tallyforge-bench
python3 - "$bin" "${RUNS:-200}" "${BATCH_RUNS:-20}" "$work" <<'PY'
import concurrent.futures, json, os, statistics, subprocess, sys, time

binary, runs, batch_runs = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
home = sys.argv[4]
# A scrubbed environment: no configuration, no state, nothing of the user's.
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": home}
mock_env = dict(env, TALLYFORGE_INTERNAL_MOCK_HARNESS="1")
# What the processes print goes to a file of the scratch directory.
output = open(os.path.join(home, "output"), "wb")

def timed(argv, environment):
    start = time.perf_counter()
    subprocess.run(argv, env=environment, stdout=output, stderr=output, check=False)
    return (time.perf_counter() - start) * 1000

run_argv = [binary, "run", "--compact", "--harness", "claude-code", "--mock-harness",
            "claude-code", "--prompt", "hi"]
# The command line the harness gets, as the run itself reports it.
report = json.loads(subprocess.run(run_argv, env=env, capture_output=True, check=True).stdout)
direct_argv = report["results"][0]["command"]

# The two are timed in turns, so a change in the machine's load over the
# minutes this takes falls on both alike.
direct_times, whole_times = [], []
for _ in range(runs):
    direct_times.append(timed(direct_argv, mock_env))
    whole_times.append(timed(run_argv, env))
direct, whole = statistics.median(direct_times), statistics.median(whole_times)
print(f"mock started directly     median {direct:8.3f} ms")
print(f"tallyforge run (1 harness) median {whole:8.3f} ms")
print(f"run overhead               median {whole - direct:8.3f} ms")

batch_argv = [binary, "run", "--compact", "--harness", "claude-code", "--mock-harness",
              "claude-code", "--max-parallel", "8"]
for i in range(64):
    batch_argv += ["--prompt", f"prompt {i}"]

def direct_batch():
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda _: subprocess.run(direct_argv, env=mock_env,
                                               stdout=output, stderr=output), range(64)))
    return (time.perf_counter() - start) * 1000

direct64_times, batch64_times = [], []
for _ in range(batch_runs):
    direct64_times.append(direct_batch())
    batch64_times.append(timed(batch_argv, env))
direct64, batch64 = statistics.median(direct64_times), statistics.median(batch64_times)
print(f"64 mock starts, 8 at a time median {direct64:8.3f} ms")
print(f"tallyforge run, 64-prompt batch, --max-parallel 8 median {batch64:8.3f} ms")
print(f"batch overhead per job     median {(batch64 - direct64) / 64:8.3f} ms")
PY
