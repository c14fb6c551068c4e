#include "core/io/servers/app_server_stop.hpp"

#include <system_error>

#include "core/domain/servers/thread_env.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/marked_processes.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

constexpr std::string_view k_socket_path = "sock/app-server.sock";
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

void stop_server(const std::filesystem::path& entry, const domain::servers::ServerRecord& record) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(entry / k_leases_dir, error), end;
       !error && it != end; it.increment(error)) {
    const auto text = support::read_regular_file(it->path().string());
    if (!text) continue;
    const auto lease = domain::servers::parse_lease_file(*text);
    if (!lease || !lease->note) continue;
    stop_dispatch_commands(domain::servers::k_dispatch_marker_var, lease->note->marker.text(),
                           k_dispatch_stop_grace);
  }
  if (record.marker) stop_server_processes(*record.marker);
  std::filesystem::remove(entry / k_socket_path, error);
}

}  // namespace tallyforge::io
