/*
 * Builds the mock's launch from the fixture's base variables, the test's overrides, its arguments
 * and its input, then starts it and compares what comes back. SetUp must succeed first, since
 * m_dir serves as working directory, TMPDIR and parent of HOME. expect_cases goes through
 * run_mock, mock_spec and program_spec for each row, and describe puts the whole result into a
 * failure message. The free functions read, write and inspect the files a run leaves behind.
 */
#include "tests/e2e/mock_harness_fixture.hpp"

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tallyforge::e2e {

void MockHarnessTest::SetUp() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; m_dir takes the
  // name only once that has succeeded.
  std::string pattern = (std::filesystem::temp_directory_path() / "tallyforge-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  m_dir = pattern;
  std::filesystem::create_directory(path("home"));
}

void MockHarnessTest::TearDown() {
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

std::string MockHarnessTest::path(const std::string& name) const { return m_dir + "/" + name; }

ProcessSpec MockHarnessTest::mock_spec(const Args& args, const Env& env,
                                       std::string stdin_text) const {
  return program_spec(
      {
          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", path("home")},
          {"TMPDIR", m_dir},
          {"TALLYFORGE_INTERNAL_MOCK_HARNESS", "1"},
      },
      env, args, std::move(stdin_text), m_dir);
}

ProcessSpec program_spec(std::map<std::string, std::string> variables, const Env& env,
                         const Args& args, std::string stdin_text, std::string cwd) {
  // Entries apply in order, so the last one for a name wins, and a present but empty value sets
  // the variable instead of removing it.
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  ProcessSpec spec;
  spec.argv.push_back(TALLYFORGE_BINARY);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : variables) {
    spec.env.push_back(name + "=" + value);
  }
  spec.stdin_text = std::move(stdin_text);
  spec.cwd = std::move(cwd);
  return spec;
}

ProcessResult MockHarnessTest::run_mock(const Args& args, const Env& env,
                                        std::string stdin_text) const {
  return run_process(mock_spec(args, env, std::move(stdin_text)));
}

void MockHarnessTest::expect_cases(const std::vector<MockCase>& cases) const {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = run_mock(row.args, row.env, row.stdin_text);
    EXPECT_EQ(result.out, row.out) << describe(result);
    EXPECT_EQ(result.err, row.err) << describe(result);
    EXPECT_EQ(result.exit_code, row.status) << describe(result);
  }
}

std::string describe(const ProcessResult& result) {
  std::ostringstream text;
  text << "exit " << result.exit_code << ", signal " << result.signal
       << (result.timed_out ? ", timed out" : "") << "\n--- stdout ---\n"
       << result.out << "\n--- stderr ---\n"
       << result.err;
  return text.str();
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned file_mode(const std::string& path) {
  struct stat info {};
  // A missing file gives 0, which no expected mode such as 0600 equals.
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777;
}

unsigned own_mode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto newline = text.find('\n', start);
    // A rest without a newline still counts as a line: "a\n\nb" gives "a", "" and "b", while "a\n"
    // gives just "a".
    if (newline == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

}  // namespace tallyforge::e2e
