// Folding configuration layers into the one configuration a command reads.
//
// merge_layer puts one layer over the configuration folded so far: a value
// the layer sets replaces the earlier value whole (lists included, the
// `[[hooks]]` list too); `env`, `env_from`, `history_labels` and the harness
// and variant maps merge entry by entry; `all` and `harnesses` travel as a
// pair; a variant's `unset_env` counts only when it is not empty; `extends`
// never survives (the chain was followed while reading).
//
// fold_layers folds a whole list, lowest precedence first, and remembers for
// each top-level key which layer gave the merged value, so that a message can
// name the file a setting came from.
//
// Leaves out: validation (every layer was validated alone when it was read)
// and the command line, which callers apply above the result. Cannot fail;
// pure; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"

namespace tallyforge::domain {

// `layer` over `base`; both are consumed.
FileConfig merge_layer(FileConfig base, FileConfig layer);

// The merged configuration of a command, with where its values came from.
struct LoadedConfig {
  FileConfig config{};
  // The names of the layers that took part, lowest precedence first.
  std::vector<std::string> config_files{};
  // Top-level key name -> the name of the layer whose value `config` holds.
  // For the keys merged entry by entry (`env`, `history_labels`, `harness`)
  // it is the last layer that set any entry.
  std::map<std::string, std::string, std::less<>> origins{};

  // The layer that gave `key` its value; none when no layer set it.
  std::optional<std::string_view> origin(std::string_view key) const;
};

// Every layer in order over an empty configuration.
LoadedConfig fold_layers(std::vector<ConfigLayer> layers);

}  // namespace tallyforge::domain
