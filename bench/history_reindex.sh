#!/usr/bin/env bash
# `tallyforge history reindex` over a store whose session files hold
# ENTRIES index entries (runs and events; default 1,000,000), written by
# history_index_gen through the store's writers, with `.index.d` deleted:
# the reindex's peak resident memory (the child's maximum RSS from
# getrusage; the target is under 64 MB) and wall time, then a second
# reindex, which must add nothing and read the same number of files.
# Usage: bench/history_reindex.sh [build-dir]   (default: build/bench)
#   ENTRIES=n, EVENTS_PER_RUN=n (default 9). Needs a few GB free under $TMPDIR.
# When the binary's `history` dispatch does not reach reindex yet, the
# command function is run through `history_index_gen reindex` instead (said
# in the output).
source "$(dirname "$0")/common.sh"
bench_build_dir "${1:-}" bench/history_index_gen
bench_print_machine
python3 - "$dir" "${ENTRIES:-1000000}" "${EVENTS_PER_RUN:-9}" <<'PY'
import json, os, shutil, subprocess, sys, tempfile, time

build, entries, events = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
binary, gen = build + "/tallyforge", build + "/bench/history_index_gen"
home = tempfile.mkdtemp(prefix="tallyforge-reindex-bench-")
store, scratch = home + "/store", home + "/tmp"
os.makedirs(scratch)
env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
       "XDG_STATE_HOME": home + "/state", "TMPDIR": scratch}

def measured(argv):
    """Runs argv; returns (status, stdout, stderr, wall seconds, max RSS in KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        # wait4 gives this child's own rusage (RUSAGE_CHILDREN would be the
        # maximum over every child so far, the generator included).
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return child.returncode, out.read(), err.read(), wall, usage.ru_maxrss

try:
    start = time.perf_counter()
    subprocess.run([gen, "generate", store, home + "/work", entries, events], env=env, check=True)
    print(f"generated in {time.perf_counter() - start:.1f} s, "
          f"{sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(store) for f in fs) / 2**20:.0f} MiB")
    shutil.rmtree(store + "/.index.d")

    command = [binary, "history", "reindex", "--history-dir", store, "--compact"]
    status, out, err, wall, rss = measured(command)
    if status == 2 and b"not" in err and b"reindex" not in out:
        print("note: this binary's `history` does not dispatch reindex yet; "
              "running the command function through history_index_gen reindex")
        command = [gen, "reindex", store, "json"]
        status, out, err, wall, rss = measured(command)
    if status != 0:
        sys.exit(f"reindex failed ({status}): {err.decode(errors='replace')}")
    first = json.loads(out)
    print(f"reindex:        wall {wall:7.2f} s, peak RSS {rss / 1024:6.1f} MB, "
          f"entries_added {first['entries_added']}, files_read {first['files_read']}, "
          f"segments {len(first['segments'])}")
    status, out, err, wall, rss = measured(command)
    second = json.loads(out)
    print(f"second reindex: wall {wall:7.2f} s, peak RSS {rss / 1024:6.1f} MB, "
          f"entries_added {second['entries_added']}, files_read {second['files_read']}")
    ok = second["entries_added"] == 0 and second["files_read"] == first["files_read"]
    print("second reindex adds nothing: " + ("yes" if ok else "NO"))
    leftovers = os.listdir(scratch)
    if leftovers:
        print(f"scratch left behind: {leftovers}")
    sys.exit(0 if ok and not leftovers else 1)
finally:
    shutil.rmtree(home, ignore_errors=True)
PY
