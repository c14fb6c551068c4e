/*
 * Checks the spellings of the setting enums in both directions and the wording of the errors for a
 * bad spelling. Valid names go through the round-trip helper and the readers for flags,
 * environment variables and files. Bad names are listed in one table, where `as_int` brings the
 * results of different enum types to a common type so that a single loop can compare every
 * message.
 */
#include "core/domain/config/setting_enums.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/enum_round_trip.hpp"

namespace tallyforge::domain {
namespace {

using support::enum_from_name;
using support::enum_name;
using support::read_enum_name;
using test_support::expect_round_trip;

TEST(SettingEnums, EverySpellingNamesItsMemberInOrdinalOrder) {
  // `default_` and `auto_` carry an underscore because the bare words are C++ keywords; the
  // spelling drops it. Multi-word members such as `read_only` are spelled with a hyphen.
  expect_round_trip<PermissionMode>({{PermissionMode::read_only, "read-only"},
                                     {PermissionMode::plan, "plan"},
                                     {PermissionMode::default_, "default"},
                                     {PermissionMode::edit, "edit"},
                                     {PermissionMode::auto_, "auto"},
                                     {PermissionMode::bypass, "bypass"}});
  expect_round_trip<RunMode>({{RunMode::parallel, "parallel"}, {RunMode::fallback, "fallback"}});
  expect_round_trip<OutputFormat>({{OutputFormat::text, "text"},
                                   {OutputFormat::json, "json"},
                                   {OutputFormat::stream_json, "stream-json"}});
  expect_round_trip<AppServerMode>(
      {{AppServerMode::shared, "shared"}, {AppServerMode::per_dispatch, "per-dispatch"}});
}

TEST(SettingEnums, PermissionModeReadersAcceptEveryExactSpelling) {
  // Looping over the name table means that a mode added there is tested here too. `value()` throws
  // when a reader refuses the name, which fails the test.
  for (const std::string_view spelling : k_permission_mode_names) {
    SCOPED_TRACE(std::string(spelling));
    EXPECT_EQ(enum_name(parse_permission_mode(spelling).value()), spelling);
    EXPECT_EQ(enum_name(parse_env_permission_mode(spelling).value()), spelling);
  }
  EXPECT_EQ(parse_env_run_mode("parallel"), RunMode::parallel);
  EXPECT_EQ(parse_env_output_format("stream-json"), OutputFormat::stream_json);
}

// One refused input: a label for the trace, the reader's result and the exact error text expected.
struct Refusal {
  std::string_view name;
  std::expected<int, std::string> got;
  std::string_view message;
};

// Keeps the error text and turns a success into the member's number. The number itself is not
// compared; it only gives the table one result type.
template <class E>
std::expected<int, std::string> as_int(const std::expected<E, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return static_cast<int>(*result);
}

TEST(SettingEnums, ReadersRefuseAnythingButTheExactSpelling) {
  // The inputs differ from a valid name by case, padding, emptiness, or a hyphen swapped for an
  // underscore or dropped, so matching must be exact. The wording depends on the reader:
  // environment readers put the variable name first, and file readers say `unknown variant`,
  // joining two choices with `or` but introducing longer lists with `one of`.
  const Refusal cases[] = {
      {"capitalised mode", as_int(parse_permission_mode("Plan")),
       "must be one of read-only, plan, default, edit, auto, bypass, got `Plan`"},
      {"empty mode", as_int(parse_permission_mode("")),
       "must be one of read-only, plan, default, edit, auto, bypass, got ``"},
      {"padded mode", as_int(parse_permission_mode(" edit")),
       "must be one of read-only, plan, default, edit, auto, bypass, got ` edit`"},
      {"mode variable", as_int(parse_env_permission_mode("BYPASS")),
       "`TALLYFORGE_MODE` must be one of read-only, plan, default, edit, auto, bypass, got "
       "`BYPASS`"},
      {"run mode variable", as_int(parse_env_run_mode("fallback ")),
       "`TALLYFORGE_RUN_MODE` must be one of `parallel`, `fallback`, got `fallback `"},
      {"output format variable", as_int(parse_env_output_format("stream_json")),
       "`TALLYFORGE_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got "
       "`stream_json`"},
      {"file mode", as_int(read_enum_name<PermissionMode>("readonly")),
       "unknown variant `readonly`, expected one of `read-only`, `plan`, `default`, `edit`, "
       "`auto`, `bypass`"},
      {"file run mode", as_int(read_enum_name<RunMode>("Parallel")),
       "unknown variant `Parallel`, expected `parallel` or `fallback`"},
      {"file output format", as_int(read_enum_name<OutputFormat>("JSON")),
       "unknown variant `JSON`, expected one of `text`, `json`, `stream-json`"},
      {"file app server mode", as_int(read_enum_name<AppServerMode>("per_dispatch")),
       "unknown variant `per_dispatch`, expected `shared` or `per-dispatch`"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Stops the test here if a name was accepted, because `error()` must not be called on a result
    // that holds a value.
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error(), c.message);
  }
}

}  // namespace
}  // namespace tallyforge::domain
