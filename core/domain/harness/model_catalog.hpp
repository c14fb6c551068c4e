// The shared Codex model catalog, pure half: the rules that decide which
// catalog a Codex launch may reuse.
//
// Codex fetches its model catalog at every start. One launch may instead let
// Codex write the catalog once per Codex home and Codex build, keep it under
// the state directory, and hand the path to every later launch. This module
// holds what needs no file or process: the initialize request that makes a
// Codex app-server fetch, the reading of `codex --version`, the catalog id,
// the checks of a catalog file and of Codex's own `models_cache.json`, the
// failure record and the note a launch prints after a failed refresh.
//
// Leaves out the cache directory, its lock, and running Codex
// (core/io/model_catalog.hpp). Nothing fails; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::domain {

// How long a failed refresh is remembered, and the bounds of a refresh.
inline constexpr std::int64_t k_catalog_failure_ms = 300'000;
inline constexpr std::uint64_t k_catalog_failure_seconds = 300;
inline constexpr std::uint64_t k_catalog_version_seconds = 5;
inline constexpr std::uint64_t k_catalog_refresh_seconds = 10;
inline constexpr std::uint64_t k_catalog_lock_wait_seconds = 12;

// The JSON-RPC initialize request that opens a conversation with a Codex
// app-server, as one line without its line end. The usage probe sends the
// same line.
std::string_view probe_initialize_request();

// The version that `codex --version` printed: its first non-blank line must
// read "codex-cli " and a version of ASCII letters, digits, "+", "-" and "."
// that begins with a digit and holds a ".".
std::optional<std::string> codex_cli_version(std::string_view output);

// The 32-digit catalog id: a name-based UUID (version 5, OID namespace) of
// the Codex home, a line feed and the trimmed `--version` output.
std::string catalog_id(std::string_view codex_home, std::string_view version_output);

// A JSON object whose `models` is a non-empty array of objects that each
// have a string `slug`.
bool is_valid_catalog(std::string_view bytes);

// The shared catalog made from Codex's `models_cache.json`: only when the
// cache was fetched at or after `refresh_start_ms`, by Codex `version`, and
// holds valid models. The catalog is {"models": [...]}, compact, keys sorted.
std::optional<std::string> read_codex_models_cache(std::string_view bytes,
                                                   std::int64_t refresh_start_ms,
                                                   std::string_view version);

// The record of the last failed refresh.
struct CatalogFailure {
  std::int64_t failed_at_ms = 0;
  std::string reason;
};

std::string write_catalog_failure(const CatalogFailure& failure);
// None when the text is not such a record.
std::optional<CatalogFailure> read_catalog_failure(std::string_view bytes);

// The end of every failure note: the setting that turns the shared catalog
// off, for a Codex that cannot fetch one.
inline constexpr std::string_view k_catalog_opt_out_hint =
    "where Codex fetches no catalog (a custom `model_provider`, say), `shared_model_catalog = "
    "false` in `[harness.codex]` skips the shared catalog, its refresh wait and this warning";

// The note of a launch that could not get a fresh catalog; `stale_catalog`
// says whether it still uses an older valid catalog. It ends with
// k_catalog_opt_out_hint.
std::string catalog_failure_note(std::string_view reason, bool stale_catalog);
// The note of a launch whose cache directory could not be used (nothing is
// recorded there, so the next launch tries again).
std::string catalog_unusable_note(std::string_view reason);

}  // namespace tallyforge::domain
