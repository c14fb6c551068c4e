#include "core/domain/run/run_values.hpp"

namespace tallyforge::domain {
namespace {

// The request's value, else the merged configuration's, else the key's
// built-in value.
template <auto Member, class T>
T chosen(const std::optional<T>& requested, const FileConfig& config) {
  if (requested) return *requested;
  return (config.*Member).value_or(config_default(Member));
}

// A list option replaces the configured list when given at all.
TextList chosen_list(const TextList& requested, const std::optional<TextList>& configured) {
  if (!requested.empty()) return requested;
  return configured.value_or(TextList{});
}

// `--mode` (or a shorthand), else `mode` from any layer, else `bypass` from
// any layer (true is bypass, false is default), else the built-in mode: a
// `mode` anywhere beats a `bypass` anywhere because the merge keeps the two
// keys apart.
PermissionMode chosen_mode(const RunRequest& request, const FileConfig& config) {
  if (request.mode) return *request.mode;
  if (config.mode) return *config.mode;
  if (config.bypass) return *config.bypass ? PermissionMode::bypass : PermissionMode::default_;
  return config_default(&FileConfig::mode);
}

}  // namespace

RunValues resolve_run_values(const RunRequest& request, const FileConfig& config) {
  RunValues values;
  const bool selection_given = request.all || !request.harness.empty();
  values.all =
      selection_given ? request.all : config.all.value_or(config_default(&FileConfig::all));
  values.harnesses = selection_given ? request.harness : config.harnesses.value_or(TextList{});
  values.exclude = chosen_list(request.exclude, config.exclude);
  values.models = chosen_list(request.model, config.models);
  values.mode = chosen_mode(request, config);
  values.timeout = request.timeout ? request.timeout : config.timeout;
  values.output_format = request.output_format ? request.output_format : config.output_format;
  values.stream = chosen<&FileConfig::stream>(request.stream, config);
  values.schema_max_retries =
      chosen<&FileConfig::schema_max_retries>(request.schema_max_retries, config);
  values.server_overloaded_max_retries = chosen<&FileConfig::server_overloaded_max_retries>(
      request.server_overloaded_max_retries, config);
  values.max_parallel = request.max_parallel ? request.max_parallel : config.max_parallel;
  values.run_mode = chosen<&FileConfig::run_mode>(request.run_mode, config);
  values.run_mode_explicit = request.run_mode.has_value() || config.run_mode.has_value();
  // A flag without a negation: given, it is true; absent, the configuration
  // decides.
  values.require_available =
      request.require_available ||
      config.require_available.value_or(config_default(&FileConfig::require_available));
  values.history = chosen<&FileConfig::history>(request.history, config);
  values.batch_strategy = request.batch_strategy.value_or(k_default_batch_strategy);
  return values;
}

}  // namespace tallyforge::domain
