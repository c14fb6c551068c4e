/*
 * Builds the launch for a shared server by passing a copy of this process's environment and a
 * newly made dispatch marker to the domain's collect_thread_env, then printing its warnings, even
 * when no launch comes back.
 */
#include "core/io/servers/thread_launch.hpp"

#include <unistd.h>

#include <cstring>

#include "core/io/printer.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::io {

domain::servers::ServerMarker new_server_marker() {
  return domain::servers::ServerMarker::from_uuid(support::new_uuid_v7());
}

domain::servers::DispatchMarker new_dispatch_marker() {
  return domain::servers::DispatchMarker::from_uuid(support::new_uuid_v7());
}

domain::servers::EnvEntries raw_process_environment() {
  domain::servers::EnvEntries entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c", and "A=" gives
    // an empty value.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

std::optional<domain::servers::SharedLaunch> collect_thread_env(
    const domain::servers::ThreadLaunchRequest& request) {
  auto collected = domain::servers::collect_thread_env(request, raw_process_environment(),
                                                       new_dispatch_marker());
  for (const std::string& warning : collected.warnings) write_warning(warning);
  return std::move(collected.launch);
}

}  // namespace tallyforge::io
