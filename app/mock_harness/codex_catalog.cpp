// The model-catalog step of a Codex start. A Codex client either hands the
// CLI a catalog file (`-c model_catalog_json=<path>`, a TOML value) or lets
// it fetch the catalog into $CODEX_HOME/models_cache.json. The mock logs
// which way it went, with timestamps a test can order against its own, and
// can fail, hang or exit at the fetch, or leave a damaged cache behind, so
// the program's catalog handling can be driven through every branch.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/mock_harness/codex_cli.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/time/utc_time.hpp"
#include "core/support/toml/toml.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr std::string_view k_catalog_setting = "model_catalog_json=";
constexpr std::string_view k_corrupt_json = R"({"models":)";

// A clock reading split into whole seconds and nanoseconds.
struct Instant {
  std::int64_t seconds;
  long nanos;
};

Instant read_clock() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    mock_abort("the clock is past the epoch", error_text(errno));
  }
  if (now.tv_sec < 0) {
    mock_abort("the clock is past the epoch", "the clock reads before 1970");
  }
  return {static_cast<std::int64_t>(now.tv_sec), now.tv_nsec};
}

std::uint64_t millis_of(const Instant& instant) {
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(instant.seconds), 1000U, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::uint64_t>(instant.nanos / 1000000),
                             &millis)) {
    mock_abort("milliseconds fit", "the clock reads past 64-bit milliseconds");
  }
  return millis;
}

std::string join_path(const std::string& base, std::string_view name) {
  if (base.empty()) {
    return std::string(name);
  }
  return base.ends_with('/') ? base + std::string(name) : base + "/" + std::string(name);
}

std::string codex_home() {
  if (auto home = env_given("CODEX_HOME")) {
    return *home;
  }
  const auto home = env_given("HOME");
  if (!home) {
    mock_abort("MOCK_CODEX_CATALOG_LOG needs CODEX_HOME or a home directory for ~/.codex",
               "HOME is unset or not UTF-8");
  }
  return join_path(*home, ".codex");
}

// The TOML string that "value = <rest>" holds, if it holds one: a client
// may quote the path as TOML, as Codex reads `-c` values.
std::optional<std::string> toml_string_value(std::string_view rest) {
  const auto document = support::parse_toml("value = " + std::string(rest));
  if (!document) {
    return std::nullopt;
  }
  const support::TomlValue* value = document->find("value");
  if (value == nullptr || value->kind() != support::TomlKind::string) {
    return std::nullopt;
  }
  return value->as_string();
}

// The catalog path of the last `-c model_catalog_json=...` pair.
std::optional<std::string> catalog_path(const Args& args) {
  for (std::size_t i = args.size(); i >= 2; --i) {
    const std::string& flag = args[i - 2];
    const std::string& value = args[i - 1];
    if (flag != "-c" || !value.starts_with(k_catalog_setting)) {
      continue;
    }
    const std::string rest = value.substr(k_catalog_setting.size());
    if (auto unquoted = toml_string_value(rest)) {
      return unquoted;
    }
    if (rest.starts_with('"') || rest.starts_with('\'')) {
      mock_fatal("model_catalog_json `" + rest + "` is quoted but no TOML string");
    }
    return rest;
  }
  return std::nullopt;
}

enum class CatalogFault { none, fail, hang, exit };

CatalogFault catalog_fault() {
  const std::string value = mock_codex_env("MOCK_CODEX_CATALOG_FAULT").value_or("");
  if (value.empty()) {
    return CatalogFault::none;
  }
  if (value == "fail") {
    return CatalogFault::fail;
  }
  if (value == "hang") {
    return CatalogFault::hang;
  }
  if (value == "exit") {
    return CatalogFault::exit;
  }
  mock_fatal("MOCK_CODEX_CATALOG_FAULT must be `fail`, `hang` or `exit`, got `" + value + "`");
}

// The number of models in a usable catalog file; a file that is missing,
// is not JSON or lists no models ends the process as Codex would.
std::size_t catalog_models(const std::string& path) {
  const auto content = read_file(path);
  if (content && is_valid_utf8(*content)) {
    const auto catalog = support::parse_json_line(*content);
    if (catalog && catalog->is_object()) {
      const auto models = catalog->find("models");
      if (models != catalog->end() && models->is_array() && !models->empty()) {
        return models->size();
      }
    }
  }
  (void)write_stderr("mock codex: model_catalog_json `" + path + "` is missing or has no models\n");
  end_process(k_status_scripted_failure);
}

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string utc_nanos_text(const Instant& instant) {
  std::string text = support::format_utc_seconds(instant.seconds);
  while (text.ends_with('Z')) {
    text.pop_back();
  }
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09ldZ", instant.nanos);
  return text + fraction;
}

std::string models_cache_content(const Instant& fetched) {
  nlohmann::json cache = {
      {"client_version", mock_codex_env("MOCK_CODEX_CACHE_VERSION")
                             .value_or(mock_codex_env("MOCK_CODEX_VERSION").value_or("0.0.0"))},
      {"etag", "W/\"mock\""},
      {"fetched_at", utc_nanos_text(fetched)},
      {"models",
       {{{"display_name", "Mock A"}, {"slug", "mock-model-a"}},
        {{"display_name", "Mock B"}, {"slug", "mock-model-b"}}}}};
  const std::string corrupt = mock_codex_env("MOCK_CODEX_CACHE_CORRUPT").value_or("");
  if (corrupt == "json") {
    return std::string(k_corrupt_json);
  }
  if (corrupt == "time") {
    cache["fetched_at"] = "not a time";
  } else if (corrupt == "empty") {
    cache["models"] = nlohmann::json::array();
  } else if (corrupt == "models") {
    cache["models"] = nlohmann::json::array({nullptr});
  } else if (!corrupt.empty()) {
    mock_fatal("MOCK_CODEX_CACHE_CORRUPT must be `json`, `time`, `empty` or `models`, got `" +
               corrupt + "`");
  }
  return support::to_json_text(cache);
}

void write_models_cache(const std::string& home, const std::string& content) {
  const std::string target = join_path(home, "models_cache.json");
  const std::string temporary =
      join_path(home, "models_cache." + std::to_string(::getpid()) + ".tmp");
  if (!replace_file(temporary, content)) {
    mock_abort("the mock's models_cache.json could not be written", error_text(errno));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(temporary.c_str());
    mock_abort("the mock's models_cache.json could not be written", error_text(error));
  }
}

// The fetch of a Codex started without a catalog file; fills "fetch" and,
// when it succeeds, "fetched_ms".
void fetch_catalog(const std::string& home, CatalogFault fault, nlohmann::json& line) {
  if (const auto pause = mock_millis_env("MOCK_CODEX_CATALOG_FETCH_MS")) {
    sleep_ms(*pause);
  }
  if (fault == CatalogFault::fail || fault == CatalogFault::exit) {
    line["fetch"] = "failed";
    return;
  }
  if (fault == CatalogFault::hang) {
    line["fetch"] = "hung";
    return;
  }
  const Instant fetched = read_clock();
  write_models_cache(home, models_cache_content(fetched));
  line["fetched_ms"] = millis_of(fetched);
  line["fetch"] = "ok";
}

}  // namespace

void mock_codex_model_catalog(const std::string& log_path, const Args& args) {
  if (args.empty() || (args.front() != "app-server" && args.front() != "exec")) {
    return;
  }
  const std::uint64_t started_ms = millis_of(read_clock());
  const std::string home = codex_home();
  const auto catalog = catalog_path(args);
  nlohmann::json line = {{"subcommand", args.front()},
                         {"pid", ::getpid()},
                         {"started_ms", started_ms},
                         {"codex_home", home},
                         {"catalog", catalog ? nlohmann::json(*catalog) : nlohmann::json()},
                         {"fetch", nullptr},
                         {"apps", mock_feature_enabled(args, "apps")},
                         {"argv", args}};
  const CatalogFault fault = catalog_fault();
  if (catalog) {
    line["catalog_models"] = catalog_models(*catalog);
  } else {
    fetch_catalog(home, fault, line);
  }
  if (const auto failure = append_file(log_path, support::to_json_text(line) + "\n")) {
    mock_abort(failure->step == AppendFailure::Step::open
                   ? "MOCK_CODEX_CATALOG_LOG could not be opened"
                   : "MOCK_CODEX_CATALOG_LOG could not be written",
               failure->error);
  }
  if (args.front() != "app-server" || catalog) {
    return;
  }
  if (fault == CatalogFault::exit) {
    end_process(k_status_scripted_failure);
  }
  if (mock_codex_env_raw("MOCK_CODEX_CATALOG_THEN_EXIT")) {
    end_process(k_status_ok);
  }
  if (fault == CatalogFault::hang) {
    // An app-server stuck in its fetch still ends with its input.
    (void)read_to_end(STDIN_FILENO);
    end_process(k_status_ok);
  }
}

}  // namespace tallyforge::app::mock_harness
