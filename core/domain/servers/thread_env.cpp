/*
 * Splits the environment of one dispatch into what a shared server starts with and what the
 * dispatch's thread changes on top. collect_thread_env layers the process environment, PWD and the
 * request's settings, then applies the removals and sorts the result. The forwardable entries
 * become the server's environment, and thread_env_delta compares both lists to find the variables
 * to set and to exclude. An unsuitable request returns early with neither launch nor warnings.
 */
#include "core/domain/servers/thread_env.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/domain/mock/mock_switch.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain::servers {

namespace {

constexpr std::array<std::string_view, 21> k_forwarded_names = {
    "PATH",           "HOME",         "USER",          "LANG",       "TERM",
    "SHELL",          "TMPDIR",       "LOGNAME",       "NO_PROXY",   "no_proxy",
    "ALL_PROXY",      "all_proxy",    "HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
    "https_proxy",    "SSL_CERT_DIR", "SSL_CERT_FILE", "CODEX_HOME", "OPENAI_API_KEY",
    "OPENAI_BASE_URL"};

// An environment entry is a NUL-terminated "name=value" string, so either character inside a name
// would move the point where the name ends.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool valid_request(const ThreadLaunchRequest& request) {
  for (const auto& [name, value] : request.env_set) {
    if (!valid_name(name) || value.find('\0') != std::string::npos) return false;
  }
  return std::ranges::all_of(request.env_unset,
                             [](const std::string& name) { return valid_name(name); });
}

// Replaces every entry of the name with one new entry at the end.
void set_env_entry(EnvEntries& entries, std::string_view name, std::string_view value) {
  std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
  entries.emplace_back(std::string(name), std::string(value));
}

ThreadEnv thread_env_delta(const EnvEntries& dispatch_env, const EnvEntries& server_env,
                           const DispatchMarker& marker) {
  EnvEntries server = server_env;
  // Adds the server's marker name so that the exclude loop sees it. The value plays no part,
  // because the loop over the dispatch's entries skips that name.
  server.emplace_back(std::string(k_app_server_marker_var), "");
  ThreadEnv delta;
  for (const auto& entry : dispatch_env) {
    if (entry.first == k_app_server_marker_var || entry.first == k_dispatch_marker_var) continue;
    // Compares name and value together: a variable the server holds with another value still lands
    // in `set`.
    if (std::ranges::find(server, entry) == server.end()) delta.set[entry.first] = entry.second;
  }
  delta.set[std::string(k_dispatch_marker_var)] = marker.text();
  std::set<std::string> exclude;
  for (const auto& [name, value] : server) {
    const bool in_dispatch = std::ranges::any_of(
        dispatch_env, [&name](const auto& entry) { return entry.first == name; });
    // collect_thread_env draws server_env from the dispatch's own entries, so for its calls only
    // the marker name ends up excluded.
    if (name == k_app_server_marker_var || !in_dispatch) exclude.insert(name);
  }
  delta.exclude.assign(exclude.begin(), exclude.end());
  return delta;
}

}  // namespace

bool is_forwardable_env_name(std::string_view name) {
  // The mock switch travels too: a mocked dispatch's server must be the mock
  // (its version probe included), and being in the key keeps it apart from
  // a real codex's server.
  return name.starts_with("LC_") || name.starts_with("CODEX_") || name == k_mock_switch_var ||
         std::ranges::find(k_forwarded_names, name) != k_forwarded_names.end();
}

CollectedThreadEnv collect_thread_env(const ThreadLaunchRequest& request,
                                      const EnvEntries& process_env, DispatchMarker marker) {
  CollectedThreadEnv collected;
  if (!valid_request(request)) return collected;
  if (request.argv.size() < 2 || request.argv[1] != "app-server") return collected;

  EnvEntries env;
  for (const auto& [name, value] : process_env) {
    if (support::is_valid_utf8(name) && support::is_valid_utf8(value)) {
      env.emplace_back(name, value);
      continue;
    }
    std::string warning = "the variable ";
    warning.append(support::decode_lossy(name))
        .append(
            " is not UTF-8, so it cannot travel to a shared codex app-server's thread; that "
            "thread's commands run without it");
    collected.warnings.push_back(std::move(warning));
  }
  // Replaces an inherited PWD, but comes before env_set so that a PWD set by the request wins.
  if (support::is_valid_utf8(request.cwd)) set_env_entry(env, "PWD", request.cwd);
  for (const auto& [name, value] : request.env_set) set_env_entry(env, name, value);
  // Runs after all additions, so a name that is both set and unset ends up absent.
  std::erase_if(env, [&request](const auto& entry) {
    return std::ranges::find(request.env_unset, entry.first) != request.env_unset.end();
  });
  // Sorts by name, then value. The server's list no longer depends on the order of the process
  // environment, and equal names become neighbours, which the duplicate test below needs.
  std::ranges::stable_sort(env);

  EnvEntries server_env;
  for (const auto& entry : env) {
    if (!is_forwardable_env_name(entry.first)) continue;
    // Keeps the first entry of a repeated name, the one with the bytewise smallest value: of
    // LANG=C and LANG=en the server gets C.
    if (!server_env.empty() && server_env.back().first == entry.first) continue;
    server_env.push_back(entry);
  }

  // Must precede the moves below, which empty server_env and hand over the marker.
  ThreadEnv delta = thread_env_delta(env, server_env, marker);
  collected.launch = SharedLaunch{
      request.argv.front(),  std::vector<std::string>(request.argv.begin() + 2, request.argv.end()),
      std::move(server_env), std::move(marker),
      std::move(delta),      request.plugins,
  };
  return collected;
}

}  // namespace tallyforge::domain::servers
