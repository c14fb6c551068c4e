/*
 * Pins down how free text becomes directory and session names, and which strings are accepted as
 * names, ids, references and bounded text. The slug functions repair their input and fall back to
 * a fixed word when nothing usable is left, while the validators and parsers refuse bad input and
 * keep good input unchanged. The two sides meet where each generated default name must also pass
 * the name validator, and where a reference is resolved to either an id or a name.
 */
#include "core/domain/history/history_names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tallyforge::domain {
namespace {

struct SlugCase {
  std::string input;
  std::string slug;
};

// A run of characters other than ASCII letters, digits and dots becomes one dash, and dashes at
// the ends go. Case is kept. In `/tmp/été 2/x` the second accented letter and the space after it
// share one dash, which gives `tmp-t-2-x`.
TEST(HistoryNames, ProjectSlug) {
  const std::vector<SlugCase> cases = {
      {"/home/user/My Project", "home-user-My-Project"},
      {"/srv/web.app/x_y", "srv-web.app-x_y"},
      {"/a--b/", "a-b"},
      {"/tmp/\xC3\xA9t\xC3\xA9 2/x", "tmp-t-2-x"},
      {"/", "project"},
      {"", "project"},
      {"\xFF\xFE", "project"},
      // Never a slug that names the store itself or its parent.
      {"/..", "project"},
      {"/.", "project"},
      {"..", "project"},
      {"/x/../y", "x-..-y"},
      {"...", "..."},
  };
  for (const SlugCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(project_slug(c.input), c.slug);
  }
}

// Stricter than the project slug: letters are lowered and dots turn into dashes too, so
// `Fix_the.Login` becomes `fix-the-login`. The fallback word is `session`.
TEST(HistoryNames, SessionSlug) {
  // The literal with byte FF is split in two because a hex escape takes in every hex digit that
  // follows, and the `B` would otherwise become part of it.
  const std::vector<SlugCase> cases = {
      {"My Run #2", "my-run-2"},
      {"Fix_the.Login", "fix-the-login"},
      {"--x--", "x"},
      {"\xC3\xA9t\xC3\xA9", "t"},
      {" \t\n ", "session"},
      {"", "session"},
      {"fix-the-login", "fix-the-login"},
      {"A\xFF"
       "B",
       "a-b"},
  };
  for (const SlugCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(session_slug(c.input), c.slug);
  }
}

// Here punctuation inside a word is dropped rather than turned into a dash, so `auth.rs,` gives
// `authrs`. At most six words are used and the result is at most 48 characters. Unicode spaces
// such as U+3000 and U+00A0 also separate words, and a word with nothing left, such as `--`, adds
// no dash.
TEST(HistoryNames, DefaultSessionName) {
  const std::vector<SlugCase> cases = {
      {"Fix the login form in auth.rs, please!", "fix-the-login-form-in-authrs"},
      {"a b c d e f g h", "a-b-c-d-e-f"},
      {"Refactor: the (very) long-running database migration scripts now",
       "refactor-the-very-longrunning-database-migration"},
      {"internationalization localization globalization modernization x",
       "internationalization-localization-globalization"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"!!! ... ?? \t", "session"},
      {"", "session"},
      {"  leading\xE3\x80\x80"
       "ideographic\xC2\xA0no-break",
       "leading-ideographic-nobreak"},
      {"- a -- b", "a-b"},
  };
  for (const SlugCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::string name = default_session_name(c.input);
    EXPECT_EQ(name, c.slug);
    // A default name is used where a checked name is expected, so the fallback and the shortened
    // results must be valid as well.
    EXPECT_TRUE(validate_session_name(name).has_value());
  }
  // The first three words take 20 + 12 + 13 characters plus two dashes, 47 in all. The fourth
  // would bring it to 61, so it is left out whole; a word is cut only when it is too long by
  // itself, like the 60 letters above.
  EXPECT_EQ(default_session_name("internationalization localization globalization modernization x")
                .size(),
            47u);
}

// Validation does not repair: capitals, underscores, spaces and doubled or outer dashes are
// refused, although session_slug would turn most of them into a valid name.
TEST(HistoryNames, SessionNames) {
  for (const char* text : {"fix-the-login", "session", "a1", "0"}) {
    SCOPED_TRACE(text);
    std::optional<SessionName> name = validate_session_name(text);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->text(), text);
  }
  for (const char* text :
       {"", "Fix", "fix--login", "-fix", "fix-", "fix_login", "fix login", "caf\xC3\xA9", "-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(validate_session_name(text).has_value());
  }
}

TEST(HistoryNames, SessionIds) {
  struct Case {
    const char* text;
    // The instant depends on the timestamp and the number after it, while is_id also needs a valid
    // name in front. That is why `Fix-20260729T120000Z-1` has an instant but is no id.
    std::optional<std::string> instant;
    bool is_id;
  };
  // Dates are checked against the calendar: 29 February passes in 2024 and fails in 2023. Hour 24,
  // minute 60 and second 60 are refused, and so are a sign or a letter in the last number. Leading
  // zeros there, as in `007`, are fine.
  const std::vector<Case> cases = {
      {"fix-the-login-20260729T120000Z-4242", "2026-07-29T12:00:00Z", true},
      {"x-00000101T000000Z-007", "0000-01-01T00:00:00Z", true},
      {"x-20240229T235959Z-1", "2024-02-29T23:59:59Z", true},
      {"-20260729T120000Z-1", "2026-07-29T12:00:00Z", false},
      {"Fix-20260729T120000Z-1", "2026-07-29T12:00:00Z", false},
      {"fix-20260230T120000Z-1", std::nullopt, false},
      {"fix-20230229T120000Z-1", std::nullopt, false},
      {"fix-20260729T240000Z-1", std::nullopt, false},
      {"fix-20260729T126000Z-1", std::nullopt, false},
      {"fix-20260729T120060Z-1", std::nullopt, false},
      {"fix-20260729t120000z-1", std::nullopt, false},
      {"fix-20260729T120000Z-", std::nullopt, false},
      {"fix-20260729T120000Z-+1", std::nullopt, false},
      {"fix-20260729T120000Z-1a", std::nullopt, false},
      {"fix-2026072T120000Z-1", std::nullopt, false},
      {"fix-20260729T1200000Z-1", std::nullopt, false},
      {"fix-2026O729T120000Z-1", std::nullopt, false},
      {"20260729T120000Z-1", std::nullopt, false},
      {"fix-20260729T120000Z", std::nullopt, false},
      {"", std::nullopt, false},
      {"--", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(session_id_instant(c.text), c.instant);
    std::optional<SessionId> id = parse_session_id(c.text);
    EXPECT_EQ(id.has_value(), c.is_id);
    if (id) {
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

// The two forms cannot be confused, because an id holds a capital `T` and `Z` and a name has no
// capitals. An id with an impossible date therefore fails as a name too, instead of being taken
// for one.
TEST(HistoryNames, SessionRefIsAnIdOrAName) {
  std::expected<HistorySessionSelector, HistorySessionSelectorError> name =
      parse_session_ref("fix-the-login");
  ASSERT_TRUE(name.has_value());
  ASSERT_TRUE(std::holds_alternative<SessionName>(*name));
  EXPECT_EQ(std::get<SessionName>(*name).text(), "fix-the-login");

  std::expected<HistorySessionSelector, HistorySessionSelectorError> id =
      parse_session_ref("fix-the-login-20260729T120000Z-4242");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(std::holds_alternative<SessionId>(*id));
  EXPECT_EQ(std::get<SessionId>(*id).text(), "fix-the-login-20260729T120000Z-4242");

  for (const char* text : {"Fix", "", "fix-20260230T120000Z-1"}) {
    SCOPED_TRACE(text);
    std::expected<HistorySessionSelector, HistorySessionSelectorError> refused =
        parse_session_ref(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "must be a session id (`<name>-<YYYYMMDDThhmmssZ>-<pid>`, as `history list` prints "
              "it) or a session name of lowercase ASCII letters and digits joined by single "
              "dashes");
  }
}

// The limit is 2048 code points, not bytes: 2048 four-byte characters fill 8192 bytes and still
// pass, while 2049 single-byte ones do not. Empty text is refused, but a lone space counts as
// content.
TEST(HistoryNames, BoundedTextCountsCodePoints) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string wide;
  for (int i = 0; i < 2048; ++i) wide += four_byte;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"2048 four-byte characters", wide, true},
      {"2049 four-byte characters", wide + four_byte, false},
      {"2048 one-byte characters", std::string(2048, 'x'), true},
      {"2049 one-byte characters", std::string(2049, 'x'), false},
      {"one character", "x", true},
      {"blank is kept", " ", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BoundedText> bounded = validate_bounded_text(c.text);
    EXPECT_EQ(bounded.has_value(), c.accepted);
    if (bounded) {
      EXPECT_EQ(bounded->text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
