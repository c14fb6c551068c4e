#!/usr/bin/env bash
# Whole-process start-up time of `tallyforge --version` (median of many runs).
# Usage: bench/startup.sh [path-to-tallyforge]   (default: build/release/tallyforge)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/tallyforge}
[ -x "$bin" ] || scripts/build release
runs=${RUNS:-500}
echo "cores: $(nproc)"
python3 - "$bin" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
def measure(argv):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)
baseline = measure(["/bin/true"])
version = measure([binary, "--version"])
print(f"/bin/true            median {baseline:.3f} ms (spawn cost of this harness)")
print(f"tallyforge --version median {version:.3f} ms")
print(f"tallyforge over /bin/true: {version - baseline:.3f} ms")
PY
