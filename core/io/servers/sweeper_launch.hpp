// Starting the sweeper of a shared app-server's pool entry, and reaping it.
//
// The sweeper is this program started again (/proc/self/exe) with
// TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER naming the entry and
// TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER_MARKER the server it is started
// for: detached in a new session, in the root directory (an entry taken
// apart a moment ago must not fail the start), standard input
// and output on the null device, standard error appended to the entry's
// private "sweeper.log", and no descriptor of this process inherited (the
// entry's lock above all).
// Only a process that entered through the program's start routine starts
// one (io::has_self_launch_mark): in any other program /proc/self/exe is not
// tallyforge.
//
// A started sweeper is a child of this process until it exits, so a
// process-wide reaper collects it: one joinable thread, started with the
// first sweeper, that waits on the children's pidfds (or polls every 250 ms
// where pidfds are missing) and reaps each as it exits. The thread is
// joined when the program's static objects are destroyed; joining does not
// wait for the sweepers, which outlive this process by design.
//
// Failure: ensure_sweeper reports nothing; a start that fails prints
// "tallyforge: warning: could not start the app-server sweeper: {error}".
//
// Thread-safe: the reaper's list is behind a mutex. ensure_sweeper takes the
// entry's lock itself; the caller must not hold it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "core/domain/servers/pool_record.hpp"

namespace tallyforge::io {

// Makes sure a live sweeper watches `entry` and the leased `server` (its
// marker), starting one when "sweeper.json" names none, or when the entry no
// longer records `server`: the sweeper is started for `server` and stops it
// should the entry not record it at its first look, or be gone (for an
// entry that cannot be locked one starts without a log: it cannot watch the
// entry either, and stops `server`). Does nothing without the self-launch
// mark.
void ensure_sweeper(const std::filesystem::path& entry,
                    const std::optional<domain::servers::ServerMarker>& server);

// Hands an exited-someday child to the process-wide reaper.
void reap_in_background(pid_t pid);

}  // namespace tallyforge::io
