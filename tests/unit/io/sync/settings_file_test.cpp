#include "core/io/sync/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::SyncStatus;
using nlohmann::json;

const domain::SyncSpec& sync_of(std::string_view id) { return *domain::find_harness(id)->sync; }

std::string read(const fs::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : "<missing>";
}

std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  test_support::TempDir m_dir{"tallyforge-sync"};
  fs::path project() const { return m_dir.path(); }
};

TEST_F(SettingsFileTest, CrushPrefersAnExistingDotFile) {
  EXPECT_EQ(choose_sync_path(project(), sync_of("crush")), project() / "crush.json");
  m_dir.write("crush.json", "{}");
  fs::create_directory(project() / ".crush.json");
  EXPECT_EQ(choose_sync_path(project(), sync_of("crush")), project() / "crush.json");
  fs::remove(project() / ".crush.json");
  m_dir.write(".crush.json", "{}");
  EXPECT_EQ(choose_sync_path(project(), sync_of("crush")), project() / ".crush.json");
}

TEST_F(SettingsFileTest, MergesOnceThenFindsNothingToDo) {
  const json desired = json::parse(R"({"permissions":{"allow":["B","C"]}})");
  m_dir.write(".qwen-placeholder", "");
  fs::create_directories(project() / ".claude");
  m_dir.write(".claude/settings.json", R"({"permissions":{"allow":["A","B"]},"mine":1.0})");

  auto first = merge_settings_file(project(), sync_of("claude-code"), desired, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->path, project() / ".claude/settings.json");
  EXPECT_EQ(first->status, SyncStatus::updated);
  const fs::path file = project() / ".claude/settings.json";
  EXPECT_EQ(
      read(file),
      "{\n  \"mine\": 1.0,\n  \"permissions\": {\n    \"allow\": [\n      \"A\",\n      \"B\",\n"
      "      \"C\"\n    ]\n  }\n}\n");
  const auto written_at = fs::last_write_time(file);

  auto second = merge_settings_file(project(), sync_of("claude-code"), desired, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, SyncStatus::unchanged);
  EXPECT_EQ(fs::last_write_time(file), written_at);
  // No temporary sibling is left behind.
  EXPECT_EQ(listing(project()),
            (std::vector<std::string>{".claude", ".claude/settings.json", ".qwen-placeholder"}));
}

TEST_F(SettingsFileTest, CheckWritesNothingNotEvenADirectory) {
  auto checked = merge_settings_file(project(), sync_of("qwen"), json::parse(R"({"a":1})"), true);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->status, SyncStatus::created);
  EXPECT_TRUE(listing(project()).empty());
}

TEST_F(SettingsFileTest, RefusesFilesItCannotKeepAndLeavesThemAlone) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "",
       "not valid JSON (EOF while parsing a value at line 1 column 0); fix or remove it and "
       "re-run"},
      {"invalid", "{\"a\":",
       "not valid JSON (EOF while parsing a value at line 1 column 5); fix or remove it and "
       "re-run"},
      {"array", "[1]", "its top-level JSON value is not an object; fix or remove it and re-run"},
      {"string", "\"s\"", "its top-level JSON value is not an object; fix or remove it and re-run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = m_dir.write("opencode.json", c.text);
    auto merged =
        merge_settings_file(project(), sync_of("opencode"), json::parse(R"({"a":1})"), false);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(),
              "cannot sync into `" + file.string() + "`: " + c.reason +
                  " (tallyforge only rewrites files it can parse, so it never destroys content it "
                  "does not understand)");
    EXPECT_EQ(read(file), c.text);
  }
}

TEST_F(SettingsFileTest, ReadErrorsNameTheFile) {
  fs::create_directories(project() / "opencode.json");
  auto directory = read_optional_file(project() / "opencode.json");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "could not read harness config `" +
                                             (project() / "opencode.json").string() +
                                             "`: not a regular file (a directory)");
  const fs::path latin1 = m_dir.write("x.json", "\xe9");
  auto invalid = read_optional_file(latin1);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "could not read harness config `" + latin1.string() +
                                           "`: stream did not contain valid UTF-8");
  // Past the input cap (a sparse file, so the test writes nothing): refused
  // by its size, before a byte is read.
  const fs::path huge = m_dir.write("huge.json", "");
  fs::resize_file(huge, support::k_input_file_limit + 1);
  auto large = read_optional_file(huge);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(),
            "could not read harness config `" + huge.string() + "`: larger than 64 MiB");
  auto missing = read_optional_file(project() / "none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SettingsFileTest, WritesThroughAFreshTemporaryNeverAPlantedOne) {
  // A repository could ship the old fixed temporary name as a link to a file
  // of the user's; the write must neither follow nor remove it.
  const fs::path victim = m_dir.write("victim", "precious\n");
  fs::create_directories(project() / "x");
  fs::create_symlink(victim, project() / "x/settings.tallyforge.tmp");
  const fs::path target = project() / "x/y/settings.json";
  ASSERT_TRUE(write_pretty_json_file(target, json::parse(R"({"k":"v"})")).has_value());
  EXPECT_EQ(read(target), "{\n  \"k\": \"v\"\n}\n");
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(project() / "x/settings.tallyforge.tmp"));
  EXPECT_EQ(listing(project() / "x"),
            (std::vector<std::string>{"settings.tallyforge.tmp", "y", "y/settings.json"}));

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(SettingsFileTest, AReplacedFileKeepsItsModeExactly) {
  // 0600 guards a key, 0444 says "do not edit", 0666 is wider than the
  // umask: none of them may come back as 0644.
  for (const mode_t mode : {mode_t{0600}, mode_t{0444}, mode_t{0666}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    const fs::path file = m_dir.write("opencode.json", R"({"apiKey":"k"})");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto merged =
        merge_settings_file(project(), sync_of("opencode"), json::parse(R"({"a":1})"), false);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(merged->status, SyncStatus::updated);
    EXPECT_EQ(read(file), "{\n  \"a\": 1,\n  \"apiKey\": \"k\"\n}\n");
    EXPECT_EQ(permission_bits(file), mode);
    fs::remove(file);
  }
}

TEST_F(SettingsFileTest, ALinkStaysALinkAndItsTargetIsWritten) {
  // A relative link through a second link, and a link whose target does not
  // exist yet: each keeps pointing where it did, and the file at the end of
  // the chain gets the content (created for the dangling one).
  fs::create_directories(project() / "shared");
  const fs::path real = m_dir.write("shared/real.json", R"({"mine":true})");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink("real.json", project() / "shared/hop.json");
  fs::create_directories(project() / ".qwen");
  fs::create_symlink("../shared/hop.json", project() / ".qwen/settings.json");
  fs::create_symlink("shared/new.json", project() / "opencode.json");

  const json desired = json::parse(R"({"a":1})");
  auto qwen = merge_settings_file(project(), sync_of("qwen"), desired, false);
  ASSERT_TRUE(qwen.has_value()) << qwen.error().message();
  EXPECT_EQ(qwen->status, SyncStatus::updated);
  auto opencode = merge_settings_file(project(), sync_of("opencode"), desired, false);
  ASSERT_TRUE(opencode.has_value()) << opencode.error().message();
  EXPECT_EQ(opencode->status, SyncStatus::created);

  EXPECT_EQ(fs::read_symlink(project() / ".qwen/settings.json"), "../shared/hop.json");
  EXPECT_EQ(fs::read_symlink(project() / "shared/hop.json"), "real.json");
  EXPECT_EQ(fs::read_symlink(project() / "opencode.json"), "shared/new.json");
  EXPECT_EQ(read(real), "{\n  \"a\": 1,\n  \"mine\": true\n}\n");
  EXPECT_EQ(permission_bits(real), 0600U);
  EXPECT_EQ(read(project() / "shared/new.json"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(listing(project()),
            (std::vector<std::string>{".qwen", ".qwen/settings.json", "opencode.json", "shared",
                                      "shared/hop.json", "shared/new.json", "shared/real.json"}));
}

TEST_F(SettingsFileTest, NumbersTheMergeLeavesAloneKeepTheirText) {
  fs::create_directories(project() / ".claude");
  const fs::path file = m_dir.write(
      ".claude/settings.json",
      R"({"big": 123456789012345678901234567890, "ratio": 1.50, "list": [1e3, 2.50], "one": 1.0})");
  const json desired = json::parse(R"({"ratio":2.5,"list":[7]})");
  auto merged = merge_settings_file(project(), sync_of("claude-code"), desired, false);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(read(file),
            "{\n  \"big\": 123456789012345678901234567890,\n  \"list\": [\n    1e3,\n    2.50,\n"
            "    7\n  ],\n  \"one\": 1.0,\n  \"ratio\": 2.5\n}\n");
}

TEST_F(SettingsFileTest, AWriteThatFailsNamesTheTargetAndLeavesNoTemporary) {
  m_dir.write("blocker", "");
  auto failed = write_file_atomically(project() / "blocker/sub/file.json", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "could not write harness config `" +
                                          (project() / "blocker/sub/file.json").string() +
                                          "`: Not a directory (os error 20)");

  fs::create_directories(project() / "target.json");
  auto over_directory = write_file_atomically(project() / "target.json", "{}");
  ASSERT_FALSE(over_directory.has_value());
  EXPECT_EQ(over_directory.error().message(), "could not write harness config `" +
                                                  (project() / "target.json").string() +
                                                  "`: Is a directory (os error 21)");
  EXPECT_EQ(listing(project()), (std::vector<std::string>{"blocker", "target.json"}));
}

}  // namespace
}  // namespace tallyforge::io
