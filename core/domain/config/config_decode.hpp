// Decoding the text of one configuration file into a FileConfig.
//
// The text is parsed as TOML 1.1.0 and its top level decoded by the key
// tables of config.hpp: every table refuses keys it does not declare (the
// message lists the accepted keys in table order), values are never converted
// between TOML types, integers must fit their field, and enum values must be
// one of their spellings exactly. Two checks run while decoding: the
// `extends` path and the history labels; a variant table's name must follow
// the variant-name rule.
//
// Leaves out: checks that need the whole layer or the harness registry
// (validate_config, which parse_and_validate_config adds), and anything about
// files: the caller says which file the text came from.
//
// Failure: the first problem ends decoding. decode_file_config returns the
// TOML reader's error, which carries the line and column and the offending
// line; parse_and_validate_config returns a message text (that error
// rendered, or validation's message). Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/domain/config/config.hpp"
#include "core/support/toml/toml.hpp"

namespace tallyforge::domain {

std::expected<FileConfig, support::TomlError> decode_file_config(std::string_view text);

// The path of an `extends` value, unchanged, or the message "`extends` must
// be a non-empty path without NUL".
std::expected<std::string, std::string> check_extends_path(std::string_view text);

// decode_file_config, then validate_config.
std::expected<FileConfig, std::string> parse_and_validate_config(std::string_view text);

}  // namespace tallyforge::domain
