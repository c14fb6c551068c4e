// Conformance of the TOML reader against toml-test's TOML 1.1.0 file list:
// every valid document must decode to the expected tagged JSON, every
// invalid one must be refused. Values are compared by meaning, not by
// spelling: floats numerically (nan and the infinities included), integers
// as 64-bit numbers, date-times after normalising their separators, offsets
// and fractional digits.
#include "core/support/toml/toml.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tallyforge::support {
namespace {

// Both the list file and every document path in it are resolved against this directory.
const std::string k_suite_dir =
    std::string(TALLYFORGE_SOURCE_DIR) + "/tests/conformance/toml-test/tests";

// The path has to be spelt exactly as its line in the list file, prefix and extension included,
// because is_skipped compares whole strings.
struct Skip {
  const char* path;
  const char* reason;
};

// Files the reader does not handle as toml-test expects, each with why.
const std::vector<Skip> k_skipped = {};

// Binary mode hands the reader the exact bytes, so carriage returns and malformed UTF-8 in the
// suite's documents survive. A file that cannot be opened gives an empty string rather than an
// error: for the list file that trips the callers' emptiness check, and for an expected JSON file
// it makes the JSON parser throw.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The prefix must match from the start of the line, so "valid/" does not also pick up "invalid/"
// entries. The suffix test leaves out the JSON files, and the callers rely on it when they swap or
// pass on the name.
std::vector<std::string> listed_files(std::string_view prefix) {
  std::istringstream list(read_file(k_suite_dir + "/files-toml-1.1.0"));
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) {
    if (line.starts_with(prefix) && line.ends_with(".toml")) {
      files.push_back(line);
    }
  }
  return files;
}

bool is_skipped(const std::string& file) {
  for (const Skip& skip : k_skipped) {
    if (file == skip.path) {
      return true;
    }
  }
  return false;
}

// "1979-05-27 07:32:00.500z" and "1979-05-27T07:32:00.5Z" name the same
// value: upper-case the letters, use "T", drop trailing fractional zeros
// (toml-test leaves digits beyond the millisecond to the implementation, so
// keep at most nine), and write a zero offset as "Z".
std::string normalise_date_time(std::string text) {
  for (char& c : text) {
    if (c == 't' || c == 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // Index 10 is the character just after "YYYY-MM-DD". The size check keeps a bare date, which is
  // exactly ten characters long, from being read past its end.
  if (text.size() > 10 && text[10] == ' ') {
    text[10] = 'T';
  }
  // Both spellings are six characters long, hence the fixed length in the replacement. After
  // "+00:00" has become "Z", the second pass finds nothing to change.
  for (const char* zero : {"+00:00", "-00:00"}) {
    if (text.ends_with(zero)) {
      text.replace(text.size() - 6, 6, "Z");
    }
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    // std::isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    // Digits past the ninth are cut off, not rounded: ".1234567899" keeps "123456789".
    std::string digits = text.substr(dot + 1, std::min<std::size_t>(end - dot - 1, 9));
    // For "500" the last non-zero digit is at index 0, so everything from index 1 goes and "5" is
    // left. For "000" the search returns npos, and npos + 1 wraps to 0, which clears the whole
    // string.
    digits.erase(digits.find_last_not_of('0') + 1);
    // The dot goes along with the digits when none are left, so "07:32:00.000" becomes "07:32:00".
    // Whatever follows the fraction, such as "Z" or an offset, stays in place.
    text.replace(dot, end - dot, digits.empty() ? "" : "." + digits);
  }
  return text;
}

// These are the type names toml-test writes into its JSON, so the spelling must match exactly. The
// switch has no default label, which lets a compiler warn when a kind is added without a name
// here.
std::string_view tag_of(TomlKind kind) {
  switch (kind) {
    case TomlKind::string:
      return "string";
    case TomlKind::integer:
      return "integer";
    case TomlKind::floating:
      return "float";
    case TomlKind::boolean:
      return "bool";
    case TomlKind::offset_date_time:
      return "datetime";
    case TomlKind::local_date_time:
      return "datetime-local";
    case TomlKind::local_date:
      return "date-local";
    case TomlKind::local_time:
      return "time-local";
    case TomlKind::array:
      return "array";
    case TomlKind::table:
      return "table";
  }
  return "?";
}

// A leaf in the expected JSON is an object whose "type" and "value" are both strings. A real table
// with keys called type and value is not mistaken for one, because its members are encoded as
// objects themselves.
bool is_tagged(const nlohmann::json& expected) {
  return expected.is_object() && expected.size() == 2 && expected.contains("type") &&
         expected.contains("value") && expected["type"].is_string() &&
         expected["value"].is_string();
}

// Declared ahead because compare and compare_table call each other while descending.
std::optional<std::string> compare_table(const nlohmann::json& expected, const TomlTable& actual,
                                         const std::string& path);

// Empty when `actual` means what `expected` says, else what differs.
std::optional<std::string> compare(const nlohmann::json& expected, const TomlValue& actual,
                                   const std::string& path) {
  // Leaves must be tested first: a tagged leaf is also a JSON object and would otherwise be
  // compared as a table.
  if (is_tagged(expected)) {
    const std::string type = expected["type"];
    const std::string text = expected["value"];
    // This has to come before the switch, since the accessors below may only be called on a value
    // of their own kind.
    if (type != tag_of(actual.kind())) {
      return path + ": expected type " + type + ", found " + std::string(tag_of(actual.kind()));
    }
    bool same = false;
    std::string found;
    switch (actual.kind()) {
      case TomlKind::string:
        same = actual.as_string() == text;
        found = actual.as_string();
        break;
      case TomlKind::integer: {
        std::int64_t number = 0;
        // Checking both the error code and the end pointer makes sure the whole text was a number
        // in range; "12x" alone would otherwise pass as 12.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        same =
            ec == std::errc() && end == text.data() + text.size() && number == actual.as_integer();
        found = std::to_string(actual.as_integer());
        break;
      }
      case TomlKind::floating: {
        const double number = std::strtod(text.c_str(), nullptr);
        const double value = actual.as_float();
        // NaN never equals itself, so it needs its own case, and its sign is ignored. The sign
        // bits are compared because 0.0 == -0.0 holds although the two are different values.
        same = (std::isnan(number) && std::isnan(value)) ||
               (number == value && std::signbit(number) == std::signbit(value));
        // Used in the failure message alone; the six decimals printed here play no part in the
        // comparison.
        found = std::to_string(value);
        break;
      }
      case TomlKind::boolean:
        same = (actual.as_boolean() ? "true" : "false") == text;
        found = actual.as_boolean() ? "true" : "false";
        break;
      default:
        same = normalise_date_time(text) == normalise_date_time(actual.as_date_time());
        found = actual.as_date_time();
        break;
    }
    if (!same) {
      return path + ": expected " + text + ", found " + found;
    }
    return std::nullopt;
  }
  if (expected.is_array()) {
    if (actual.kind() != TomlKind::array) {
      return path + ": expected an array";
    }
    const TomlArray& items = actual.as_array();
    // Equal sizes are established first, so the loop can index both sides with the same counter.
    if (items.size() != expected.size()) {
      return path + ": expected " + std::to_string(expected.size()) + " items, found " +
             std::to_string(items.size());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The path grows on the way down, as in "$.a[2].b", and the first difference found ends the
      // whole comparison.
      if (auto difference = compare(expected[i], items[i], path + "[" + std::to_string(i) + "]")) {
        return difference;
      }
    }
    return std::nullopt;
  }
  if (actual.kind() != TomlKind::table) {
    return path + ": expected a table";
  }
  return compare_table(expected, actual.as_table(), path);
}

std::optional<std::string> compare_table(const nlohmann::json& expected, const TomlTable& actual,
                                         const std::string& path) {
  if (!expected.is_object()) {
    return path + ": expected a table";
  }
  // With equal counts and distinct JSON keys, finding every expected key below also proves that
  // the document has no extra ones.
  if (expected.size() != actual.size()) {
    return path + ": expected " + std::to_string(expected.size()) + " keys, found " +
           std::to_string(actual.size());
  }
  for (const auto& [key, value] : expected.items()) {
    const TomlValue* found = actual.find(key);
    if (found == nullptr) {
      return path + ": missing key " + key;
    }
    if (auto difference = compare(value, *found, path + "." + key)) {
      return difference;
    }
  }
  return std::nullopt;
}

TEST(TomlSuite, ValidDocumentsDecodeToTheExpectedValues) {
  const std::vector<std::string> files = listed_files("valid/");
  // Without this check a missing suite would leave the loop with nothing to do and the test would
  // pass.
  ASSERT_FALSE(files.empty()) << "no toml-test file list under " << k_suite_dir;
  std::size_t passed = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string toml_text = read_file(k_suite_dir + "/" + file);
    // Dropping five characters removes ".toml", which listed_files guarantees, so "valid/a/b.toml"
    // leads to "valid/a/b.json".
    const std::string json_path = k_suite_dir + "/" + file.substr(0, file.size() - 5) + ".json";
    const nlohmann::json expected = nlohmann::json::parse(read_file(json_path));
    const auto parsed = parse_toml(toml_text, file);
    std::optional<std::string> failure;
    if (!parsed) {
      failure = "refused: " + parsed.error().text();
    } else {
      failure = compare_table(expected, *parsed, "$");
    }
    // A skipped file is still run and must still fail, so an outdated entry in the skip list shows
    // up as a test failure.
    if (is_skipped(file)) {
      EXPECT_TRUE(failure.has_value()) << "passes now: take it off the skip list";
      continue;
    }
    // GoogleTest evaluates the streamed part only when the check fails, so the optional is
    // dereferenced only when it holds a text.
    EXPECT_FALSE(failure.has_value()) << *failure;
    passed += failure ? 0U : 1U;
  }
  std::cout << "toml-test 1.1.0 valid: " << passed << "/" << files.size() << " passed\n";
}

// Only the refusal counts here; the wording and position of the errors are pinned down in
// toml_test.cpp.
TEST(TomlSuite, InvalidDocumentsAreRefused) {
  const std::vector<std::string> files = listed_files("invalid/");
  ASSERT_FALSE(files.empty()) << "no toml-test file list under " << k_suite_dir;
  std::size_t passed = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const auto parsed = parse_toml(read_file(k_suite_dir + "/" + file), file);
    // For an invalid document being skipped means being wrongly accepted, so the expectation is
    // the reverse of the one below.
    if (is_skipped(file)) {
      EXPECT_TRUE(parsed.has_value()) << "refused now: take it off the skip list";
      continue;
    }
    EXPECT_FALSE(parsed.has_value()) << "accepted an invalid document";
    passed += parsed ? 0U : 1U;
  }
  std::cout << "toml-test 1.1.0 invalid: " << passed << "/" << files.size() << " refused\n";
}

}  // namespace
}  // namespace tallyforge::support
