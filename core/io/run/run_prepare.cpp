/*
 * Turns each candidate into one entry of a PreparedRun, either a result known without running or a
 * runnable entry whose job index points into the jobs. prepare_candidates drives the helpers:
 * launch_request settles model, arguments and delivery, deliver_long_texts may then change the
 * delivery and add a system file, and launch_environment collects the variables. The launch plan
 * of a runnable candidate is built after all of these, since it has to see every change to the
 * request. codex_config_files reuses the environment and unset helpers, so it looks for the Codex
 * home with the same variables a launch gets. The first error ends the loop and leaves earlier
 * entries in the PreparedRun.
 */
#include "core/io/run/run_prepare.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/prompt_delivery.hpp"
#include "core/domain/mock/mock_switch.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/io/harness/codex_home.hpp"
#include "core/io/harness/executables.hpp"
#include "core/io/harness/identity.hpp"
#include "core/io/harness/model_catalog.hpp"
#include "core/io/printer.hpp"
#include "core/support/assert.hpp"
#include "core/support/saturating.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

using domain::CoreError;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Shown as the catalog path in a dry run's command, because the real path comes from
// shared_codex_catalog, which a dry run does not call.
constexpr std::string_view k_catalog_placeholder = "<shared model catalog>";

bool bound_to_session(const RunSettings& settings, const domain::RunCandidate& candidate) {
  // Compares whole selector texts, so a session bound to `codex` does not match a candidate
  // selected as `codex:work`.
  return settings.session && settings.session->harness == candidate.selector;
}

// Under `--control` a harness with a control mechanism takes its prompt
// inside its own protocol.
bool controlled(const RunSettings& settings, const domain::HarnessSpec& spec) {
  return settings.shape.control && spec.control.has_value();
}

// The launch request of one candidate, with its reasoning settled.
domain::Result<domain::LaunchRequest> launch_request(const RunSettings& settings,
                                                     const domain::RunCandidate& candidate,
                                                     const std::string& bin,
                                                     domain::OutputFormat format) {
  const domain::FileConfig& config = settings.loaded.config;
  const domain::HarnessSpec& spec = *candidate.spec;
  domain::LaunchRequest request;
  // The request stores a pointer to the spec, not a copy. The spec must therefore outlive the
  // request, which ends up in PreparedRun::requests.
  request.spec = &spec;
  request.bin = bin;
  request.prompt = candidate.prompt;
  request.model = candidate.model;

  // A reasoning value given for the run applies to every candidate; the configured one is looked
  // up by selector only when the run has none.
  std::optional<std::string> reasoning = settings.reasoning;
  if (!reasoning) {
    if (auto configured = domain::lookup_reasoning(config, candidate.selector)) {
      reasoning = std::string(*configured);
    }
  }
  if (reasoning) {
    TALLYFORGE_ASSERT(
        domain::supports_reasoning(spec),
        "validate_reasoning refused a reasoning value for a harness without delivery");
    // Some harnesses take reasoning as part of the model name, so without a model there is nothing
    // to append to and the launch is refused. With model `m` and suffix `-high` the request asks
    // for `m-high`, and no reasoning arguments are added.
    if (auto suffix = domain::reasoning_model_suffix(spec.reasoning, *reasoning)) {
      if (!request.model) return std::unexpected(CoreError::reasoning_needs_model(spec.id));
      *request.model += *suffix;
    } else {
      // This assigns instead of appending, so it has to stay ahead of the configured arguments,
      // the passthrough words and the mock hook arguments, which are added behind it in that
      // order.
      request.extra_args = domain::build_reasoning_args(spec.reasoning, *reasoning);
    }
  }
  for (const std::string& arg : domain::lookup_args(config, candidate.selector)) {
    request.extra_args.push_back(arg);
  }
  request.extra_args.insert(request.extra_args.end(), settings.passthrough.begin(),
                            settings.passthrough.end());
  // Looked up by harness id, not by selector, so variants of one harness share the same hook
  // arguments.
  if (auto hook = settings.mock_hook_args.find(spec.id); hook != settings.mock_hook_args.end()) {
    request.extra_args.insert(request.extra_args.end(), hook->second.begin(), hook->second.end());
  }

  request.system = settings.system;
  if (settings.resume) {
    request.resume_id = settings.resume->session;
    request.fork = settings.resume->fork;
  }
  // The named session's own conversation wins on the candidate it binds.
  if (bound_to_session(settings, candidate) && settings.session->token) {
    // A bound session that has no token yet leaves the id from settings.resume in place.
    request.resume_id = settings.session->token;
  }
  // False for a harness without native support even when a schema is set; the schema text still
  // reaches build_launch_plan as its own argument.
  request.native_schema = settings.schema.has_value() && spec.supports_native_schema;
  request.plugins = domain::lookup_plugins(config, candidate.selector);
  request.apps = domain::lookup_apps(config, candidate.selector);
  request.analytics = domain::lookup_analytics(config, candidate.selector);
  request.output_format = format;
  request.mode = settings.shape.mode;
  // The protocol is tested first, so a controlled harness that otherwise always reads its prompt
  // from standard input still gets protocol delivery. When neither case holds, the request keeps
  // its default delivery.
  if (controlled(settings, spec)) {
    request.delivery = domain::PromptDelivery::protocol;
  } else if (spec.prompt_always_stdin) {
    request.delivery = domain::PromptDelivery::standard_input;
  }
  return request;
}

// The variables of a candidate's launch, least specific first.
domain::Result<EnvPairs> launch_environment(const RunSettings& settings,
                                            const domain::RunCandidate& candidate) {
  const domain::HarnessSpec& spec = *candidate.spec;
  // Pairs are appended without removing duplicates, so the order carries the precedence. If the
  // spec sets `A=1` and `--env` sets `A=2`, both are in the list and the more specific one comes
  // later.
  EnvPairs pairs;
  for (const domain::EnvPair& pair : spec.env) pairs.emplace_back(pair.name, pair.value);
  if (const domain::ModeSpec* mode = domain::find_mode(spec, settings.shape.mode)) {
    for (const domain::EnvPair& pair : mode->env) pairs.emplace_back(pair.name, pair.value);
  }
  TRY_ASSIGN(const std::vector<domain::EnvVar> identity,
             resolve_identity(settings.loaded.config, candidate.selector, settings.working_dir));
  for (const domain::EnvVar& var : identity) pairs.emplace_back(var.name, var.value);
  for (const domain::EnvEntry& entry : settings.extra_env)
    pairs.emplace_back(entry.name, entry.value);
  // Only the program itself, standing in for this harness, may become the
  // mock: a real harness never sees the switch.
  if (settings.mock_selectors.contains(candidate.selector)) {
    pairs.emplace_back(domain::k_mock_switch_var, "1");
  }
  return pairs;
}

std::vector<std::string> names_to_unset(const domain::FileConfig& config,
                                        const std::string& selector) {
  const domain::VariantConfig* variant = domain::lookup_variant_config(config, selector);
  // A selector without variant configuration and a variant without `unset_env` both give an empty
  // list.
  if (variant == nullptr || !variant->unset_env) return {};
  return *variant->unset_env;
}

// Moves what is too long off the argument list; prints what has to stay.
domain::Result<void> deliver_long_texts(const RunSettings& settings, domain::LaunchRequest& request,
                                        std::size_t job_index, TempFiles& temp_files) {
  const domain::HarnessSpec& spec = *request.spec;
  // The plan is made from sizes, with 0 for a missing system prompt, and from the delivery
  // launch_request chose, which it may replace below.
  const domain::LongTextPlan plan = domain::plan_long_texts(
      spec, request.prompt.size(), settings.system ? settings.system->size() : 0, request.delivery);
  if (plan.system_file) {
    // The system prompt is dereferenced unchecked, so the plan may ask for a file only when there
    // is one. Process id and job index go into the name to tell apart two candidates of the same
    // harness. TempFiles belongs to the run, so the file outlasts this call.
    auto path = temp_files.create(domain::temp_input_name(spec.id, ::getpid(), job_index),
                                  *settings.system);
    if (!path) {
      return std::unexpected(CoreError::temp_file_write(
          path.error().path, domain::SystemError::from_os_error(path.error().error)));
    }
    request.system_file = std::move(*path);
  }
  request.delivery = plan.delivery;
  if (plan.prompt_warning) write_warning(*plan.prompt_warning);
  if (plan.system_warning) write_warning(*plan.system_warning);
  return {};
}

}  // namespace

domain::Result<std::vector<std::string>> codex_config_files(
    const RunSettings& settings, const std::vector<domain::RunCandidate>& candidates) {
  std::vector<std::string> files;
  for (const domain::RunCandidate& candidate : candidates) {
    // Compares the harness id, so variants of `codex` are included.
    if (candidate.spec->id != "codex") continue;
    TRY_ASSIGN(const EnvPairs pairs, launch_environment(settings, candidate));
    std::vector<domain::EnvVar> env;
    for (const auto& [name, value] : pairs) env.push_back({name, value});
    const std::vector<std::string> unset =
        names_to_unset(settings.loaded.config, candidate.selector);
    const auto home = launch_codex_home(env, unset, settings.cwd);
    // A candidate whose Codex home cannot be determined adds no file and is not an error.
    if (!home) continue;
    std::string file = (*home / "config.toml").string();
    // The linear search keeps candidate order; two candidates sharing one home give a single file.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

domain::Result<void> prepare_candidates(const RunSettings& settings,
                                        const std::vector<domain::RunCandidate>& candidates,
                                        PreparedRun& prepared, bool history_open) {
  const domain::FileConfig& config = settings.loaded.config;
  std::optional<std::string_view> schema_text;
  if (settings.schema) schema_text = settings.schema->schema_text;

  // One warning per harness, however many of its candidates substitute.
  std::vector<std::string_view> substituted;
  for (const domain::RunCandidate& candidate : candidates) {
    const domain::HarnessSpec& spec = *candidate.spec;
    // The slot is added before any `continue`, so turn_prompts stays parallel to the candidates.
    // It stays empty for settled and uncontrolled ones.
    prepared.turn_prompts.emplace_back();
    const domain::ResolvedBinary bin =
        resolve_harness_binary(spec, candidate.selector, settings.bins);
    const domain::OutputFormat format = domain::candidate_output_format(
        spec, {.explicit_format = settings.shape.explicit_format,
               .history_open = history_open,
               .events_wanted = settings.events || settings.shape.stream,
               .bound_session = bound_to_session(settings, candidate),
               .controlled = controlled(settings, spec),
               .schema = settings.schema.has_value()});
    // History telemetry is read from the events of the harness's own timing
    // dialect, which only that format prints.
    if (history_open && spec.provider_timing && format != spec.provider_timing->format) {
      return std::unexpected(domain::CoreError::history_format_conflict(
          spec.id, support::enum_name(spec.provider_timing->format), support::enum_name(format)));
    }
    if (auto warning =
            domain::format_substitution_warning(spec, settings.shape.explicit_format, format);
        warning &&
        std::find(substituted.begin(), substituted.end(), spec.id) == substituted.end()) {
      substituted.push_back(spec.id);
      write_warning(*warning);
    }
    TRY_ASSIGN(domain::LaunchRequest request,
               launch_request(settings, candidate, bin.program, format));
    const bool shared_catalog =
        spec.id == "codex" && domain::lookup_shared_model_catalog(config, candidate.selector);
    // The model is read after launch_request, so a reasoning suffix is part of the model the
    // result reports.
    domain::AttemptFacts facts{&spec, bin.bin, {}, format, candidate.batch_prompt, request.model};

    // Candidates settled without a run.
    if (settings.print_command) {
      if (shared_catalog) request.catalog_path = std::string(k_catalog_placeholder);
      // This branch comes before the temporary files and the catalog call, so a dry run triggers
      // neither. A missing executable does not stop it: its availability is only passed on to the
      // planned result.
      domain::LaunchPlan plan = domain::build_launch_plan(request, schema_text);
      facts.command = std::move(plan.argv);
      domain::HarnessResult planned = domain::planned_result(std::move(facts), bin.available);
      planned.command_stdin = std::move(plan.stdin_text);
      prepared.entries.emplace_back(std::move(planned));
      continue;
    }
    // Tested before the credentials, so a harness lacking both is reported as not installed. The
    // command is still built, to let the result show what would have run.
    if (!bin.available) {
      facts.command = domain::build_launch_plan(request, schema_text).argv;
      prepared.entries.emplace_back(domain::not_installed_result(std::move(facts)));
      continue;
    }
    if (auto missing = missing_credential(config, candidate.selector)) {
      facts.command = domain::build_launch_plan(request, schema_text).argv;
      prepared.entries.emplace_back(domain::missing_credentials_result(std::move(facts), *missing));
      continue;
    }

    // Computed for each candidate because whether the mode can hang depends on the harness.
    TRY_ASSIGN(const std::uint64_t deadline_seconds,
               domain::compute_deadline(settings.timeout_given, settings.timeout_seconds,
                                        domain::mode_hangs(spec, settings.shape.mode),
                                        monotonic_now_ns()));
    // Taken before the push, so it is the index this job will get. Settled candidates add no job:
    // if candidates 0 and 2 are settled, candidate 3 gets job 1.
    const std::size_t job_index = prepared.jobs.size();
    TRY(deliver_long_texts(settings, request, job_index, prepared.temp_files));
    TRY_ASSIGN(EnvPairs env, launch_environment(settings, candidate));
    std::vector<std::string> unset = names_to_unset(config, candidate.selector);
    if (shared_catalog) {
      // The catalog call gets the same program, variables, unset names and directory as the job
      // itself. The variables are copied, since the job still takes `env` afterwards.
      CatalogRequest catalog{
          bin.program,
          {},
          unset,
          domain::lookup_model_catalog_refresh_seconds(config, candidate.selector),
          settings.cwd};
      for (const auto& [name, value] : env) catalog.env.push_back({name, value});
      CatalogOutcome outcome = shared_codex_catalog(catalog);
      // Path and note are independent: without a path the candidate still launches, only with no
      // catalog path in its request.
      if (outcome.path) request.catalog_path = std::move(outcome.path);
      if (outcome.note) write_warning(candidate.selector + ": " + *outcome.note);
    }
    domain::LaunchPlan plan = domain::build_launch_plan(request, schema_text);
    if (controlled(settings, spec)) prepared.turn_prompts.back() = plan.prompt;
    // Converting seconds to nanoseconds multiplies by 1,000,000,000, so a very large deadline is
    // clamped instead of overflowing.
    const auto timeout = support::saturating_seconds<std::chrono::nanoseconds>(deadline_seconds);
    // No early return lies between this push and the one into `requests`, which keeps the two
    // lists parallel and the job index valid.
    prepared.jobs.push_back({std::move(plan.argv), settings.cwd, std::move(env), std::move(unset),
                             std::move(plan.stdin_text), timeout});
    prepared.entries.emplace_back(
        RunnableEntry{bin.bin, candidate.batch_prompt, request.model, &spec, job_index, format});
    // Moved last, because the entry above still reads the request's model.
    prepared.requests.push_back(std::move(request));
  }
  return {};
}

}  // namespace tallyforge::io
