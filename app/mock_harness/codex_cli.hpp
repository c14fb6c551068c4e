// Codex command-line emulations: the start-up behaviours of the Codex CLI
// that the program's Codex client depends on. `--version` answers with a
// scripted version text and status; an `app-server` or `exec` start logs
// which plugin directories it would load from the Codex home and how it got
// its model catalog (a `-c model_catalog_json=` file, or a fetch written to
// models_cache.json), with scripted faults for each step; `exec resume`
// refuses a thread another process holds loaded.
//
// Fatal scripting errors stop through mock_fatal and failed file or clock
// operations through mock_abort (status 101). The version answer always ends
// the process; the plugin load returns; the catalog fetch returns or ends it.
// One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_codex_version(const Args& args);

// Appends one plugin log line to `log_path` for an `app-server` or `exec`
// command line; does nothing for any other.
void mock_codex_plugins_list(const std::string& log_path, const Args& args);

// Appends one catalog log line to `log_path` for an `app-server` or `exec`
// command line, fetching models_cache.json when no catalog file is given.
void mock_codex_model_catalog(const std::string& log_path, const Args& args);

// The file a loaded thread's writer holds locked (the app-server daemon
// takes it while the thread is loaded): {home}/sessions/writer-{id}.lock.
std::string codex_thread_writer_path(std::string_view codex_home, std::string_view thread_id);

// For `exec resume ... <id>`: when $CODEX_HOME is set and another process
// holds the thread's writer, ends the process as the real Codex does
// ("Error: thread/resume: thread/resume failed: thread {id} already has an
// active writer (code -32600)" on standard error, status 1); else returns.
void mock_codex_resume_writer_check(const Args& args);

// Whether the Codex feature `name` is on for `args` (`-c features.<name>=`,
// `--enable`, `--disable`; `--disable` wins).
bool mock_feature_enabled(const Args& args, std::string_view name);

// Whole milliseconds from MOCK_CODEX_<X> (or CODEX_MOCK_<X>); nothing when
// unset, a fatal stop when the value is no such number.
std::optional<std::uint64_t> mock_millis_env(std::string_view name);

}  // namespace tallyforge::app::mock_harness
