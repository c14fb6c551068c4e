#!/usr/bin/env bash
# What reading a harness's output costs in a whole `tallyforge run`: a 20 MB
# stream-JSON transcript (claude-code dialect) printed by a stand-in harness
# that cats it, run with `--format text` and `--format json`, against
# `jq -c .` over the same file as a yardstick for reading that much JSON.
# The three are timed in turns (so a change in the machine's load falls on
# all alike); medians are printed with the ratios to jq, and the peak RSS of
# each run of tallyforge (/usr/bin/time -f %M) against the transcript's size.
# Targets: text <= 0.5 of jq, json <= 1.0 of jq, peak RSS <= 3x the transcript.
# Needs jq and /usr/bin/time (apt-get install jq time).
# Usage: bench/transcript_run.sh [path-to-tallyforge]  (default: build/release/tallyforge)
#   RUNS=n (default 9), MB=n (default 20); pin it with taskset -c 2,3 on a shared machine.
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
bin=$(realpath "$bin")
[ -n "$(command -v jq)" ] || { echo "needs jq (apt-get install jq)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
bench_work_dir tallyforge-transcript
bench_print_machine
python3 - "$bin" "$work" "${RUNS:-9}" "${MB:-20}" <<'PY'
import json, os, statistics, subprocess, sys, time

binary, work, runs, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
transcript = os.path.join(work, "transcript.jsonl")
session = "a69a223b-0a6f-4073-9429-5f1e2c3d4b5a"

def line(value):
    return json.dumps(value, separators=(",", ":")) + "\n"

# The shape of tests/fixtures/dialects/claude-code: an init line, turns of an
# assistant message (thinking, text, a tool call) and its tool result, then
# the result line.
with open(transcript, "w") as out:
    out.write(line({"type": "system", "subtype": "init", "session_id": session,
                    "model": "claude-sonnet-4-5", "tools": ["Bash", "Read"]}))
    size, turn = 0, 0
    while size < megabytes * 1024 * 1024:
        call = f"toolu_{turn}"
        pair = line({"type": "assistant", "message": {"id": f"msg_{turn}", "role": "assistant", "content": [
                        {"type": "thinking", "thinking": f"Thinking about step {turn}."},
                        {"type": "text", "text": f"Step {turn}: listing the files."},
                        {"type": "tool_use", "id": call, "name": "Bash",
                         "input": {"command": f"ls -la dir{turn}", "description": "List files"}}]},
                     "session_id": session}) + \
               line({"type": "user", "message": {"role": "user", "content": [
                        {"type": "tool_result", "tool_use_id": call,
                         "content": f"total 8\nREADME.md\nsrc\nfile {turn}", "is_error": False}]},
                     "session_id": session})
        out.write(pair)
        size += len(pair)
        turn += 1
    out.write(line({"type": "result", "subtype": "success", "is_error": False, "duration_ms": 4050,
                    "result": "Done.", "session_id": session, "total_cost_usd": 0.0123,
                    "usage": {"input_tokens": 1200, "cache_creation_input_tokens": 300,
                              "cache_read_input_tokens": 5000, "output_tokens": 85}}))
transcript_bytes = os.path.getsize(transcript)

harness = os.path.join(work, "cat-transcript")
with open(harness, "w") as out:
    out.write(f"#!/bin/sh\nexec cat '{transcript}'\n")
os.chmod(harness, 0o755)

home = os.path.join(work, "home")
os.makedirs(home)
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": work}

def run_argv(fmt):
    return [binary, "run", "--harness", "claude-code", "--bin", f"claude-code={harness}",
            "--prompt", "hi", "--format", fmt]

def timed(argv):
    """Wall time in seconds and peak RSS in KB of one run."""
    rss_file = os.path.join(work, "rss")
    # What it prints goes to a file of the scratch directory, made anew (and
    # emptied) before the clock starts.
    with open(os.path.join(work, "output"), "wb") as output:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-o", rss_file, "-f", "%M"] + argv, env=env, cwd=work,
                       stdout=output, stderr=output, check=True)
        seconds = time.perf_counter() - start
    with open(rss_file) as kb:
        return seconds, int(kb.read().split()[-1])

cases = {"jq": ["jq", "-c", ".", transcript], "text": run_argv("text"), "json": run_argv("json")}
for argv in cases.values():
    timed(argv)  # warm the page cache and the binary
seconds = {name: [] for name in cases}
peaks = {name: [] for name in cases}
for _ in range(runs):
    for name, argv in cases.items():
        s, kb = timed(argv)
        seconds[name].append(s)
        peaks[name].append(kb)

jq = statistics.median(seconds["jq"])
mb = transcript_bytes / 1e6
print(f"transcript: {mb:.1f} MB, {runs} alternating runs")
print(f"jq -c .          median {jq:7.3f} s")
for name, target in (("text", 0.5), ("json", 1.0)):
    median = statistics.median(seconds[name])
    peak = max(peaks[name]) * 1024 / transcript_bytes
    print(f"run --format {name:4} median {median:7.3f} s  ratio to jq {median / jq:5.2f} "
          f"(target <= {target})  peak RSS {max(peaks[name]) / 1024:6.1f} MB = {peak:4.2f}x "
          f"the transcript (target <= 3)")
PY
