// The run's settings by precedence, and the promise behind the key table's
// default column: what `config` shows under an empty configuration is what a
// run acts on.
#include "core/domain/run/run_values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/config/config_view.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
using test_support::toml_config;

template <class E>
Json name_of(E value) {
  return std::string(support::enum_name(value));
}

// A list as the view writes a setting that means nothing: null when empty.
Json list_or_null(const TextList& list) { return list.empty() ? Json(nullptr) : Json(list); }

template <class T>
Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_enum_v<T>) {
    return name_of(*value);
  } else {
    return *value;
  }
}

// A key's built-in value as the view would write it; null for none.
Json default_json(const KeyDefault& fallback) {
  return std::visit(
      [](auto value) -> Json {
        using V = decltype(value);
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_enum_v<V>) {
          return name_of(value);
        } else {
          return value;
        }
      },
      fallback.value);
}

// What a run acts on for each top-level key that it reads as one value.
using Reading = std::function<Json(const RunValues&)>;
const std::map<std::string_view, Reading>& run_readings() {
  static const std::map<std::string_view, Reading> readings = {
      {"all", [](const RunValues& v) { return Json(v.all); }},
      {"harnesses", [](const RunValues& v) { return list_or_null(v.harnesses); }},
      {"exclude", [](const RunValues& v) { return list_or_null(v.exclude); }},
      {"models", [](const RunValues& v) { return list_or_null(v.models); }},
      {"bypass", [](const RunValues& v) { return Json(v.mode == PermissionMode::bypass); }},
      {"mode", [](const RunValues& v) { return name_of(v.mode); }},
      {"timeout", [](const RunValues& v) { return optional_json(v.timeout); }},
      {"output_format", [](const RunValues& v) { return optional_json(v.output_format); }},
      {"stream", [](const RunValues& v) { return Json(v.stream); }},
      {"schema_max_retries", [](const RunValues& v) { return Json(v.schema_max_retries); }},
      {"server_overloaded_max_retries",
       [](const RunValues& v) { return Json(v.server_overloaded_max_retries); }},
      {"max_parallel", [](const RunValues& v) { return optional_json(v.max_parallel); }},
      {"run_mode", [](const RunValues& v) { return name_of(v.run_mode); }},
      {"require_available", [](const RunValues& v) { return Json(v.require_available); }},
      {"history", [](const RunValues& v) { return Json(v.history); }},
  };
  return readings;
}

// Keys a run reads per harness, from files, or not at all: none of them may
// carry a built-in value that only a reader knows.
const std::set<std::string_view> k_keys_without_run_value = {"extends",
                                                             "model",
                                                             "system",
                                                             "reasoning",
                                                             "schema_file",
                                                             "history_dir",
                                                             "history_pointer_file",
                                                             "history_labels",
                                                             "allowed_tools",
                                                             "denied_tools",
                                                             "hooks",
                                                             "env",
                                                             "harness"};

TEST(RunValues, EveryTopLevelKeyActsAsTheConfigViewShowsIt) {
  const Json view = config_view_to_value(build_config_view({}));
  const RunValues run = resolve_run_values(RunRequest{}, FileConfig{});
  for (const FileConfigKey& key : k_file_config_keys) {
    SCOPED_TRACE(std::string(key.name));
    const Json shown = view.contains(key.name) && view[std::string(key.name)].contains("value")
                           ? view[std::string(key.name)]["value"]
                           : Json(nullptr);
    const auto reading = run_readings().find(key.name);
    if (reading == run_readings().end()) {
      EXPECT_TRUE(k_keys_without_run_value.contains(key.name)) << "a key `run` does not read";
      EXPECT_TRUE(std::holds_alternative<std::monostate>(key.fallback.value));
      EXPECT_EQ(shown, nullptr);
      continue;
    }
    const Json acted_on = reading->second(run);
    EXPECT_EQ(acted_on, default_json(key.fallback));
    if (key.fallback.shown) {
      EXPECT_EQ(shown, acted_on);
      EXPECT_EQ(view[std::string(key.name)]["source"], std::string(k_default_source));
    } else {
      EXPECT_EQ(shown, nullptr);
    }
  }
}

TEST(RunValues, EveryCodexSettingActsAsTheConfigViewShowsIt) {
  const Json view = config_view_to_value(
      build_config_view(std::vector<ConfigLayer>{{"f", toml_config("[harness.codex]")}}));
  const Json& codex = view["harness"]["codex"];
  const FileConfig empty;
  const std::map<std::string_view, Json> lookups = {
      {"plugins", lookup_plugins(empty, "codex")},
      {"apps", lookup_apps(empty, "codex")},
      {"shared_model_catalog", lookup_shared_model_catalog(empty, "codex")},
      {"model_catalog_refresh_seconds", lookup_model_catalog_refresh_seconds(empty, "codex")},
      {"analytics", lookup_analytics(empty, "codex")},
      {"app_server", name_of(lookup_app_server(empty, "codex"))},
  };
  for (const HarnessSettingKey& key : k_harness_setting_keys) {
    SCOPED_TRACE(std::string(key.name));
    const auto lookup = lookups.find(key.name);
    if (lookup == lookups.end()) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(key.fallback.value));
      continue;
    }
    EXPECT_TRUE(key.fallback.shown);
    EXPECT_EQ(codex[std::string(key.name)]["value"], lookup->second);
    EXPECT_EQ(codex[std::string(key.name)]["value"], default_json(key.fallback));
  }
}

TEST(RunValues, TheRequestBeatsTheConfigurationWhichBeatsTheDefault) {
  struct Row {
    std::string_view name;
    std::string_view toml;
    std::function<void(RunRequest&)> request;
    std::function<void(const RunValues&)> check;
  };
  const auto none = [](RunRequest&) {};
  const std::vector<Row> rows = {
      {"configured retries", "schema_max_retries = 5\nserver_overloaded_max_retries = 0", none,
       [](const RunValues& v) {
         EXPECT_EQ(v.schema_max_retries, 5u);
         EXPECT_EQ(v.server_overloaded_max_retries, 0u);
       }},
      {"requested retries", "schema_max_retries = 5",
       [](RunRequest& r) { r.schema_max_retries = 1; },
       [](const RunValues& v) { EXPECT_EQ(v.schema_max_retries, 1u); }},
      {"--no-stream over the file", "stream = true", [](RunRequest& r) { r.stream = false; },
       [](const RunValues& v) { EXPECT_FALSE(v.stream); }},
      {"mode anywhere beats bypass", "mode = \"plan\"\nbypass = true", none,
       [](const RunValues& v) { EXPECT_EQ(v.mode, PermissionMode::plan); }},
      {"bypass alone", "bypass = true", none,
       [](const RunValues& v) { EXPECT_EQ(v.mode, PermissionMode::bypass); }},
      {"--mode beats the file", "mode = \"plan\"",
       [](RunRequest& r) { r.mode = PermissionMode::edit; },
       [](const RunValues& v) { EXPECT_EQ(v.mode, PermissionMode::edit); }},
      {"configured run mode is explicit", "run_mode = \"fallback\"", none,
       [](const RunValues& v) {
         EXPECT_EQ(v.run_mode, RunMode::fallback);
         EXPECT_TRUE(v.run_mode_explicit);
       }},
      {"a zero timeout is chosen", "timeout = 0", none,
       [](const RunValues& v) { EXPECT_EQ(v.timeout, 0u); }},
      {"--harness replaces all and harnesses", "all = true\nexclude = [\"qwen\"]",
       [](RunRequest& r) { r.harness = {"codex"}; },
       [](const RunValues& v) {
         EXPECT_FALSE(v.all);
         EXPECT_EQ(v.harnesses, TextList{"codex"});
         EXPECT_EQ(v.exclude, TextList{"qwen"});
       }},
      {"--exclude and --model replace the lists", "exclude = [\"qwen\"]\nmodels = [\"a\", \"b\"]",
       [](RunRequest& r) {
         r.exclude = {"goose"};
         r.model = {"c"};
       },
       [](const RunValues& v) {
         EXPECT_EQ(v.exclude, TextList{"goose"});
         EXPECT_EQ(v.models, TextList{"c"});
       }},
      {"require_available from the file", "require_available = true", none,
       [](const RunValues& v) { EXPECT_TRUE(v.require_available); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    RunRequest request;
    row.request(request);
    row.check(resolve_run_values(request, toml_config(row.toml)));
  }
}

}  // namespace
}  // namespace tallyforge::domain
