/*
 * Turns a command's request into its document by reading the configuration with this process's
 * environment and handing the result to domain functions. Detection goes further: it settles the
 * selection and the binary overrides first, then resolves and probes one target at a time. The TRY
 * macros leave a builder at its first error, so a row is built only after the checks before it
 * have passed.
 */
#include "core/io/harness/command_documents.hpp"

#include "core/domain/harness/selection.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/harness/executables.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

ConfigSources config_sources(const ConfigRequest& request) {
  return ConfigSources{request.config, request.no_config, request_working_dir(request)};
}

}  // namespace

std::filesystem::path request_working_dir(const ConfigRequest& request) {
  if (request.working_dir) return *request.working_dir;
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  // The error_code overload reports a working directory that cannot be read instead of throwing,
  // so callers still get a usable relative path.
  if (error) return ".";
  return current;
}

domain::Result<domain::HarnessListing> build_list_document(const ConfigRequest& request) {
  TRY_ASSIGN(const domain::LoadedConfig loaded,
             load_config(config_sources(request), process_environment()));
  return domain::build_harness_listing(loaded.config);
}

domain::Result<domain::DetectReport> build_detect_report(const DetectRequest& request) {
  // Naming nothing selects everything. With only an exclusion this is false, and
  // resolve_harness_selection receives the exclusion list with an empty harness list.
  const bool every_harness = request.all || (request.harness.empty() && request.exclude.empty());
  TRY_ASSIGN(const domain::HarnessSelection selection,
             domain::resolve_harness_selection(every_harness, request.harness, request.exclude));
  const std::vector<std::string> labels = domain::dedup_selectors(request.harness);

  TRY_ASSIGN(const domain::LoadedConfig loaded,
             load_config(config_sources(request.config), process_environment()));
  TRY(domain::check_declared_variants(loaded.config, request.harness, request.exclude));

  TRY_ASSIGN(domain::BinResolver resolver, domain::parse_bin_overrides(request.bin));
  // The resolver is moved through set_configured_bins and assigned back, so the loop below works
  // with the --bin values and the configured binaries together.
  resolver =
      domain::set_configured_bins(std::move(resolver), domain::configured_bin_map(loaded.config));

  domain::DetectReport report;
  for (const domain::DetectTarget& target : domain::detect_targets(selection, labels)) {
    report.detected.push_back(detect_row(*target.spec, target.selector, resolver));
  }
  return report;
}

domain::DetectEntry detect_row(const domain::HarnessSpec& spec, std::string_view selector,
                               const domain::BinResolver& resolver) {
  domain::ResolvedBinary resolved = resolve_harness_binary(spec, selector, resolver);
  domain::DetectEntry entry;
  // The row carries the selector it was asked for, so a base harness and its variant stay
  // distinguishable in the report.
  entry.id = std::string(selector);
  entry.available = resolved.available;
  entry.path = std::move(resolved.path);
  // The probe runs the chosen name, as a harness run would start it, in the
  // program's own environment.
  if (entry.available) entry.version = probe_version(resolved.program);
  entry.bin = std::move(resolved.bin);
  return entry;
}

domain::Result<domain::ConfigView> build_config_view_document(const ConfigRequest& request) {
  // The view is folded from the separate layers, so this takes the discovery result directly
  // instead of calling load_config as the other builders do.
  TRY_ASSIGN(const std::vector<domain::ConfigLayer> layers,
             discover_config_layers(config_sources(request), process_environment()));
  return domain::build_config_view(layers);
}

}  // namespace tallyforge::io
