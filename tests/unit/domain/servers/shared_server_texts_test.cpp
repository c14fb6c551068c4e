/*
 * Pins the texts and small parsing rules around shared servers: the linger setting, wait statuses,
 * a failed version probe and a refused sweeper path. Strings are compared whole, so a change of
 * wording shows up here.
 */
#include "core/domain/servers/shared_server_texts.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

namespace tallyforge::domain::servers {
namespace {

using std::chrono::milliseconds;

// Builds the expected warning around the raw value, with blanks or an empty value left exactly as
// they were given.
std::string shared_texts_linger_warning(const std::string& value) {
  return "tallyforge: warning: ignoring TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=" + value +
         ": not whole milliseconds; the server lingers the default 60s";
}

// An unset variable gives the 60-second default silently, while a malformed value gives the same
// default with a warning. One leading plus sign is accepted, but blanks, fractions and a minus
// sign are not. 18446744073709551615 is the largest unsigned 64-bit value and is clamped to
// milliseconds::max(); one more no longer parses.
TEST(SharedServerTexts, LingerSettingTable) {
  struct Row {
    std::optional<std::string> value;
    milliseconds linger;
    bool warns;
  };
  const Row rows[] = {
      {std::nullopt, milliseconds(60'000), false},
      {"1500", milliseconds(1500), false},
      {"+20", milliseconds(20), false},
      {"0", milliseconds(0), false},
      {"18446744073709551615", milliseconds::max(), false},
      {"18446744073709551616", milliseconds(60'000), true},
      {"-1", milliseconds(60'000), true},
      {"", milliseconds(60'000), true},
      {" 1", milliseconds(60'000), true},
      {"1 ", milliseconds(60'000), true},
      {"1.5", milliseconds(60'000), true},
      {"+", milliseconds(60'000), true},
      {"++1", milliseconds(60'000), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    // The view borrows the row's string, which outlives the call. The explicit optional type is
    // needed because a string and std::nullopt share no common type.
    const std::optional<std::string_view> value =
        row.value ? std::optional<std::string_view>(*row.value) : std::nullopt;
    const LingerSetting setting = read_linger_setting(value);
    EXPECT_EQ(setting.linger, row.linger);
    if (row.warns) {
      EXPECT_EQ(setting.warning, shared_texts_linger_warning(*row.value));
    } else {
      EXPECT_EQ(setting.warning, std::nullopt);
    }
  }
}

TEST(SharedServerTexts, WaitStatusNamesExitsAndSignals) {
  // These are raw wait statuses as Linux encodes them: the exit code sits in the second byte, so 3
  // << 8 is exit code 3, and a fatal signal sits in the low seven bits. WCOREFLAG is the bit
  // beside them that reports a core dump.
  EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(SharedServerTexts, ProbeFailureQuotesTrimmedStandardError) {
  // Surrounding newlines and blanks are trimmed from the captured output so that the message stays
  // on one line.
  EXPECT_EQ(shared_server_text::probe_failed("/bin/codex", "exit status: 1", "\n  bad flag\n\n"),
            "`/bin/codex --version` failed (exit status: 1): bad flag");
}

TEST(SharedServerTexts, SweeperRefusal) {
  EXPECT_EQ(sweeper_refusal_text("/tmp/x", sweeper_not_under_pool_reason("/s/tallyforge/servers")),
            "tallyforge: TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=/tmp/x is not a shared "
            "app-server pool entry: it is not a directory under /s/tallyforge/servers");
}

}  // namespace
}  // namespace tallyforge::domain::servers
