#!/usr/bin/env bash
# How much memory `history show` takes over one very large session file: the
# peak resident set (ru_maxrss of the child), the median of a few runs, for
#   - `history show <history-id>`: one run in the middle of the file, which
#     must stay bounded whatever the file's size (target: under 100 MB for
#     a 600 MB file);
#   - `history show <session-id>` of a file whose bulk is one line past the
#     reader's line limit (passed over with a warning): bounded too;
#   - `history show <session-id>` of the same 600 MB of ordinary runs: it
#     prints each run as it reads it, so it holds one run (and a chunk of
#     output) at a time: bounded too (target: under 100 MB), in the text
#     view and as the JSON document alike.
# What the program prints goes to a file in the bench's own scratch
# directory, overwritten by each run.
# The session files are written here directly in the store's line format:
# SIZE_MB (default 600) of runs, each after EVENTS (default 5) tool events
# whose output is 2 KB, with version 7 ids of today, then indexed by
# `history reindex`.
# Usage: bench/history_show_memory.sh [tallyforge]   (default: build/release/tallyforge)
#   SIZE_MB, EVENTS size the file; REPEAT=n (default 3) runs per command.
source "$(dirname "$0")/common.sh"
bench_release_binary "${1:-}"
bench_print_machine
bench_work_dir tallyforge-bench-show
home=$work
store=$home/history
python3 - "$store" "$home" "${SIZE_MB:-600}" "${EVENTS:-5}" <<'PY'
import json, os, sys, time

store, home = sys.argv[1:3]
size_mb, events = (int(value) for value in sys.argv[3:5])
millis = int(time.time() * 1000)
day = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(millis // 1000))

def history_id(counter):
    return "%08x-%04x-7%03x-8%03x-%012x" % (millis >> 16, millis & 0xffff,
                                             (counter >> 12) & 0xfff, counter & 0xfff, counter)

def run_line(session, name, hid):
    return json.dumps({
        "type": "run", "schema_version": "1.1", "history_id": hid, "session": session,
        "name": name, "project": "/bench/project", "timestamp":
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(millis // 1000)),
        "harness": "claude-code", "model": None, "prompt": "bench", "permission_mode": "default",
        "status": "ok", "exit_code": 0, "duration_ms": 1200, "finished_at": None, "text": "done",
        "text_source": None, "usage": {"input_tokens": None, "output_tokens": None,
        "cache_read_tokens": None, "cache_write_tokens": None, "cost_usd": None},
        "session_id": None, "failure_kind": None}, separators=(",", ":"))

def event_line(hid, index):
    return json.dumps({
        "type": "event", "schema_version": "1.1", "run_id": hid, "harness": "claude-code",
        "event": {"kind": "tool_call", "name": "shell", "input": {"cmd": "ls"},
                  "output": "x" * 2048, "index": index}}, separators=(",", ":"))

def write_session(name, counter_base, bulk_line):
    session = f"{name}-{day}-42"
    os.makedirs(f"{store}/bench-project", exist_ok=True)
    target = size_mb << 20
    written, counter, ids = 0, counter_base, []
    with open(f"{store}/bench-project/{session}.jsonl", "w") as out:
        if bulk_line:
            for _ in range((target >> 20) - 1):
                out.write("x" * (1 << 20))
            out.write("\n")
            written = target - (1 << 20)
        while written < target:
            hid = history_id(counter)
            counter += 1
            lines = [event_line(hid, i) for i in range(events)] + [run_line(session, name, hid)]
            text = "\n".join(lines) + "\n"
            out.write(text)
            written += len(text)
            ids.append(hid)
    return session, ids

runs_session, ids = write_session("runs", 0, False)
bulk_session, _ = write_session("bulk", 1 << 24, True)
print(f"session files: {size_mb} MB of {len(ids)} runs, and {size_mb} MB with one long line")
with open(f"{home}/found", "w") as found:
    found.write(f"{ids[len(ids) // 2]}\n{bulk_session}\n{runs_session}\n")
PY
# The peak is measured by /usr/bin/time around the program alone: a child
# forked from the generator above would count the generator's memory too.
export PATH=/usr/bin:/bin HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
  TMPDIR=$home
"$bin" history reindex --history-dir "$store" >"$work/reindex.out"
mapfile -t found <"$home/found"
measure() {
  local label=$1 peaks=() times=() i line
  shift
  for ((i = 0; i < ${REPEAT:-3}; i++)); do
    line=$(/usr/bin/time -f '%M %e %x' "$bin" history show "$@" --history-dir "$store" \
      --all-projects 2>&1 >"$work/show.out" | tail -1)
    if [ "${line##* }" != 0 ]; then
      echo "history show $*: exit ${line##* }" >&2
      exit 1
    fi
    line=${line% *}
    peaks+=("${line% *}")
    times+=("${line#* }")
  done
  python3 -c 'import statistics, sys
label, n = sys.argv[1], (len(sys.argv) - 2) // 2
peaks, times = sys.argv[2:2 + n], sys.argv[2 + n:]
print(f"{label:46} peak RSS median {statistics.median(map(int, peaks)) / 1024:8.1f} MB   "
      f"wall median {statistics.median(map(float, times)):6.1f} s")' "$label" "${peaks[@]}" "${times[@]}"
}
measure "history show <history-id>" "${found[0]}"
measure "history show <session-id> (long line)" "${found[1]}"
measure "history show <session-id> (all runs)" "${found[2]}"
measure "history show <session-id> (all runs, JSON)" "${found[2]}" --format json
