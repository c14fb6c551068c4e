#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_test_counter{0};

}  // namespace

void RunTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "tallyforge-run-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  m_dir = pattern;
  for (const char* sub : {"home", "config", "state", "tmp", "work"}) {
    fs::create_directory(path(sub));
  }
  m_mark = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(g_test_counter++);
}

void RunTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(m_dir, ignored);
}

void RunTest::write_config(const std::string& text) const {
  fs::create_directories(path("config/tallyforge"));
  write_text(path("config/tallyforge/config.toml"), text);
}

std::string RunTest::write_mock_shim(const std::string& name) const {
  const std::string shim = path("bin/" + name);
  fs::create_directories(path("bin"));
  write_text(shim,
             "#!/bin/sh\nTALLYFORGE_INTERNAL_MOCK_HARNESS=1 exec " TALLYFORGE_BINARY " \"$@\"\n");
  fs::permissions(shim, fs::perms::owner_all);
  return shim;
}

ProcessSpec RunTest::spec(const Args& args, const Env& env, std::string stdin_text) const {
  return program_spec(
      {
          {"PATH", "/usr/bin:/bin"},
          {"HOME", path("home")},
          {"XDG_CONFIG_HOME", path("config")},
          {"XDG_STATE_HOME", path("state")},
          {"TMPDIR", tmp()},
          {"TALLYFORGE_E2E_MARK", m_mark},
      },
      env, args, std::move(stdin_text), path("work"));
}

ProcessResult RunTest::run(const Args& args, const Env& env, std::string stdin_text) const {
  return run_process(spec(args, env, std::move(stdin_text)));
}

ProcessResult RunTest::run_refused(const Args& args, std::string stdin_text) const {
  Args full = {"run", "--harness", "codex", "--mock-harness", "codex"};
  full.insert(full.end(), args.begin(), args.end());
  ProcessResult result = run(full, {{"MOCK_LOG_FILE", path("log")}}, std::move(stdin_text));
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(read_text(path("log"))) << "a harness started";
  return result;
}

nlohmann::json RunTest::report_of(const ProcessResult& result) {
  const nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_TRUE(report.is_object()) << describe(result);
  return report;
}

std::vector<pid_t> RunTest::marked_processes() const {
  const std::string wanted = "TALLYFORGE_E2E_MARK=" + m_mark;
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> environ = read_text(entry.path().string() + "/environ");
    if (!environ) continue;
    std::size_t start = 0;
    while (start < environ->size()) {
      const std::size_t end = environ->find('\0', start);
      if (environ->compare(start, end - start, wanted) == 0) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

bool RunTest::nothing_left() const {
  const auto deadline = test_support::patient_deadline();
  while (!marked_processes().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> RunTest::temp_leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tallyforge-")) names.push_back(name);
  }
  return names;
}

bool wait_for_text(const std::string& path, const std::string& needle, std::size_t times) {
  const auto deadline = test_support::patient_deadline();
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(path).value_or("");
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos && found < times;
         at = text.find(needle, at + 1)) {
      ++found;
    }
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string project_slug_of(const std::string& dir) {
  std::string out;
  bool pending = false;
  for (const char c : dir) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.') {
      if (pending && !out.empty()) out += '-';
      pending = false;
      out += c;
    } else {
      pending = true;
    }
  }
  return out;
}

}  // namespace tallyforge::e2e
