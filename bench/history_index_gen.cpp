// The store behind bench/history_reindex.sh, written through the history
// store's own writers (the same calls a `run --history` makes), and a
// direct driver of the `history reindex` command for builds whose `history`
// dispatch does not reach it.
//
//   history_index_gen generate STORE WORKDIR ENTRIES [EVENTS_PER_RUN]
//       sessions of 100 runs over 10 projects (working directories made
//       under WORKDIR), each run with EVENTS_PER_RUN events (default 9), so
//       ENTRIES index entries in all (runs and events)
//   history_index_gen reindex STORE [json]
//       the command function over STORE, its report printed
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/cli/history_args.hpp"
#include "app/commands/history_reindex.hpp"
#include "core/io/history/history_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyforge;

constexpr std::uint64_t k_runs_per_session = 100;
constexpr std::uint64_t k_projects = 10;

domain::HarnessResult bench_outcome(std::uint64_t events, std::uint64_t run) {
  domain::HarnessResult result;
  result.harness = "claude-code";
  result.harness_id = "claude-code";
  result.status = domain::Status::ok;
  result.exit_code = 0;
  result.duration_ms = 1200 + run % 1000;
  result.text = "Fixed the login form validation; all tests pass.";
  result.events.emplace();
  for (std::uint64_t i = 0; i < events; ++i) {
    domain::ActionEvent event;
    event.kind = "tool_call";
    event.name = i % 2 == 0 ? "Bash" : "Edit";
    event.input = nlohmann::json{{"command", "npm test -- --filter login " + std::to_string(i)}};
    event.output = "ok";
    event.index = i;
    result.events->push_back(event);
  }
  return result;
}

int generate(const fs::path& store, const fs::path& workdir, std::uint64_t entries,
             std::uint64_t events_per_run) {
  const std::uint64_t runs = entries / (events_per_run + 1);
  std::uint64_t written = 0;
  for (std::uint64_t session_no = 0; written < runs; ++session_no) {
    const fs::path project = workdir / ("project-" + std::to_string(session_no % k_projects));
    fs::create_directories(project);
    auto opened = io::open_history_session(
        store, project, "bench session " + std::to_string(session_no), {{"bench", "reindex"}});
    if (!opened) {
      std::fprintf(stderr, "open_history_session: %s\n", opened.error().text().c_str());
      return 1;
    }
    for (std::uint64_t i = 0; i < k_runs_per_session && written < runs; ++i, ++written) {
      const domain::HistoryId id = io::begin_history_run(**opened, "claude-code");
      auto appended =
          io::append_history_run(**opened, id, domain::PermissionMode::default_, std::nullopt,
                                 "fix the login form", bench_outcome(events_per_run, written), {});
      if (appended.error) {
        std::fprintf(stderr, "append_history_run: %s\n", appended.error->text().c_str());
        return 1;
      }
    }
  }
  std::printf("%llu runs, %llu index entries\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(written * (events_per_run + 1)));
  return 0;
}

int reindex(const fs::path& store, bool json) {
  app::HistoryReindexArgs args;
  args.format = json ? domain::EmitFormat::compact_json : domain::EmitFormat::text;
  auto status = app::history_reindex_command(args, store);
  if (!status) {
    std::fprintf(stderr, "tallyforge: %s\n", status.error().message().c_str());
    return 2;
  }
  return *status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 5 || argc == 6)) {
    return generate(argv[2], argv[3], std::stoull(argv[4]), argc == 6 ? std::stoull(argv[5]) : 9);
  }
  if (mode == "reindex" && (argc == 3 || argc == 4)) {
    return reindex(argv[2], argc == 4 && std::string(argv[3]) == "json");
  }
  std::fprintf(stderr,
               "usage: history_index_gen generate STORE WORKDIR ENTRIES [EVENTS_PER_RUN]\n"
               "       history_index_gen reindex STORE [json]\n");
  return 2;
}
