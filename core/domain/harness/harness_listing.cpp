/*
 * Builds the harness listing in two stages and renders it in two forms. The builders copy each
 * registry record into a HarnessInfo, work out the capabilities that depend on several fields, and
 * resolve each declared variant against the configuration. The JSON writer and the text view then
 * read only that finished listing, never the registry or the configuration, so both forms report
 * the same facts. harness_listing_forms ties the two renderers to one listing for the printer.
 */
#include "core/domain/harness/harness_listing.hpp"

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/launch_plan.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {
namespace {

// The builder's own output for a bypass-mode prompt in the harness's default
// format. Only the Codex switches come from the configuration: a configured
// model, reasoning, executable or argument list never enters the example.
std::vector<std::string> example_command(const HarnessSpec& spec, const FileConfig& config) {
  ArgvRequest request;
  request.bin = spec.default_bin;
  request.prompt = k_example_prompt;
  request.mode = PermissionMode::bypass;
  request.output_format = spec.output_format;
  // Argument delivery is requested for every harness, including one whose record sets
  // prompt_always_stdin, so all examples are built from the same kind of request.
  request.delivery = PromptDelivery::argument;
  // These three lookups use the plain harness id, not a "<id>:<variant>" selector, so one example
  // serves the harness and all its variants.
  request.plugins = lookup_plugins(config, spec.id);
  request.apps = lookup_apps(config, spec.id);
  request.analytics = lookup_analytics(config, spec.id);
  return spec.build_argv(request).args;
}

// Turns a borrowed view into a string of its own, which lets a VariantInfo outlive the
// configuration it was built from. An absent value stays absent and is not turned into an empty
// string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

// The text view's answer to an absent enum; the JSON form writes null through write_name_or_null
// instead.
template <class E>
std::string_view name_or_none(const std::optional<E>& value) {
  return value ? support::enum_name(*value) : std::string_view("none");
}

// The order of calls is the key order of the document. Each key() must be followed by exactly one
// value, array or object, and each begin by its end, or the nesting breaks. Empty lists are still
// written as empty arrays.
void write_variant(support::JsonWriter& writer, const VariantInfo& variant) {
  writer.begin_object()
      .member("name", variant.name)
      .member("harness_id", variant.harness_id)
      .member("model", variant.model)
      .member("bin", variant.bin);
  writer.key("args").begin_array();
  for (const std::string& arg : variant.args) writer.value(arg);
  writer.end_array().key("env_keys").begin_array();
  // Names only. VariantInfo holds no values of the `env` table, so none can reach the output from
  // here.
  for (const std::string& key : variant.env_keys) writer.value(key);
  writer.end_array().member("env_file", variant.env_file).key("env_from").begin_object();
  for (const auto& [name, source] : variant.env_from) writer.member(name, source);
  writer.end_object().key("unset_env").begin_array();
  for (const std::string& name : variant.unset_env) writer.value(name);
  writer.end_array().end_object();
}

// Writes the key in both cases, so a reader finds the same set of keys for every harness.
template <class E>
void write_name_or_null(support::JsonWriter& writer, std::string_view key,
                        const std::optional<E>& value) {
  writer.key(key);
  if (value) {
    writer.value(support::enum_name(*value));
  } else {
    writer.null();
  }
}

// Writes one element of the "harnesses" array and leaves the writer just after the closed object.
// Optional enums go through write_name_or_null, which breaks the member chain into several
// statements; moving one of them would change the key order.
void write_harness_info(support::JsonWriter& writer, const HarnessInfo& info) {
  writer.begin_object()
      .member("id", info.id)
      .member("display", info.display)
      .member("default_bin", info.default_bin)
      .member("install_hint", info.install_hint)
      .member("output_format", support::enum_name(info.output_format))
      .member("supports_resume", info.supports_resume)
      .member("session_capable", info.session_capable)
      .member("supports_fork", info.supports_fork);
  write_name_or_null(writer, "control", info.control);
  writer.member("fork_reuses_cache", info.fork_reuses_cache).key("modes").begin_array();
  for (const HarnessModeEntry& entry : info.modes) {
    writer.begin_object()
        .member("mode", support::enum_name(entry.mode))
        .member("headless", entry.hangs ? "hangs" : "clean")
        .end_object();
  }
  writer.end_array()
      .member("supports_native_schema", info.supports_native_schema)
      .member("supports_reasoning", info.supports_reasoning)
      .member("sync_file", info.sync_file)
      .member("supports_allowed_tools", info.supports_allowed_tools)
      .member("supports_denied_tools", info.supports_denied_tools)
      .member("supports_hooks", info.supports_hooks)
      .member("supports_mock_deny", info.supports_mock_deny);
  write_name_or_null(writer, "mock_rewrite", info.mock_rewrite);
  writer.member("supports_prompt_stdin", info.supports_prompt_stdin)
      .member("supports_system_file", info.supports_system_file)
      .key("example_command")
      .begin_array();
  for (const std::string& arg : info.example_command) writer.value(arg);
  writer.end_array().key("variants").begin_array();
  for (const VariantInfo& variant : info.variants) write_variant(writer, variant);
  writer.end_array().end_object();
}

// Appends to `out` and always ends with a newline, so the blocks of several harnesses can follow
// each other without a separator.
void render_harness(std::string& out, const HarnessInfo& info) {
  out.append(info.id).append(" (").append(info.display).append(") bin ");
  out.append(info.default_bin).append(" · output ");
  out.append(support::enum_name(info.output_format)).append(" · modes ");
  const std::vector<std::string> modes = render_mode_names(info.modes);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // A comma goes before every name but the first, so one mode gives no comma and an empty list
    // gives nothing.
    if (i > 0) out += ',';
    out += modes[i];
  }
  out += '\n';

  out.append("  resume ").append(yes_no(info.supports_resume));
  out.append(" · session ").append(yes_no(info.session_capable));
  out.append(" · fork ").append(yes_no(info.supports_fork));
  out.append(" · fork_reuses_cache ").append(yes_no(info.fork_reuses_cache));
  out.append(" · control ").append(name_or_none(info.control)).append("\n");

  out.append("  native_schema ").append(yes_no(info.supports_native_schema));
  out.append(" · reasoning ").append(yes_no(info.supports_reasoning));
  out.append(" · prompt_stdin ").append(yes_no(info.supports_prompt_stdin));
  out.append(" · system_file ").append(yes_no(info.supports_system_file)).append("\n");

  out.append("  sync_file ").append(info.sync_file.value_or("none"));
  out.append(" · allowed_tools ").append(yes_no(info.supports_allowed_tools));
  out.append(" · denied_tools ").append(yes_no(info.supports_denied_tools));
  out.append(" · hooks ").append(yes_no(info.supports_hooks));
  out.append(" · mock_deny ").append(yes_no(info.supports_mock_deny));
  out.append(" · mock_rewrite ").append(name_or_none(info.mock_rewrite)).append("\n");

  // The short form of a variant: arguments and environment settings appear only in the JSON
  // document. Model and executable are left out entirely when absent, unlike the harness lines,
  // which print "none".
  for (const VariantInfo& variant : info.variants) {
    out.append("  variant ").append(terminal_safe(variant.name));
    out.append(" → ").append(terminal_safe(variant.harness_id));
    if (variant.model) out.append(" · model ").append(terminal_safe(*variant.model));
    if (variant.bin) out.append(" · bin ").append(terminal_safe(*variant.bin));
    out += '\n';
  }
}

}  // namespace

HarnessListing build_harness_listing(const FileConfig& config) {
  HarnessListing listing;
  for (const HarnessSpec& spec : harness_registry()) {
    listing.harnesses.push_back(build_harness_info(spec, config));
  }
  return listing;
}

// The text fields are views taken from `spec`, so the result must not outlive the record's texts;
// registry rows meet this because they are static. Variants are added last, from the configuration
// table of the same id.
HarnessInfo build_harness_info(const HarnessSpec& spec, const FileConfig& config) {
  HarnessInfo info;
  info.id = spec.id;
  info.display = spec.display;
  info.default_bin = spec.default_bin;
  info.install_hint = spec.install_hint;
  info.output_format = spec.output_format;
  info.supports_resume = spec.supports_resume;
  info.session_capable = session_capable(spec);
  info.supports_fork = spec.supports_fork;
  info.control = spec.control;
  info.fork_reuses_cache = spec.fork_reuses_cache;
  for (const ModeSpec& mode : spec.modes) info.modes.push_back({mode.mode, mode.hangs});
  info.supports_native_schema = spec.supports_native_schema;
  info.supports_reasoning = supports_reasoning(spec);
  // A harness without a sync record keeps the defaults: no sync_file and both tool flags false.
  // goose and copilot take this path.
  if (spec.sync) {
    info.sync_file = spec.sync->sync_file;
    info.supports_allowed_tools = supports_allowed_tools(*spec.sync);
    info.supports_denied_tools = supports_denied_tools(*spec.sync);
  }
  info.supports_hooks = supports_hooks(spec);
  info.supports_mock_deny = supports_mock_deny(spec);
  info.mock_rewrite = spec.mock_rewrite;
  info.supports_prompt_stdin = spec.supports_prompt_stdin;
  info.supports_system_file = supports_system_file(spec);
  info.example_command = example_command(spec, config);
  // The map keeps variant names in ascending byte order already.
  if (const auto table = config.harness.find(std::string(spec.id)); table != config.harness.end()) {
    for (const auto& [name, variant] : table->second.variant) {
      info.variants.push_back(build_variant_info(spec, config, name, variant));
    }
  }
  return info;
}

// Model, executable and arguments are effective values, looked up by the full selector so that
// inheritance applies. The environment fields come straight from `variant` and show only what the
// variant itself declares.
VariantInfo build_variant_info(const HarnessSpec& spec, const FileConfig& config,
                               std::string_view name, const VariantConfig& variant) {
  VariantInfo info;
  info.name = std::string(name);
  // Must come before the lookups below, which use it as their key. For spec id "codex" and name
  // "fast" it is "codex:fast".
  info.harness_id = std::string(spec.id) + ":" + info.name;
  info.model = owned(lookup_model(config, info.harness_id));
  info.bin = owned(lookup_bin(config, info.harness_id));
  const std::span<const std::string> args = lookup_args(config, info.harness_id);
  // Copied out of the span, so the listing keeps its own arguments.
  info.args.assign(args.begin(), args.end());
  for (const auto& entry : variant.env) info.env_keys.push_back(entry.first);
  info.env_file = variant.env_file;
  info.env_from.insert(variant.env_from.begin(), variant.env_from.end());
  // An absent list and an empty one both become an empty list, so the listing does not tell them
  // apart.
  info.unset_env = variant.unset_env.value_or(std::vector<std::string>{});
  return info;
}

// Wraps the rows in an object that carries the schema version first, which lets a reader check it
// before the harness data.
void write_harness_listing(support::JsonWriter& writer, const HarnessListing& listing) {
  writer.begin_object().member("schema_version", k_report_schema_version);
  writer.key("harnesses").begin_array();
  for (const HarnessInfo& info : listing.harnesses) write_harness_info(writer, info);
  writer.end_array().end_object();
}

// Keeps the order of `modes` and gives one name per entry.
std::vector<std::string> render_mode_names(std::span<const HarnessModeEntry> modes) {
  std::vector<std::string> names;
  names.reserve(modes.size());
  for (const HarnessModeEntry& entry : modes) {
    std::string name(support::enum_name(entry.mode));
    if (entry.hangs) name += "(hangs)";
    names.push_back(std::move(name));
  }
  return names;
}

std::string render_harness_list(const HarnessListing& listing) {
  std::string out;
  for (const HarnessInfo& info : listing.harnesses) render_harness(out, info);
  return out;
}

// Passes the two renderers as functions next to the listing, so the printer can choose a form.
ReportForms harness_listing_forms(const HarnessListing& listing) {
  return report_forms(listing, write_harness_listing, render_harness_list);
}

}  // namespace tallyforge::domain
