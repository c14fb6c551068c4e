// The documents of the read-only commands `list`, `detect` and `config`,
// built from the registry, the configuration on disk and the executables on
// this machine.
//
// Each builder loads the configuration for its working directory (the
// request's, else the process's current directory, else ".") and hands the
// rest to the pure document modules. `detect` checks, in this order: the
// selection, the configuration, every variant selector against the declared
// variants, the `--bin` values; only then does it look for executables and
// probe their versions, one after another.
//
// Failure: the CoreError of the first failed check; nothing is probed then.
// A missing executable or a silent `--version` is data, not a failure.
// Thread-safe; build_detect_report blocks for up to one probe deadline per
// installed harness.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config_view.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/detect_report.hpp"
#include "core/domain/harness/executables.hpp"
#include "core/domain/harness/harness_listing.hpp"

namespace tallyforge::io {

// Which configuration a command loads.
struct ConfigRequest {
  // `--config` paths in the order given.
  std::vector<std::filesystem::path> config{};
  bool no_config = false;
  // Where project discovery starts; none: the current directory.
  std::optional<std::filesystem::path> working_dir{};
};

struct DetectRequest {
  // `--harness` and `--exclude` values, already split at ",".
  std::vector<std::string> harness{};
  std::vector<std::string> exclude{};
  // `--bin` values, "ID=PATH" as typed.
  std::vector<std::string> bin{};
  bool all = false;
  ConfigRequest config{};
};

// The request's directory, else the current directory, else ".".
std::filesystem::path request_working_dir(const ConfigRequest& request);

domain::Result<domain::HarnessListing> build_list_document(const ConfigRequest& request);

domain::Result<domain::DetectReport> build_detect_report(const DetectRequest& request);

// One row: the executable chosen and searched for `selector`, and its
// version when it was found.
domain::DetectEntry detect_row(const domain::HarnessSpec& spec, std::string_view selector,
                               const domain::BinResolver& resolver);

// The layers discovered for the request, folded into the configuration view.
domain::Result<domain::ConfigView> build_config_view_document(const ConfigRequest& request);

}  // namespace tallyforge::io
