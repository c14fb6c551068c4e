// The mock harness's variable table against the mock's own sources, and its
// place in `tallyforge mock-harness --help`.
#include "app/mock_harness/mock_variables.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/mock_harness/http_faults.hpp"
#include "tests/unit/app/cli_test_support.hpp"

namespace tallyforge::app {
namespace {

using mock_harness::k_mock_variables;

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every sources' text of app/mock_harness and its folders, the table's own
// header aside.
std::string mock_sources() {
  std::string all;
  const std::filesystem::path dir =
      std::filesystem::path(TALLYFORGE_SOURCE_DIR) / "app" / "mock_harness";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "mock_variables.hpp") continue;
    std::ifstream file(entry.path());
    std::ostringstream text;
    text << file.rdbuf();
    all += text.str();
    all += '\n';
  }
  return all;
}

// Each MOCK_ name that stands as a word of its own (so not CODEX_MOCK_FAULT):
// a whole name, or a prefix such as MOCK_EXIT_ of MOCK_EXIT_<attempt>.
std::set<std::string> mock_names_in(const std::string& text) {
  std::set<std::string> names;
  for (std::size_t at = text.find("MOCK_"); at != std::string::npos;
       at = text.find("MOCK_", at + 1)) {
    if (at > 0 && is_name_character(text[at - 1])) continue;
    std::size_t end = at;
    while (end < text.size() && is_name_character(text[end])) ++end;
    names.insert(text.substr(at, end - at));
  }
  return names;
}

bool in_table(const std::string& name) {
  for (const EnvironmentHelp& row : k_mock_variables) {
    if (row.name == name) return true;
    if (name.ends_with('_') && row.name.starts_with(name)) return true;
  }
  return false;
}

TEST(MockVariables, EveryNameTheMockUsesHasARow) {
  const std::string sources = mock_sources();
  const std::set<std::string> names = mock_names_in(sources);
  EXPECT_GT(names.size(), 30u);
  for (const std::string& name : names) {
    EXPECT_TRUE(in_table(name)) << name << " is used by the mock but not in k_mock_variables";
  }
  // And no row outlives its variable: the name (up to a placeholder) is in
  // the sources.
  std::set<std::string_view> seen;
  for (const EnvironmentHelp& row : k_mock_variables) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " has two rows";
    std::string_view stem = row.name.substr(0, row.name.find('<'));
    EXPECT_NE(sources.find(stem), std::string::npos) << row.name << " is used nowhere";
    EXPECT_FALSE(row.text.empty()) << row.name;
  }
}

TEST(MockVariables, TheHelpListsEveryRow) {
  for (const char* flag : {"--help", "-h"}) {
    auto stop = testing::parse_words({"mock-harness", flag});
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().status, 0);
    const std::string& help = stop.error().text;
    ASSERT_NE(help.find("\nEnvironment:\n"), std::string::npos) << help;
    // Each name starts a line, its text beside it or on the lines below.
    for (const EnvironmentHelp& row : k_mock_variables) {
      const std::string start = "\n  " + std::string(row.name);
      EXPECT_TRUE(help.find(start + " ") != std::string::npos ||
                  help.find(start + "\n") != std::string::npos)
          << row.name << " is missing from mock-harness " << flag;
    }
  }
}

// Every fault the HTTP control server takes is named in the help, whatever
// line the wrapping puts it on.
TEST(MockVariables, TheHelpNamesEveryHttpFault) {
  auto stop = testing::parse_words({"mock-harness", "--help"});
  ASSERT_FALSE(stop.has_value());
  std::string words = " ";
  for (const char c : stop.error().text) {
    const bool space = c == ' ' || c == '\n';
    if (!space || words.back() != ' ') words.push_back(space ? ' ' : c);
  }
  for (const mock_harness::HttpFaultName& fault : mock_harness::k_http_faults) {
    const std::string name(fault.name);
    EXPECT_TRUE(words.find(" " + name + ",") != std::string::npos ||
                words.find(" " + name + " ") != std::string::npos)
        << name << " is missing from mock-harness --help";
  }
}

}  // namespace
}  // namespace tallyforge::app
