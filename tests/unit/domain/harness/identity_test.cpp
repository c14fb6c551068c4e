/*
 * Tests how a variant's environment is put together: locating and parsing its env file, merging
 * that file with the config tables and values taken from the parent process, and finding the first
 * credential path that cannot be read. The parent environment is a lookup function passed in by
 * each test, so no test depends on the real process environment. The parsing tests run tables of
 * rows, while the merge and credential tests pass their tables by pointer, with null standing for
 * a table that was not given.
 */
#include "core/domain/harness/identity.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

using Pairs = std::vector<EnvVar>;

// The returned lookup owns the map through its move capture, so it stays valid after this call
// returns. An absent name gives nullopt and a present but empty one gives "", a difference the
// tests below rely on.
ParentEnvLookup parent_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    // This map type has no transparent comparator, so the view must become a std::string before
    // the search.
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// An absolute path ignores the base directory and a relative one is joined to it. A base of "/"
// gains no second slash, and an empty path yields the base with a trailing slash.
TEST(Identity, EnvFileLocation) {
  EXPECT_EQ(env_file_location("/etc/work.env", "/proj"), "/etc/work.env");
  EXPECT_EQ(env_file_location("conf/work.env", "/proj"), "/proj/conf/work.env");
  EXPECT_EQ(env_file_location("work.env", "/"), "/work.env");
  EXPECT_EQ(env_file_location("", "/proj"), "/proj/");
}

TEST(Identity, EnvFilePairs) {
  struct Row {
    std::string_view name;
    std::string content;
    Pairs pairs;
  };
  const std::vector<Row> rows = {
      {"values kept as written",
       "A=1\nB= two words \"q\"\nC=x=y\nD=\n",
       {{"A", "1"}, {"B", " two words \"q\""}, {"C", "x=y"}, {"D", ""}}},
      {"comments and blank lines skipped", "# note\n\n   \nA=1\n  # indented note\n", {{"A", "1"}}},
      {"CRLF reads like LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"lines trimmed of Unicode white space", "\u00a0 _X1=v \u3000\n", {{"_X1", "v"}}},
      {"repeated names both kept", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<Pairs> pairs = parse_env_file(row.content, "/p/work.env");
    // This must be an ASSERT because the next line dereferences the result.
    ASSERT_TRUE(pairs) << pairs.error().message();
    EXPECT_EQ(*pairs, row.pairs);
  }
}

TEST(Identity, EnvFileRefusals) {
  struct Row {
    std::string_view name;
    std::string content;
    std::string message;
  };
  // Rows sharing this message put their bad line third, after comments, blank lines or valid
  // pairs, so skipped lines must still be counted.
  const std::string line3 =
      "invalid line 3 in variant environment file `/p/work.env`; expected KEY=VALUE";
  // The NUL row passes its length, 14, explicitly. Built from the bare literal, the string would
  // end at "C=a", a valid pair, and nothing would be refused. The UTF-8 error names no line.
  const std::vector<Row> rows = {
      {"export prefix keeps its blank in the name", "# c\nA=1\nexport B=2\n", line3},
      {"no equals sign", "A=1\n\nNOVALUE\n", line3},
      {"blank before the equals sign", "A=1\nB=2\nC =3\n", line3},
      {"name starting with a digit", "\n\n1A=x\n", line3},
      {"NUL in the value", std::string("A=1\nB=2\nC=a\0b\n", 14), line3},
      {"line numbers count CRLF lines", "A=1\r\n# c\r\n=x\r\n", line3},
      {"not UTF-8", "A=\xff\n",
       "could not read variant environment file `/p/work.env`: stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<Pairs> pairs = parse_env_file(row.content, "/p/work.env");
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().message(), row.message);
  }
}

// Repeated names are kept, not merged, so a reader that lets the last entry win sees the most
// specific value. Table entries come out sorted by name, which is why A precedes SHARED, while env
// file pairs keep their file order, SHARED before F.
TEST(Identity, SourcesGoLeastSpecificFirst) {
  const EnvTable top = {{"SHARED", "top"}, {"A", "1"}};
  const EnvTable harness = {{"SHARED", "harness"}};
  const EnvTable variant_env = {{"SHARED", "variant"}, {"B", "2"}};
  const EnvTable env_from = {{"HOME_DIR", "PARENT_HOME"}, {"TOKEN", "PARENT_TOKEN"}};
  const auto parent = parent_of({{"PARENT_HOME", "/home/w"}, {"PARENT_TOKEN", "t0k"}});

  const VariantEnvSources variant{
      .env_file = {{"SHARED", "file"}, {"F", "f"}}, .env = &variant_env, .env_from = &env_from};
  EXPECT_EQ(assemble_identity_env(&top, &harness, &variant, parent).value(),
            (Pairs{{"A", "1"},
                   {"SHARED", "top"},
                   {"SHARED", "harness"},
                   {"SHARED", "file"},
                   {"F", "f"},
                   {"B", "2"},
                   {"SHARED", "variant"},
                   {"HOME_DIR", "/home/w"},
                   {"TOKEN", "t0k"}}));

  // Without a declared variant only the two tables count; missing tables add nothing.
  EXPECT_EQ(assemble_identity_env(&top, nullptr, nullptr, parent).value(),
            (Pairs{{"A", "1"}, {"SHARED", "top"}}));
  EXPECT_EQ(assemble_identity_env(nullptr, nullptr, nullptr, parent).value(), Pairs{});
}

// One unresolved entry fails the whole assembly, even though A resolves. The error names the
// parent variable, UNSET, rather than B, and reads the same whether the value is absent or is not
// UTF-8; "\xc3" is a lead byte with no continuation.
TEST(Identity, EnvFromNeedsAUtf8ParentValue) {
  const EnvTable env_from = {{"A", "SET"}, {"B", "UNSET"}};
  const VariantEnvSources variant{.env_file = {}, .env = nullptr, .env_from = &env_from};
  const std::string message =
      "variant environment indirection `UNSET` is not set in the parent process";
  const auto unset = assemble_identity_env(nullptr, nullptr, &variant, parent_of({{"SET", "x"}}));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), message);

  const auto not_utf8 = assemble_identity_env(nullptr, nullptr, &variant,
                                              parent_of({{"SET", "x"}, {"UNSET", "\xc3"}}));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), message);

  // An empty value is a value.
  EXPECT_EQ(
      assemble_identity_env(nullptr, nullptr, &variant, parent_of({{"SET", "x"}, {"UNSET", ""}}))
          .value(),
      (Pairs{{"A", "x"}, {"B", ""}}));
}

// Entries whose parent value is unset, relative or empty are passed over without calling the
// predicate. The search stops at the first absolute path it rejects, so F_MISSING is never probed.
TEST(Identity, FirstMissingCredentialPath) {
  const EnvTable env_from = {{"A_UNSET", "P_UNSET"},     {"B_RELATIVE", "P_RELATIVE"},
                             {"C_EMPTY", "P_EMPTY"},     {"D_PRESENT", "P_PRESENT"},
                             {"E_MISSING", "P_MISSING"}, {"F_MISSING", "P_MISSING2"}};
  const auto parent = parent_of({{"P_RELATIVE", "rel/dir"},
                                 {"P_EMPTY", ""},
                                 {"P_PRESENT", "/exists"},
                                 {"P_MISSING", "/gone"},
                                 {"P_MISSING2", "/gone2"}});
  // Records each probed path in order, to show what was skipped as well as what was found.
  std::vector<std::string> asked;
  const auto readable = [&asked](const std::string& path) {
    asked.push_back(path);
    return path == "/exists";
  };
  const auto missing = first_missing_credential_path(&env_from, parent, readable);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name, "E_MISSING");
  EXPECT_EQ(missing->parent_variable, "P_MISSING");
  EXPECT_EQ(missing->path, "/gone");
  // This check has to come before the calls below, since they share the predicate and the last one
  // adds "/exists" again.
  EXPECT_EQ(asked, (std::vector<std::string>{"/exists", "/gone"}));

  EXPECT_EQ(first_missing_credential_path(nullptr, parent, readable), std::nullopt);
  const EnvTable present = {{"D_PRESENT", "P_PRESENT"}, {"A_UNSET", "P_UNSET"}};
  EXPECT_EQ(first_missing_credential_path(&present, parent, readable), std::nullopt);
}

}  // namespace
}  // namespace tallyforge::domain
