// Finding processes by an environment entry.
//
// /proc/<pid>/environ holds the environment a process was started with, so a
// marker put there at spawn time follows every descendant that does not
// rebuild its environment, across sessions and process groups. Reading it
// needs the same user (or ptrace rights), which is exactly the set of
// processes we may signal anyway.
//
// Two races shape the loop. A pid can end and be reused between the scan and
// the signal, so the entry is read again right before each kill: a reused
// pid belongs to a process without our marker. And a process may be found
// again after it was signalled (it ignores SIGTERM, or it is a zombie waiting
// for its parent), so each pid gets each signal at most once and the phases
// end on time rather than on silence.
#include "core/io/process/marked_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "core/support/fs.hpp"
#include "core/support/text/quoted_value.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::OsError;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_rescan_interval{50};
constexpr std::chrono::seconds k_kill_phase{1};

std::expected<void, OsError> check_marker(const ProcessMarker& marker) {
  std::string_view reason;
  if (marker.name.empty()) {
    reason = "the variable name is empty";
  } else if (marker.name.find('=') != std::string::npos) {
    reason = "a variable name cannot contain '='";
  } else if (marker.name.find('\0') != std::string::npos ||
             marker.value.find('\0') != std::string::npos) {
    reason = "an environment entry cannot contain NUL";
  } else {
    return {};
  }
  std::string text = "process marker ";
  text.append(support::quoted_literal(marker.name, support::NulEscape::backslash_zero))
      .append(": ")
      .append(reason);
  return std::unexpected(OsError{0, std::move(text)});
}

// A /proc entry name as a pid: decimal digits with an optional leading "+",
// no overflow of 32 bits, and a value a pid_t can hold.
std::optional<pid_t> parse_pid(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (name.empty() || error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  if (value > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

struct PhaseEnd {
  bool all_gone = false;
  std::vector<pid_t> last_scan;
};

// Scans, signals what it finds (each pid once), and repeats every 50 ms
// until nothing is left or `deadline` is reached.
std::expected<PhaseEnd, OsError> run_phase(ScanState& state, std::string_view entry,
                                           int signal_number, Clock::time_point deadline,
                                           std::vector<pid_t>& sent) {
  while (true) {
    TRY_ASSIGN(std::vector<pid_t> found, scan_marked(state, entry));
    for (const pid_t pid : found) {
      if (pid <= 0 || std::find(sent.begin(), sent.end(), pid) != sent.end()) continue;
      if (read_environ(pid, entry) && ::kill(pid, signal_number) == 0) sent.push_back(pid);
    }
    if (found.empty() && state.all_gone) return PhaseEnd{true, {}};
    const auto now = Clock::now();
    if (now >= deadline) return PhaseEnd{false, std::move(found)};
    std::this_thread::sleep_for(std::min<Clock::duration>(k_rescan_interval, deadline - now));
  }
}

}  // namespace

std::expected<std::vector<pid_t>, OsError> list_pids() {
  const uid_t user = ::geteuid();
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) return std::unexpected(OsError::from_errno("/proc"));
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (!support::is_valid_utf8(name)) continue;
    const std::optional<pid_t> pid = parse_pid(name);
    if (!pid) continue;
    struct stat info {};
    if (::stat(("/proc/" + std::string(name)).c_str(), &info) != 0) continue;
    if (info.st_uid == user) pids.push_back(*pid);
  }
  ::closedir(directory);
  return pids;
}

namespace {

// The first entry of `pid`'s environment that `matches`.
template <typename Matches>
std::optional<std::string> find_environ_entry(pid_t pid, Matches matches) {
  auto environ_text = support::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environ_text) return std::nullopt;
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (matches(entry)) return std::string(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

bool read_environ(pid_t pid, std::string_view entry) {
  return find_environ_entry(pid, [&](std::string_view item) { return item == entry; }).has_value();
}

std::optional<std::string> environ_value(pid_t pid, std::string_view name) {
  auto entry = find_environ_entry(pid, [&](std::string_view item) {
    return item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=';
  });
  if (!entry) return std::nullopt;
  return entry->substr(name.size() + 1);
}

std::expected<std::vector<pid_t>, OsError> scan_marked(ScanState& state, std::string_view entry) {
  state.all_gone = std::none_of(state.previous.begin(), state.previous.end(),
                                [&](pid_t pid) { return read_environ(pid, entry); });
  TRY_ASSIGN(std::vector<pid_t> pids, list_pids());
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  for (const pid_t pid : pids) {
    if (pid != self && read_environ(pid, entry)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  state.previous = found;
  return found;
}

std::expected<MarkedStopReport, OsError> stop_marked_processes(const ProcessMarker& marker,
                                                               std::chrono::nanoseconds grace) {
  TRY(check_marker(marker));
  const std::string entry = marker.name + "=" + marker.value;
  MarkedStopReport report;
  ScanState state;

  const auto start = Clock::now();
  const bool overflows = grace > Clock::time_point::max() - start;
  const auto terminate_deadline = overflows ? Clock::time_point::max() : start + grace;
  TRY_ASSIGN(PhaseEnd terminated,
             run_phase(state, entry, SIGTERM, terminate_deadline, report.terminated));
  if (terminated.all_gone) return report;

  TRY_ASSIGN(PhaseEnd killed,
             run_phase(state, entry, SIGKILL, Clock::now() + k_kill_phase, report.killed));
  if (!killed.all_gone) report.survivors = std::move(killed.last_scan);
  return report;
}

}  // namespace tallyforge::io
