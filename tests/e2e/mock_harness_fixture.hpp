// Shared set-up of the mock harness's end-to-end tests: each test gets a
// fresh temporary directory (also the HOME and TMPDIR of the mock) and runs
// the built program as the mock with a scrubbed environment: only PATH,
// HOME, TMPDIR, TALLYFORGE_INTERNAL_MOCK_HARNESS and what the test adds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/process_helper.hpp"

namespace tallyforge::e2e {

using Args = std::vector<std::string>;
// Variables to add (or, with no value, to remove) on top of the base set.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One mock run of a table: what goes in and exactly what comes out.
struct MockCase {
  std::string name;
  Args args;
  Env env;
  std::string stdin_text;
  std::string out;
  std::string err;
  int status = 0;
};

class MockHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path inside the test's directory.
  std::string path(const std::string& name) const;

  ProcessSpec mock_spec(const Args& args, const Env& env, std::string stdin_text = "") const;
  ProcessResult run_mock(const Args& args, const Env& env, std::string stdin_text = "") const;

  // Runs every row and compares standard output, standard error and status.
  void expect_cases(const std::vector<MockCase>& cases) const;

  std::string m_dir;
};

// A run of the built program with exactly `variables` as its environment,
// `env` applied over them (a value set, or none to remove the variable).
ProcessSpec program_spec(std::map<std::string, std::string> variables, const Env& env,
                         const Args& args, std::string stdin_text, std::string cwd);

// Everything `result` captured, for failure messages.
std::string describe(const ProcessResult& result);

// The content of a file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path);
void write_text(const std::string& path, const std::string& content);
// The permission bits of a file.
unsigned file_mode(const std::string& path);
// The mode bits of `path` itself, a link not followed; 0 when nothing is there.
unsigned own_mode(const std::string& path);

// Sets the process's umask for the life of the object; the children the
// test starts inherit it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : m_saved(::umask(mask)) {}
  ~UmaskScope() { ::umask(m_saved); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t m_saved;
};

// The lines of a text, split at "\n" (a final newline gives no empty line).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tallyforge::e2e
