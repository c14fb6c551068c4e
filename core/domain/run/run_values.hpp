// The settings of a run that exist both as `run` options and as
// configuration keys, each decided by one precedence: the request's value
// (the command line), else the merged configuration's (whose layers already
// rank the environment over the project file over the user file), else the
// key's built-in value from the configuration key table. No reader of these
// settings writes a default of its own, so what `config` shows as a default
// is what a run acts on.
//
// Two settings combine several keys: the permission mode (`--mode`, its
// shorthands, then `mode`, then `bypass`) and the selection (the command
// line's `--all`/`--harness` replace the configured `all` and `harnesses`
// as a whole; `--exclude` replaces `exclude`).
//
// Leaves out the settings that need files (prompts, schema, system prompt)
// and every check: resolving cannot fail. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain/config/config.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/domain/run/run_request.hpp"

namespace tallyforge::domain {

// `--batch-strategy` has no configuration key; its default lives here.
inline constexpr BatchStrategy k_default_batch_strategy = BatchStrategy::speed;

// Every field is set by resolve_run_values; the initializers only keep the
// record value-initialized and are no defaults.
struct RunValues {
  bool all{};
  TextList harnesses{};
  TextList exclude{};
  TextList models{};
  PermissionMode mode{};
  std::optional<std::uint64_t> timeout{};       // none: no time limit was chosen
  std::optional<OutputFormat> output_format{};  // none: each harness's own
  bool stream{};
  std::uint32_t schema_max_retries{};
  std::uint32_t server_overloaded_max_retries{};
  std::optional<std::uint64_t> max_parallel{};  // none: every job at once
  RunMode run_mode{};
  bool run_mode_explicit{};  // set by the request or some layer
  bool require_available{};
  bool history{};
  BatchStrategy batch_strategy{};
};

RunValues resolve_run_values(const RunRequest& request, const FileConfig& config);

}  // namespace tallyforge::domain
