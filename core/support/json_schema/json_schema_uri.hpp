// URI references and JSON pointers as JSON Schema uses them: resolving a
// reference against a base URI (RFC 3986, section 5.2), splitting off the
// fragment, and reading a fragment as a JSON pointer.
//
// Leaves out: normalization beyond dot segments (no case folding, no default
// ports, no percent-encoding normalization outside fragments).
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyforge::support::schema_detail {

// `reference` resolved against `base`; with an empty base the reference is
// only cleaned of dot segments.
std::string resolve_uri(std::string_view base, std::string_view reference);

struct SplitUri {
  std::string document;  // everything before "#"
  std::string fragment;  // after "#", still percent-encoded; empty when absent
};
SplitUri split_fragment(std::string_view uri);

// The tokens of a JSON pointer given as a URI fragment ("" or "/a/b~1c"),
// percent-decoded and unescaped; nullopt when it is not a JSON pointer.
std::optional<std::vector<std::string>> pointer_tokens(std::string_view fragment);

// One token written into a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string escape_pointer_token(std::string_view token);

}  // namespace tallyforge::support::schema_detail
