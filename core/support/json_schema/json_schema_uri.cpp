/*
 * Splits URI references into parts, combines them with a base and writes them back, and reads
 * fragments as JSON pointers. resolve_uri parses both texts, takes each component from the
 * reference or the base, and composes the result. split_fragment cuts a URI at its "#", and the
 * still encoded fragment it yields is what pointer_tokens decodes and splits. Nothing keeps state
 * between calls; parsing accepts any text, and only a malformed pointer is reported, as nullopt.
 */
#include "core/support/json_schema/json_schema_uri.hpp"

namespace tallyforge::support::schema_detail {
namespace {

// An absent part differs from an empty one: "a?" has an empty query, which compose writes back as
// "?", while "a" has none.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The fragment is cut off first, then the query, so a "?" after "#" stays in the fragment and a
// ":" or "/" in either is not taken for part of a scheme or path.
UriParts parse_uri(std::string_view text) {
  UriParts parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  // A scheme is letters, digits, "+", "-", "." before the first ":", and must
  // come before any "/".
  const auto colon = text.find(':');
  // In "a/b:c" the slash comes first, so the whole text is a path; without a slash, find gives
  // npos, which is greater than any colon position.
  if (colon != std::string_view::npos && colon > 0 && text.find('/') > colon) {
    bool valid = true;
    for (const char c : text.substr(0, colon)) {
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !other) valid = false;
    }
    if (valid) {
      parts.scheme = std::string(text.substr(0, colon));
      text = text.substr(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const auto slash = text.find('/');
    parts.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.path = std::string(text);
  return parts;
}

// Moves the path segment by segment from input to output, and each branch shortens the input, so
// the loop ends. For "/a/b/../c" the output reaches "/a/b", then "/../c" becomes "/c" and drops
// "/b", giving "/a/c". A ".." with nothing left to drop is discarded.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading "/", which belongs to the segment being moved; starting at 0
      // would find that slash and move nothing, looping forever.
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      const auto segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// Replaces what follows the base's last "/": base "/a/b" with "c" gives "/a/c". An empty path
// after an authority needs the added "/" to keep the host and the path apart.
std::string merge_paths(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, slash + 1) + std::string(reference_path);
}

std::string compose(const UriParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is copied as it stands. Decoded bytes are
    // not scanned again, so "%257E" becomes "%7E", not "~".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view reference_text) {
  const UriParts reference = parse_uri(reference_text);
  const UriParts base = parse_uri(base_text);
  UriParts target;
  if (reference.scheme) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      if (reference.path.empty()) {
        target.path = base.path;
        // Only a reference without a path can inherit the base's query; an empty but present query
        // still replaces it.
        target.query = reference.query ? reference.query : base.query;
      } else {
        target.path = reference.path.front() == '/'
                          ? remove_dot_segments(reference.path)
                          : remove_dot_segments(merge_paths(base, reference.path));
        target.query = reference.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never inherited, even when the reference is empty.
  target.fragment = reference.fragment;
  return compose(target);
}

SplitUri split_fragment(std::string_view uri) {
  const auto hash = uri.find('#');
  if (hash == std::string_view::npos) return {std::string(uri), {}};
  return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::optional<std::vector<std::string>> pointer_tokens(std::string_view fragment) {
  // Decoding comes before splitting, so "%2F" separates tokens just as "/" does, while "~1" puts a
  // slash inside a token.
  const std::string pointer = percent_decode(fragment);
  std::vector<std::string> tokens;
  // The empty pointer has no tokens, whereas "/" has one empty token.
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  std::size_t start = 1;
  while (true) {
    const auto end = pointer.find('/', start);
    const std::string_view raw = std::string_view(pointer).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      // Each "~" is read together with its next character in a single pass, so "~01" gives "~1"
      // and not "/".
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
      token += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    tokens.push_back(std::move(token));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return tokens;
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tallyforge::support::schema_detail
