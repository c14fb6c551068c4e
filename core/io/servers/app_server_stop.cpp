/*
 * Gathers the markers that belong to one pool entry, from its lease files, its record or the
 * environments of running processes, and passes each to stop_marked_processes. Both stop_server
 * overloads start from a record, while stop_unrecorded_servers has only the entry's directory to
 * go by. The two marker-level functions turn a failed stop or a list of survivors into a warning
 * and return normally, so one stop that goes wrong does not keep the next from being tried.
 */
#include "core/io/servers/app_server_stop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/domain/servers/thread_env.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/marked_processes.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

constexpr std::string_view k_socket_dir = "sock";
constexpr std::string_view k_socket_name = "app-server.sock";
constexpr std::string_view k_leases_dir = "leases";

}  // namespace

std::string pid_list_text(const std::vector<pid_t>& pids) {
  std::string text = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

void stop_dispatch_commands(std::string_view name, std::string_view value,
                            std::chrono::nanoseconds grace) {
  const auto report = stop_marked_processes({std::string(name), std::string(value)}, grace);
  if (!report) {
    write_warning("could not stop the dispatch's commands: " + report.error().text());
    return;
  }
  if (report->survivors.empty()) return;
  std::string warning = std::to_string(report->survivors.size());
  warning.append(" process(es) carrying ")
      .append(name)
      .append(" survived the stop: ")
      .append(pid_list_text(report->survivors));
  write_warning(warning);
}

void stop_server_processes(const domain::servers::ServerMarker& marker) {
  const auto report = stop_marked_processes(
      {std::string(domain::servers::k_app_server_marker_var), marker.text()}, k_server_stop_grace);
  if (!report) {
    write_warning("could not stop the shared codex app-server: " + report.error().text());
    return;
  }
  if (report->survivors.empty()) return;
  write_warning("the shared codex app-server left " + pid_list_text(report->survivors) +
                " running");
}

// The stops run one after another, so their waits add up: three leases with a note and a marked
// record can take 3 * 5 s + 10 s = 25 s.
void stop_server(const PrivateDir& entry, const domain::servers::ServerRecord& record) {
  if (const auto leases = entry.open_subdir(k_leases_dir); leases && *leases) {
    for (const std::string& name : (*leases)->names()) {
      const RecordRead read = (*leases)->read_record(name);
      if (read.state != RecordState::present) continue;
      const auto lease = domain::servers::parse_lease_file(read.text);
      // A lease without a note names no dispatch marker to search for; the remaining leases are
      // still handled.
      if (!lease || !lease->note) continue;
      stop_dispatch_commands(domain::servers::k_dispatch_marker_var, lease->note->marker.text(),
                             k_dispatch_stop_grace);
    }
  }
  if (record.marker) stop_server_processes(*record.marker);
  // Comes after the server's stop, and also runs when the record has no marker or processes
  // survived.
  if (const auto sock = entry.open_subdir(k_socket_dir); sock && *sock) {
    (*sock)->remove(k_socket_name);
  }
}

// If the directory cannot be opened, its leases and socket are out of reach, and only the marker
// in the record is left to act on.
void stop_server(const std::filesystem::path& entry, const domain::servers::ServerRecord& record) {
  if (const auto dir = PrivateDir::open(entry, k_pool_role)) {
    stop_server(*dir, record);
  } else if (record.marker) {
    stop_server_processes(*record.marker);
  }
}

void stop_unrecorded_servers(const PrivateDir& entry) {
  // Device and inode identify the directory itself, so the comparison below holds whatever path a
  // process used to enter it.
  struct stat dir_info {};
  if (::fstat(entry.fd(), &dir_info) != 0) return;
  const auto pids = list_pids();
  if (!pids) return;
  std::vector<domain::servers::ServerMarker> markers;
  for (const pid_t pid : *pids) {
    if (pid == ::getpid()) continue;
    struct stat cwd {};
    const std::string cwd_link = "/proc/" + std::to_string(pid) + "/cwd";
    // stat follows the link to the directory. It fails for a process that has exited meanwhile or
    // whose link may not be read, and that process is passed over.
    if (::stat(cwd_link.c_str(), &cwd) != 0 || cwd.st_dev != dir_info.st_dev ||
        cwd.st_ino != dir_info.st_ino) {
      continue;
    }
    const auto value = environ_value(pid, domain::servers::k_app_server_marker_var);
    if (!value) continue;
    auto marker = domain::servers::ServerMarker::make(*value);
    // A server and its children can share directory and marker. Three processes with marker A and
    // one with B lead to two stops, not four.
    if (marker && std::ranges::find(markers, *marker) == markers.end()) {
      markers.push_back(std::move(*marker));
    }
  }
  for (const auto& marker : markers) stop_server_processes(marker);
}

}  // namespace tallyforge::io
