/*
 * Checks the pattern dialect used by mock rules: which characters the class escapes cover, and how
 * a faulty pattern is reported. A pattern is first asked for its compile error and then searched
 * in a text, where a match may start anywhere unless the pattern anchors itself.
 */
#include "core/domain/mock/mock_regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallyforge::domain::mock {
namespace {

TEST(MockRegex, ClassEscapesAreUnicodeInsideAndOutsideClasses) {
  struct Case {
    const char* pattern;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {R"(^\w+$)", "édit", true},
      {R"(^\w+$)", "\u0663_\u0301", true},  // a digit, a connector, a mark
      {R"(^\W$)", "é", false},
      {R"(^\W$)", "-", true},
      {R"(^\d$)", "\u0663", true},  // Arabic-Indic three
      {R"(^\D$)", "\u0663", false},
      {R"(^\s$)", "\u00a0", true},
      {R"(^\S$)", "\u3000", false},
      {R"(^[\w-]+$)", "édit-x", true},
      {R"(^[^\w]$)", "é", false},
      {R"(^[\W]$)", "é", false},
      {R"(^[\W]$)", "!", true},
      {R"(^[\S]+$)", "a\u00a0", false},
      {R"(^[a\s]+$)", "a\u2003a", true},
      {R"(^[\d.]+$)", "\u0663.\u0664", true},
      {R"(^[^\D]$)", "\u0663", true},
      // The rest of the syntax is left alone.
      {R"(^\Q\w\E$)", R"(\w)", true},
      {R"(^[[:alpha:]\d]+$)", "a\u0663", true},
      {R"(^[]\w]+$)", "]é", true},
      {R"(^\x{e9}\pL$)", "éa", true},
      // \b keeps ASCII word characters: é is not one of them.
      {R"(\bdit)", "édit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    // A pattern that fails to compile also finds nothing, so without this check a broken one would
    // pass the rows that expect false.
    EXPECT_EQ(regex_compile_error(c.pattern), std::nullopt);
    EXPECT_EQ(regex_found(c.pattern, c.text), c.found);
  }
}

TEST(MockRegex, FaultsQuoteThePatternAsWritten) {
  EXPECT_EQ(regex_compile_error(R"([\w)"), R"(missing ]: [\w)");
  // Group 1 exists here, so it is the backreference itself that is refused.
  EXPECT_EQ(regex_compile_error(R"((\s)\1)"), R"(invalid escape sequence: \1)");
  EXPECT_FALSE(regex_found(R"([\w)", "a"));
}

}  // namespace
}  // namespace tallyforge::domain::mock
