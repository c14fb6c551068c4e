// The mock harness standing in for the Codex CLI: `--version`, the plugin
// load and the model-catalog fetch of an `app-server` or `exec` start, with
// their scripted faults.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the mock prints when nothing else is scripted, without a newline. Seeing it after an
// `app-server` or `exec` start shows that the start ran through to the ordinary answer.
const std::string k_mock_ok = R"({"result":"mock ok"})";

using MockCodexVersionTest = MockHarnessTest;
using MockCodexPluginsTest = MockHarnessTest;
using MockCodexCatalogTest = MockHarnessTest;

// The lines of a log, each parsed; a line that is not compact JSON with
// sorted keys fails the test.
std::vector<json> json_lines(const std::string& path) {
  std::vector<json> values;
  for (const auto& line : lines_of(read_text(path).value_or(""))) {
    // A line that is not JSON at all makes parse() throw, which ends the test as a failure.
    const json value = json::parse(line);
    // This works because nlohmann::json keeps object keys sorted and dump() without an indent adds
    // no spaces, so only a line already in that form survives the round trip unchanged.
    EXPECT_EQ(value.dump(), line) << "not compact with sorted keys";
    values.push_back(value);
  }
  return values;
}

TEST_F(MockCodexVersionTest, VersionAnswers) {
  const Args version = {"--version"};
  // Each row gives name, arguments, environment, stdin, then the expected stdout, stderr and exit
  // status. The two kinds of bad number differ in when they strike: a bad delay stops the mock
  // before it prints, so stdout is empty, while a bad exit code is reported after the normal
  // output is already out. An empty MOCK_CODEX_ value counts as given, but one that is not UTF-8
  // is passed over for the CODEX_MOCK_ name.
  expect_cases({
      {"defaults", version, {}, "", k_mock_ok, "", 0},
      {"a scripted version",
       version,
       {{"MOCK_CODEX_VERSION", "1.2.3"}},
       "",
       "codex-cli 1.2.3\n",
       "",
       0},
      {"the CODEX_MOCK_ name stands in",
       version,
       {{"CODEX_MOCK_VERSION", "2.0"}},
       "",
       "codex-cli 2.0\n",
       "",
       0},
      {"the MOCK_CODEX_ name wins",
       version,
       {{"MOCK_CODEX_VERSION", "1.0"}, {"CODEX_MOCK_VERSION", "2.0"}},
       "",
       "codex-cli 1.0\n",
       "",
       0},
      {"an empty version is given",
       version,
       {{"MOCK_CODEX_VERSION", ""}, {"CODEX_MOCK_VERSION", "2.0"}},
       "",
       "codex-cli \n",
       "",
       0},
      {"a version that is not UTF-8 falls back",
       version,
       {{"MOCK_CODEX_VERSION", "\xff"}, {"CODEX_MOCK_VERSION", "3"}},
       "",
       "codex-cli 3\n",
       "",
       0},
      {"scripted output without a version", version, {{"MOCK_STDOUT", "v"}}, "", "v", "", 0},
      {"MOCK_EXIT applies", version, {{"MOCK_EXIT", "7"}}, "", k_mock_ok, "", 7},
      {"the version's own status wins",
       version,
       {{"MOCK_CODEX_VERSION_EXIT", "4"}, {"MOCK_EXIT", "7"}},
       "",
       k_mock_ok,
       "",
       4},
      {"a status that is no number",
       version,
       {{"MOCK_CODEX_VERSION_EXIT", "x"}},
       "",
       k_mock_ok,
       "mock harness: `--version`'s exit code must be a number, got `x`\n",
       101},
      {"a negative delay",
       version,
       {{"MOCK_CODEX_VERSION_DELAY_MS", "-5"}},
       "",
       "",
       "mock harness: MOCK_CODEX_VERSION_DELAY_MS must be whole milliseconds, got `-5`\n",
       101},
      {"the message names the MOCK_CODEX_ variable",
       version,
       {{"CODEX_MOCK_VERSION_DELAY_MS", "soon"}},
       "",
       "",
       "mock harness: MOCK_CODEX_VERSION_DELAY_MS must be whole milliseconds, got `soon`\n",
       101},
      {"a delay with a plus sign",
       version,
       {{"MOCK_CODEX_VERSION_DELAY_MS", "+1"}},
       "",
       k_mock_ok,
       "",
       0},
  });
}

TEST_F(MockCodexVersionTest, VaryingBuildAndArgumentFile) {
  // Started through `Process` rather than `run_mock`, because the expected text contains the
  // process id.
  Process mock(mock_spec({"--version"}, {{"MOCK_CODEX_VERSION", "1.2.3"},
                                         {"CODEX_MOCK_FAULT", "vary-version"},
                                         {"MOCK_ARGV_FILE", path("argv")}}));
  const std::string pid = std::to_string(mock.pid());
  const auto result = mock.finish();
  // The build suffix is the pid and a further number, so only the shape of that last number can be
  // checked. The dots of the version are escaped to match literally; the pid is all digits and
  // needs no escaping.
  EXPECT_TRUE(RE2::FullMatch(result.out, "codex-cli 1\\.2\\.3 build-" + pid + "-[0-9]+\n"))
      << describe(result);
  EXPECT_EQ(read_text(path("argv")), "--version");
}

TEST_F(MockCodexPluginsTest, PluginLoadLogLines) {
  // "b" is created before "a" so that the sorted list cannot simply be the order of creation. The
  // plain file must be left out of the list.
  const std::string home = path("codex");
  fs::create_directories(home + "/plugins/b");
  fs::create_directories(home + "/plugins/a");
  write_text(home + "/plugins/file", "");
  // The target is relative to the directory holding the link, so it leads to plugins/a; the link
  // is still listed under its own name.
  fs::create_directory_symlink("a", home + "/plugins/link");
  // A Codex home that exists but has no plugins directory, which loads an empty list and is no
  // error.
  const std::string no_plugins = path("bare");
  fs::create_directories(no_plugins);
  const std::string log = path("plugins.log");

  struct Row {
    std::string name;
    Args args;
    Env env;
    std::string line;
  };
  // With plugins off the line also reports that no catalog was fetched; `on_exec` has both set to
  // true.
  const std::string off_exec =
      R"({"catalog_fetched":false,"loaded":[],"plugins":false,"subcommand":"exec"})";
  const std::string on_exec =
      R"({"catalog_fetched":true,"loaded":[],"plugins":true,"subcommand":"exec"})";
  // Together the rows fix the order of precedence: --disable beats a later
  // `features.plugins=true`, --enable beats `features.plugins=false`, and among the -c settings
  // the last true or false counts. A word such as `maybe` is skipped, so the earlier false stays
  // in force. The last row's line is used again after the loop, so a row added at the end changes
  // what is compared there.
  const std::vector<Row> rows = {
      {"directories and links to them, sorted",
       {"app-server"},
       {{"CODEX_HOME", home}},
       R"({"catalog_fetched":true,"loaded":["a","b","link"],"plugins":true,)"
       R"("subcommand":"app-server"})"},
      {"disabled plugins need no Codex home",
       {"exec", "-c", "features.plugins=false"},
       {},
       off_exec},
      {"--enable wins over -c",
       {"exec", "-c", "features.plugins=false", "--enable", "plugins"},
       {{"CODEX_HOME", no_plugins}},
       on_exec},
      {"--disable wins anywhere",
       {"exec", "--disable", "plugins", "-c", "features.plugins=true"},
       {},
       off_exec},
      {"other -c words change nothing",
       {"exec", "-c", "features.plugins=false", "-c", "features.plugins=maybe"},
       {},
       off_exec},
      {"the last -c counts",
       {"exec", "-c", "features.plugins=false", "-c", "features.plugins=true"},
       {{"CODEX_HOME", no_plugins}},
       on_exec},
      {"a missing directory ignores the listing fault",
       {"exec"},
       {{"CODEX_HOME", no_plugins}, {"MOCK_CODEX_PLUGINS_LIST_FAULT", ""}},
       on_exec},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects exactly one line, so what the previous row logged has to go first.
    fs::remove(log);
    Env env = row.env;
    env.emplace_back("CODEX_MOCK_PLUGINS_LOG", log);
    const auto result = run_mock(row.args, env);
    EXPECT_EQ(result.out, k_mock_ok) << describe(result);
    EXPECT_EQ(read_text(log), row.line + "\n");
  }

  // The log is deliberately not removed here: it must still hold just the line of the last row.
  // CODEX_HOME points to the directory with plugins, so a load would have had something to report.
  const auto other = run_mock({"run"}, {{"MOCK_CODEX_PLUGINS_LOG", log}, {"CODEX_HOME", home}});
  EXPECT_EQ(other.out, k_mock_ok);
  EXPECT_EQ(read_text(log), rows.back().line + "\n") << "another command line logs nothing";
}

TEST_F(MockCodexPluginsTest, PluginLoadFailures) {
  const std::string home = path("codex");
  // The directory has to exist for the listing fault to strike; `PluginLoadLogLines` shows that a
  // missing one ignores the fault.
  fs::create_directories(home + "/plugins");
  const std::string dangling = path("dangling");
  fs::create_directories(dangling + "/plugins");
  // Nothing named "gone" is ever created, so following the link fails with "No such file or
  // directory".
  fs::create_symlink("gone", dangling + "/plugins/dead");
  const std::string log = path("plugins.log");
  const Env with_log = {{"MOCK_CODEX_PLUGINS_LOG", log}};
  // Takes the row's variables by value and puts the log setting in front of them. The row about a
  // log that cannot be opened does without it, as it needs a different log path.
  auto env = [&](Env more) {
    more.insert(more.begin(), with_log.begin(), with_log.end());
    return more;
  };
  expect_cases({
      {"no Codex home",
       {"exec"},
       env({}),
       "",
       "",
       "mock harness: MOCK_CODEX_PLUGINS_LOG loads plugins from CODEX_HOME, which is unset\n",
       101},
      {"the injected listing fault",
       {"exec"},
       env({{"CODEX_HOME", home}, {"MOCK_CODEX_PLUGINS_LIST_FAULT", ""}}),
       "",
       "",
       "mock harness: $CODEX_HOME/plugins could not be read: injected listing fault\n",
       101},
      {"a dangling link",
       {"app-server"},
       env({{"CODEX_HOME", dangling}}),
       "",
       "",
       "mock harness: $CODEX_HOME/plugins entry `dead` could not be read: No such file or "
       "directory\n",
       101},
      {"a log that cannot be opened",
       {"exec"},
       {{"MOCK_CODEX_PLUGINS_LOG", path("missing/plugins.log")}, {"CODEX_HOME", home}},
       "",
       "",
       "mock harness: MOCK_CODEX_PLUGINS_LOG could not be opened: No such file or directory\n",
       101},
  });
  // None of the failed starts left a log behind: the file is not even created when loading the
  // plugins fails.
  EXPECT_FALSE(read_text(log));
}

// Gives each catalog test an existing Codex home and a log path outside it, so the contents of the
// home are only what the mock and the test put there.
class MockCatalogFixture : public MockHarnessTest {
 protected:
  void SetUp() override {
    // The base class goes first, because home() is built on its path().
    MockHarnessTest::SetUp();
    fs::create_directories(home());
  }
  std::string home() const { return path("codex"); }
  std::string log() const { return path("catalog.log"); }
  // Adds the log and the Codex home to a test's own variables. Tests that need another home, or
  // none, build their environment by hand instead.
  Env env(Env more = {}) const {
    more.emplace_back("MOCK_CODEX_CATALOG_LOG", log());
    more.emplace_back("CODEX_HOME", home());
    return more;
  }
  // Empty when there is no cache file, which is how the tests tell a start that wrote a cache from
  // one that did not.
  std::optional<std::string> cache() const { return read_text(home() + "/models_cache.json"); }
};

using MockCatalogFileTest = MockCatalogFixture;
using MockCatalogFetchTest = MockCatalogFixture;

// The catalog is named twice and the last one counts: /nowhere does not exist and would have
// stopped the start. The file has two entries, hence `catalog_models` 2. `--disable apps` turns
// `apps` to false, and the unrelated `other=1` changes nothing but still appears in `argv`.
TEST_F(MockCatalogFileTest, AGivenCatalogIsCountedNotFetched) {
  const std::string catalog = path("catalog.json");
  write_text(catalog, R"({"models":[{"slug":"x"},{"slug":"y"}]})");
  const Args args = {"exec",   "-c", "model_catalog_json=/nowhere",   "--disable",
                     "apps",   "-c", "model_catalog_json=" + catalog, "-c",
                     "other=1"};
  Process mock(mock_spec(args, env()));
  const int pid = mock.pid();
  const auto result = mock.finish();
  EXPECT_EQ(result.out, k_mock_ok) << describe(result);
  const auto lines = json_lines(log());
  // An assertion rather than an expectation, because the code below reads the first line.
  ASSERT_EQ(lines.size(), 1U);
  json expected = {{"apps", false},       {"argv", args},         {"catalog", catalog},
                   {"catalog_models", 2}, {"codex_home", home()}, {"fetch", nullptr},
                   {"pid", pid},          {"subcommand", "exec"}};
  // The start time cannot be known beforehand, so it is copied from the line itself. Comparing the
  // whole object means that an extra key would fail the test too.
  expected["started_ms"] = lines[0]["started_ms"];
  EXPECT_EQ(lines[0], expected);
  EXPECT_FALSE(cache());
}

TEST_F(MockCatalogFileTest, CatalogValueIsReadAsTomlWhenQuoted) {
  // The blank in the name gives the quoting and the escape something to act on.
  const std::string catalog = path("my catalog.json");
  write_text(catalog, R"({"models":[1]})");
  struct Row {
    std::string name;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"a basic string", "\"" + catalog + "\""},
      {"a literal string", "'" + catalog + "'"},
      {"an escape in a basic string", "\"" + path("my\\u0020catalog.json") + "\""},
      {"an unquoted path as it is", catalog},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(log());
    const auto result = run_mock({"exec", "-c", "model_catalog_json=" + row.value}, env());
    EXPECT_EQ(result.out, k_mock_ok) << describe(result);
    const auto lines = json_lines(log());
    ASSERT_EQ(lines.size(), 1U);
    // The log shows the decoded path, without quotes or escapes.
    EXPECT_EQ(lines[0]["catalog"], catalog);
    EXPECT_EQ(lines[0]["catalog_models"], 1);
  }
  // A value that begins with a quotation mark must be one complete TOML string: neither a missing
  // end quote nor further text after the first string is accepted, and there is no falling back to
  // the raw text.
  expect_cases({
      {"an unterminated string",
       {"exec", "-c", "model_catalog_json=\"x.json"},
       env(),
       "",
       "",
       "mock harness: model_catalog_json `\"x.json` is quoted but no TOML string\n",
       101},
      {"two strings",
       {"exec", "-c", "model_catalog_json='a' 'b'"},
       env(),
       "",
       "",
       "mock harness: model_catalog_json `'a' 'b'` is quoted but no TOML string\n",
       101},
  });
}

// These starts end differently from errors in the mock's own settings: the status is 1, not 101,
// and the message begins with `mock codex:`. An empty list, broken JSON and a missing file all get
// the same message.
TEST_F(MockCatalogFileTest, UnusableCatalogFilesStopTheStart) {
  write_text(path("empty.json"), R"({"models":[]})");
  write_text(path("broken.json"), "{");
  std::vector<MockCase> rows;
  // The copy into a std::string turns the plain character pointers of the list into strings that
  // can be joined below.
  for (const std::string name : {"empty.json", "broken.json", "missing.json"}) {
    rows.push_back(
        {name,
         {"app-server", "-c", "model_catalog_json=" + path(name)},
         env(),
         "",
         "",
         "mock codex: model_catalog_json `" + path(name) + "` is missing or has no models\n",
         1});
  }
  expect_cases(rows);
  // The catalog is checked before the log is written, so a refused start leaves no line.
  EXPECT_FALSE(read_text(log()));
}

TEST_F(MockCatalogFetchTest, FetchWritesTheModelsCache) {
  // A pause of 1 ms exercises the setting without slowing the test down noticeably.
  Process mock(mock_spec({"app-server"}, env({{"MOCK_CODEX_CACHE_VERSION", "9.9"},
                                              {"MOCK_CODEX_CATALOG_FETCH_MS", "1"}})));
  const int pid = mock.pid();
  const auto result = mock.finish();
  EXPECT_EQ(result.out, k_mock_ok) << describe(result);
  EXPECT_EQ(result.exit_code, 0);

  const auto lines = json_lines(log());
  ASSERT_EQ(lines.size(), 1U);
  const json& line = lines[0];
  EXPECT_EQ(line["fetch"], "ok");
  EXPECT_EQ(line["pid"], pid);
  EXPECT_EQ(line["catalog"], nullptr);
  EXPECT_EQ(line["apps"], true);
  EXPECT_EQ(line["codex_home"], home());
  // Both times are in milliseconds and can fall close together, so equal values are accepted; the
  // fetch just must not lie before the start.
  EXPECT_GE(line["fetched_ms"].get<std::uint64_t>(), line["started_ms"].get<std::uint64_t>());

  const auto content = cache();
  ASSERT_TRUE(content);
  const json document = json::parse(*content);
  EXPECT_EQ(document.dump(), *content) << "compact, sorted, no newline";
  // MOCK_CODEX_CACHE_VERSION sets this field. `DamagedCaches` leaves it out and gets the value of
  // MOCK_CODEX_VERSION.
  EXPECT_EQ(document["client_version"], "9.9");
  EXPECT_EQ(document["etag"], "W/\"mock\"");
  EXPECT_EQ(document["models"], json::parse(R"([{"display_name":"Mock A","slug":"mock-model-a"},
                                                {"display_name":"Mock B","slug":"mock-model-b"}])"));
  // A UTC time with exactly nine digits after the decimal point. The time itself changes from run
  // to run, so only its form is checked.
  EXPECT_TRUE(RE2::FullMatch(document["fetched_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)"));
  // Lists the whole Codex home, so a temporary file left over from writing the cache would show up
  // here.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"models_cache.json"});
}

// A failed or hung fetch still logs its line, but writes no cache. The `exit` fault ends an
// app-server with status 1, while exec carries on to its ordinary answer; `fail` lets the
// app-server carry on too. THEN_EXIT ends the start quietly with status 0 after a fetch that
// worked and wrote its cache.
TEST_F(MockCatalogFetchTest, FaultsAndEndings) {
  struct Row {
    std::string name;
    Args args;
    Env env;
    std::string out;
    int status;
    // The expected `fetch` value in the log; the empty string stands for null, meaning that no
    // fetch took place.
    std::string fetch;
    bool cache;
  };
  const std::vector<Row> rows = {
      {"then exit", {"app-server"}, {{"CODEX_MOCK_CATALOG_THEN_EXIT", ""}}, "", 0, "ok", true},
      {"exit ends an app-server",
       {"app-server"},
       {{"MOCK_CODEX_CATALOG_FAULT", "exit"}},
       "",
       1,
       "failed",
       false},
      {"exit lets exec go on",
       {"exec"},
       {{"MOCK_CODEX_CATALOG_FAULT", "exit"}},
       k_mock_ok,
       0,
       "failed",
       false},
      {"fail always goes on",
       {"app-server"},
       {{"MOCK_CODEX_CATALOG_FAULT", "fail"}},
       k_mock_ok,
       0,
       "failed",
       false},
      {"hang waits for the end of input",
       {"app-server"},
       {{"MOCK_CODEX_CATALOG_FAULT", "hang"}},
       "",
       0,
       "hung",
       false},
      {"a given catalog skips the endings",
       {"app-server", "-c", "model_catalog_json=" + path("catalog.json")},
       {{"MOCK_CODEX_CATALOG_FAULT", "exit"}},
       k_mock_ok,
       0,
       "",
       false},
  };
  // Needed by the last row, where a given catalog means no fetch, and so the `exit` fault has
  // nothing to end.
  write_text(path("catalog.json"), R"({"models":[1]})");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(log());
    // A cache left by the first row would make the later rows, which expect none, fail.
    fs::remove(home() + "/models_cache.json");
    // The `hang` row ends only because this input comes to an end; the text itself has no effect
    // on any row.
    const auto result = run_mock(row.args, env(row.env), "input that is discarded\n");
    EXPECT_EQ(result.out, row.out) << describe(result);
    EXPECT_EQ(result.exit_code, row.status);
    const auto lines = json_lines(log());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0]["fetch"], row.fetch.empty() ? json() : json(row.fetch));
    EXPECT_EQ(cache().has_value(), row.cache);
  }
}

// Damage is something the mock does on request, so the run itself still succeeds with status 0.
// The cache is not removed between rows: each run replaces the one before, and the field checked
// is the one that row damages.
TEST_F(MockCatalogFetchTest, DamagedCaches) {
  struct Row {
    std::string corrupt;
    std::string key;
    // Held as JSON because the damaged field may be a string, an empty array or an array holding a
    // single null.
    json value;
  };
  const std::vector<Row> rows = {
      {"time", "fetched_at", "not a time"},
      {"empty", "models", json::array()},
      {"models", "models", json::array({nullptr})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.corrupt);
    const auto result = run_mock(
        {"exec"}, env({{"MOCK_CODEX_CACHE_CORRUPT", row.corrupt}, {"MOCK_CODEX_VERSION", "1.5"}}));
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    const json document = json::parse(cache().value_or("null"));
    EXPECT_EQ(document[row.key], row.value);
    EXPECT_EQ(document["client_version"], "1.5");
  }
  // Kept out of the table because this damage cuts the file off after the first key, leaving text
  // that cannot be parsed; it is compared as plain text.
  run_mock({"exec"}, env({{"CODEX_MOCK_CACHE_CORRUPT", "json"}}));
  EXPECT_EQ(cache(), R"({"models":)");
}

// The environment is written out by hand, since env() would set CODEX_HOME and hide the fallback.
// HOME ends in a slash, and the logged path must still have only one slash before .codex.
TEST_F(MockCatalogFetchTest, CodexHomeFallsBackToTheHomeDirectory) {
  // Created here because the mock does not make a missing Codex home itself.
  fs::create_directories(path("home/.codex"));
  const auto result =
      run_mock({"exec"}, {{"MOCK_CODEX_CATALOG_LOG", log()}, {"HOME", path("home/")}});
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  const auto lines = json_lines(log());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["codex_home"], path("home/.codex"));
  // The cache has to land in the same directory that the log names.
  EXPECT_TRUE(read_text(path("home/.codex/models_cache.json")));
}

// Every row must stop with status 101 and an empty stdout. Unknown fault and damage names are
// refused rather than ignored. The std::nullopt for HOME takes the variable away, so that neither
// source of a Codex home is left. The log that cannot be opened is an error even when the fetch is
// scripted to fail, since a failed fetch is logged as well.
TEST_F(MockCatalogFetchTest, FetchFailures) {
  expect_cases({
      {"an unknown fault",
       {"exec"},
       env({{"MOCK_CODEX_CATALOG_FAULT", "crash"}}),
       "",
       "",
       "mock harness: MOCK_CODEX_CATALOG_FAULT must be `fail`, `hang` or `exit`, got `crash`\n",
       101},
      {"an unknown damage",
       {"exec"},
       env({{"MOCK_CODEX_CACHE_CORRUPT", "all"}}),
       "",
       "",
       "mock harness: MOCK_CODEX_CACHE_CORRUPT must be `json`, `time`, `empty` or `models`, got "
       "`all`\n",
       101},
      {"a fetch pause that is no number",
       {"exec"},
       env({{"MOCK_CODEX_CATALOG_FETCH_MS", "1s"}}),
       "",
       "",
       "mock harness: MOCK_CODEX_CATALOG_FETCH_MS must be whole milliseconds, got `1s`\n",
       101},
      {"no Codex home and no home",
       {"exec"},
       {{"MOCK_CODEX_CATALOG_LOG", log()}, {"HOME", std::nullopt}},
       "",
       "",
       "mock harness: MOCK_CODEX_CATALOG_LOG needs CODEX_HOME or a home directory for ~/.codex: "
       "HOME is unset or not UTF-8\n",
       101},
      {"a Codex home that does not exist",
       {"exec"},
       {{"MOCK_CODEX_CATALOG_LOG", log()}, {"CODEX_HOME", path("nowhere")}},
       "",
       "",
       "mock harness: the mock's models_cache.json could not be written: No such file or "
       "directory\n",
       101},
      {"a log that cannot be opened",
       {"exec"},
       {{"MOCK_CODEX_CATALOG_LOG", path("missing/catalog.log")},
        {"CODEX_HOME", home()},
        {"MOCK_CODEX_CATALOG_FAULT", "fail"}},
       "",
       "",
       "mock harness: MOCK_CODEX_CATALOG_LOG could not be opened: No such file or directory\n",
       101},
  });
  // The line is written only after the fetch and the cache are done: even the row whose cache
  // could not be written has logged nothing.
  EXPECT_FALSE(read_text(log()));
}

}  // namespace
}  // namespace tallyforge::e2e
