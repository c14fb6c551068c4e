#!/usr/bin/env bash
# The round trip of `tallyforge interrupt` against a controlled run whose
# turn is held: a claude-code `run --control --session` on the built-in mock
# harness, whose turn answers only an interrupt and then only after ten
# minutes, so every interrupt finds the turn running and is written to the
# harness and answered by the run; `interrupt --session` is timed as a whole
# process, median of many. The target is under 10 ms.
# Usage: bench/interrupt_roundtrip.sh [path-to-tallyforge]   (default: build/release/tallyforge)
#   RUNS=n (default 200); pin it with taskset -c 2,3 on a shared machine.
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
bench_print_machine
python3 - "$bin" "${RUNS:-200}" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

binary, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
home = tempfile.mkdtemp(prefix="tallyforge-bench-")
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": home}
log = home + "/turn.log"
# What the commands print goes to a file of the scratch directory.
output = open(home + "/output", "wb")
run = subprocess.Popen(
    [binary, "run", "--control", "--session", "bench", "--harness", "claude-code",
     "--mock-harness", "claude-code", "--prompt", "hold", "--run-mode", "parallel",
     "--env", "MOCK_TURN_LOG=" + log, "--env", "MOCK_TURN_HOLD=1",
     "--env", "MOCK_TURN_RESULT_DELAY_MS=600000"],
    env=env, stdout=output, stderr=output, cwd=home)
try:
    deadline = time.monotonic() + 30
    while not (os.path.exists(log) and "hold" in open(log).read()):
        if time.monotonic() > deadline or run.poll() is not None:
            sys.exit("the controlled run did not start its turn")
        time.sleep(0.01)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([binary, "interrupt", "--session", "bench"], env=env, cwd=home,
                       stdout=output, stderr=output)
        times.append((time.perf_counter() - start) * 1000)
    print(f"interrupt round trip  median {statistics.median(times):8.3f} ms  "
          f"(p90 {sorted(times)[int(len(times) * 0.9)]:.3f} ms, {runs} runs)")
finally:
    run.send_signal(signal.SIGINT)
    run.wait(timeout=30)
    output.close()
    shutil.rmtree(home)
PY
