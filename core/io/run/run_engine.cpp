// The road of one `run`, as a list of steps:
//   1. settle the settings and refuse what cannot run (nothing has started);
//   2. open the history target (history on, not a dry run);
//   3. prepare the candidates: settled results and runnable jobs;
//   4. install the interrupt handler (not for a dry run);
//   5. open the control socket of a controlled run;
//   6. dispatch to exactly one runner, each candidate's history run begun
//      before it runs;
//   7. close down: the control report (the socket removed), stamp
//      selectors, write output files, append the history records, store the
//      named session's token, judge the exit, assemble the report and the
//      summary line.
// Temporary files belong to the prepared run and go with it on every return;
// so does the control socket, which its owner removes when an error return
// releases it.
#include "core/io/run/run_engine.hpp"

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/control/control_socket_path.hpp"
#include "core/domain/mock/mock_switch.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/domain/report/run_summary.hpp"
#include "core/domain/run/fallback_chain.hpp"
#include "core/domain/run/run_candidates.hpp"
#include "core/domain/servers/server_address.hpp"
#include "core/io/control/control_socket.hpp"
#include "core/io/mock/mock_wiring.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/run/controlled_turn.hpp"
#include "core/io/run/output_files.hpp"
#include "core/io/run/pooled_turn.hpp"
#include "core/io/run/run_dispatch.hpp"
#include "core/io/run/run_history.hpp"
#include "core/io/run/run_prepare.hpp"
#include "core/io/run/run_settings.hpp"
#include "core/io/session/run_session.hpp"
#include "core/support/assert.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

void install_handler() {
  if (auto installed = install_interrupt_handlers(); !installed) {
    write_warning("could not install the cancellation signal handler (" +
                  domain::SystemError::from_os_error(installed.error()).text() +
                  "); an interrupt will kill tallyforge and may leave a harness running");
  }
}

struct Dispatched {
  std::vector<domain::HarnessResult> results;
  std::optional<domain::FallbackSummary> fallback;
  bool forked = false;
};

// The worker pool: parallel runs, batches, model fan-outs and dry runs.
domain::Result<Dispatched> run_on_pool(const RunSettings& settings, PreparedRun& prepared,
                                       DispatchSettings dispatch) {
  dispatch.max_parallel =
      settings.max_parallel.value_or(std::max<std::size_t>(prepared.jobs.size(), 1));
  const bool min_tokens = settings.batch_strategy == domain::BatchStrategy::min_tokens;
  const bool batch = settings.shape.batch();
  bool fork = false;
  if (batch && min_tokens && !settings.print_command) {
    const domain::HarnessSpec& first = *settings.selection.front();
    fork = first.fork_reuses_cache && !prepared.jobs.empty();
    if (!first.fork_reuses_cache) {
      write_warning(
          "`--batch-strategy min-tokens` cannot reduce tokens on `" + std::string(first.id) +
          "` (no cache-reusing fork available); it only orders the calls. Token savings need a "
          "harness whose fork reuses the prompt cache (see `fork_reuses_cache` in `tallyforge "
          "list`).");
    }
  }
  Dispatched dispatched;
  std::vector<domain::JobOutcome> outcomes;
  if (fork) {
    TRY_ASSIGN(outcomes, run_forked_batch(prepared.jobs, prepared.requests, dispatch));
    dispatched.forked = prepared.requests.size() >= 2 && prepared.requests[1].resume_id.has_value();
  } else {
    // One wave of every job, except that a min-tokens batch runs its first
    // prompt alone to warm the prompt cache.
    const WaveList waves = candidate_waves(batch && min_tokens, prepared.jobs.size());
    TRY_ASSIGN(outcomes, run_waves(prepared.jobs, prepared.requests, waves, dispatch));
  }
  dispatched.results = collect_results(std::move(prepared.entries), std::move(outcomes),
                                       prepared.jobs, dispatch.schema);
  return dispatched;
}

// A controlled run's side channel: the socket an `interrupt` reaches and the
// context its turns share.
struct ControlChannel {
  std::unique_ptr<control::ControlServer> server;
  ControlledContext context;
};

domain::Result<std::optional<ControlChannel>> open_control_channel(const RunSettings& settings,
                                                                   PreparedRun& prepared) {
  if (!settings.shape.control || settings.print_command) return std::nullopt;
  TALLYFORGE_ASSERT(settings.session.has_value(),
                    "validate_control refuses --control without --session");
  const domain::HarnessSpec& first = *settings.selection.front();
  TALLYFORGE_ASSERT(first.control.has_value(),
                    "validate_control refuses a controlled harness with no mechanism");
  const domain::ControlSocketPath path =
      domain::control_socket_path(settings.session->sessions_dir, settings.session->name);
  if (!path.fits) {
    return std::unexpected(domain::CoreError::control_socket_path_too_long(path.path.string()));
  }
  auto server = control::listen_control_socket(path.path, *first.control);
  if (!server) {
    return std::unexpected(
        domain::CoreError::control_socket_open(path.path.string(), server.error()));
  }
  ControlChannel channel{std::move(*server), {}};
  ControlledContext& controlled = channel.context;
  controlled.live = channel.server->live_turn().get();
  controlled.turn_prompts = std::move(prepared.turn_prompts);
  controlled.selectors = settings.selectors;
  controlled.working_dir = settings.working_dir;
  controlled.session_harness = settings.session->harness;
  controlled.session_token = settings.session->token;
  controlled.mode = settings.shape.mode;
  // A controlled Codex turn goes to the shared app-server unless its
  // configuration asks for an app-server of its own.
  for (std::size_t i = 0; i < settings.selectors.size() && i < settings.selection.size(); ++i) {
    const bool shared =
        settings.selection[i]->control == domain::ControlMechanism::codex_app_server &&
        domain::lookup_app_server(settings.loaded.config, settings.selectors[i]) ==
            domain::AppServerMode::shared;
    controlled.shared_app_server.push_back(
        shared
            ? std::optional(domain::lookup_plugins(settings.loaded.config, settings.selectors[i]))
            : std::nullopt);
  }
  // A pooled control server runs under its candidate's identity alone.
  for (std::size_t i = 0; i < prepared.entries.size() && i < settings.selectors.size(); ++i) {
    controlled.server_identities.emplace_back();
    const auto* runnable = std::get_if<RunnableEntry>(&prepared.entries[i]);
    if (runnable == nullptr || !runnable->spec->control ||
        controlled_route(*runnable->spec->control) != ControlledRoute::pooled_http) {
      continue;
    }
    ServerIdentity& identity = controlled.server_identities.back();
    TRY_ASSIGN(identity, server_identity(settings.loaded.config, settings.selectors[i],
                                         settings.working_dir));
    // A mocked candidate's server is the mock, and never the server of a
    // real harness: the switch is part of its identity and so of its key.
    if (settings.mock_selectors.contains(settings.selectors[i])) {
      identity.env.emplace_back(domain::k_mock_switch_var, "1");
    }
  }
  return channel;
}

// The report's control section; the socket is gone afterwards, so an
// `interrupt` that comes now is told no run is listening.
domain::Result<domain::ControlReport> close_control_channel(ControlChannel& channel) {
  control::ControlServer& server = *channel.server;
  const std::string socket = server.socket_path().string();
  control::LiveTurn& live = *server.live_turn();
  domain::ControlReport report;
  report.mechanism = live.turn_protocol_kind();
  control::remove_control_socket(server);
  if (auto absolute = domain::servers::check_absolute_path(std::string_view(socket)); !absolute) {
    return std::unexpected(domain::CoreError::control_socket_open(
        socket, domain::SystemError::from_message(absolute.error())));
  }
  report.socket = socket;
  report.interrupts = live.interrupt_log();
  report.app_server = live.app_server_reference();
  return report;
}

domain::Result<Dispatched> dispatch_run(const RunSettings& settings, PreparedRun& prepared,
                                        const RunContext& context, SpawnHooks* hooks,
                                        DispatchHistory& history,
                                        const ControlledContext* controlled) {
  DispatchSettings dispatch;
  dispatch.history = &history;
  dispatch.schema = settings.schema ? &*settings.schema : nullptr;
  dispatch.max_schema_retries = settings.max_schema_retries;
  dispatch.max_overload_retries = settings.max_overload_retries;
  dispatch.model_fallback = settings.shape.multi_model();
  dispatch.controls = {context.cancel.get(), hooks};

  const bool live = settings.shape.stream && !settings.print_command;
  if (live || (controlled != nullptr && settings.shape.chain())) {
    ChainOutcome outcome =
        run_live_chain(std::move(prepared.entries), prepared.jobs, settings.shape.chain(),
                       live ? context.event_sink : nullptr, dispatch, controlled);
    return Dispatched{std::move(outcome.results), std::move(outcome.summary), false};
  }
  if (controlled != nullptr && !prepared.jobs.empty()) {
    for (std::size_t i = 0; i < history.entries.size(); ++i) history.begin(i);
    if (controlled_route(*settings.selection.front()->control) == ControlledRoute::pooled_http) {
      return Dispatched{
          run_pooled_turns(prepared.entries, prepared.jobs, *controlled, dispatch.controls.cancel),
          std::nullopt, false};
    }
    return Dispatched{run_protocol_turns(prepared.entries, prepared.jobs, *controlled, dispatch),
                      std::nullopt, false};
  }
  if (settings.shape.chain() && !settings.print_command) {
    ChainOutcome outcome =
        run_chain(std::move(prepared.entries), prepared.jobs, prepared.requests, dispatch);
    return Dispatched{std::move(outcome.results), std::move(outcome.summary), false};
  }
  // A fan-out begins every candidate's history run before its first wave.
  for (std::size_t i = 0; i < history.entries.size(); ++i) history.begin(i);
  return run_on_pool(settings, prepared, dispatch);
}

// The result a named session continues from: in a chain, the one that
// ran; otherwise the first. A chain names what ran by harness id, and two
// variants of one harness share it: the chain stops at the one that ran, so
// that is the last result of the id.
const domain::HarnessResult* settled_result(
    const std::vector<domain::HarnessResult>& results,
    const std::optional<domain::FallbackSummary>& fallback) {
  if (!fallback) return results.empty() ? nullptr : &results.front();
  if (!fallback->ran) return nullptr;
  const domain::HarnessResult* found = nullptr;
  for (const domain::HarnessResult& result : results) {
    if (result.harness_id == *fallback->ran) return &result;
    if (result.harness == *fallback->ran) found = &result;
  }
  return found;
}

// The run's facts as the report states them (results aside).
domain::RunReport run_facts(const domain::RunRequest& request, const RunSettings& settings,
                            const RunContext& context, bool forked) {
  const domain::FileConfig& config = settings.loaded.config;
  domain::RunReport facts;
  facts.tallyforge_version = context.version.value_or(std::string());
  facts.prompt = settings.prompts.front();
  facts.model = !settings.models.empty() ? std::optional(settings.models.front()) : config.model;
  if (settings.shape.multi_model()) facts.models = settings.models;
  if (request.resume) {
    facts.resume = request.resume->session;
    facts.fork = request.resume->fork;
  }
  facts.permission_mode = settings.shape.mode;
  facts.dry_run = settings.print_command;
  if (settings.schema) facts.schema = settings.schema->schema;
  if (settings.shape.batch()) {
    facts.batch = domain::BatchInfo{settings.batch_strategy, settings.prompts.size(), forked};
  }
  facts.config_files = settings.loaded.config_files;
  return facts;
}

}  // namespace

domain::Result<RunOutput> run(const domain::RunRequest& request, const RunContext& context,
                              SpawnHooks* hooks) {
  TRY_ASSIGN(RunSettings settings, resolve_run_settings(request));
  settings.shape.candidates = settings.selection;
  // Installed before the mock hooks go in: a first signal then only cancels
  // the run (which restores them), and a second one restores them from the
  // published plan instead of ending the process with the hooks in place.
  if (context.install_signal_handler && !settings.print_command) install_handler();
  // The mock hooks are in force from here until the turns are over; the
  // guard takes them out again on every return path.
  const std::vector<domain::RunCandidate> candidates =
      domain::build_candidates(settings.selection, settings.selectors, settings.prompts,
                               settings.models, settings.loaded.config, settings.shape.control);
  std::vector<std::string> codex_configs;
  if (request.mock_rules || request.spy_file) {
    TRY_ASSIGN(codex_configs, codex_config_files(settings, candidates));
  }
  TRY_ASSIGN(std::optional<MockedRun> mocked,
             wire_mock_hooks(request, settings.selection, settings.working_dir, settings.bins,
                             codex_configs));
  MockedRunGuard mocked_run(std::move(mocked));
  if (mocked_run.get() != nullptr) settings.mock_hook_args = mocked_run.get()->extra_args;
  const std::unique_ptr<HistorySession> history = open_history_writer(request, settings);
  PreparedRun prepared;
  TRY(prepare_candidates(settings, candidates, prepared, history != nullptr));

  std::vector<std::string> selectors;
  for (const domain::RunCandidate& candidate : candidates) selectors.push_back(candidate.selector);
  DispatchHistory dispatch_history{history.get(), selectors,
                                   std::vector<HistoryEntry>(selectors.size())};
  TRY_ASSIGN(std::optional<ControlChannel> control, open_control_channel(settings, prepared));
  TRY_ASSIGN(Dispatched dispatched,
             dispatch_run(settings, prepared, context, hooks, dispatch_history,
                          control ? &control->context : nullptr));

  MockedRunNotes mocked_notes = mocked_run.restore();
  std::optional<domain::ControlReport> control_report;
  if (control) {
    TRY_ASSIGN(control_report, close_control_channel(*control));
  }
  for (std::size_t i = 0; i < dispatched.results.size() && i < candidates.size(); ++i) {
    domain::stamp_selector(dispatched.results[i], candidates[i].selector);
  }
  RunOutput output;
  if (request.output_dir) {
    if (auto written = write_output_files(*request.output_dir, dispatched.results); !written) {
      output.closing_error = std::move(written.error());
    }
  }
  const bool failed =
      dispatched.fallback
          ? domain::chain_failed(dispatched.results, dispatched.fallback->ran.has_value())
          : domain::fan_out_failed(dispatched.results, settings.strict_availability);
  const bool recorded =
      write_history_record(history.get(), settings.shape.mode, settings.prompts.front(),
                           dispatched.results, dispatch_history.entries);
  domain::RunReport facts = run_facts(request, settings, context, dispatched.forked);
  if (recorded) facts.history_file = history_file_text(*history);
  facts.session =
      write_session_store(settings.session, settled_result(dispatched.results, dispatched.fallback),
                          settings.print_command);
  facts.fallback = std::move(dispatched.fallback);
  facts.mock_rules = std::move(mocked_notes.mock_rules);
  facts.spy_file = std::move(mocked_notes.spy_file);
  facts.control = std::move(control_report);
  output.report = domain::assemble_run_report(std::move(facts), settings.max_schema_retries,
                                              std::move(dispatched.results));
  if (failed) {
    output.summary = domain::failure_summary_line(output.report, settings.strict_availability);
  }
  output.exit_code = failed ? 1 : 0;
  output.streamed = settings.shape.stream && !settings.print_command;
  return output;
}

}  // namespace tallyforge::io
