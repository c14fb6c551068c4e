/*
 * Checks how the environment for a harness variant is assembled from configuration, an environment
 * file and variables of the parent process, and when a variant's credential directory counts as
 * missing. The fixture sets up the top and harness levels; each test adds its own variant settings
 * through variant() and then resolves by name. Parent variables are read at call time, so they are
 * set just before a call and removed before the assertions, which keeps a failed one from leaking
 * them into later tests.
 */
#include "core/io/harness/identity.hpp"

#include "core/support/fs.hpp"

#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_config.env = {{"TOP", "1"}};
    m_config.harness["codex"].env = {{"HARNESS", "2"}};
  }
  // The map lookups create the harness and variant entries on first use, so calling this is also
  // what makes codex:work exist in the configuration.
  domain::VariantConfig& variant() { return m_config.harness["codex"].variant["work"]; }

  void write(const std::string& name, const std::string& text, mode_t mode) {
    { std::ofstream(m_dir / name) << text; }
    ::chmod((m_dir / name).c_str(), mode);
  }

  test_support::TempDir m_temp{"tallyforge-identity"};
  // Refers into m_temp, which must therefore stay declared before it.
  const fs::path& m_dir = m_temp.path();
  domain::FileConfig m_config;
};

TEST_F(IdentityTest, VariantEnvironmentInOrder) {
  // The comment and the blank line are skipped, the carriage return is stripped from 3, and EMPTY=
  // is kept as a variable with an empty value.
  write("work.env", "# comment\nFILE=3\r\n\nEMPTY=\n", 0600);
  variant().env_file = "work.env";  // relative to the working directory
  variant().env = {{"TOP", "4"}};
  variant().env_from = {{"FROM", "TALLYFORGE_TEST_IDENTITY_SOURCE"}};
  ::setenv("TALLYFORGE_TEST_IDENTITY_SOURCE", "5", 1);
  auto env = resolve_identity(m_config, "codex:work", m_dir.string());
  ::unsetenv("TALLYFORGE_TEST_IDENTITY_SOURCE");
  ASSERT_TRUE(env) << env.error().message();
  // Sources are appended from general to specific: top level, harness, file, variant env, then
  // env_from. TOP appears twice because duplicates are not merged; applied in order, the later 4
  // wins.
  const std::vector<domain::EnvVar> expected = {{"TOP", "1"},  {"HARNESS", "2"}, {"FILE", "3"},
                                                {"EMPTY", ""}, {"TOP", "4"},     {"FROM", "5"}};
  EXPECT_EQ(*env, expected);

  auto plain = resolve_identity(m_config, "codex", m_dir.string());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 2u);
}

TEST_F(IdentityTest, EnvFileMustBePrivate) {
  // Mode 0640 adds just group read to the accepted 0600, and that alone is enough for refusal.
  write("shared.env", "A=1\n", 0640);
  variant().env_file = (m_dir / "shared.env").string();
  auto env = resolve_identity(m_config, "codex:work", "/");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), domain::CoreErrorKind::variant_env_file_not_private);

  variant().env_file = m_dir.string();  // a directory is not a private file either
  env = resolve_identity(m_config, "codex:work", "/");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), domain::CoreErrorKind::variant_env_file_not_private);
}

TEST_F(IdentityTest, EnvFileLargerThanTheInputLimitIsRefused) {
  write("huge.env", "", 0600);
  // One byte over the limit, the smallest size that has to fail.
  fs::resize_file(m_dir / "huge.env", support::k_input_file_limit + 1);  // sparse
  variant().env_file = (m_dir / "huge.env").string();
  const auto env = resolve_identity(m_config, "codex:work", "/");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "could not read variant environment file `" +
                                       (m_dir / "huge.env").string() + "`: larger than 64 MiB");
}

TEST_F(IdentityTest, MissingCredentialDirectory) {
  variant().env_from = {{"CODEX_HOME", "TALLYFORGE_TEST_IDENTITY_HOME"}};
  const std::string missing = (m_dir / "gone").string();
  ::setenv("TALLYFORGE_TEST_IDENTITY_HOME", missing.c_str(), 1);
  const auto found = missing_credential(m_config, "codex:work");
  ::setenv("TALLYFORGE_TEST_IDENTITY_HOME", m_dir.c_str(), 1);
  // Same configuration, but the parent variable now names an existing directory, so nothing is
  // reported.
  const auto present = missing_credential(m_config, "codex:work");
  ::unsetenv("TALLYFORGE_TEST_IDENTITY_HOME");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "CODEX_HOME");
  EXPECT_EQ(found->parent_variable, "TALLYFORGE_TEST_IDENTITY_HOME");
  EXPECT_EQ(found->path, missing);
  EXPECT_FALSE(present);
  // The base harness has no env_from of its own and does not inherit the variant's.
  EXPECT_FALSE(missing_credential(m_config, "codex"));
}

}  // namespace
}  // namespace tallyforge::io
