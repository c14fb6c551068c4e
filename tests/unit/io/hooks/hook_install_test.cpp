/*
 * Installs a pre-tool hook for different harnesses into temporary directories and compares the
 * returned statuses and the files on disk. install_hook works out the files from the target and
 * the harness's registry row, merges the entry into what is there, and answers with one path and
 * status per file; in check mode it reports the same without writing. Settings files may hold a
 * user's own content, so several tests cover what has to survive: other keys, spelling of numbers,
 * file modes, links, and files that cannot be parsed. The refusal tests call install_hook
 * directly, because the `install` helper counts an error as a test failure.
 */
#include "core/io/hooks/hook_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/unit/io/hooks/tree_listing.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using domain::HookFileResult;
using domain::HookInstall;
using domain::SyncStatus;
using test_support::read_text;
using test_support::TempDir;
using test_support::tree_listing;

// The braces in the command have to reach the file unchanged. With no plugin name set, files named
// after the plugin are called `tallyforge`.
const HookInstall k_entry{
    .command = "tallyforge gate {x}", .matcher = "Bash", .timeout = 5, .plugin_name = std::nullopt};

// A project install takes its location from project_dir, so the two user-wide variables can stay
// unset.
HookInstallTarget project(const TempDir& dir) {
  return {
      .project_dir = dir.path().string(), .home = std::nullopt, .xdg_config_home = std::nullopt};
}

std::vector<HookFileResult> install(const HookInstallTarget& target, std::string_view harness,
                                    const HookInstall& entry = k_entry, bool check = false) {
  auto results = install_hook(target, *domain::find_harness(harness), entry, check);
  // The message is evaluated only if the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(results) << results.error().message();
  // An empty list stands in for a failure, so callers that compare the whole list fail with a
  // readable difference.
  return results ? *results : std::vector<HookFileResult>{};
}

TEST(HookInstall, ProjectFilesPerHarness) {
  // The rows show how much of the same entry each format takes. claude-code and crush write
  // matcher and timeout, codex and qwen drop the timeout, and copilot and cursor drop both.
  // copilot repeats the command for two shells, and cursor registers it under four events. Keys
  // come out sorted, with two spaces of indentation and a newline at the end.
  const struct {
    std::string_view harness;
    std::string_view file;
    std::string_view text;
  } rows[] = {
      {"claude-code", ".claude/settings.json",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"command\": \"tallyforge gate {x}\",\n            \"timeout\": 5,\n"
       "            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"Bash\"\n"
       "      }\n    ]\n  }\n}\n"},
      {"codex", ".codex/hooks.json",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"command\": \"tallyforge gate {x}\",\n            \"type\": \"command\"\n"
       "          }\n        ],\n        \"matcher\": \"Bash\"\n      }\n    ]\n  }\n}\n"},
      {"qwen", ".qwen/settings.json",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"command\": \"tallyforge gate {x}\",\n            \"type\": \"command\"\n"
       "          }\n        ],\n        \"matcher\": \"Bash\"\n      }\n    ]\n  }\n}\n"},
      {"crush", "crush.json",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"command\": \"tallyforge gate "
       "{x}\",\n        \"matcher\": \"Bash\",\n        \"timeout\": 5\n      }\n    ]\n  }\n}\n"},
      {"copilot", ".github/hooks/tallyforge.json",
       "{\n  \"hooks\": {\n    \"preToolUse\": [\n      {\n        \"bash\": \"tallyforge gate "
       "{x}\",\n        \"powershell\": \"tallyforge gate {x}\",\n        \"type\": \"command\"\n"
       "      }\n    ]\n  },\n  \"version\": 1\n}\n"},
      {"cursor", ".cursor/hooks.json",
       "{\n  \"hooks\": {\n    \"beforeMCPExecution\": [\n      {\n        \"command\": "
       "\"tallyforge gate {x}\"\n      }\n    ],\n    \"beforeReadFile\": [\n      {\n"
       "        \"command\": \"tallyforge gate {x}\"\n      }\n    ],\n"
       "    \"beforeShellExecution\": [\n      {\n        \"command\": \"tallyforge gate {x}\"\n"
       "      }\n    ],\n    \"preToolUse\": [\n      {\n        \"command\": \"tallyforge gate "
       "{x}\"\n      }\n    ]\n  },\n  \"version\": 1\n}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    TempDir dir;
    const std::string file = (dir / std::string(row.file)).string();
    EXPECT_EQ(install(project(dir), row.harness),
              (std::vector<HookFileResult>{{file, SyncStatus::created}}));
    EXPECT_EQ(read_text(file), row.text);
    // The second install finds its own entry and must not add another or rewrite the file.
    EXPECT_EQ(install(project(dir), row.harness),
              (std::vector<HookFileResult>{{file, SyncStatus::unchanged}}));
  }
}

TEST(HookInstall, GoosePluginDirectoryManifestFirst) {
  TempDir dir;
  HookInstall entry = k_entry;
  // Dots and spaces are allowed in a plugin name, as it still names a single path component.
  entry.plugin_name = "a.b c";
  const std::string plugin = (dir / ".agents/plugins/a.b c").string();
  // The order of the results is part of the check: the manifest comes before the hooks file, and
  // UserWideLocations relies on it by index.
  EXPECT_EQ(install(project(dir), "goose", entry),
            (std::vector<HookFileResult>{{plugin + "/plugin.json", SyncStatus::created},
                                         {plugin + "/hooks/hooks.json", SyncStatus::created}}));
  EXPECT_EQ(read_text(plugin + "/plugin.json"),
            "{\n  \"description\": \"Pre-tool hook installed by tallyforge.\",\n"
            "  \"name\": \"a.b c\",\n  \"version\": \"0.1.0\"\n}\n");
  // A spot check that the timeout is kept for this harness; the rest of the file is not compared.
  EXPECT_NE(read_text(plugin + "/hooks/hooks.json").find("\"timeout\": 5"), std::string::npos);
}

TEST(HookInstall, OpencodePluginFile) {
  TempDir dir;
  HookInstall entry = k_entry;
  // A JavaScript identifier cannot start with a digit, so the exported name gets an underscore in
  // front while the file keeps the name as given.
  entry.plugin_name = "2fast";
  const std::string file = (dir / ".opencode/plugin/2fast.js").string();
  EXPECT_EQ(install(project(dir), "opencode", entry),
            (std::vector<HookFileResult>{{file, SyncStatus::created}}));
  EXPECT_NE(read_text(file).find("export const _2fast = "), std::string::npos);
  EXPECT_EQ(install(project(dir), "opencode", entry),
            (std::vector<HookFileResult>{{file, SyncStatus::unchanged}}));
  std::ofstream(file, std::ios::app) << "// edited\n";
  // Unlike the shared JSON files, this one is compared as a whole: a single comment added at the
  // end makes it differ, and it is written again.
  EXPECT_EQ(install(project(dir), "opencode", entry),
            (std::vector<HookFileResult>{{file, SyncStatus::updated}}));
}

TEST(HookInstall, SecondInstallLeavesModificationTimesAlone) {
  TempDir dir;
  install(project(dir), "claude-code");
  const auto file = dir / ".claude/settings.json";
  // Moved back an hour because two installs in quick succession could leave equal times even if
  // the file had been rewritten.
  const auto before = std::filesystem::last_write_time(file) - std::chrono::hours(1);
  std::filesystem::last_write_time(file, before);
  install(project(dir), "claude-code");
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST(HookInstall, CheckModeWritesNothing) {
  TempDir dir;
  const auto before = tree_listing(dir.path());
  // `created` here means that a real install would create the file. The listing afterwards shows
  // that not even the plugin directories were made.
  EXPECT_EQ(
      install(project(dir), "goose", k_entry, true),
      (std::vector<HookFileResult>{
          {(dir / ".agents/plugins/tallyforge/plugin.json").string(), SyncStatus::created},
          {(dir / ".agents/plugins/tallyforge/hooks/hooks.json").string(), SyncStatus::created}}));
  EXPECT_EQ(tree_listing(dir.path()), before);
  dir.write("crush.json", "{}");
  // An existing file is read and merged to find the status, so the answer is `updated` while its
  // content stays `{}`.
  EXPECT_EQ(install(project(dir), "crush", k_entry, true),
            (std::vector<HookFileResult>{{(dir / "crush.json").string(), SyncStatus::updated}}));
  EXPECT_EQ(read_text(dir / "crush.json"), "{}");
}

TEST(HookInstall, CrushPrefersAnExistingDotFile) {
  TempDir dir;
  dir.write(".crush.json", "{}");
  dir.write("crush.json", "{}");
  // With both files present only the dotted one gets the entry. The ProjectFilesPerHarness row for
  // crush shows that `crush.json` is used when neither exists.
  EXPECT_EQ(install(project(dir), "crush"),
            (std::vector<HookFileResult>{{(dir / ".crush.json").string(), SyncStatus::updated}}));
  EXPECT_EQ(read_text(dir / "crush.json"), "{}");
}

TEST(HookInstall, KeepsOtherKeysEntriesAndMode) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".claude");
  const auto file =
      dir.write(".claude/settings.json", R"({"model":"x","hooks":{"PreToolUse":[]}})");
  ::chmod(file.c_str(), 0640);
  install(project(dir), "claude-code");
  HookInstall longer = k_entry;
  longer.timeout = 9;
  // An entry with another timeout counts as a different entry, so it is added next to the first
  // and does not replace it.
  EXPECT_EQ(install(project(dir), "claude-code", longer),
            (std::vector<HookFileResult>{{file.string(), SyncStatus::updated}}));
  // The entry with timeout 5 is now the first of two, and it is still recognised although it is
  // not the last one.
  EXPECT_EQ(install(project(dir), "claude-code"),
            (std::vector<HookFileResult>{{file.string(), SyncStatus::unchanged}}));
  const nlohmann::json merged = nlohmann::json::parse(read_text(file));
  EXPECT_EQ(merged["model"], "x");
  ASSERT_EQ(merged["hooks"]["PreToolUse"].size(), 2U);
  // New entries go to the end: index 0 has the timeout 5 from the first install, index 1 the 9
  // from the second.
  EXPECT_EQ(merged["hooks"]["PreToolUse"][1]["hooks"][0]["timeout"], 9);
  struct stat status {};
  ::stat(file.c_str(), &status);
  // The mask drops the file type bits of st_mode. A file newly created with default permissions
  // would usually not have mode 0640, so this shows the old mode is carried over.
  EXPECT_EQ(status.st_mode & 0777, 0640U);
}

TEST(HookInstall, WritesThroughLinksAndKeepsNumbersAsSpelt) {
  TempDir dir;
  const auto real =
      dir.write("real-hooks.json", R"({"n": 1.50, "big": 123456789012345678901234567890})");
  std::filesystem::create_directories(dir / ".codex");
  // A relative link is resolved from the directory that holds it, so this leads to
  // `real-hooks.json` in the temporary directory.
  std::filesystem::create_symlink("../real-hooks.json", dir / ".codex/hooks.json");
  std::filesystem::create_directories(dir / ".opencode/plugin");
  // `plugin.js` does not exist yet, so this link dangles, and the install has to create the file
  // it points to.
  std::filesystem::create_symlink("../../plugin.js", dir / ".opencode/plugin/tallyforge.js");

  install(project(dir), "codex");
  install(project(dir), "opencode");
  // Replacing the path by renaming a new file over it would have turned the link into a regular
  // file.
  EXPECT_EQ(std::filesystem::read_symlink(dir / ".codex/hooks.json"), "../real-hooks.json");
  EXPECT_EQ(std::filesystem::read_symlink(dir / ".opencode/plugin/tallyforge.js"),
            "../../plugin.js");
  const std::string text = read_text(real);
  // Going through a double would give `1.5`. No comma follows because the keys are sorted and `n`
  // is the last of `big`, `hooks` and `n`.
  EXPECT_NE(text.find("\"n\": 1.50\n"), std::string::npos) << text;
  // Thirty digits do not fit in 64 bits, and a double would round them, so the number has to be
  // kept as text.
  EXPECT_NE(text.find("\"big\": 123456789012345678901234567890,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"PreToolUse\""), std::string::npos) << text;
  EXPECT_TRUE(read_text(dir / "plugin.js").starts_with("// tallyforge OpenCode plugin"));
}

TEST(HookInstall, RefusesFilesItCannotParseAndLeavesThem) {
  // An empty file is refused like broken JSON and is not taken for an empty object. `[1]` parses,
  // but has no place for a "hooks" key, so it gets a reason of its own.
  const struct {
    std::string_view text;
    std::string_view reason;
  } rows[] = {
      {"{",
       "not valid JSON (EOF while parsing an object at line 1 column 1); fix or remove it and "
       "re-run"},
      {"",
       "not valid JSON (EOF while parsing a value at line 1 column 0); fix or remove it and "
       "re-run"},
      {"[1]", "its top-level JSON value is not an object; fix or remove it and re-run"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TempDir dir;
    const auto file = dir.write("crush.json", std::string(row.text));
    auto results = install_hook(project(dir), *domain::find_harness("crush"), k_entry, false);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message(),
              "cannot sync into `" + file.string() + "`: " + std::string(row.reason) +
                  " (tallyforge only rewrites files it can parse, so it never destroys content it "
                  "does not understand)");
    // The refusal comes before any write, so the user's text is still there to be mended.
    EXPECT_EQ(read_text(file), row.text);
  }
}

TEST(HookInstall, ReadAndWriteFailuresNameTheFile) {
  TempDir dir;
  // Puts a directory where the settings file belongs, so the path exists but cannot be read as a
  // file.
  std::filesystem::create_directories(dir / ".cursor/hooks.json");
  auto read = install_hook(project(dir), *domain::find_harness("cursor"), k_entry, false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "could not read harness config `" +
                                        (dir / ".cursor/hooks.json").string() +
                                        "`: not a regular file (a directory)");
  // With `.github` a regular file, looking up a path below it fails with ENOTDIR. That must not be
  // taken for a file that does not exist yet, and since reading comes first, the error speaks of
  // reading.
  dir.write(".github", "a file where a directory belongs");
  auto written = install_hook(project(dir), *domain::find_harness("copilot"), k_entry, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "could not read harness config `" +
                                           (dir / ".github/hooks/tallyforge.json").string() +
                                           "`: Not a directory (os error 20)");
}

TEST(HookInstall, InvalidPluginNamesAreRefusedBeforeAnyFile) {
  TempDir dir;
  // The first two would lead to another directory and the third has a control character, so none
  // of them names one file.
  for (std::string_view name : {"../x", "a/b", "a\nb"}) {
    SCOPED_TRACE(name);
    HookInstall entry = k_entry;
    entry.plugin_name = std::string(name);
    for (std::string_view harness : {"copilot", "goose", "opencode"}) {
      auto results = install_hook(project(dir), *domain::find_harness(harness), entry, false);
      ASSERT_FALSE(results);
      EXPECT_EQ(results.error().message(),
                "invalid hook plugin_name `" + std::string(name) +
                    "`: it must name one file (no `/`, `\\`, control characters, `.` or `..`)");
    }
  }
  // Nine refused installs have left nothing behind, not even a parent directory, so the name is
  // checked before the disk is touched.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HookInstall, UserWideLocations) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string xdg = (dir / "xdg").string();
  // Leaving project_dir unset is what selects the user-wide location.
  const auto global = [](std::optional<std::string> h, std::optional<std::string> x) {
    return HookInstallTarget{.project_dir = std::nullopt, .home = h, .xdg_config_home = x};
  };
  // Without XDG_CONFIG_HOME the base falls back to `.config` under the home directory. Check mode
  // is enough here because only the path matters.
  EXPECT_EQ(install(global(home, std::nullopt), "opencode", k_entry, true)[0].file,
            home + "/.config/opencode/plugin/tallyforge.js");
  // When both variables are set, the XDG one wins for crush.
  EXPECT_EQ(install(global(home, xdg), "crush", k_entry, true)[0].file, xdg + "/crush/crush.json");
  // goose and copilot, checked next, stay under the home directory even though the XDG variable is
  // set. Index 1 is the hooks file, after the manifest.
  EXPECT_EQ(install(global(home, xdg), "goose")[1].file,
            home + "/.agents/plugins/tallyforge/hooks/hooks.json");
  EXPECT_EQ(install(global(home, xdg), "copilot")[0].file,
            home + "/.copilot/hooks/tallyforge.json");
  // An empty or relative variable would put "user-wide" files under the
  // current directory: refused like an unset one.
  const struct {
    std::string_view harness;
    // An unset variable and an empty one are kept apart, since the messages differ: "is not set"
    // against "is empty".
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string_view message;
  } errors[] = {
      {"opencode", std::nullopt, std::nullopt,
       "cannot resolve the user-global hook directory for `opencode`: XDG_CONFIG_HOME or HOME is "
       "not set"},
      {"claude-code", std::nullopt, std::nullopt,
       "cannot resolve the user-global hook directory for `claude-code`: HOME is not set"},
      {"claude-code", "", std::nullopt,
       "cannot resolve the user-global hook directory for `claude-code`: HOME is empty"},
      {"codex", "home", xdg,
       "cannot resolve the user-global hook directory for `codex`: HOME is `home`, not an "
       "absolute path"},
      {"opencode", "", std::nullopt,
       "cannot resolve the user-global hook directory for `opencode`: HOME is empty"},
      {"crush", home, "",
       "cannot resolve the user-global hook directory for `crush`: XDG_CONFIG_HOME is empty"},
      {"opencode", home, "./xdg",
       "cannot resolve the user-global hook directory for `opencode`: XDG_CONFIG_HOME is "
       "`./xdg`, not an absolute path"},
  };
  // A bad XDG_CONFIG_HOME is refused even when HOME is usable, as the last two rows show. The
  // fallback to HOME is for an unset variable, not for a wrong one.
  for (const auto& row : errors) {
    SCOPED_TRACE(row.message);
    auto results =
        install_hook(global(row.home, row.xdg), *domain::find_harness(row.harness), k_entry, false);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message(), row.message);
  }
}

TEST(HookInstall, RegistryRowsWithoutLayoutOrGlobalLocation) {
  // A copy of the registry row, so the changes below do not reach other tests.
  domain::HarnessSpec spec = *domain::find_harness("codex");
  spec.global_hook_base = domain::GlobalHookBase::none;
  // The empty target has no project directory, so this asks for a user-wide install. The missing
  // location is reported rather than the unset HOME.
  auto global = install_hook({}, spec, k_entry, true);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().message(),
            "harness `codex` has no user-global hook location, so tallyforge cannot install a "
            "global hook into it");
  // The row now lacks both a layout and a global location, and the message is about the layout, so
  // that check comes first.
  spec.hook_layout.kind = domain::HookLayoutKind::none;
  auto none = install_hook({}, spec, k_entry, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "harness `codex` has no hook mapping, so tallyforge cannot install a hook into it");
}

TEST(HookInstall, LeavesAPlantedTemporaryLinkAlone) {
  TempDir dir;
  const auto victim = dir.write("victim", "mine");
  std::filesystem::create_directories(dir / ".claude");
  // Occupies a temporary name beside the settings file with a link to a file that must not change.
  std::filesystem::create_symlink(victim, dir / ".claude/settings.tallyforge.tmp");
  // The helper expects success, so a name that is already taken must not stop the install either.
  install(project(dir), "claude-code");
  EXPECT_EQ(read_text(victim), "mine");
  // The link is still there afterwards: it was neither followed nor removed, whereas the signal
  // restore in the hook file tests clears what it finds at its own temporary name.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".claude/settings.tallyforge.tmp"));
}

}  // namespace
}  // namespace tallyforge::io
