/*
 * Checks how configuration is gathered and how the starter file is written, using real files in a
 * temporary directory made afresh for each fixture test. Sources are a set of named paths or a
 * start directory, plus a map of environment variables; discover_config_layers turns them into
 * layers ordered from lowest to highest, and load_config merges these into one configuration with
 * the origin of its values. The first tests cover process_environment, which reads the real
 * variables; the middle ones cover search order, `extends` chains and the refusal of unsuitable
 * files. The last ones cover write_starter_config. Error messages are compared in full, so their
 * wording is fixed here too.
 */
#include "core/io/config/config_discovery.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/domain/config/starter_config.hpp"
#include "core/io/config/starter_config_file.hpp"
#include "core/support/fs.hpp"
#include "tests/access_list.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::ConfigLayer;
using domain::EnvironmentMap;

// Restores the working directory when a test changed it.
class WorkingDirectory {
 public:
  // The old directory is stored by the initialiser, before the body changes it; the reverse order
  // would save the new one.
  explicit WorkingDirectory(const fs::path& dir) : m_saved(fs::current_path()) {
    fs::current_path(dir);
  }
  // Runs when the test body ends, which is before TearDown, so the process has left the temporary
  // tree by the time it is deleted.
  ~WorkingDirectory() { fs::current_path(m_saved); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path m_saved;
};

// Gives each test its own directory tree and its own variable map. Discovery gets the map as an
// argument, so the settings of the user who runs the tests do not leak in.
class ConfigDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. The string holds
    // the real path afterwards, and that becomes the root.
    std::string pattern = (fs::temp_directory_path() / "tallyforge-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    fs::create_directories(m_root / "home");
    fs::create_directories(m_root / "project" / "sub" / "deeper");
    // HOME points into the temporary tree, so the user file is looked for there. Tests add further
    // variables as they need them.
    m_environment = {{"HOME", (m_root / "home").string()}};
  }
  void TearDown() override { fs::remove_all(m_root); }

  // Writes `text` to `relative` (under the temp root) with `mode`, exactly.
  fs::path write(const fs::path& relative, std::string_view text, mode_t mode = 0644) const {
    const fs::path path = m_root / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode is set. The separate chmod is needed because the umask limits the mode of a
    // new file and an existing file keeps its old one.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path user_file() const { return m_root / "home" / ".config" / "tallyforge" / "config.toml"; }

  // The members are the named paths, the no_config flag and the directory where the upward search
  // begins.
  ConfigSources from(const fs::path& start) const { return {{}, false, start}; }

  // The start directory is set as well, so a project file would turn up if named paths failed to
  // replace the search.
  ConfigSources named(std::vector<fs::path> paths) const {
    return {std::move(paths), false, m_root / "project"};
  }

  // Returns the names from lowest to highest layer. A failure is recorded here and gives an empty
  // list, so a test that expects no layers still fails on an error.
  std::vector<std::string> layer_names(const ConfigSources& sources) const {
    auto layers = discover_config_layers(sources, m_environment);
    EXPECT_TRUE(layers.has_value()) << (layers ? "" : layers.error().message());
    std::vector<std::string> names;
    if (layers) {
      for (const ConfigLayer& layer : *layers) names.push_back(layer.name);
    }
    return names;
  }

  // Syntax and value errors show up here too, since discover_config_layers reports them without a
  // merge. If nothing fails, the placeholder text makes the caller's comparison fail readably.
  std::string error_of(const ConfigSources& sources) const {
    auto layers = discover_config_layers(sources, m_environment);
    return layers ? "(no error)" : layers.error().message();
  }

  // Joins without normalising, which the tests rely on: layer names keep parts such as
  // "project/../shared.toml" just as they were put together.
  std::string text(const fs::path& relative) const { return (m_root / relative).string(); }

  fs::path m_root;
  EnvironmentMap m_environment;
};

TEST(ProcessEnvironment, HoldsTheProgramsVariables) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(process_environment().at("PATH"), path);
}

TEST(ProcessEnvironment, KeepsTheFirstOfEqualNamesAsGetenvDoes) {
  std::string a1 = "A=1", junk = "JUNK", a2 = "A=2", c = "C=x=y";
  // The array needs the closing null pointer, and it points into the strings above, which must
  // stay alive while it is in use. "JUNK" has no equals sign and is skipped; "C=x=y" is split at
  // its first one, giving the value "x=y".
  std::vector<char*> crafted{a1.data(), junk.data(), a2.data(), c.data(), nullptr};
  char** const saved = environ;
  environ = crafted.data();
  const EnvironmentMap environment = process_environment();
  // The real variables are put back before the assertion, so that code run by the test framework
  // does not see the crafted list.
  environ = saved;
  EXPECT_EQ(environment, (EnvironmentMap{{"A", "1"}, {"C", "x=y"}}));
}

TEST_F(ConfigDiscoveryTest, NothingToFindGivesAnEmptyConfiguration) {
  // Finding no file is a success with an empty configuration, not an error.
  const auto loaded = load_config(from(m_root / "project" / "sub"), m_environment);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->config_files.empty());
  EXPECT_TRUE(domain::is_empty_config(loaded->config));
}

TEST_F(ConfigDiscoveryTest, LayersApplyLowestFirst) {
  // Each key shows one rule. The timeout is set here alone and survives; the model is replaced by
  // the project file; the env table is merged by name, so A stays "user" while B becomes
  // "project".
  write("home/.config/tallyforge/config.toml",
        "model = \"user\"\ntimeout = 1\nstream = true\n[env]\nA = \"user\"\nB = \"user\"");
  write("project/tallyforge.toml", "model = \"project\"\nstream = true\n[env]\nB = \"project\"");
  // The value "0" reads as false and must override the true set in both files, so a false from a
  // higher layer counts as a setting and not as absence.
  m_environment.emplace("TALLYFORGE_STREAM", "0");

  const auto loaded = load_config(from(m_root / "project" / "sub"), m_environment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The search starts in project/sub and still finds the file one level up. The variables form the
  // last layer, under the name "environment".
  EXPECT_EQ(loaded->config_files,
            (std::vector<std::string>{user_file().string(), text("project/tallyforge.toml"),
                                      "environment"}));
  EXPECT_EQ(loaded->config.timeout, 1u);
  EXPECT_EQ(loaded->config.model, "project");
  EXPECT_EQ(loaded->origin("model"), text("project/tallyforge.toml"));
  EXPECT_EQ(loaded->config.stream, false);
  EXPECT_EQ(loaded->origin("stream"), "environment");
  EXPECT_EQ(loaded->config.env, (domain::EnvTable{{"A", "user"}, {"B", "project"}}));

  m_environment.emplace("TALLYFORGE_MODEL", "env");
  EXPECT_EQ(load_config(from(m_root / "project"), m_environment)->config.model, "env");
}

TEST_F(ConfigDiscoveryTest, UserFileLocations) {
  write("home/.config/tallyforge/config.toml", "model = \"home\"");
  write("xdg/tallyforge/config.toml", "model = \"xdg\"");
  write("named.toml", "model = \"named\"");
  const ConfigSources sources = from(m_root);

  // An empty XDG_CONFIG_HOME counts as unset, so the file under HOME is used. The steps after it
  // show that a higher-ranking variable replaces the user file and does not add a second one.
  m_environment["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(layer_names(sources), std::vector<std::string>{user_file().string()});
  m_environment["XDG_CONFIG_HOME"] = text("xdg");
  EXPECT_EQ(layer_names(sources), std::vector<std::string>{text("xdg/tallyforge/config.toml")});
  m_environment["TALLYFORGE_CONFIG"] = text("named.toml");
  EXPECT_EQ(layer_names(sources), std::vector<std::string>{text("named.toml")});

  // The second value is an existing directory, and it gets the same message as a missing file.
  // Setting the variable makes the file mandatory, whereas a missing default file is passed over
  // silently.
  for (const std::string& missing : {text("missing.toml"), text("xdg")}) {
    m_environment["TALLYFORGE_CONFIG"] = missing;
    EXPECT_EQ(error_of(sources), "invalid config file `" + missing +
                                     "`: TALLYFORGE_CONFIG points at a file that does not exist");
  }
  m_environment.erase("TALLYFORGE_CONFIG");
  m_environment.erase("XDG_CONFIG_HOME");
  // Without any of the three variables there is no place to look for a user file, and that is not
  // an error.
  m_environment.erase("HOME");
  EXPECT_TRUE(layer_names(sources).empty());
}

TEST_F(ConfigDiscoveryTest, UnreadableOrInvalidFilesStopLoading) {
  // Creates a directory at the path of the file itself. At the default location this is an error,
  // not a reason to skip the layer.
  fs::create_directories(user_file());
  EXPECT_EQ(error_of(from(m_root)), "could not read config file `" + user_file().string() +
                                        "`: not a regular file (a directory)");
  fs::remove(user_file());
  // The byte 0xff cannot occur in UTF-8, so the file is refused as unreadable before its syntax
  // matters.
  write("home/.config/tallyforge/config.toml", "model = \"\xff\"");
  EXPECT_EQ(error_of(from(m_root)), "could not read config file `" + user_file().string() +
                                        "`: stream did not contain valid UTF-8");
  // The user file has to go, or its error would come first and hide the one expected from the
  // project file.
  fs::remove(user_file());

  write("project/tallyforge.toml", "[harness.codex]\nmodle = \"x\"\n");
  EXPECT_EQ(error_of(from(m_root / "project")),
            "invalid config file `" + text("project/tallyforge.toml") +
                "`: line 2, column 1, in `harness.codex`: unknown key `modle`, expected one of "
                "`model`, `reasoning`, `bin`, `args`, `plugins`, `apps`, `shared_model_catalog`, "
                "`model_catalog_refresh_seconds`, `analytics`, `app_server`, `allowed_tools`, "
                "`denied_tools`, `hooks`, `settings`, `env`, `variant`\n"
                "  2 | modle = \"x\"\n"
                "    | ^");

  // With the faulty file gone, loading gets as far as the variables, where "yes" is not accepted
  // as a boolean.
  fs::remove(m_root / "project" / "tallyforge.toml");
  m_environment.emplace("TALLYFORGE_STREAM", "yes");
  EXPECT_EQ(error_of(from(m_root / "project")),
            "invalid environment-variable config override: `TALLYFORGE_STREAM` must be `true` or "
            "`false`, got `yes`");
}

TEST_F(ConfigDiscoveryTest, NearestProjectFileWinsAndTheUndottedNameFirst) {
  write("tallyforge.toml", "");
  write("project/.tallyforge.toml", "");
  write("project/tallyforge.toml", "");
  // During the upward search a directory of the right name is passed over and the search goes on
  // in the parent, unlike at the user file's location, where it is an error.
  fs::create_directories(m_root / "project" / "sub" / "tallyforge.toml");  // a directory
  write("project/sub/deeper/.tallyforge.toml", "");

  EXPECT_EQ(layer_names(from(m_root / "project" / "sub")),
            std::vector<std::string>{text("project/tallyforge.toml")});
  // Distance counts before the name: the dotted file in the start directory beats the undotted one
  // further up. The undotted name wins just within one directory, as in project.
  EXPECT_EQ(layer_names(from(m_root / "project" / "sub" / "deeper")),
            std::vector<std::string>{text("project/sub/deeper/.tallyforge.toml")});
  // Doubled slashes, "." components and a trailing slash name the same place.
  EXPECT_EQ(layer_names(from(text("project") + "//./sub/.//")),
            std::vector<std::string>{text("project/tallyforge.toml")});
}

TEST_F(ConfigDiscoveryTest, RelativeStartDirectoryIsSearchedAboveTheWorkingDirectory) {
  write("project/tallyforge.toml", "");
  // The file lies above the working directory, so a search that climbed the relative path alone
  // would run out of parents and miss it. The expected names are absolute.
  const WorkingDirectory cwd(m_root / "project" / "sub");
  EXPECT_EQ(layer_names(from("deeper")), std::vector<std::string>{text("project/tallyforge.toml")});
  EXPECT_EQ(layer_names(from(".")), std::vector<std::string>{text("project/tallyforge.toml")});
}

TEST_F(ConfigDiscoveryTest, ConfigPathsReplaceDiscovery) {
  write("home/.config/tallyforge/config.toml", "model = \"user\"");
  write("project/tallyforge.toml", "model = \"project\"");
  write("one.toml", "model = \"one\"\ntimeout = 1");
  write("two.toml", "model = \"two\"\nextends = \"shared/base.toml\"");
  write("shared/base.toml", "timeout = 9\nmodel = \"base\"");
  // This variable and the two discovered files must all be without effect, since paths are named
  // explicitly. The next variable shows that overrides from the environment still apply.
  m_environment.emplace("TALLYFORGE_CONFIG", text("one.toml"));
  m_environment.emplace("TALLYFORGE_HISTORY", "1");

  const auto loaded = load_config(named({m_root / "one.toml", m_root / "two.toml"}), m_environment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The extended file comes directly before the file that names it, and after one.toml. Its
  // timeout of 9 therefore beats the 1 from one.toml, while its model loses to two.toml.
  EXPECT_EQ(loaded->config_files,
            (std::vector<std::string>{text("one.toml"), text("shared/base.toml"), text("two.toml"),
                                      "environment"}));
  EXPECT_EQ(loaded->config.model, "two");
  EXPECT_EQ(loaded->config.timeout, 9u);
  // The key is used up while the chain is resolved and must not appear in the merged result.
  EXPECT_FALSE(loaded->config.extends.has_value());

  // A named file that is missing stops loading, even though another named file exists.
  EXPECT_EQ(error_of(named({m_root / "one.toml", m_root / "nope.toml"})),
            "could not read config file `" + text("nope.toml") +
                "`: No such file or directory (os error 2)");
}

TEST_F(ConfigDiscoveryTest, NoConfigDropsEveryLayer) {
  write("project/tallyforge.toml", "model = \"project\"");
  write("one.toml", "model = \"one\"");
  m_environment.emplace("TALLYFORGE_MODEL", "env");

  // One of the paths does not exist and would be an error if it were read, so an empty result
  // shows that the flag is obeyed before the files are opened. The model variable is dropped as
  // well.
  ConfigSources sources = named({m_root / "one.toml", m_root / "nope.toml"});
  sources.no_config = true;
  EXPECT_TRUE(layer_names(sources).empty());

  // Any value turns configuration off except an empty one, "0", "false" and one that is not valid
  // UTF-8. The comparison is case-sensitive, so "FALSE" disables, and so does "no". This differs
  // from TALLYFORGE_STREAM, which rejects values it does not know.
  struct Case {
    std::string value;
    bool disabled;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"0", false},
                                         {"false", false},
                                         {"\xff", false},
                                         {"1", true},
                                         {"true", true},
                                         {"FALSE", true},
                                         {"no", true}}) {
    SCOPED_TRACE(c.value);
    m_environment["TALLYFORGE_NO_CONFIG"] = c.value;
    // The model variable is still set, so when configuration is on the list holds at least the
    // environment layer, and an empty list can come from the switch alone.
    EXPECT_EQ(layer_names(named({m_root / "one.toml"})).empty(), c.disabled);
    EXPECT_EQ(layer_names(from(m_root / "project")).empty(), c.disabled);
  }
}

TEST_F(ConfigDiscoveryTest, ExtendsResolvesAgainstTheNamingFile) {
  write("project/tallyforge.toml", "extends = \"../shared/team.toml\"\nmodel = \"project\"");
  // An absolute target is used as it stands, while the relative one in the project file is joined
  // to the directory of that file. Neither depends on the start directory, project/sub.
  write("shared/team.toml", "extends = \"" + text("base/root.toml") + "\"\nmodel = \"team\"");
  write("base/root.toml", "model = \"root\"\nreasoning = \"low\"");
  const auto loaded = load_config(from(m_root / "project" / "sub"), m_environment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The furthest ancestor is the lowest layer, so files later in the chain override it. Its
  // reasoning value survives because neither of the others sets one.
  EXPECT_EQ(loaded->config_files,
            (std::vector<std::string>{text("base/root.toml"), text("project/../shared/team.toml"),
                                      text("project/tallyforge.toml")}));
  EXPECT_EQ(loaded->config.model, "project");
  EXPECT_EQ(loaded->config.reasoning, "low");
}

TEST_F(ConfigDiscoveryTest, ExtendsOfAFileNamedWithoutDirectoryUsesTheWorkingDirectory) {
  write("child.toml", "extends = \"base.toml\"");
  write("base.toml", "model = \"base\"");
  const WorkingDirectory cwd(m_root);
  // A bare file name has an empty parent path, so the target is named "base.toml", without a "./"
  // in front.
  EXPECT_EQ(layer_names(named({"child.toml"})),
            (std::vector<std::string>{"base.toml", "child.toml"}));
}

TEST_F(ConfigDiscoveryTest, ExtendsCyclesAndMissingTargetsAreRefused) {
  write("self.toml", "extends = \"self.toml\"");
  EXPECT_EQ(error_of(named({m_root / "self.toml"})),
            "invalid config file `" + text("self.toml") +
                "`: `extends = \"self.toml\"` closes a cycle: " + text("self.toml") + " -> " +
                text("self.toml"));

  write("first.toml", "extends = \"second.toml\"");
  // The other spelling, "./first.toml", must not hide the cycle, so comparing names as text would
  // not be enough. The message keeps the spelling and blames second.toml, the file that closes the
  // circle.
  write("second.toml", "extends = \"./first.toml\"");
  EXPECT_EQ(error_of(named({m_root / "first.toml"})),
            "invalid config file `" + text("second.toml") +
                "`: `extends = \"./first.toml\"` closes a cycle: " + text("first.toml") + " -> " +
                text("second.toml") + " -> " + text("./first.toml"));

  // A target that cannot be opened is blamed on the file that names it. The broken.toml case below
  // differs: that file can be read, so the error names it and gives a position inside it.
  write("dangling.toml", "extends = \"nope.toml\"");
  EXPECT_EQ(error_of(named({m_root / "dangling.toml"})),
            "invalid config file `" + text("dangling.toml") +
                "`: `extends = \"nope.toml\"` names `" + text("nope.toml") +
                "`, which could not be read: No such file or directory (os error 2)");

  write("bad_parent.toml", "extends = \"broken.toml\"");
  write("broken.toml", "all = 1");
  EXPECT_EQ(error_of(named({m_root / "bad_parent.toml"})),
            "invalid config file `" + text("broken.toml") +
                "`: line 1, column 7, in `all`: expected a boolean, found an integer\n"
                "  1 | all = 1\n"
                "    |       ^");
}

TEST_F(ConfigDiscoveryTest, ChainsHoldAtMostThirtyTwoFiles) {
  // Writes file number `index`, which extends the next number unless it is the last; the last one
  // is empty and ends the chain.
  const auto chain_file = [&](int index, int last) {
    const std::string name = "chain/f" + std::to_string(index) + ".toml";
    write(name, index < last ? "extends = \"f" + std::to_string(index + 1) + ".toml\"" : "");
    return name;
  };
  // Files f0 to f31 make 32, which is the largest chain allowed, counting the starting file.
  for (int i = 0; i < 32; ++i) chain_file(i, 31);
  EXPECT_EQ(layer_names(named({m_root / "chain/f0.toml"})).size(), 32u);

  std::string chain;
  // Rewrites the files for a chain that ends at f32, so f31 now extends one more and there are 33.
  // The expected message lists all of them and blames the file where the chain starts.
  for (int i = 0; i <= 32; ++i) chain += (i ? " -> " : "") + text(chain_file(i, 32));
  EXPECT_EQ(error_of(named({m_root / "chain/f0.toml"})),
            "invalid config file `" + text("chain/f0.toml") +
                "`: `extends` chain is longer than 32 files: " + chain);
}

TEST_F(ConfigDiscoveryTest, OneFileInTwoChainsIsLoadedTwice) {
  write("shared.toml", "model = \"shared\"");
  write("home/.config/tallyforge/config.toml", "extends = \"../../../shared.toml\"");
  write("project/tallyforge.toml", "extends = \"../shared.toml\"");
  // The shared file appears once under each of the files that extend it, in the spelling that led
  // there. Reaching a file again from a separate chain is not a cycle.
  EXPECT_EQ(layer_names(from(m_root / "project")),
            (std::vector<std::string>{(user_file().parent_path() / "../../../shared.toml").string(),
                                      user_file().string(), text("project/../shared.toml"),
                                      text("project/tallyforge.toml")}));
}

TEST_F(ConfigDiscoveryTest, ProjectFilesAndExtendsTargetsMustBeTheUsersAlone) {
  // The refusals below share this explanation; they differ in the reason before it and the remedy
  // after it.
  const std::string why =
      ": a project config file or `extends` target decides which programs tallyforge runs, so ";
  const auto fix = [&](const std::string& name) {
    return "only its owner may write it; fix it with `chmod go-w " + text(name) + "`";
  };
  write("project/tallyforge.toml", "model = \"p\"", 0666);
  EXPECT_EQ(error_of(from(m_root / "project")),
            "invalid config file `" + text("project/tallyforge.toml") +
                "`: refusing a file that group or others may write (mode 0666)" + why +
                fix("project/tallyforge.toml"));

  // A file the user names directly is the user's own choice.
  write("home/.config/tallyforge/config.toml", "model = \"u\"", 0666);
  // Its mode is accepted because the user named it, but the target it extends is chosen by the
  // file's content and is checked. That target has mode 0602, where write access for others is
  // enough for a refusal although the group has none.
  write("named.toml", "extends = \"parent.toml\"", 0666);
  write("parent.toml", "model = \"parent\"", 0602);
  EXPECT_EQ(error_of(named({m_root / "named.toml"})),
            "invalid config file `" + text("parent.toml") +
                "`: refusing a file that group or others may write (mode 0602)" + why +
                fix("parent.toml"));
  ::chmod((m_root / "parent.toml").c_str(), 0644);
  EXPECT_EQ(layer_names(named({m_root / "named.toml"})).size(), 2u);

  // An access list that lets another user write counts as others' write;
  // the fix given closes it (chmod's group bits are the list's mask).
  ::chmod((m_root / "project" / "tallyforge.toml").c_str(), 0644);
  std::vector<test_support::AccessEntry> list = test_support::user_may_write(65534);
  // Keeps just the read and write bits of the entries, so that the message shows mode 0664.
  for (test_support::AccessEntry& entry : list) entry.perm &= 06;
  if (test_support::set_access_list(m_root / "project" / "tallyforge.toml", list)) {
    EXPECT_EQ(error_of(from(m_root / "project")),
              "invalid config file `" + text("project/tallyforge.toml") +
                  "`: refusing a file whose access list lets uid 65534 write it (mode 0664)" + why +
                  fix("project/tallyforge.toml"));
    ::chmod((m_root / "project" / "tallyforge.toml").c_str(), 0644);
    // The list is still on the file, but setting mode 0644 has reduced its mask to reading, so the
    // extra user can no longer write. The two layers are the user file and the project file.
    EXPECT_EQ(layer_names(from(m_root / "project")).size(), 2u);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ::chmod((m_root / "project" / "tallyforge.toml").c_str(), 0644);
  // The mode is 0644 again, so ownership alone leads to the refusal. A chmod would not help here,
  // and the message says who must own the file instead.
  ASSERT_EQ(::chown((m_root / "project" / "tallyforge.toml").c_str(), 54321, 54321), 0);
  EXPECT_EQ(error_of(from(m_root / "project")),
            "invalid config file `" + text("project/tallyforge.toml") +
                "`: refusing a file owned by another user (uid 54321)" + why +
                "it must belong to you or to root");
}

TEST_F(ConfigDiscoveryTest, AGroupMayWriteOnlyWhenItIsTheOwnersPrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another group needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_gid == 0) GTEST_SKIP() << "no user `nobody` with a group";
  // The number is copied at once because getpwnam may reuse its result for a later lookup. Group 0
  // was excluded above, since it is the group that the first check below expects to be accepted.
  const gid_t shared = nobody->pw_gid;  // a group with a member who is not root
  const fs::path file = write("project/tallyforge.toml", "model = \"p\"", 0664);

  // root's own group, which has no member but root.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(layer_names(from(m_root / "project")),
            (std::vector<std::string>{text("project/tallyforge.toml")}));

  ASSERT_EQ(::chown(file.c_str(), 0, shared), 0);
  // Sets the mode again after the change of group, so the two checks differ in the group alone.
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  EXPECT_EQ(error_of(from(m_root / "project")),
            "invalid config file `" + text("project/tallyforge.toml") +
                "`: refusing a file that group or others may write (mode 0664): a project "
                "config file or `extends` target decides which programs tallyforge runs, so "
                "only its owner may write it; fix it with `chmod go-w " +
                text("project/tallyforge.toml") + "`");
}

TEST_F(ConfigDiscoveryTest, ConfigFilesMustBeRegularFiles) {
  fs::create_directories(m_root / "adir");
  ASSERT_EQ(::mkfifo((m_root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(named({m_root / "adir"})),
            "could not read config file `" + text("adir") + "`: not a regular file (a directory)");
  // Reading this device would never come to an end, so the type of the file has to be checked
  // before its content is read.
  EXPECT_EQ(error_of(named({"/dev/zero"})),
            "could not read config file `/dev/zero`: not a regular file (a character device)");
  // A FIFO that nobody writes is refused at once, not waited on.
  write("named.toml", "extends = \"fifo\"");
  EXPECT_EQ(error_of(named({m_root / "named.toml"})),
            "invalid config file `" + text("named.toml") + "`: `extends = \"fifo\"` names `" +
                text("fifo") + "`, which could not be read: not a regular file (a FIFO)");
}

TEST_F(ConfigDiscoveryTest, StarterFileIsWrittenOnceAndLoadsBack) {
  const fs::path target = m_root / "project" / "tallyforge.toml";
  ASSERT_EQ(write_starter_config(target, false), target.string());
  const std::string written = *support::read_file(target.string());
  EXPECT_EQ(written, domain::starter_config_text());
  // The size and the line count are fixed on purpose of the comparison above being relative: a
  // change to the starter text passes that one but must be matched here.
  EXPECT_EQ(written.size(), 1769u);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 38);

  write("project/tallyforge.toml", "model = \"mine\"");
  EXPECT_EQ(
      write_starter_config(target, false).error().message(),
      target.string() + " already exists; pass --force to overwrite it (nothing was written)");
  // The refusal must leave the user's text untouched, as its message promises.
  EXPECT_EQ(*support::read_file(target.string()), "model = \"mine\"");
  ASSERT_TRUE(write_starter_config(target, true).has_value());
  EXPECT_EQ(*support::read_file(target.string()), domain::starter_config_text());

  // The starter text has to be a valid configuration in its own right, and it is found by the
  // ordinary search from a subdirectory.
  const auto loaded = load_config(from(m_root / "project" / "sub"), m_environment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->config.run_mode, domain::RunMode::fallback);
  EXPECT_EQ(loaded->config.harnesses, (domain::TextList{"codex", "claude-code"}));
  EXPECT_EQ(loaded->config.harness.at("codex").model, "gpt-5.5");
  EXPECT_EQ(loaded->config.harness.at("claude-code").model, "claude-opus-4-8");
}

TEST_F(ConfigDiscoveryTest, StarterFileOverADirectory) {
  const fs::path target = m_root / "project" / "sub";
  EXPECT_EQ(
      write_starter_config(target, false).error().message(),
      target.string() + " already exists; pass --force to overwrite it (nothing was written)");
  // Without force any existing entry is reported as already there, whatever its type. With force
  // the write is tried, and the directory must survive the failure.
  EXPECT_EQ(
      write_starter_config(target, true).error().message(),
      "could not write starter config `" + target.string() + "`: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  const WorkingDirectory cwd(m_root);
  // Without a target the file goes into the working directory, and the returned name is relative.
  EXPECT_EQ(write_starter_config(std::nullopt, false), "tallyforge.toml");
  EXPECT_TRUE(fs::is_regular_file(m_root / "tallyforge.toml"));
}

TEST_F(ConfigDiscoveryTest, StarterFileWithoutForceNeverFollowsALink) {
  const fs::path target = m_root / "project" / "tallyforge.toml";
  const fs::path victim = m_root / "victim.toml";
  // The link points at a file that does not exist. A check that follows links would take the
  // target for free and then create the victim through it, so the link itself must count as
  // existing.
  fs::create_symlink(victim, target);
  EXPECT_EQ(
      write_starter_config(target, false).error().message(),
      target.string() + " already exists; pass --force to overwrite it (nothing was written)");
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(ConfigDiscoveryTest, StarterFileWithForceIsWrittenInPlace) {
  // A private file keeps its inode and its mode; a link stays a link and its
  // target gets the text.
  const fs::path own = write("project/own.toml", "model = \"mine\"\n", 0600);
  struct stat before {};
  ASSERT_EQ(::stat(own.c_str(), &before), 0);
  ASSERT_TRUE(write_starter_config(own, true).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(own.c_str(), &after), 0);
  // An equal inode number shows that the file was rewritten and not replaced by a new one under
  // the same name. The mask in the next check removes the file type bits from the mode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(*support::read_file(own.string()), domain::starter_config_text());

  const fs::path link = m_root / "project" / "tallyforge.toml";
  const fs::path victim = write("victim.toml", "model = \"old\"\n");
  fs::create_symlink(victim, link);
  ASSERT_TRUE(write_starter_config(link, true).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*support::read_file(victim.string()), domain::starter_config_text());
}

TEST_F(ConfigDiscoveryTest, StarterFileWithForceRefusesWhatIsNotARegularFile) {
  // Neither opened (a FIFO nobody reads would block a plain open) nor
  // replaced; a link to one is refused the same way.
  const fs::path fifo = m_root / "project" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = m_root / "project" / "link";
  fs::create_symlink(fifo, link);
  for (const fs::path& target : {fifo, link}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(
        write_starter_config(target, true).error().message(),
        "could not write starter config `" + target.string() + "`: not a regular file (a FIFO)");
    // This test follows links, so it holds for both targets and shows that the pipe is still
    // there; the check after the loop looks at the link itself.
    EXPECT_TRUE(fs::is_fifo(target));
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ConfigDiscoveryTest, StarterFileInAMissingDirectoryCreatesNothing) {
  const fs::path target = m_root / "configs" / "judge.toml";
  // Force permits overwriting, not the creation of parent directories, so both values give the
  // same error and leave no directory behind.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    EXPECT_EQ(write_starter_config(target, force).error().message(),
              "could not write starter config `" + target.string() +
                  "`: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(m_root / "configs"));
  }
}

}  // namespace
}  // namespace tallyforge::io
