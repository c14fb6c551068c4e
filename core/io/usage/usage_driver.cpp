/*
 * Asks the selected harnesses for their usage and gathers the answers into one report. probe_all
 * first turns the request and the loaded configuration into self-contained jobs, so a bad
 * selector, configuration or identity ends the call before any probe starts. The jobs then run in
 * batches, one thread per job, and each batch is joined before the next begins. A thread that
 * cannot start or a probe that throws becomes an entry of its own instead of an error, so the
 * report keeps one entry per job, in job order.
 */
#include "core/io/usage/usage_driver.hpp"

#include <ctime>
#include <system_error>
#include <thread>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/detect_report.hpp"
#include "core/domain/harness/executables.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/harness/command_documents.hpp"
#include "core/io/harness/executables.hpp"
#include "core/io/harness/identity.hpp"
#include "core/io/usage/usage_probes.hpp"
#include "core/support/time/utc_time.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

using domain::IdentityEntry;
using domain::ProbeOutcome;
using domain::UsageProbeKind;

constexpr std::string_view k_worker_stopped = "the probe stopped unexpectedly";

// Names the identity for entries made without a call to probe_harness, which otherwise returns the
// selector itself.
domain::IdentitySelector job_selector(const ProbeJob& job) {
  return domain::probe_identity_selector(job.probe_kind, job.identity_env, job.unset_env,
                                         process_env_var);
}

// Every entry passes through here because probe_entry is not given the variant; an entry built
// around it would lack that field.
IdentityEntry entry_of(const ProbeJob& job, domain::IdentitySelector selector,
                       ProbeOutcome outcome) {
  IdentityEntry entry =
      domain::probe_entry(job.harness_id, std::move(selector), std::move(outcome));
  entry.variant = job.variant;
  return entry;
}

std::string observed_now() {
  // std::time returns -1 on failure, which is clamped to 0 and so shows as the start of 1970.
  const std::time_t now = std::time(nullptr);
  return support::format_utc_seconds(now < 0 ? 0 : static_cast<std::int64_t>(now));
}

// Copies all that a probe needs out of the configuration, so workers share none of it. Only an
// identity that cannot be resolved is an error; a missing executable is recorded in bin_found and
// left to probe_one.
domain::Result<ProbeJob> build_job(const domain::FileConfig& config,
                                   const domain::HarnessSpec& spec, const std::string& selector,
                                   const std::string& working_dir,
                                   const domain::BinResolver& resolver, const UsageRequest& request,
                                   std::chrono::nanoseconds timeout) {
  ProbeJob job;
  TRY_ASSIGN(job.identity_env, resolve_identity(config, selector, working_dir));
  if (const domain::VariantConfig* variant = domain::lookup_variant_config(config, selector)) {
    if (variant->unset_env) job.unset_env = *variant->unset_env;
  }
  domain::ResolvedBinary resolved = resolve_harness_binary(spec, selector, resolver);
  job.bin = std::move(resolved.bin);
  job.program = std::move(resolved.program);
  job.bin_found = resolved.available;
  // "codex:fast" gives the variant "fast"; a selector without a colon leaves the field at its
  // default.
  if (const std::size_t colon = selector.find(':'); colon != std::string::npos) {
    job.variant = selector.substr(colon + 1);
  }
  if (spec.usage_probe == UsageProbeKind::codex &&
      domain::lookup_shared_model_catalog(config, selector)) {
    job.catalog_refresh_seconds = domain::lookup_model_catalog_refresh_seconds(config, selector);
  }
  // Set only from an explicit request. The identity above was resolved against working_dir, which
  // has a value even when no cwd was given.
  if (request.cwd) job.cwd = request.cwd->string();
  job.timeout = timeout;
  job.harness_id = std::string(spec.id);
  job.probe_kind = spec.usage_probe;
  return job;
}

}  // namespace

IdentityEntry probe_one(ProbeJob job) {
  switch (job.probe_kind) {
    // These kinds have nothing to ask, so they are answered without starting a process and whether
    // or not the executable was found.
    case UsageProbeKind::no_first_party_plan:
    case UsageProbeKind::no_quota_reader: {
      const auto reason = job.probe_kind == UsageProbeKind::no_first_party_plan
                              ? domain::UnavailableReason::no_plan_quota
                              : domain::UnavailableReason::no_headroom_reader;
      return entry_of(job, domain::IdentitySelector::ambient(),
                      domain::unavailable_outcome(reason, domain::AuthMode::unknown, std::nullopt));
    }
    default:
      break;
  }
  // Copilot asks the vendor's API through curl and needs no harness
  // executable of its own.
  if (job.probe_kind == UsageProbeKind::copilot || job.bin_found) {
    domain::ProbeRequest request;
    // For Copilot this may be a program that was not found, since bin_found is not required on
    // that path.
    request.executable = job.program;
    request.environment = job.identity_env;
    request.unset = job.unset_env;
    request.working_dir = job.cwd;
    request.timeout = job.timeout;
    request.catalog_refresh_seconds = job.catalog_refresh_seconds;
    request.kind = job.probe_kind;
    auto [outcome, selector] = probe_harness(std::move(request));
    return entry_of(job, std::move(selector), std::move(outcome));
  }
  // A missing executable says nothing about the quota, so availability is unknown with a note, not
  // unavailable. The name is filtered to one line because it may come from the configuration.
  ProbeOutcome outcome;
  outcome.availability = domain::Availability::unknown(
      {domain::ProbeNote::Kind::binary_missing, domain::single_line_text(job.bin)});
  outcome.reset_credits = domain::ResetCredits::unknown(domain::UnknownReason::no_answer);
  return entry_of(job, job_selector(job), std::move(outcome));
}

IdentityEntry failed_probe_entry(const ProbeJob& job, std::string message) {
  return entry_of(job, job_selector(job), domain::probe_failure(std::move(message)));
}

// Runs one thread per job and appends one entry per job to `out`, in job order however the probes
// finish. `probe` is shared by reference and called from several threads at once, so it must allow
// that.
void run_probe_workers(std::span<ProbeJob> jobs, std::vector<IdentityEntry>& out,
                       const ProbeFunction& probe) {
  // If both optionals are empty after the join, the probe threw.
  struct Slot {
    std::optional<IdentityEntry> entry;
    std::optional<std::string> start_error;
    std::thread thread;
  };
  // Sized once, before the first thread starts: each worker keeps a reference to its slot, which
  // growing the vector would invalidate.
  std::vector<Slot> slots(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The worker gets its own copy: the original stays for the entry of a
    // worker that does not deliver one.
    ProbeJob own = jobs[i];
    try {
      slots[i].thread = std::thread([&slot = slots[i], &probe, job = std::move(own)]() mutable {
        // An exception that leaves a thread's function terminates the process, so everything is
        // caught here.
        try {
          slot.entry = probe(std::move(job));
        } catch (...) {
          slot.entry.reset();
        }
      });
    } catch (const std::system_error& error) {
      // Kept for the second loop instead of returned, so the other jobs still run and those
      // already started are still joined.
      slots[i].start_error = error.code().message();
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Slot& slot = slots[i];
    // The join must come before the slot is read, as it makes the worker's write visible. A slot
    // whose thread never started is not joinable and is skipped.
    if (slot.thread.joinable()) slot.thread.join();
    if (slot.start_error) {
      out.push_back(
          failed_probe_entry(jobs[i], "could not start probe worker: " + *slot.start_error));
    } else if (slot.entry) {
      out.push_back(std::move(*slot.entry));
    } else {
      out.push_back(failed_probe_entry(jobs[i], std::string(k_worker_stopped)));
    }
  }
}

void run_probe_workers(std::span<ProbeJob> jobs, std::vector<IdentityEntry>& out) {
  run_probe_workers(jobs, out, probe_one);
}

domain::Result<domain::UsageReport> probe_all(const UsageRequest& request) {
  // Selection: every harness unless selectors were given.
  const bool every_harness = request.all || request.harnesses.empty();
  TRY_ASSIGN(const domain::HarnessSelection selection,
             domain::resolve_harness_selection(every_harness, request.harnesses, request.excludes));
  const std::vector<std::string> selectors = domain::dedup_selectors(request.harnesses);

  ConfigRequest config_request{request.config_files, request.no_config, request.cwd};
  const std::string working_dir = request_working_dir(config_request).string();
  TRY_ASSIGN(const domain::LoadedConfig loaded,
             load_config(ConfigSources{request.config_files, request.no_config, working_dir},
                         process_environment()));
  TRY(domain::check_declared_variants(loaded.config, request.harnesses, request.excludes));

  TRY_ASSIGN(domain::BinResolver resolver, domain::parse_bin_overrides(request.bins));
  resolver =
      domain::set_configured_bins(std::move(resolver), domain::configured_bin_map(loaded.config));

  // The limit is copied into each job, so it applies per probe and not to the whole report.
  const std::chrono::nanoseconds timeout =
      request.timeout.value_or(std::chrono::seconds(domain::k_usage_default_timeout_secs));

  std::vector<ProbeJob> jobs;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    const std::string selector =
        i < selectors.size() ? selectors[i] : std::string(selection[i]->id);
    TRY_ASSIGN(ProbeJob job, build_job(loaded.config, *selection[i], selector, working_dir,
                                       resolver, request, timeout));
    jobs.push_back(std::move(job));
  }

  domain::UsageReport report;
  // Taken once, before the first batch, so it marks the start of the observation and not the end
  // of the last probe.
  report.observed_at = observed_now();
  for (std::size_t start = 0; start < jobs.size(); start += domain::k_max_parallel_probes) {
    // The last batch takes what is left: with a limit of 4, ten jobs would run as 4, 4 and 2. The
    // slowest probe of a batch holds back the next one.
    const std::size_t count = std::min(domain::k_max_parallel_probes, jobs.size() - start);
    run_probe_workers(std::span<ProbeJob>(jobs).subspan(start, count), report.identities);
  }
  return report;
}

}  // namespace tallyforge::io
