/*
 * Combines the request, the configuration and the environment into one RunSettings, or stops at
 * the first thing that makes the run impossible. resolve_run_settings fills the struct in stages:
 * directories and configuration, prompts and schema, the harness selection with the run shape, and
 * last the inputs for preparation. Later stages read what earlier ones stored; check_selection in
 * particular needs the selectors, models, working directory and shape in place. Standard input can
 * be consumed only once, so gather_prompts also looks at the system prompt file before it reads
 * anything. Warnings may already be printed when a later check refuses the run.
 */
#include "core/io/run/run_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/run/run_candidates.hpp"
#include "core/domain/run/run_values.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/self_launch.hpp"
#include "core/io/run/run_directories.hpp"
#include "core/io/session/run_session.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;

constexpr std::string_view k_stdin_name = "<stdin>";

// The error-code overload does not throw when the current directory cannot be read, for instance
// because it was removed; "." then keeps relative paths usable.
std::string current_dir_or_dot() {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  return error ? std::string(".") : cwd.string();
}

domain::SystemError not_utf8() {
  return domain::SystemError::from_message("stream did not contain valid UTF-8");
}

// A file (or standard input for "-") read whole as UTF-8 text, within the
// input size limit. A prompt file may be a pipe (`--prompt-file
// <(make-prompt)`) and is read as it comes; a schema or system prompt file
// must be a regular file, so that a FIFO nobody writes cannot block the run.
std::expected<std::string, domain::SystemError> read_text(
    const std::string& path, support::InputKind kind = support::InputKind::any) {
  // For "-" the kind is not consulted, so the regular-file rule applies to named paths only.
  auto content =
      path == "-" ? support::read_input(STDIN_FILENO) : support::read_input_file(path, kind);
  if (!content) return std::unexpected(domain::SystemError::from_os_error(content.error()));
  if (!support::is_valid_utf8(*content)) return std::unexpected(not_utf8());
  return std::move(*content);
}

std::string shown_path(const std::string& path) {
  return path == "-" ? std::string(k_stdin_name) : path;
}

domain::Result<std::vector<std::string>> gather_prompts(const domain::RunRequest& request) {
  // Counted before any read, because a second read of standard input would find it already
  // drained. One "-" prompt file together with a "-" system file is refused by the first check;
  // two "-" prompt files alone reach the second with a count of 2.
  const auto dashes =
      std::count(request.prompt_file.begin(), request.prompt_file.end(), std::string("-"));
  if (request.system_file == "-" && dashes > 0) {
    return std::unexpected(CoreError::stdin_read_twice(2));
  }
  if (dashes > 1) {
    return std::unexpected(
        CoreError::stdin_prompt_file_repeated(static_cast<std::uint64_t>(dashes)));
  }
  // Typed prompts come first, then the files in the order given. resolve_run_settings passes the
  // number of typed prompts to check_prompts as the boundary: with two typed prompts and one file,
  // index 2 is the file's text.
  std::vector<std::string> prompts = request.prompt;
  for (const std::string& file : request.prompt_file) {
    auto text = read_text(file);
    if (!text) return std::unexpected(CoreError::prompt_file_read(shown_path(file), text.error()));
    prompts.push_back(std::move(*text));
  }
  // Only a request without any prompt source ends here. An empty file has already added an empty
  // string to the list.
  if (prompts.empty()) return std::unexpected(CoreError::no_prompt());
  return prompts;
}

domain::Result<std::optional<domain::CompiledSchema>> read_schema(const domain::RunRequest& request,
                                                                  const domain::FileConfig& config,
                                                                  const std::string& dir) {
  std::string path;
  // The request's path is used as typed, while a relative configured path is joined to the run's
  // directory: `s.json` with the directory `/work` becomes `/work/s.json`.
  if (request.schema) {
    path = request.schema->string();
  } else if (config.schema_file) {
    const fs::path configured(*config.schema_file);
    path = configured.is_absolute() ? configured.string() : (fs::path(dir) / configured).string();
  } else {
    // Having no schema is a success with an empty optional, which the caller can tell apart from
    // an error.
    return std::nullopt;
  }
  auto text = read_text(path, support::InputKind::regular_file);
  if (!text) return std::unexpected(CoreError::schema_file_read(path, text.error()));
  auto compiled = domain::compile_schema(*text);
  if (!compiled) return std::unexpected(CoreError::invalid_schema(compiled.error().reason));
  return std::move(*compiled);
}

// Every entry that names a variant must name a declared one.
domain::Result<void> check_variants(const domain::FileConfig& config,
                                    const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // An entry without a colon passes unjudged, since this loop looks at variants only. An
    // undeclared `codex:work` is split at the first colon, and the error names both `codex` and
    // `work`.
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || domain::lookup_variant_config(config, entry) != nullptr) {
      continue;
    }
    return std::unexpected(
        CoreError::unknown_variant(entry, entry.substr(0, colon), entry.substr(colon + 1)));
  }
  return {};
}

domain::Result<std::optional<std::string>> read_system_prompt(const domain::RunRequest& request,
                                                              const domain::FileConfig& config) {
  // The first source present wins: text in the request, then the request's file, then the
  // configuration. Presence counts, not content, so an empty text in the request still replaces
  // the configured prompt.
  if (request.system) return request.system;
  if (request.system_file) {
    auto text = read_text(*request.system_file, support::InputKind::regular_file);
    if (!text) {
      return std::unexpected(
          CoreError::system_file_read(shown_path(*request.system_file), text.error()));
    }
    return std::move(*text);
  }
  return config.system;
}

// The overrides of `--bin`, then every `--mock-harness` selection as this
// very program.
domain::Result<domain::BinResolver> executable_overrides(
    const domain::RunRequest& request, const domain::FileConfig& config,
    const std::vector<std::string>& selectors) {
  std::vector<std::string> values = request.bin;
  if (!request.mock_harness.empty()) {
    std::optional<std::string> self;
    for (const std::string& mock : request.mock_harness) {
      // The whole selector text must match, so a variant has to be named here exactly as it was
      // selected.
      if (std::find(selectors.begin(), selectors.end(), mock) == selectors.end()) {
        return std::unexpected(CoreError::mock_harness_not_selected(mock));
      }
      // The program's own path is looked up once, and only when a selected mock needs it, so runs
      // without mocks cannot fail on it.
      if (!self) {
        auto path = running_program_path();
        if (!path) {
          return std::unexpected(
              CoreError::mock_harness_executable(domain::SystemError::from_os_error(path.error())));
        }
        self = std::move(*path);
      }
      // Written in the `name=path` form of a `--bin` value and placed after those, so
      // parse_bin_overrides handles both kinds in one pass.
      values.push_back(mock + "=" + *self);
    }
  }
  TRY_ASSIGN(domain::BinResolver resolver, domain::parse_bin_overrides(values));
  return domain::set_configured_bins(std::move(resolver), domain::configured_bin_map(config));
}

// Whether the candidate the named session binds to reports its session id
// through a JSON-RPC dialogue or an HTTP control server.
bool session_reported_by_protocol(const RunSettings& s) {
  if (!s.session) return false;
  // Relies on selectors and selection lining up by index. The first match decides; a harness
  // without a control mechanism gives false, so its session still goes through the format check.
  for (std::size_t i = 0; i < s.selectors.size() && i < s.selection.size(); ++i) {
    if (s.selectors[i] != s.session->harness) continue;
    const std::optional<domain::ControlMechanism> mechanism = s.selection[i]->control;
    return mechanism && *mechanism != domain::ControlMechanism::claude_control_request;
  }
  return false;
}

// The checks and choices that need the selection and the effective settings.
domain::Result<void> check_selection(const domain::RunRequest& request,
                                     const domain::RunValues& values, RunSettings& s) {
  const domain::FileConfig& config = s.loaded.config;
  domain::RunShape& shape = s.shape;
  // Has to come first: the control check below takes the front model as the only one, which holds
  // because this call refuses a controlled fan-out.
  TRY(domain::check_run_shape(shape));
  if (shape.control) {
    // Under --control one model at most: a fan-out over models is refused above.
    for (std::size_t i = 0; i < s.selectors.size() && i < shape.candidates.size(); ++i) {
      // The run's own model is judged first and the selector's configured one only in its absence.
      // If neither exists, the check receives an empty optional.
      std::optional<std::string> model;
      if (!s.models.empty()) {
        model = s.models.front();
      } else if (auto configured = domain::lookup_model(config, s.selectors[i])) {
        model = std::string(*configured);
      }
      // The last argument tells whether the request itself named a model, as opposed to the
      // configuration.
      TRY_ASSIGN(const std::optional<std::string> warning,
                 domain::check_control_model(*shape.candidates[i], model, !request.model.empty()));
      if (warning) write_warning(*warning);
    }
  }
  // Reads working_dir and the completed shape, and its result feeds the session format check that
  // follows.
  TRY_ASSIGN(s.session, resolve_session_binding({.session = request.session,
                                                 .session_dir = request.session_dir,
                                                 .selectors = s.selectors,
                                                 .candidates = shape.candidates,
                                                 .batch = shape.batch(),
                                                 .fallback = shape.chain(),
                                                 .working_dir = s.working_dir,
                                                 .control = shape.control,
                                                 .dry_run = request.print_command}));
  // A harness that speaks its own protocol under `--control` reports its
  // session id there, whatever output format its command line was given.
  if (!(shape.control && session_reported_by_protocol(s))) {
    TRY(domain::check_session_format(s.session, shape.explicit_format));
  }
  TRY(domain::validate_stream_mode(shape.stream, shape.candidates.size(), shape.batch(),
                                   shape.schema, shape.chain()));
  TRY(domain::check_mode(shape.mode, shape.candidates));

  s.timeout_given = values.timeout.has_value();
  s.timeout_seconds = values.timeout.value_or(0);  // read only when given
  // The computed value is dropped; the call is here to refuse an impossible timeout before any
  // candidate is prepared. The `false` leaves out the harness's hang behaviour, which
  // prepare_candidates supplies later.
  TRY(domain::compute_deadline(s.timeout_given, s.timeout_seconds, false, monotonic_now_ns()));

  // One flag per selector, in the order of the candidates, so the check can pair them by index.
  std::vector<bool> configured;
  for (const std::string& selector : s.selectors) {
    configured.push_back(domain::lookup_reasoning(config, selector).has_value());
  }
  TRY(domain::check_reasoning(request.reasoning.has_value(), shape.candidates, configured));

  // The option only silences these warnings; the mode and the deadline stay as they are.
  if (!request.permit_prompts) {
    for (const domain::HarnessSpec* spec : shape.candidates) {
      if (domain::mode_hangs(*spec, shape.mode)) {
        write_warning(
            domain::approval_warning(spec->id, shape.mode, s.timeout_given, s.timeout_seconds));
      }
    }
  }
  return {};
}

}  // namespace

// The steady clock never goes backwards when the system time is changed. Its values mean something
// only relative to each other, not as a date.
std::int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

domain::Result<RunSettings> resolve_run_settings(const domain::RunRequest& request) {
  RunSettings s;
  // Runs before the directory is used to find the configuration and the schema.
  TRY(check_run_directories(request));
  // Loading and gathering.
  const std::string dir = request.cwd ? request.cwd->string() : current_dir_or_dot();
  TRY_ASSIGN(s.loaded, load_config(ConfigSources{request.config, request.no_config, dir},
                                   process_environment()));
  const domain::FileConfig& config = s.loaded.config;
  // s.cwd stays unset when the request names no directory, while working_dir is derived in both
  // cases. A relative `src` requested from `/work` gives the working directory `/work/src`.
  if (request.cwd) s.cwd = request.cwd->string();
  std::error_code ignored;
  s.working_dir = fs::absolute(dir, ignored).string();
  TRY_ASSIGN(s.prompts, gather_prompts(request));
  TRY(domain::check_prompts(s.prompts, request.prompt.size(), request.prompt_file));
  const domain::RunValues values = domain::resolve_run_values(request, config);
  s.models = values.models;
  TRY_ASSIGN(s.schema, read_schema(request, config, dir));
  s.max_schema_retries = values.schema_max_retries;
  s.max_overload_retries = values.server_overloaded_max_retries;

  // Selection: `--exclude` narrows only `--all`.
  TRY(check_variants(config, values.harnesses));
  // Excluded entries are checked too, so an undeclared variant there is an error and not silently
  // ignored.
  TRY(check_variants(config, values.exclude));
  TRY_ASSIGN(s.selection,
             domain::resolve_harness_selection(values.all, values.harnesses, values.exclude));
  // Selectors and selection must line up by index; the session and control checks walk them in
  // parallel.
  s.selectors = domain::selector_texts(values.all, s.selection, values.harnesses);

  domain::RunShape& shape = s.shape;
  shape.candidates = s.selection;
  shape.prompt_count = s.prompts.size();
  shape.model_count = s.models.size();
  shape.fallback = values.run_mode == domain::RunMode::fallback;
  shape.run_mode_explicit = values.run_mode_explicit;
  shape.resume = request.resume.has_value();
  // The short circuit reads the fork flag only when there is something to resume.
  shape.fork = request.resume && request.resume->fork;
  shape.control = request.control;
  shape.session = request.session.has_value();
  shape.schema = s.schema.has_value();
  shape.stream = values.stream;
  shape.explicit_format = values.output_format;
  shape.mode = values.mode;
  // Must follow every shape assignment above, because a field filled in later would go unchecked.
  TRY(check_selection(request, values, s));

  s.strict_availability = shape.strict_availability(values.require_available);
  s.print_command = request.print_command;
  s.events = request.events;
  s.max_parallel = values.max_parallel;
  s.batch_strategy = values.batch_strategy;
  s.resume = request.resume;
  s.reasoning = request.reasoning;
  s.passthrough = request.passthrough;

  // Preparation inputs.
  TRY_ASSIGN(s.bins, executable_overrides(request, config, s.selectors));
  // Kept as selector texts, because launch_environment looks up the candidate's selector here to
  // decide who gets the mock switch.
  s.mock_selectors.insert(request.mock_harness.begin(), request.mock_harness.end());
  TRY_ASSIGN(s.extra_env, domain::parse_env_entries(request.env));
  // Comes after gather_prompts, which has already refused a request where prompt and system prompt
  // would both read standard input.
  TRY_ASSIGN(s.system, read_system_prompt(request, config));
  // Labels are checked even when history turns out to be off.
  auto labels = domain::parse_labels(request.history_label);
  if (!labels) return std::unexpected(CoreError::invalid_history_label(labels.error()));
  s.history = values.history;
  s.history_labels =
      domain::merge_labels(config.history_labels.value_or(domain::HistoryLabels{}), *labels);
  return s;
}

}  // namespace tallyforge::io
