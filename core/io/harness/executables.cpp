#include "core/io/harness/executables.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/io/config/config_discovery.hpp"
#include "core/io/process/child_process.hpp"
#include "core/io/user_database.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

// $HOME when set and not empty, else the user's entry in the password
// database, else nothing ("~" entries then match nothing).
fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  prepare_user_database_lookup();
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

fs::path expand_home(std::string_view entry, const fs::path& home) {
  if (entry == "~") return home;
  if (entry.starts_with("~/")) return home / entry.substr(2);
  return fs::path(entry);
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name,
                                        std::optional<std::string_view> search_path,
                                        const fs::path& home) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path candidate(name);
    if (candidate.is_relative()) {
      std::error_code error;
      const fs::path working_dir = fs::current_path(error);
      if (!error) candidate = working_dir / candidate;
    }
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (!search_path || search_path->empty()) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const bool under_home = entry == "~" || entry.starts_with("~/");
    if (!under_home || !home.empty()) {
      const fs::path candidate = expand_home(entry, home) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> find_executable(std::string_view name) {
  const char* search_path = std::getenv("PATH");
  return find_executable(
      name, search_path == nullptr ? std::nullopt : std::optional<std::string_view>(search_path),
      home_directory());
}

namespace {

// The only variables choosing a binary reads: the override for the selector
// and for its base harness. Read one by one, since copying the whole
// environment into a map cost more than the rest of the choice at every run.
domain::EnvironmentMap bin_variables(std::string_view selector) {
  domain::EnvironmentMap variables;
  const auto add = [&variables](std::string_view name_of) {
    std::string name = domain::bin_override_var(name_of);
    if (const char* value = std::getenv(name.c_str())) variables.emplace(std::move(name), value);
  };
  add(selector);
  if (const std::size_t colon = selector.find(':'); colon != std::string_view::npos) {
    add(selector.substr(0, colon));
  }
  return variables;
}

}  // namespace

domain::ResolvedBinary resolve_harness_binary(const domain::HarnessSpec& spec,
                                              std::string_view selector,
                                              const domain::BinResolver& resolver) {
  domain::ResolvedBinary resolved;
  resolved.bin = domain::choose_harness_bin(spec, selector, resolver, bin_variables(selector));
  resolved.program = resolved.bin;
  if (const auto path = find_executable(resolved.bin)) {
    resolved.path = support::decode_lossy(path->native());
    resolved.available = true;
    // Resolved here, once: the child may start in another directory.
    if (resolved.bin.find('/') != std::string::npos) resolved.program = path->native();
  }
  return resolved;
}

std::optional<std::string> probe_version(const std::string& bin,
                                         std::chrono::milliseconds deadline) {
  const Instant end = std::chrono::steady_clock::now() + deadline;
  Command command;
  command.program = bin;
  command.args = {"--version"};
  command.environment = Environment::inherit();
  auto child = spawn_piped(std::move(command), nullptr);
  if (!child) return std::nullopt;

  const WaitOutcome waited = wait_child_until(*child, end);
  if (waited.kind != WaitOutcome::Kind::exited) {
    // Too slow, or the wait itself failed: stop the whole group, no answer.
    finish_child(std::move(*child), /*kill_now=*/true);
    return std::nullopt;
  }
  // The child is gone; whatever it left holding its pipes is stopped with
  // its group when the output does not end on its own.
  const FinishedOutput output = finish_child(std::move(*child), /*kill_now=*/false);
  if (auto line = domain::first_nonempty_line(output.stdout_text)) return line;
  return domain::first_nonempty_line(output.stderr_text);
}

}  // namespace tallyforge::io
