// The shared Codex model catalog: one Codex launch refreshes the catalog,
// every other launch of the same Codex home and build reuses it.
//
// shared_codex_catalog runs `{bin} --version` in the launch's environment,
// derives the catalog id (core/domain/model_catalog.hpp), and answers with
// the cached catalog while it is younger than the refresh limit. Otherwise
// it takes the catalog's advisory lock (trying every 25 ms for up to 12 s),
// starts `{bin} app-server ... --stdio`, sends the initialize request and
// waits up to 10 s for Codex to write a fresh `models_cache.json` into the
// Codex home, then stores the shared catalog atomically. A failed refresh is
// recorded for 300 s, during which launches use the stale catalog (or
// Codex's own fetch) with a note instead of trying again.
//
// Files, under <state>/tallyforge/codex-model-catalog: "<id>.json",
// "<id>.lock" (never removed) and "<id>.failure.json". That directory and
// those above it are made private and checked first (state_dir.hpp); one
// that is refused is neither read nor written, and the launch goes on with
// Codex's own fetch and a note.
//
// Never fails: every problem ends in an outcome that lets Codex run, at
// worst without a path, with a one-line note for the user. Thread-safe:
// calls in one process exclude each other through the lock file just as
// calls in different processes do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/harness/identity.hpp"

namespace tallyforge::io {

struct CatalogRequest {
  std::string bin;                  // the Codex executable, run by name or path
  std::vector<domain::EnvVar> env;  // the launch's variables, applied in order
  std::vector<std::string> unset;   // names the launch removes
  std::uint64_t refresh_seconds =
      domain::config_default(&domain::HarnessSettings::model_catalog_refresh_seconds);
  std::optional<std::string> cwd;  // the launch's working directory
};

struct CatalogOutcome {
  std::optional<std::string> path;  // hand to Codex; none: Codex fetches its own
  std::optional<std::string> note;  // present only after a failed refresh

  bool operator==(const CatalogOutcome&) const = default;
};

CatalogOutcome shared_codex_catalog(const CatalogRequest& request);

}  // namespace tallyforge::io
