// The usage probe driver: from the parsed request to the usage report.
//
// probe_all checks everything before any probe runs (selection,
// configuration, declared variants, `--bin` values, each identity's
// environment), builds one job per identity on the calling thread, takes
// the observation instant, then runs the jobs in waves of at most four
// worker threads, each wave joined in job order so the entries keep the
// selection's order whatever finishes first. Harnesses without a headroom
// reader and missing executables become entries without running anything.
//
// Failure: the CoreError of the first failed check; once probing starts
// nothing fails the call (a probe's failure, a worker that cannot start or
// ends abnormally each become that identity's entry). Blocks for up to one
// timeout per wave. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/usage/probe_frame.hpp"
#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::io {

struct UsageRequest {
  std::vector<std::string> harnesses{};
  std::vector<std::string> excludes{};
  std::vector<std::string> bins{};
  std::vector<std::filesystem::path> config_files{};
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::chrono::nanoseconds> timeout{};
  bool all = false;
  bool no_config = false;
};

// One identity made ready to probe.
struct ProbeJob {
  std::string bin{};      // the executable as chosen, for messages
  std::string program{};  // what is started
  std::vector<domain::EnvVar> identity_env{};
  std::vector<std::string> unset_env{};
  std::optional<std::string> variant{};
  std::optional<std::string> cwd{};
  std::chrono::nanoseconds timeout{};
  std::string harness_id{};
  std::uint64_t catalog_refresh_seconds = 0;
  bool bin_found = false;
  domain::UsageProbeKind probe_kind = domain::UsageProbeKind::no_quota_reader;
};

domain::Result<domain::UsageReport> probe_all(const UsageRequest& request);

// One wave: one thread per job, one entry per job appended in job order.
void run_probe_workers(std::span<ProbeJob> jobs, std::vector<domain::IdentityEntry>& out);

// The same with another worker body (tests inject a failing one). A body
// that throws ends its worker without an entry: the job gets the entry of
// failed_probe_entry with "the probe stopped unexpectedly".
using ProbeFunction = std::function<domain::IdentityEntry(ProbeJob job)>;
void run_probe_workers(std::span<ProbeJob> jobs, std::vector<domain::IdentityEntry>& out,
                       const ProbeFunction& probe);

domain::IdentityEntry probe_one(ProbeJob job);

domain::IdentityEntry failed_probe_entry(const ProbeJob& job, std::string message);

}  // namespace tallyforge::io
