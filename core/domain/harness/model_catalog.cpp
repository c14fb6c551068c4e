/*
 * Judges text that the caller has already read and builds the text to be stored, sent or shown.
 * The JSON readers parse first, then check one member after another, and give nullopt or false at
 * the first that does not fit, so malformed input is an ordinary result. Codex's own cache and the
 * shared catalog go through the same model check, so what read_codex_models_cache returns also
 * meets is_valid_catalog. No call depends on an earlier one, and the one static is a constant
 * line.
 */
#include "core/domain/harness/model_catalog.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/core_version.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/time/timestamp.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::domain {
namespace {

bool is_version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

// The first line that is not blank, with its white space trimmed.
std::optional<std::string_view> first_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::trim_white_space(line);
    if (!line.empty()) return line;
    // Without this break, npos + 1 would wrap to 0, remove nothing and loop forever on a blank
    // last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// One bad entry refuses the whole array. Members other than `slug` are not looked at and pass
// through unchanged.
bool valid_models(const nlohmann::json& models) {
  if (!models.is_array() || models.empty()) return false;
  for (const nlohmann::json& model : models) {
    if (!model.is_object()) return false;
    const auto slug = model.find("slug");
    if (slug == model.end() || !slug->is_string()) return false;
  }
  return true;
}

}  // namespace

std::string_view probe_initialize_request() {
  // Static because the function returns a view: the text has to outlive the call.
  static const std::string k_line =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":null,"clientInfo":{"name":"tallyforge","title":null,"version":")" +
      std::string(k_core_version) + R"("}}})";
  return k_line;
}

std::optional<std::string> codex_cli_version(std::string_view output) {
  constexpr std::string_view k_prefix = "codex-cli ";
  const std::optional<std::string_view> line = first_nonblank_line(output);
  // The prefix is 10 bytes long, its space included. The line is already trimmed, so a bare
  // "codex-cli" has 9 and is refused.
  if (!line || line->size() < 10 || !line->starts_with(k_prefix)) return std::nullopt;
  const std::string_view version = support::trim_white_space(line->substr(k_prefix.size()));
  if (version.empty() || version.front() < '0' || version.front() > '9') return std::nullopt;
  if (version.find('.') == std::string_view::npos) return std::nullopt;
  // Text after the version refuses the line: "codex-cli 1.2.3" gives "1.2.3", but "codex-cli 1.2.3
  // x" fails at the inner space.
  for (const char c : version) {
    if (!is_version_char(c)) return std::nullopt;
  }
  return std::string(version);
}

// The whole trimmed output goes into the name, not the parsed version, so any change in what Codex
// prints gives another id, and the same home and output give the same id again.
std::string catalog_id(std::string_view codex_home, std::string_view version_output) {
  std::string name = support::decode_lossy(codex_home);
  name += '\n';
  name += support::trim_white_space(version_output);
  return support::format_uuid_simple(support::uuid_v5(support::k_uuid_namespace_oid, name));
}

bool is_valid_catalog(std::string_view bytes) {
  const auto value = support::parse_json(bytes);
  if (!value || !value->is_object()) return false;
  const auto models = value->find("models");
  return models != value->end() && valid_models(*models);
}

std::optional<std::string> read_codex_models_cache(std::string_view bytes,
                                                   std::int64_t refresh_start_ms,
                                                   std::string_view version) {
  const auto value = support::parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto fetched_at = value->find("fetched_at");
  if (fetched_at == value->end() || !fetched_at->is_string()) return std::nullopt;
  const auto instant = support::parse_timestamp(fetched_at->get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  // Saturating, so a far-future stamp cannot wrap into the past.
  constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t seconds = instant->seconds;
  // The bounds are tested before multiplying, since signed overflow is undefined. The largest
  // value multiplied is 9223372036854774, which leaves room for the milliseconds.
  const std::int64_t fetched_ms = seconds >= k_max / 1000   ? k_max
                                  : seconds <= k_min / 1000 ? k_min
                                                            : seconds * 1000 + instant->millis;
  // An older stamp means the cache was not written by this refresh. With a start of 5000, 4 s and
  // 999 ms (4999) is refused, while exactly 5 s is accepted.
  if (fetched_ms < refresh_start_ms) return std::nullopt;
  const auto client_version = value->find("client_version");
  // Compared as text, so "1.2" and "1.2.0" count as different builds.
  if (client_version == value->end() || !client_version->is_string() ||
      client_version->get_ref<const std::string&>() != version) {
    return std::nullopt;
  }
  const auto models = value->find("models");
  if (models == value->end() || !valid_models(*models)) return std::nullopt;
  // The inner braces form a key and value pair, which makes nlohmann build an object. The stamp
  // and the client version are left behind.
  return support::to_json_text(nlohmann::json{{"models", *models}});
}

// The reason is free text, so it goes through the JSON string writer; quotes or line breaks in it
// would otherwise make a record that read_catalog_failure refuses.
std::string write_catalog_failure(const CatalogFailure& failure) {
  std::string out = "{\"failed_at_ms\":" + std::to_string(failure.failed_at_ms) + ",\"reason\":";
  support::append_json_string(out, failure.reason);
  out += '}';
  return out;
}

std::optional<CatalogFailure> read_catalog_failure(std::string_view bytes) {
  const auto value = support::parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto at = value->find("failed_at_ms");
  const auto reason = value->find("reason");
  if (at == value->end() || !at->is_number_integer() || reason == value->end() ||
      !reason->is_string()) {
    return std::nullopt;
  }
  // nlohmann keeps non-negative parsed integers as unsigned, so 9223372036854775808 passes the
  // integer test above but would turn negative in the int64_t conversion below.
  if (at->is_number_unsigned() &&
      at->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return CatalogFailure{at->get<std::int64_t>(), reason->get<std::string>()};
}

std::string catalog_failure_note(std::string_view reason, bool stale_catalog) {
  std::string note = "the shared Codex model catalog could not be refreshed (";
  note += reason;
  note += "); this launch uses ";
  note += stale_catalog ? "the existing stale catalog" : "Codex's own catalog fetch";
  // The wait shown comes from the seconds constant, which is separate from k_catalog_failure_ms;
  // change both together.
  note += ", and no refresh is tried until " + std::to_string(k_catalog_failure_seconds) +
          " s after that failure";
  // A Codex that never writes a catalog (a custom model provider) fails
  // every refresh, so the way out is named where the user meets the cost.
  note += "; ";
  note += k_catalog_opt_out_hint;
  return note;
}

std::string catalog_unusable_note(std::string_view reason) {
  return "the shared Codex model catalog could not be used (" + std::string(reason) +
         "); this launch uses Codex's own catalog fetch";
}

}  // namespace tallyforge::domain
