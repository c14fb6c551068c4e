// Codex's trust of a project: the one a mocked Codex run works in, and the
// one `sync` writes Codex rules into.
//
// Codex runs a project's hooks only in a project it trusts, so a mocked run
// trusts the project for its one launch (codex_trust_names lists the
// directories that override names). A project the user explicitly marked
// untrusted in Codex's config.toml is another matter: the override would
// also let the project's own configuration run (its MCP servers, say), so
// check_codex_trust refuses the mocked run before anything runs. A project
// Codex has no entry for keeps the per-launch trust.
//
// Codex keys `[projects."<dir>"]` by the canonical working directory, and
// a directory without an entry of its own by the git root that holds it;
// the key is compared as written (a key naming a path through a link does
// not match).
//
// Failure: check_codex_trust returns MockHookRefused for a distrusted
// project; both it and codex_trusts_project return MockHookWiring for a
// config.toml that exists but cannot be read as a regular file within
// support::k_input_file_limit, or is not valid TOML (Codex would not start
// on it either). A missing file is no entry. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"

namespace tallyforge::io {

// The directories Codex may look the project's trust up under: the working
// directory as given and resolved, and the git root enclosing it.
std::vector<std::string> codex_trust_names(const std::string& project_dir);

// Refuses when a config.toml of `config_files` marks one of `names`
// untrusted.
domain::Result<void> check_codex_trust(std::span<const std::string> config_files,
                                       std::span<const std::string> names);

// Whether `config_file` trusts the project under one of `names` (a missing
// file trusts nothing); Codex loads a project's rules only then.
domain::Result<bool> codex_trusts_project(const std::string& config_file,
                                          std::span<const std::string> names);

}  // namespace tallyforge::io
