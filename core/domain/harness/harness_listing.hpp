// The `list` document: every harness the program knows, what it can do, an
// example command line, and the variants the configuration declares for it.
//
// Offers HarnessListing and its rows, their builders from the registry and a
// loaded configuration, the JSON writer (fixed key order, every key written,
// null for an absent value) and the text view (four lines per harness and one
// per variant; only the values that come from the configuration go through
// terminal_safe, the registry's own texts are shown as they are).
//
// Leaves out: loading the configuration (core/io/harness_documents.hpp).
// The example command comes from the harness's own argument builder, the
// one `run` uses, so the two never drift apart.
//
// Nothing here fails. Pure; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/config/setting_enums.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

struct HarnessModeEntry {
  PermissionMode mode = PermissionMode::default_;
  // The mode may block on an approval prompt when run headless.
  bool hangs = false;
};

// One variant declared under `[harness.<id>]`.
struct VariantInfo {
  std::string name{};
  // "<id>:<name>".
  std::string harness_id{};
  // The effective model, executable and extra arguments of the selector (the
  // variant's value, else its harness's).
  std::optional<std::string> model{};
  std::optional<std::string> bin{};
  std::vector<std::string> args{};
  // The names of the variant's own `env` table; its values are never shown.
  std::vector<std::string> env_keys{};
  std::optional<std::string> env_file{};
  std::map<std::string, std::string> env_from{};
  std::vector<std::string> unset_env{};
};

// One harness. The registry texts point into the static registry.
struct HarnessInfo {
  std::string_view id{};
  std::string_view display{};
  std::string_view default_bin{};
  std::string_view install_hint{};
  OutputFormat output_format = OutputFormat::text;
  bool supports_resume = false;
  bool session_capable = false;
  bool supports_fork = false;
  std::optional<ControlMechanism> control{};
  bool fork_reuses_cache = false;
  std::vector<HarnessModeEntry> modes{};
  bool supports_native_schema = false;
  bool supports_reasoning = false;
  std::optional<std::string_view> sync_file{};
  bool supports_allowed_tools = false;
  bool supports_denied_tools = false;
  bool supports_hooks = false;
  bool supports_mock_deny = false;
  std::optional<MockRewrite> mock_rewrite{};
  bool supports_prompt_stdin = false;
  bool supports_system_file = false;
  std::vector<std::string> example_command{};
  // Ascending byte order of name.
  std::vector<VariantInfo> variants{};
};

struct HarnessListing {
  // One per registry row, in registry order.
  std::vector<HarnessInfo> harnesses{};
};

// The placeholder prompt of every example command.
inline constexpr std::string_view k_example_prompt = "<PROMPT>";

HarnessListing build_harness_listing(const FileConfig& config);

HarnessInfo build_harness_info(const HarnessSpec& spec, const FileConfig& config);

VariantInfo build_variant_info(const HarnessSpec& spec, const FileConfig& config,
                               std::string_view name, const VariantConfig& variant);

void write_harness_listing(support::JsonWriter& writer, const HarnessListing& listing);

// Each mode's name, followed directly by "(hangs)" when it may hang.
std::vector<std::string> render_mode_names(std::span<const HarnessModeEntry> modes);

std::string render_harness_list(const HarnessListing& listing);

// The printer's view of the listing; `listing` must outlive the result.
ReportForms harness_listing_forms(const HarnessListing& listing);

}  // namespace tallyforge::domain
