// Runs the JSON-Schema-Test-Suite against our validator, draft by draft, with
// the suite's remote documents served from its remotes/ folder in place of
// http://localhost:1234/: the required tests, and of optional/ the regular
// expression files, since schema patterns follow ECMA-262 here.
//
// Cases we knowingly fail are listed in k_known_failures with the reason; a
// listed case that starts passing fails the run, so the list stays true.
#include "core/support/json_schema/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tallyforge::support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The root comes from a compile-time definition, so the suite is found whatever directory the test
// binary runs in.
const fs::path k_suite =
    fs::path(TALLYFORGE_SOURCE_DIR) / "tests" / "conformance" / "json-schema-test-suite";
constexpr std::string_view k_remote_prefix = "http://localhost:1234/";

// "draft/file.json | group description | test description" -> why it fails.
const std::map<std::string, std::string> k_known_failures = {};

// `folder` names the directory under tests/ and also, with dashes replaced, the test instance;
// `draft` is what the schemas are compiled with.
struct DraftCase {
  std::string folder;
  SchemaDraft draft;
};

// Returns nullopt only when the file cannot be opened. Parsing runs with exceptions off, so
// malformed JSON comes back as a discarded value that callers must rule out themselves.
std::optional<json> read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return json::parse(in, nullptr, false);
}

std::optional<json> serve_remote(std::string_view uri) {
  if (!uri.starts_with(k_remote_prefix)) return std::nullopt;
  const std::string relative(uri.substr(k_remote_prefix.size()));
  // A ".." could lead the lookup out of remotes/.
  if (relative.find("..") != std::string::npos) return std::nullopt;
  auto document = read_json(k_suite / "remotes" / relative);
  if (!document || document->is_discarded()) return std::nullopt;
  return document;
}

class JsonSchemaSuite : public testing::TestWithParam<DraftCase> {};

TEST_P(JsonSchemaSuite, RequiredTestsPass) {
  const auto& [folder, draft] = GetParam();
  const fs::path directory = k_suite / "tests" / folder;
  // Stops here if the suite is absent, before directory_iterator would throw on the missing path.
  ASSERT_TRUE(fs::is_directory(directory)) << directory;
  std::vector<fs::path> files;
  // The iterator does not descend, so optional/ is left out and only the files named below are
  // taken from it.
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps failure output in the same order on every
  // machine.
  std::sort(files.begin(), files.end());
  for (const char* optional : {"ecmascript-regex.json", "non-bmp-regex.json"}) {
    files.push_back(directory / "optional" / optional);
  }

  const SchemaOptions options{draft, serve_remote};
  int passed = 0;
  int total = 0;
  std::set<std::string> failing;
  for (const auto& file : files) {
    const auto groups = read_json(file);
    // is_array() also turns away the discarded value of a malformed file. A missing optional file
    // ends the draft here too.
    ASSERT_TRUE(groups && groups->is_array()) << file;
    for (const auto& group : *groups) {
      // Gives keys such as "draft7/optional/non-bmp-regex.json | group | test", the form
      // k_known_failures expects.
      const std::string prefix = folder + "/" + fs::relative(file, directory).string() + " | " +
                                 group["description"].get<std::string>() + " | ";
      // Compiled once per group. A compile error is not asserted on: it fails each test of the
      // group under its own name, so they can be listed one by one.
      const auto schema = JsonSchema::compile(group["schema"], options);
      for (const auto& test : group["tests"]) {
        const std::string name = prefix + test["description"].get<std::string>();
        ++total;
        bool ok = false;
        std::string detail;
        if (!schema) {
          detail = "compile error: " + schema.error().message;
        } else {
          const bool expected = test["valid"].get<bool>();
          const auto errors = schema->validate(test["data"]);
          const bool valid = errors.empty();
          // Both entry points must agree: a right verdict from validate() still fails if
          // is_valid() says otherwise.
          ok = valid == expected && schema->is_valid(test["data"]) == valid;
          if (!ok) detail = valid ? "accepted" : "rejected: " + describe(errors.front());
        }
        if (ok) {
          ++passed;
          EXPECT_FALSE(k_known_failures.contains(name)) << "listed as failing but passes: " << name;
        } else if (!k_known_failures.contains(name)) {
          ADD_FAILURE() << name << " -- " << detail;
        }
      }
    }
  }
  // Listed failures count in the total but not as passed, so a green run can print less than full
  // marks.
  std::cout << "[ suite    ] " << folder << ": " << passed << "/" << total << " passed\n";
  RecordProperty("passed", passed);
  RecordProperty("total", total);
}

INSTANTIATE_TEST_SUITE_P(Drafts, JsonSchemaSuite,
                         testing::Values(DraftCase{"draft4", SchemaDraft::draft4},
                                         DraftCase{"draft6", SchemaDraft::draft6},
                                         DraftCase{"draft7", SchemaDraft::draft7},
                                         DraftCase{"draft2019-09", SchemaDraft::draft2019_09},
                                         DraftCase{"draft2020-12", SchemaDraft::draft2020_12}),
                         [](const auto& param_info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names: "draft2019-09" becomes "draft2019_09".
                           std::string name = param_info.param.folder;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tallyforge::support
