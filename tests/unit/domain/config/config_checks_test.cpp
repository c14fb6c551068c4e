/*
 * Pins down which configurations are accepted and the exact message for those that are not. TOML
 * text is decoded by the shared helper and passed to validate_config, which reports one problem at
 * a time, so inputs with two faults fix the order of the checks. The file ownership and group
 * rules get plain numbers and names instead of real files or accounts, which lets them run under
 * any user.
 */
#include "core/domain/config/config_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

TEST(CheckVariantName, AcceptsNamesOfTheRule) {
  // One leading character and 63 more make 64, the most the rule allows.
  const std::string longest = "a" + std::string(63, '_');
  for (const std::string& name : std::vector<std::string>{"fast", "9", "A-b_c", "0-", longest}) {
    SCOPED_TRACE(name);
    // On success the check hands back the name itself, not just a yes.
    EXPECT_EQ(check_variant_name(name), name);
  }
}

TEST(CheckVariantName, RefusesWithTheRuleInTheMessage) {
  // At 65 characters this is one over the limit, the nearest length that must be refused.
  const std::string too_long = std::string(65, 'a');
  for (const std::string& name : std::vector<std::string>{"", "-fast", "_x", "fa st", "a:b",
                                                          "caf\xc3\xa9", "a.b", too_long}) {
    SCOPED_TRACE(name);
    const auto checked = check_variant_name(name);
    // Stops here when a name is accepted, since there would be no error to read below.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "invalid harness variant name `" + name +
                                   "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  }
}

// Spelled and ordered as the message prints it, so adding or moving a harness id means changing
// this text as well.
constexpr std::string_view k_ids =
    "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

// Reduces validation to one string, so a failed comparison shows the actual message. Text that
// does not decode already fails the test inside toml_config, which then passes on a default
// record.
std::string validation_of(std::string_view toml) {
  const auto checked = validate_config(test_support::toml_config(toml));
  return checked ? "ok" : checked.error();
}

// The message expected when a harness has no place for a key. It is the same whether the harness
// lacks a config file altogether or has one without a mapping for that key.
std::string undeliverable(std::string_view key, std::string_view id) {
  const std::string i(id);
  return "`tallyforge sync` cannot deliver `" + std::string(key) + "` for harness `" + i +
         "`: its config file has no mapping for it. Use `[harness." + i +
         ".settings]` if the harness has a config file (see `sync_file` in `tallyforge list`), or "
         "`[harness." +
         i + "] args` for flag-based harnesses";
}

// The table is passed apart from the id because a variant's message names the variant table, such
// as `[harness.claude-code.variant.a]`, but still gives the base id `claude-code`.
std::string codex_only(std::string_view key, std::string_view table, std::string_view id) {
  return "`" + std::string(key) + "` in `" + std::string(table) +
         "` is not supported for harness `" + std::string(id) +
         "`: only `codex` has a launch setting for it to become";
}

// Includes inputs close to a refused one: `all` together with `exclude`, a variant selector in
// `exclude`, an empty list of denied tools and an empty hooks table.
TEST(ValidateConfig, AcceptsWhatTheRegistryCanServe) {
  for (const std::string_view toml : {
           "",
           "harnesses = [\"codex:work\", \"claude-code\"]\nexclude = [\"qwen\"]",
           "all = true\nexclude = [\"qwen:x\"]",
           "[[hooks]]\ncommand = \"gate {harness}\"\nharnesses = [\"codex\", \"goose\"]",
           "[harness.codex]\nplugins = true\napps = true\nshared_model_catalog = false\n"
           "model_catalog_refresh_seconds = 5\nanalytics = true\napp_server = \"shared\"\n"
           "allowed_tools = [\"x\"]\n[harness.codex.variant.w]\nplugins = false",
           "[harness.claude-code]\nallowed_tools = [\"Read\"]\ndenied_tools = []\n"
           "[harness.claude-code.hooks]\n[harness.claude-code.settings]\nk = 1",
           "[env]\n_A1 = \"x\"\n[harness.qwen.env]\nB_ = \"y\"",
       }) {
    SCOPED_TRACE(std::string(toml));
    EXPECT_EQ(validation_of(toml), "ok");
  }
}

// Several cases hold two faults, and the expected message shows which check comes first. Moving a
// check inside validate_config can therefore fail a case even though the configuration is still
// refused.
TEST(ValidateConfig, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string_view name;
    std::string_view toml;
    std::string message;
  };
  // The first case breaks three rules, and the env_file message wins. Tables are visited in id
  // order, not as written: goose is reported before qwen, and variant a before variant b. A key
  // that is present counts even when empty, so `harnesses = []` still clashes with `all = true`
  // and `denied_tools = []` still needs a mapping.
  const std::vector<Case> cases = {
      {"empty env_file", "all = true\nharnesses = []\n[harness.nosuch.variant.w]\nenv_file = \"\"",
       "variant `env_file` must be a non-empty path without NUL"},
      {"env_file with NUL", "[harness.codex.variant.w]\nenv_file = \"a\\u0000b\"",
       "variant `env_file` must be a non-empty path without NUL"},
      {"all with empty harnesses", "all = true\nharnesses = []",
       "`all = true` and `harnesses` are mutually exclusive"},
      {"unknown id in harnesses", "harnesses = [\"Codex\"]",
       "unknown harness id `Codex`. valid ids: " + std::string(k_ids)},
      {"exclude names the id only", "exclude = [\"nosuch:work\"]",
       "unknown harness id `nosuch`. valid ids: " + std::string(k_ids)},
      {"harness key is taken whole", "[harness.\"codex:work\"]",
       "unknown harness id `codex:work`. valid ids: " + std::string(k_ids)},
      {"blank hook command first", "[[hooks]]\ncommand = \" \\t\"\nharnesses = [\"nosuch\"]",
       "a `[[hooks]]` entry needs a non-empty `command`"},
      {"hook for a variant", "[[hooks]]\ncommand = \"x\"\nharnesses = [\"codex:work\"]",
       "`[[hooks]].harnesses` accepts base harness ids, not variant selector `codex:work`; "
       "variants share one synced harness config"},
      {"hook for an unknown harness", "[[hooks]]\ncommand = \"x\"\nharnesses = [\"nosuch\"]",
       "unknown harness id `nosuch`. valid ids: " + std::string(k_ids)},
      {"first harness in id order", "[harness.qwen]\nplugins = true\n[harness.goose]\napps = true",
       codex_only("apps", "[harness.goose]", "goose")},
      {"codex-only key in a variant",
       "[harness.claude-code.variant.b]\napp_server = \"shared\"\n"
       "[harness.claude-code.variant.a]\nanalytics = true",
       codex_only("analytics", "[harness.claude-code.variant.a]", "claude-code")},
      {"harness table before its variants",
       "[harness.claude-code]\nmodel_catalog_refresh_seconds = 9\n"
       "[harness.claude-code.variant.a]\nplugins = true",
       codex_only("model_catalog_refresh_seconds", "[harness.claude-code]", "claude-code")},
      {"allowed tools without a mapping", "[harness.opencode]\nallowed_tools = [\"x\"]",
       undeliverable("allowed_tools", "opencode")},
      {"denied tools without a sync file", "[harness.goose]\ndenied_tools = []",
       undeliverable("denied_tools", "goose")},
      {"hooks without a hook path", "[harness.qwen.hooks]\nx = 1", undeliverable("hooks", "qwen")},
      {"settings into a rules file before the table check", "[harness.codex]\nsettings = 1",
       undeliverable("settings", "codex")},
      {"settings without a sync file", "[harness.copilot.settings]",
       undeliverable("settings", "copilot")},
      {"hooks not a table", "[harness.claude-code]\nhooks = \"x\"",
       "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)"},
      {"settings not a table", "[harness.claude-code]\nsettings = [1]",
       "`settings` for harness `claude-code` must be a table (e.g. "
       "`[harness.claude-code.settings]`)"},
      {"variant delivery", "[harness.codex.variant.w.hooks]",
       "`tallyforge sync` cannot deliver `hooks` for harness variant `codex:w`"},
      {"variant table shape", "[harness.claude-code.variant.w]\nsettings = \"x\"",
       "`settings` for harness variant `claude-code:w` must be a table"},
      {"env name starts with a digit", "[env]\n1A = \"x\"",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"env name with a dash in a variant", "[harness.codex.variant.w.env]\nA-B = \"x\"",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"env name with a non-ASCII letter", "[harness.qwen.env]\n\"\u00c9\" = \"x\"",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"harness tables before env names", "[env]\n1A = \"x\"\n[harness.goose]\nplugins = true",
       codex_only("plugins", "[harness.goose]", "goose")},
      {"two colons in a selection", "harnesses = [\"codex:a:b\"]",
       "invalid harness variant name `a:b`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(validation_of(c.toml), c.message);
  }
}

TEST(CheckEnvName, FollowsTheRule) {
  for (const std::string_view name : {"A", "_", "a_1", "PATH"})
    EXPECT_TRUE(check_env_name(name)) << name;
  // The last name is the UTF-8 form of a capital E with an acute accent; its bytes lie outside
  // ASCII and so do not count as letters.
  for (const std::string_view name : {"", "1A", "A-B", "A B", "\xc3\x89"}) {
    EXPECT_FALSE(check_env_name(name)) << name;
  }
}

TEST(ConfigFileTrust, OnlyTheUserOrRootMayOwnAndNoOneElseMayWrite) {
  // The shared middle of the refusals: it follows the specific finding and is followed by what has
  // to change.
  const std::string why =
      ": a project config file or `extends` target decides which programs tallyforge runs, so ";
  const std::string fix =
      "only its owner may write it; fix it with `chmod go-w /p/tallyforge.toml`";
  // Who else may write is passed separately from the mode, so the mode bits do not decide by
  // themselves: 0664 is accepted with no other writers and refused when the group counts as one.
  const OtherWriters none;
  const OtherWriters group{.others = false, .group = true, .listed = ""};
  const OtherWriters others{.others = true, .group = false, .listed = ""};
  const OtherWriters listed{.others = false, .group = false, .listed = "uid 65534"};
  struct Case {
    std::uint32_t owner;
    // The full mode with the file type bits, as in 0100644 for a regular file. Messages show just
    // the last four octal digits, so 0102646 is printed as 2646.
    std::uint32_t mode;
    std::uint32_t user;
    OtherWriters writers;
    // Unset means the file is accepted.
    std::optional<std::string> problem;
  };
  // The owner must be the running user or root, and running as root does not widen that: user 0 is
  // refused a file of uid 1000. Ownership is checked before write access, so the file of uid 1001
  // with mode 0666 gets the ownership message.
  const std::vector<Case> cases = {
      {1000, 0100644, 1000, none, std::nullopt},
      {0, 0100600, 1000, none, std::nullopt},
      {0, 0100644, 0, none, std::nullopt},
      // The owner's private group's write bit is no one else's.
      {1000, 0100664, 1000, none, std::nullopt},
      {1001, 0100644, 1000, none,
       "refusing a file owned by another user (uid 1001)" + why +
           "it must belong to you or to root"},
      {1000, 0100600, 0, none,
       "refusing a file owned by another user (uid 1000)" + why +
           "it must belong to you or to root"},
      {1001, 0100666, 1000, others,
       "refusing a file owned by another user (uid 1001)" + why +
           "it must belong to you or to root"},
      {1000, 0100664, 1000, group,
       "refusing a file that group or others may write (mode 0664)" + why + fix},
      {0, 0102646, 1000, others,
       "refusing a file that group or others may write (mode 2646)" + why + fix},
      {1000, 0100664, 1000, listed,
       "refusing a file whose access list lets uid 65534 write it (mode 0664)" + why + fix},
  };
  for (const Case& c : cases) {
    // The mode appears here in decimal, so 0100644 is traced as 33188.
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    EXPECT_EQ(config_file_trust_problem(c.owner, c.mode, c.user, c.writers, "/p/tallyforge.toml"),
              c.problem);
  }
}

// The owner is uid 1000, named "ann", in all cases.
TEST(ConfigFileTrust, APrivateGroupHasAMemberAndNoneButTheOwner) {
  struct Case {
    std::string_view name;
    // First the uids that have the group as their primary one, then the names listed as its
    // members. Both lists have to be free of others, and at least one must hold the owner.
    GroupMembers group;
    bool owners;
  };
  // An empty group is not the owner's, since nothing ties it to them. Listed members are compared
  // by name, so "ann2" counts as someone else even where it shares the owner's uid.
  const std::vector<Case> cases = {
      {"primary group of the owner alone", {{1000}, {}}, true},
      {"owner also listed by name", {{1000}, {"ann"}}, true},
      {"owner listed, primary elsewhere", {{}, {"ann"}}, true},
      {"no member at all", {{}, {}}, false},
      {"another user's primary group too", {{1000, 1001}, {}}, false},
      {"only another user's primary group", {{1001}, {}}, false},
      {"another user listed", {{1000}, {"ann", "bob"}}, false},
      {"a second name for the owner's uid", {{1000}, {"ann2"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_owners_private_group(c.group, 1000, "ann"), c.owners);
  }
}

}  // namespace
}  // namespace tallyforge::domain
