// A guard for TOML parsers that recurse: find_excess_nesting() scans a
// document's text and finds the first key, table header or bracket that
// would put a table or array more than `max_depth` levels deep.
//
// Leaves out: any other check of the syntax; it is not a parser. On invalid
// text the measured depth may be off, which only matters past the bound.
//
// Never fails; linear in the text's length. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyforge::support {

// Byte offset of the key, header or bracket that goes deeper than
// `max_depth` (the root table is depth 0), or std::string_view::npos.
std::size_t find_excess_nesting(std::string_view text, int max_depth);

}  // namespace tallyforge::support
