/*
 * Checks the text handling behind the shared Codex model catalog: reading a version from the
 * tool's output, deriving an id from a home and a build, and judging catalog and cache JSON. The
 * inputs are literals passed straight to free functions, so the tests share no state and may run
 * in any order. Failures are written to JSON, read back, and turned into a note for the user.
 */
#include "core/domain/harness/model_catalog.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// The first line that isn't blank decides. Blank lines and CRLF around it are skipped, so "\n
// \r\ncodex-cli 1.2.3-beta+4  \r\n" gives "1.2.3-beta+4", while a banner ahead of the version line
// gives nothing. Text after that line is ignored, but a further word on it, as in "0.5 beta",
// refuses it.
TEST(ModelCatalog, CodexCliVersion) {
  struct Row {
    std::string output;
    std::optional<std::string> version;
  };
  const std::vector<Row> rows = {
      {"codex-cli 0.50.0\n", "0.50.0"},
      {"\n  \r\ncodex-cli 1.2.3-beta+4  \r\n", "1.2.3-beta+4"},
      {"codex-cli 0.50.0\nmore", "0.50.0"},
      {"banner\ncodex-cli 0.50.0\n", std::nullopt},
      {"codex-cli 50\n", std::nullopt},
      {"codex-cli v0.5\n", std::nullopt},
      {"codex-cli 0.5 beta\n", std::nullopt},
      {"codex 0.50.0\n", std::nullopt},
      {"{\"result\":\"mock ok\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(codex_cli_version(row.output), row.version);
  }
}

TEST(ModelCatalog, CatalogIdNamesHomeAndBuild) {
  const std::string id = catalog_id("/home/u/.codex", "codex-cli 0.50.0\n");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Surrounding white space in the version output doesn't count, so a trailing newline and leading
  // spaces still name the same catalog.
  EXPECT_EQ(id, catalog_id("/home/u/.codex", "  codex-cli 0.50.0"));
  EXPECT_NE(id, catalog_id("/home/v/.codex", "codex-cli 0.50.0"));
  EXPECT_NE(id, catalog_id("/home/u/.codex", "codex-cli 0.51.0"));
}

TEST(ModelCatalog, ValidCatalogs) {
  EXPECT_TRUE(is_valid_catalog(R"({"models":[{"slug":"a","x":1}]})"));
  for (const char* bad : {R"({"models":[]})", R"({"models":[{"slug":1}]})", R"({"models":[null]})",
                          R"([{"slug":"a"}])", R"({"models":)", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_catalog(bad));
  }
}

TEST(ModelCatalog, CodexModelsCacheMustBeFreshAndOfThisBuild) {
  // 2026-01-01T00:00:00Z is 1767225600 s.
  const std::int64_t start = 1767225600000;
  // The second argument is the earliest accepted fetch time in milliseconds, inclusive: this cache
  // passes at `start` and fails at `start + 1`. Only `models` survives into the result, and the
  // keys of each model come out sorted.
  const std::string cache =
      R"({"client_version":"0.50.0","etag":"W/\"mock\"","fetched_at":"2026-01-01T00:00:00.000000123Z","models":[{"slug":"m","display_name":"M"}]})";
  EXPECT_EQ(read_codex_models_cache(cache, start, "0.50.0"),
            R"({"models":[{"display_name":"M","slug":"m"}]})");
  EXPECT_EQ(read_codex_models_cache(cache, start + 1, "0.50.0"), std::nullopt);
  EXPECT_EQ(read_codex_models_cache(cache, start, "0.51.0"), std::nullopt);
  // A bound of 0 rules out staleness as the cause, so the unreadable time, and below it the empty
  // model list, must each cause the refusal.
  EXPECT_EQ(read_codex_models_cache(
                R"({"client_version":"0.50.0","fetched_at":"not a time","models":[{"slug":"m"}]})",
                0, "0.50.0"),
            std::nullopt);
  EXPECT_EQ(read_codex_models_cache(
                R"({"client_version":"0.50.0","fetched_at":"2026-01-01T00:00:00Z","models":[]})", 0,
                "0.50.0"),
            std::nullopt);
}

TEST(ModelCatalog, FailureRecordAndNote) {
  const std::string text = write_catalog_failure({1700000000123, "cannot \"open\""});
  EXPECT_EQ(text, R"({"failed_at_ms":1700000000123,"reason":"cannot \"open\""})");
  const auto read = read_catalog_failure(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->failed_at_ms, 1700000000123);
  EXPECT_EQ(read->reason, "cannot \"open\"");
  EXPECT_FALSE(read_catalog_failure(R"({"failed_at_ms":"1","reason":"r"})"));
  EXPECT_FALSE(read_catalog_failure("garbage"));

  // The flag changes only the clause on what this launch uses: the existing stale catalog or
  // Codex's own fetch.
  EXPECT_EQ(catalog_failure_note("boom", true),
            "the shared Codex model catalog could not be refreshed (boom); this launch uses the "
            "existing stale catalog, and no refresh is tried until 300 s after that failure; "
            "where Codex fetches no catalog (a custom `model_provider`, say), "
            "`shared_model_catalog = false` in `[harness.codex]` skips the shared catalog, its "
            "refresh wait and this warning");
  EXPECT_EQ(catalog_failure_note("boom", false),
            "the shared Codex model catalog could not be refreshed (boom); this launch uses "
            "Codex's own catalog fetch, and no refresh is tried until 300 s after that failure; "
            "where Codex fetches no catalog (a custom `model_provider`, say), "
            "`shared_model_catalog = false` in `[harness.codex]` skips the shared catalog, its "
            "refresh wait and this warning");
}

}  // namespace
}  // namespace tallyforge::domain
