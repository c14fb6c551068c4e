// History labels: the KEY=VALUE pairs a run attaches to its history records.
//
// Labels come from a configuration file's `history_labels` table, from
// TALLYFORGE_HISTORY_LABELS and from `--history-label`; this module holds the
// key and value rules with their messages, the three readers and the merge.
// A key has 1 to 64 ASCII letters, digits, ".", "_" or "-" and begins with a
// letter or digit; a value has 1 to 256 characters (code points, not bytes)
// and no control character (below 32, or 127 to 159). Values are kept exactly
// as given.
//
// Failures are message texts beginning "invalid history label"; callers put
// their own frame around them (a config file error, a usage error, a JSON
// reader error). The first failure wins and no partial map is returned.
// Pure functions, thread-safe.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

// Ordered by the bytes of the key.
using HistoryLabels = std::map<std::string, std::string>;

inline constexpr std::size_t k_label_key_max = 64;
inline constexpr std::size_t k_label_value_max = 256;

// None when the pair obeys both rules, else the text of the first rule broken:
// the key rule, then an empty value, a value too long, a control character.
std::optional<std::string> label_error(std::string_view key, std::string_view value);

// "KEY=VALUE" split at the first "=" (neither side trimmed) and checked.
std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text);

// Each text through parse_label, in order; a later pair replaces an earlier
// one with the same key.
std::expected<HistoryLabels, std::string> parse_labels(std::span<const std::string> values);

// One text split at every "," (empty pieces kept and refused), each piece
// trimmed of white space, then read as parse_labels does.
std::expected<HistoryLabels, std::string> parse_config_labels(std::string_view text);

// The map unchanged, or the message of its first failing pair in key order.
std::expected<HistoryLabels, std::string> validate_labels(HistoryLabels labels);

// Every pair of `over` put into `base`, replacing the value of an equal key.
HistoryLabels merge_labels(HistoryLabels base, const HistoryLabels& over);

// True when every pair of `wanted` is in `labels` with a byte-equal value.
bool labels_match(const HistoryLabels& labels, const HistoryLabels& wanted);

// Writes the member "labels": an object of the pairs in key order.
void write_labels(const HistoryLabels& labels, support::JsonWriter& out);

}  // namespace tallyforge::domain
