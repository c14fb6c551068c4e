// EmitFormat: how a command prints its document. The command line resolves
// it from `--format` and `--compact`; every printer of a report reads it.
// The numeric values are fixed. The two text values print the same view; they
// differ so that a command can tell an explicit `--format text` from the
// default.
#pragma once

#include <cstdint>

namespace tallyforge::domain {

enum class EmitFormat : std::uint8_t {
  pretty_json = 0,    // --format json
  compact_json = 1,   // --compact, with or without --format json
  text = 2,           // neither option: the default
  text_explicit = 3,  // --format text
};

inline bool is_json(EmitFormat format) noexcept {
  return format == EmitFormat::pretty_json || format == EmitFormat::compact_json;
}

}  // namespace tallyforge::domain
