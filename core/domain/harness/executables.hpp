// Which executable stands for a harness selection: the pure half of
// executable discovery.
//
// A command builds one BinResolver from its `--bin ID=PATH` values and the
// configuration, then asks choose_harness_bin for each selected harness. The
// executable is chosen by the first rule that gives a value:
//   1. the `--bin` override of the whole selector,
//   2. for "<id>:<variant>", the `--bin` override of the base id,
//   3. the variable TALLYFORGE_BIN_<SELECTOR>,
//   4. for "<id>:<variant>", the variable of the base id,
//   5. the configured `bin` of the whole selector (a variant reaches its
//      harness's `bin` through its own "<id>:<variant>" entry only),
//   6. the registry's default executable.
// A variable counts only when it is set, non-empty and valid UTF-8. Keys and
// values are used exactly as given: no case folding, trimming or "~"
// expansion. Also here: the reading of a `--version` answer.
//
// Leaves out: searching the file system and running the probe (core/io/
// executables.hpp).
//
// Failure: parse_bin_overrides fails with InvalidBinOverride or
// UnknownHarness; nothing else fails. Pure; a built resolver may be read from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/config/config.hpp"
#include "core/domain/config/config_env.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

// Both maps are keyed by the exact selector text.
struct BinResolver {
  // From `--bin` values: ID as typed -> PATH as typed.
  std::map<std::string, std::string, std::less<>> overrides{};
  // From the configuration: "<id>" or "<id>:<variant>" -> its `bin`.
  std::map<std::string, std::string, std::less<>> configured{};
};

// The answer for one selector.
struct ResolvedBinary {
  // The chosen name or path, exactly as chosen.
  std::string bin{};
  // Where the search found it; absent when it was not found.
  std::optional<std::string> path{};
  bool available = false;
  // What to start: for a name with a "/" that was found, the found path,
  // which is absolute, so a relative path means the same file whatever
  // working directory the child gets (`--cwd`); else `bin`, a bare name being
  // left to the system's own program search.
  std::string program{};
};

// The `--bin` values in order; a later value for the same ID wins. A value
// without "=", with nothing before its first "=" or nothing after it fails
// with InvalidBinOverride carrying the whole value; an ID whose harness id
// (the part before any ":") is not in the registry fails with
// UnknownHarness.
Result<BinResolver> parse_bin_overrides(std::span<const std::string> values);

// `resolver` with its configured map replaced.
BinResolver set_configured_bins(BinResolver resolver,
                                std::map<std::string, std::string, std::less<>> configured);

// The configured map of a command: each harness table's `bin` under its id,
// and for every declared variant the `bin` that applies to "<id>:<variant>"
// (its own, else its harness's).
std::map<std::string, std::string, std::less<>> configured_bin_map(const FileConfig& config);

// "TALLYFORGE_BIN_" and the selector upper-cased (ASCII), "-" and ":" as "_".
std::string bin_override_var(std::string_view selector);

// The executable chosen for `selector` (the rules above); `environment` is
// the process environment.
std::string choose_harness_bin(const HarnessSpec& spec, std::string_view selector,
                               const BinResolver& resolver, const EnvironmentMap& environment);

// The first line of a process's output that is not blank, with its Unicode
// white space trimmed; lines end at "\n" (one "\r" before it is dropped) and
// invalid UTF-8 reads as U+FFFD.
std::optional<std::string> first_nonempty_line(std::string_view output);

}  // namespace tallyforge::domain
