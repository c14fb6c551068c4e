/*
 * Runs the shared model catalog lookup against a fake Codex script and checks that one refresh,
 * successful or failed, is reused by later calls. The fixture points the state directory into a
 * temporary directory, and request() passes the fake its home, log and mode through the
 * environment. Each app-server start appends a line to the log, so counting lines shows whether a
 * call launched a refresh or was answered from stored state.
 */
#include "core/io/harness/model_catalog.hpp"

#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// A fake Codex: `--version` names a build, `app-server` counts its starts in
// a log and, unless told to fail, writes a fresh models cache.
constexpr const char* k_fake_codex = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "codex-cli 0.50.0"; exit 0; fi
if [ "$1" = "app-server" ]; then
  echo start >> "$FAKE_CODEX_LOG"
  if [ "$FAKE_CODEX_MODE" = fail ]; then exit 3; fi
  stamp=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
  printf '{"client_version":"0.50.0","fetched_at":"%s","models":[{"slug":"m"}]}' "$stamp" > "$CODEX_HOME/models_cache.json"
  cat > /dev/null
fi
)";

class ModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_dir / "home");
    // The fake stamps its cache with the current time so that it passes as fresh, then reads stdin
    // to the end, so it stays alive until the caller closes that pipe.
    fs::permissions(m_temp.write("codex", k_fake_codex), fs::perms::owner_all);
    // The optional keeps an unset variable apart from an empty one, so TearDown can restore either
    // state exactly.
    if (const char* old = std::getenv("XDG_STATE_HOME")) m_old_state = old;
    ::setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
  }
  void TearDown() override {
    if (m_old_state) {
      ::setenv("XDG_STATE_HOME", m_old_state->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  CatalogRequest request(const std::string& mode) const {
    CatalogRequest request;
    request.bin = (m_dir / "codex").string();
    request.env = {{"CODEX_HOME", (m_dir / "home").string()},
                   {"FAKE_CODEX_LOG", (m_dir / "starts").string()},
                   {"FAKE_CODEX_MODE", mode}};
    return request;
  }

  int app_server_starts() const {
    // If the fake never ran there is no log; the stream fails to open, the loop does not run and
    // the count is 0.
    std::ifstream in(m_dir / "starts");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  test_support::TempDir m_temp{"tallyforge-catalog"};
  const fs::path& m_dir = m_temp.path();
  std::optional<std::string> m_old_state;
};

TEST_F(ModelCatalogTest, OneRefreshServesLaterLaunches) {
  const CatalogOutcome first = shared_codex_catalog(request("ok"));
  ASSERT_TRUE(first.path) << first.note.value_or("");
  EXPECT_EQ(first.note, std::nullopt);
  EXPECT_TRUE(fs::path(*first.path).parent_path() ==
              m_dir / "state" / "tallyforge" / "codex-model-catalog");
  std::ifstream in(*first.path);
  std::string catalog((std::istreambuf_iterator<char>(in)), {});
  // Just the models list reaches the shared file; client_version and fetched_at from the fake's
  // cache are dropped.
  EXPECT_EQ(catalog, R"({"models":[{"slug":"m"}]})");

  // An equal outcome with the start count still at 1 means the second call used the stored
  // catalog.
  EXPECT_EQ(shared_codex_catalog(request("ok")), first);
  EXPECT_EQ(app_server_starts(), 1);
}

TEST_F(ModelCatalogTest, FailedRefreshIsRememberedAndNoted) {
  const CatalogOutcome first = shared_codex_catalog(request("fail"));
  EXPECT_EQ(first.path, std::nullopt);
  // The exit status 3 comes from the fake's fail mode and is carried into the note.
  EXPECT_EQ(first.note, "the shared Codex model catalog could not be refreshed (the refresh `" +
                            (m_dir / "codex").string() +
                            " app-server` exited (exit status 3) before writing a fresh "
                            "catalog); this launch uses Codex's own catalog fetch, and no "
                            "refresh is tried until 300 s after that failure; where Codex "
                            "fetches no catalog (a custom `model_provider`, say), "
                            "`shared_model_catalog = false` in `[harness.codex]` skips the "
                            "shared catalog, its refresh wait and this warning");
  // The repeat falls within the 300 s pause, so it returns the same note without starting
  // app-server again.
  EXPECT_EQ(shared_codex_catalog(request("fail")), first);
  EXPECT_EQ(app_server_starts(), 1);
}

TEST_F(ModelCatalogTest, SilentWithoutAVersionOrAStateDirectory) {
  CatalogRequest no_codex = request("ok");
  // With no binary there is no version to be had, and the outcome is empty: neither a path nor a
  // note.
  no_codex.bin = (m_dir / "missing").string();
  EXPECT_EQ(shared_codex_catalog(no_codex), CatalogOutcome{});

  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  CatalogRequest no_state = request("ok");
  // A relative XDG_STATE_HOME is not usable, and the fallback through HOME is closed on both
  // sides: empty in the request's environment and unset in this process.
  no_state.env.push_back({"HOME", ""});
  const char* home = std::getenv("HOME");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(shared_codex_catalog(no_state), CatalogOutcome{});
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  // Both cases give up before any refresh is launched.
  EXPECT_EQ(app_server_starts(), 0);
}

}  // namespace
}  // namespace tallyforge::io
