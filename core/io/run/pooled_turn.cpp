// A turn on a pooled control server goes: refusals that need no server
// (a model with no provider for OpenCode, a mode the harness cannot
// express), the pool key, then up to two tries to lease a server that
// answers (a server that died while we waited is replaced once), the
// session, the turn, and the lease's release. Every refusal is an attempt
// report, so a controlled run reports a server it could not reach the same
// way it reports a harness that would not start.
//
// The attempt has one deadline, set when it starts: the wait for the
// server, the session's opening and the turn all count against it, so a
// deadline that strikes while the server is still starting (another run's
// server, say) ends the attempt as a timeout, as it does in the turn.
//
// The address is planned before the lease, but a reused server keeps the
// address it was started with: the leased record's address is the one
// dialled. The lease is a local object, so it is released on every path,
// and the server lingers for the next run, unless the turn found it
// unusable (an OpenCode server that went idle on the prompt without
// answering it, or was stopped in its set-up): then it is retired.
#include "core/io/run/pooled_turn.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/domain/servers/control_routes.hpp"
#include "core/domain/servers/server_launch.hpp"
#include "core/io/control/interrupt_delivery.hpp"
#include "core/io/harness/identity.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/environment.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/support/assert.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/enum_names.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::servers::ControlAddress;
using domain::servers::ServerAddress;

constexpr std::string_view k_crush_socket_name = "server.sock";

std::string refusal_prefix_harness(std::string_view id) {
  std::string text = "`";
  text.append(id).append("`");
  return text;
}

std::string model_route_text(std::string_view harness, std::string_view model) {
  std::string text = "a controlled `";
  text.append(harness)
      .append(
          "` turn names its model in every prompt it sends, and that route takes a provider "
          "and an id: `--model ")
      .append(model)
      .append(
          "` names no provider. Use the fully-qualified `<provider>/<model>` form (e.g. "
          "`anthropic/claude-haiku-4-5`), the same id `opencode run --model` takes");
  return text;
}

// A free port on 127.0.0.1, as the system picks it for a socket bound to
// port 0; the socket is closed again before the server binds it.
std::expected<std::uint16_t, std::string> pick_free_port() {
  const support::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected("could not find a free port for the control server: " +
                           support::error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("could not read the chosen control-server port: " +
                           support::error_text(errno));
  }
  const std::uint16_t port = ntohs(address.sin_port);
  if (port == 0) return std::unexpected("the OS offered no usable port: 0 is not a dialable port");
  return port;
}

std::expected<ServerAddress, std::string> plan_address(const domain::HttpServerSpec& server,
                                                       const fs::path& entry) {
  if (server.transport == domain::ServerTransport::tcp_loopback) {
    TRY_ASSIGN(const std::uint16_t port, pick_free_port());
    return domain::servers::TcpAddress{port};
  }
  // The entry holds a socket that takes prompts: private like every pool
  // directory.
  if (auto made = make_pool_dirs(entry); !made) {
    return std::unexpected("could not prepare the control-server socket: " + made.error().text());
  }
  auto path = domain::servers::check_absolute_path(
      std::string_view((entry / k_crush_socket_name).native()));
  if (!path) return std::unexpected("the control-server socket path is unusable: " + path.error());
  return domain::servers::UnixSocketAddress{std::move(*path)};
}

ControlAddress control_address(const domain::servers::DialTarget& target) {
  if (const auto* port = std::get_if<std::uint16_t>(&target)) return ControlAddress::tcp(*port);
  return ControlAddress::unix_socket(std::get<std::string>(target));
}

// The turn's output is the server's event stream: the answer is only what
// the turn gathered from its events (added by the caller).
domain::HarnessResult report_of(const PooledCandidate& candidate, std::vector<std::string> command,
                                const servers::HttpTurnResult& turn) {
  domain::AttemptFacts facts{candidate.spec,   candidate.bin,    std::move(command),
                             candidate.format, candidate.prompt, candidate.model};
  return domain::build_protocol_attempt_report(std::move(facts), http_turn_attempt(turn), nullptr,
                                               1);
}

// A result refused before any turn: its command line is the executable.
domain::HarnessResult refused(const PooledCandidate& candidate, std::string message) {
  return report_of(candidate, {candidate.executable},
                   servers::not_started_result(std::move(message)));
}

// A result the deadline ended before any turn: what it was waiting for
// says where it struck.
domain::HarnessResult timed_out_in_setup(const PooledCandidate& candidate, std::string message) {
  servers::HttpTurnResult result = servers::not_started_result(std::move(message));
  result.outcome.kind = servers::HttpTurnOutcome::Kind::timed_out;
  return report_of(candidate, {candidate.executable}, result);
}

using Clock = std::chrono::steady_clock;

struct AttemptDeadline {
  std::optional<Clock::time_point> at;

  bool passed() const { return at && Clock::now() >= *at; }
  // What is left of it, at most `cap`; `cap` when there is no deadline.
  std::chrono::nanoseconds left(std::chrono::nanoseconds cap) const {
    if (!at) return cap;
    return std::clamp<std::chrono::nanoseconds>(*at - Clock::now(), std::chrono::milliseconds(1),
                                                cap);
  }
};

// The server of a lease, leased and answering; or the refusal text.
std::expected<PoolLease, std::string> lease_answering_server(bool crush,
                                                             const PooledCandidate& candidate,
                                                             const fs::path& pool_dir,
                                                             const std::string& key,
                                                             std::chrono::nanoseconds wait) {
  const domain::HarnessSpec& spec = *candidate.spec;
  const domain::HttpServerSpec& server = *spec.http_server;
  // A replacement server gets what is left of the wait, not a new one.
  const AttemptDeadline ready_by{Clock::now() + wait};
  std::string last_exit;
  for (int attempt = 1; attempt <= 2 && (attempt == 1 || !ready_by.passed()); ++attempt) {
    TRY_ASSIGN(ServerAddress planned, plan_address(server, pool_dir / key));
    domain::servers::EnvEntries env = candidate.identity.env;
    auto launch = domain::servers::check_address_kind(candidate.executable, server, {},
                                                      std::move(planned), std::move(env));
    if (!launch)
      return std::unexpected("could not plan the control server launch: " + launch.error());
    launch->unset_env = candidate.identity.unset;
    auto lease =
        take_lease(pool_dir, key, *launch,
                   std::chrono::duration_cast<std::chrono::milliseconds>(k_control_server_linger));
    if (!lease)
      return std::unexpected("could not start the control server: " + lease.error().text());
    auto target = domain::servers::dial_target(lease->server().address);
    if (!target) {
      std::string text = "the control server for `";
      text.append(spec.id).append("` cannot be reached over HTTP: ").append(target.error());
      return std::unexpected(std::move(text));
    }
    const domain::servers::LeaseHolder holder{lease->server().pid, lease->server().identity};
    auto alive = [&holder] {
      // An ended child of ours is a zombie until reaped, and a zombie
      // answers signal 0.
      reap_spawned_servers();
      return holder_alive(holder);
    };
    const servers::Readiness ready = servers::await_control_server(
        crush, control_address(*target), attempt == 1 ? wait : ready_by.left(wait), alive);
    if (ready.kind == servers::Readiness::Kind::ready) return std::move(*lease);
    lease->release();
    if (ready.kind != servers::Readiness::Kind::exited) return std::unexpected(ready.message);
    last_exit = ready.message;
  }
  return std::unexpected(std::move(last_exit));
}

// An interrupt held back while the OpenCode turn was in its set-up goes to
// the server now; true when it could not, so its redirection is lost.
bool send_deferred_interrupt(control::LiveTurn& live, const servers::HttpTurn& turn) {
  if (!live.take_deferred_interrupt()) return false;
  if (auto sent = control::http_interrupt(turn); !sent) {
    write_warning("could not deliver the interrupt to the control server: " + sent.error());
    const bool redirected = live.interrupt_state() == servers::InterruptState::redirection_pending;
    live.clear_pending_redirection();
    return redirected;
  }
  live.mark_redirection_delivered();
  return false;
}

}  // namespace

domain::Result<ServerIdentity> server_identity(const domain::FileConfig& config,
                                               std::string_view selector,
                                               std::string_view working_dir) {
  TRY_ASSIGN(const std::vector<domain::EnvVar> vars,
             resolve_identity(config, selector, working_dir));
  ServerIdentity identity;
  for (const domain::EnvVar& var : vars) identity.env.emplace_back(var.name, var.value);
  if (const domain::VariantConfig* variant = domain::lookup_variant_config(config, selector);
      variant != nullptr && variant->unset_env) {
    identity.unset = *variant->unset_env;
  }
  return identity;
}

std::vector<domain::servers::FingerprintPair> server_fingerprint_pairs(
    const domain::HarnessSpec& spec, const ServerIdentity& identity) {
  // By name, the value the server will see: a later source wins.
  std::map<std::string, std::optional<std::string>> values;
  if (spec.http_server) {
    std::vector<std::string> declared;
    for (const domain::EnvPair& pair : spec.http_server->env) declared.emplace_back(pair.name);
    for (EnvCapture& captured : capture_env(declared)) {
      values[std::move(captured.name)] = std::move(captured.value);
    }
  }
  for (const auto& [name, value] : identity.env) values[name] = value;
  for (const std::string& name : identity.unset) values[name] = std::nullopt;
  return {values.begin(), values.end()};
}

std::chrono::nanoseconds control_server_ready_wait(std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::zero() && timeout < k_control_server_ready_wait) {
    return timeout;
  }
  return k_control_server_ready_wait;
}

domain::ProcessOutcome http_turn_attempt(const servers::HttpTurnResult& result) {
  using Kind = servers::HttpTurnOutcome::Kind;
  domain::ProcessOutcome outcome;
  switch (result.outcome.kind) {
    case Kind::completed:
      outcome.status = domain::Status::ok;
      break;
    case Kind::timed_out:
      outcome.status = domain::Status::timeout;
      break;
    case Kind::not_started:
      outcome.status = domain::Status::spawn_error;
      break;
    case Kind::failed:
      outcome.status = domain::Status::nonzero;
      break;
    case Kind::cancelled:
      outcome.status = domain::Status::cancelled;
      break;
  }
  if (result.outcome.kind != Kind::completed) outcome.error = result.outcome.message;
  outcome.duration_ms = result.duration_ms;
  outcome.started_at = result.started_at;
  outcome.finished_at = result.finished_at;
  outcome.stdout_text = result.events_text;
  return outcome;
}

domain::HarnessResult run_turn_on_pooled_server(bool crush, control::LiveTurn& live,
                                                const PooledCandidate& candidate,
                                                const PooledTurnRequest& request) {
  const domain::HarnessSpec& spec = *candidate.spec;
  std::optional<servers::ProviderModel> model;
  if (!crush && candidate.model) {
    model = domain::servers::split_provider_model(*candidate.model);
    if (!model) return refused(candidate, model_route_text(spec.id, *candidate.model));
  }
  if (!spec.http_server) {
    return refused(candidate, refusal_prefix_harness(spec.id) +
                                  " declares HTTP control but no server to run it");
  }
  const std::optional<fs::path> pool_dir = servers_dir();
  if (!pool_dir) return refused(candidate, "no state directory to keep the control-server pool in");
  const domain::ModeSpec* mode = domain::find_mode(spec, request.mode);
  if (mode == nullptr) {
    std::string text = refusal_prefix_harness(spec.id);
    text.append(" cannot express `--mode ").append(support::enum_name(request.mode)).append("`");
    return refused(candidate, std::move(text));
  }
  const std::string key = domain::servers::pool_fingerprint(
      spec.id, server_fingerprint_pairs(spec, candidate.identity), {});

  AttemptDeadline deadline;
  if (candidate.timeout > std::chrono::nanoseconds::zero()) {
    deadline.at = Clock::now() + candidate.timeout;
  }
  auto lease = lease_answering_server(crush, candidate, *pool_dir, key,
                                      control_server_ready_wait(candidate.timeout));
  if (!lease) {
    // A server that never came up leaves no empty entry behind.
    discard_unused_entry(*pool_dir / key, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              k_control_server_linger));
    if (deadline.passed()) return timed_out_in_setup(candidate, std::move(lease.error()));
    return refused(candidate, std::move(lease.error()));
  }
  const ControlAddress address =
      control_address(*domain::servers::dial_target(lease->server().address));
  auto turn =
      servers::open_control_session(crush, address, request.working_dir, mode->refuses_approvals,
                                    servers::make_session_uuid(spec.id), model, candidate.continued,
                                    deadline.left(servers::k_session_timeout));
  if (!turn && turn.error().kind == servers::HttpIoError::Kind::timed_out && deadline.passed()) {
    return timed_out_in_setup(candidate, std::move(turn.error().message));
  }
  if (!turn) return refused(candidate, std::move(turn.error().message));

  live.begin_http_turn(crush);
  live.attach_http_turn(*turn);
  servers::HttpTurnRequest http;
  http.prompt = request.prompt;
  http.deny = mode->refuses_approvals;
  http.timeout = candidate.timeout;
  http.deadline = deadline.at;
  http.take_redirection = [&live] { return live.take_delivered_redirection(); };
  http.interrupt_state = [&live] { return live.interrupt_state(); };
  http.model_reached = [&live, &turn] { return send_deferred_interrupt(live, *turn); };
  http.cancel = request.cancel;
  const servers::HttpTurnResult result = servers::run_http_turn(*turn, http);
  live.idle_turn();
  std::vector<std::string> command = lease->server().argv.items();
  if (result.never_ran || result.stopped_in_setup) {
    lease->retire();
  } else {
    lease->release();
  }

  domain::HarnessResult report = report_of(candidate, std::move(command), result);
  report.session_id = domain::servers::session_id_of(turn->ids);
  if (result.answer) {
    report.text = *result.answer;
    report.text_source = crush ? "http:crush-http" : "http:opencode-http";
  }
  settle_lost_redirection(report, live, result.redirection_lost);
  live.end_turn();
  return report;
}

domain::HarnessResult run_pooled_attempt(const RunnableEntry& entry, const ProcessJob& job,
                                         std::size_t position, const ControlledContext& context,
                                         const std::atomic<bool>* cancel) {
  TALLYFORGE_ASSERT(entry.spec->control.has_value(), "a pooled turn has a control mechanism");
  PooledCandidate candidate;
  candidate.spec = entry.spec;
  candidate.executable = job.argv.front();
  candidate.bin = entry.bin;
  candidate.format = entry.format;
  candidate.prompt = entry.prompt;
  candidate.model = entry.model;
  candidate.timeout = job.timeout;
  if (position < context.server_identities.size()) {
    candidate.identity = context.server_identities[position];
  }
  PooledTurnRequest request;
  if (position < context.turn_prompts.size() && context.turn_prompts[position]) {
    request.prompt = *context.turn_prompts[position];
  }
  request.working_dir = context.working_dir;
  request.mode = context.mode;
  request.cancel = cancel;
  const bool crush = *entry.spec->control == domain::ControlMechanism::crush_http;
  // The named session goes on in the session it stored, on the candidate it
  // is bound to.
  if (!crush && position < context.selectors.size() &&
      context.selectors[position] == context.session_harness) {
    candidate.continued = context.session_token;
  }
  return run_turn_on_pooled_server(crush, *context.live, candidate, request);
}

std::vector<domain::HarnessResult> run_pooled_turns(const std::vector<ChainEntry>& entries,
                                                    const std::vector<ProcessJob>& jobs,
                                                    const ControlledContext& context,
                                                    const std::atomic<bool>* cancel) {
  std::vector<domain::HarnessResult> results;
  results.reserve(entries.size());
  for (std::size_t position = 0; position < entries.size(); ++position) {
    if (const auto* settled = std::get_if<domain::HarnessResult>(&entries[position])) {
      results.push_back(*settled);
      continue;
    }
    const RunnableEntry& runnable = std::get<RunnableEntry>(entries[position]);
    TALLYFORGE_ASSERT(runnable.job < jobs.size(), "a pooled entry's job is in the job list");
    results.push_back(run_pooled_attempt(runnable, jobs[runnable.job], position, context, cancel));
  }
  return results;
}

}  // namespace tallyforge::io
