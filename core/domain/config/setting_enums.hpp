// The four closed value sets that run through configuration files, the
// environment layer, the command line, history records and JSON documents:
// PermissionMode, RunMode, OutputFormat and AppServerMode.
//
// Each member's position is its ordinal (the registry's per-harness tables
// index by it), and its spelling is the one text that names it anywhere.
// Names and exact lookups come from support::enum_name / enum_from_name, and
// support::read_enum_name gives a TOML file's or a JSON record's reading
// with its "unknown variant" message; this module adds the readers whose refusals carry a
// user-facing message (returned as text for the caller to wrap: a usage error, an environment
// override error or a config file error). Every reader is byte-exact: no case
// folding, no trimming, no aliases. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {

// How much a harness may do without asking, from read-only up to bypass.
// `default` and `auto` are keywords, hence the trailing underscores.
enum class PermissionMode : std::uint8_t { read_only, plan, default_, edit, auto_, bypass };

// All selected harnesses at once, or one after another as a fallback chain.
enum class RunMode : std::uint8_t { parallel, fallback };

// The dialect a harness is asked to print.
enum class OutputFormat : std::uint8_t { text, json, stream_json };

// Whether a controlled Codex turn runs on the pooled shared app-server.
enum class AppServerMode : std::uint8_t { shared, per_dispatch };

inline constexpr std::array<std::string_view, 6> k_permission_mode_names = {
    "read-only", "plan", "default", "edit", "auto", "bypass"};
inline constexpr std::array<std::string_view, 2> k_run_mode_names = {"parallel", "fallback"};
inline constexpr std::array<std::string_view, 3> k_output_format_names = {"text", "json",
                                                                          "stream-json"};
inline constexpr std::array<std::string_view, 2> k_app_server_mode_names = {"shared",
                                                                            "per-dispatch"};

constexpr std::span<const std::string_view> enum_names(PermissionMode) {
  return k_permission_mode_names;
}
constexpr std::span<const std::string_view> enum_names(RunMode) { return k_run_mode_names; }
constexpr std::span<const std::string_view> enum_names(OutputFormat) {
  return k_output_format_names;
}
constexpr std::span<const std::string_view> enum_names(AppServerMode) {
  return k_app_server_mode_names;
}

// The permission mode spelled exactly `text`, else
// "must be one of read-only, plan, default, edit, auto, bypass, got `{text}`".
std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text);

// Readers of the environment layer's variables; the error names the variable:
// "`TALLYFORGE_MODE` must be one of read-only, ..., got `{value}`",
// "`TALLYFORGE_RUN_MODE` must be one of `parallel`, `fallback`, got `{value}`",
// "`TALLYFORGE_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `{value}`".
std::expected<PermissionMode, std::string> parse_env_permission_mode(std::string_view value);
std::expected<RunMode, std::string> parse_env_run_mode(std::string_view value);
std::expected<OutputFormat, std::string> parse_env_output_format(std::string_view value);

}  // namespace tallyforge::domain
