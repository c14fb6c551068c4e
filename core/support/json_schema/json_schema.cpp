// The validator's entry points and its evaluation engine.
//
// Validation walks the compiled node graph depth first. Every keyword runs
// (no short cut on the first failure), because the caller wants every error
// and because `unevaluatedProperties`/`unevaluatedItems` need the annotations
// of every sibling. Subschemas whose failure does not fail their parent by
// itself (the branches of anyOf, oneOf, not, if, contains) are "probed": run
// with error reporting off, the keyword then reporting one error of its own.
//
// Two guards keep hostile schemas from hanging or crashing a run: a schema
// position re-entered for the same instance position inside its own
// evaluation is a cycle that can never end (`{"$ref": "#"}`), and the nesting
// of evaluations is capped, so a deep instance cannot exhaust the stack.
//
// Time is bounded twice over. Each pattern search stops at PCRE2's match
// limit, and a text a pattern ran out of its limit on is remembered for the
// rest of the evaluation: the same text met again (an array of copies, a
// property name that patternProperties and additionalProperties both test)
// fails at once without a second search. Only a result already known is
// reused: another text is searched afresh, since a pattern that backtracks
// without end on one string can match the next at once, and a matching
// string is never an error. The caller's stop check bounds the rest (many
// distinct hostile strings or patterns, a long uniqueItems comparison) by
// ending the evaluation when it says so. The check is asked at each schema
// position, which is the unit of work every keyword goes through, and
// before each search, the one step that can take long by itself.
#include "core/support/json_schema/json_schema.hpp"

#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/json_schema/json_schema_regex.hpp"
#include "core/support/json_schema/json_schema_uri.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace tallyforge::support {
namespace {

// Deeper schemas are refused before they are copied: copying and compiling
// recurse once per level.
constexpr std::size_t k_max_schema_nesting = 500;

}  // namespace

namespace schema_detail {
namespace {

constexpr std::size_t k_max_nesting = 400;
constexpr std::size_t k_max_rendered_bytes = 80;

__extension__ typedef __int128 Int128;

std::string render_path(const std::vector<PathSegment>& path) {
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment.is_index ? std::to_string(segment.index) : escape_pointer_token(segment.name);
  }
  return out;
}

Int128 integer_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<Int128>(value.get<std::uint64_t>());
  return static_cast<Int128>(value.get<std::int64_t>());
}

long double float_of(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  return static_cast<long double>(value.get<std::int64_t>());
}

// Compact JSON, stopping once past the length a message shows: a huge or
// deeply nested instance costs no more than a small one.
void append_bounded(std::string& out, const Json& value) {
  if (out.size() > k_max_rendered_bytes) return;
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size() && out.size() <= k_max_rendered_bytes; ++i) {
      if (i > 0) out += ',';
      append_bounded(out, value[i]);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (out.size() > k_max_rendered_bytes) break;
      if (!first) out += ',';
      first = false;
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) + ":";
      append_bounded(out, member);
    }
    out += '}';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

void Evaluated::merge(const Evaluated& other) {
  all_properties = all_properties || other.all_properties;
  properties.insert(other.properties.begin(), other.properties.end());
  all_items = all_items || other.all_items;
  if (other.items.size() > items.size()) items.resize(other.items.size(), false);
  for (std::size_t i = 0; i < other.items.size(); ++i) {
    if (other.items[i]) items[i] = true;
  }
}

void Evaluated::mark_item(std::size_t index) {
  if (index >= items.size()) items.resize(index + 1, false);
  items[index] = true;
}

bool Evaluated::has_item(std::size_t index) const {
  return all_items || (index < items.size() && items[index]);
}

bool Evaluated::has_property(std::string_view name) const {
  return all_properties || properties.contains(name);
}

bool Evaluation::evaluate(const Node& node, const Json& instance, Evaluated& evaluated) {
  if (should_stop()) return false;
  if (node.is_boolean) {
    if (!node.boolean_value) fail("no value is allowed here: " + render_value(instance));
    return node.boolean_value;
  }
  for (const auto& active : m_active) {
    if (active.node == &node && active.instance == &instance) {
      fail("the schema refers to itself without checking anything in between");
      return false;
    }
  }
  if (m_active.size() >= k_max_nesting) {
    fail("the instance is nested too deeply to validate");
    return false;
  }
  m_active.push_back({&node, &instance});
  const bool entered = m_scope.empty() || m_scope.back() != node.resource;
  if (entered) m_scope.push_back(node.resource);
  bool valid = true;
  for (const auto& keyword : node.keywords) {
    KeywordStep step(*this, PathSegment{keyword->name()});
    if (!keyword->evaluate(*this, instance, evaluated)) valid = false;
  }
  if (entered) m_scope.pop_back();
  m_active.pop_back();
  return valid;
}

bool Evaluation::evaluate_member(const Node& node, const Json& instance, std::string_view name,
                                 Evaluated& evaluated) {
  m_instance_path.push_back(PathSegment{name});
  const bool valid = evaluate(node, instance, evaluated);
  m_instance_path.pop_back();
  return valid;
}

bool Evaluation::evaluate_item(const Node& node, const Json& instance, std::size_t index,
                               Evaluated& evaluated) {
  m_instance_path.push_back(PathSegment{{}, index, true});
  const bool valid = evaluate(node, instance, evaluated);
  m_instance_path.pop_back();
  return valid;
}

bool Evaluation::probe(const Node& node, const Json& instance, Evaluated& evaluated) {
  auto* const saved = m_errors;
  m_errors = nullptr;
  const bool valid = evaluate(node, instance, evaluated);
  m_errors = saved;
  return valid;
}

void Evaluation::fail(std::string message) {
  if (m_errors == nullptr || m_stopped) return;
  m_errors->push_back(ValidationError{render_path(m_instance_path), render_path(m_keyword_path),
                                      std::move(message)});
}

bool Evaluation::should_stop() {
  if (!m_stopped && m_should_stop != nullptr && (*m_should_stop)()) m_stopped = true;
  return m_stopped;
}

std::expected<bool, std::string> Evaluation::search(const EcmaRegex& regex, std::string_view text) {
  if (should_stop()) return false;
  if (const auto pattern = m_over_limit.find(regex.pattern()); pattern != m_over_limit.end()) {
    if (const auto known = pattern->second.find(text); known != pattern->second.end()) {
      return std::unexpected(known->second);
    }
  }
  auto found = regex.search(text);
  if (found) return *found;
  if (found.error().over_limit) {
    m_over_limit[regex.pattern()].emplace(text, found.error().message);
  }
  return std::unexpected(std::move(found.error().message));
}

// Iterative, so two deeply nested instance items cannot exhaust the stack.
bool json_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number() && y->is_number()) {
      if (compare_numbers(*x, *y) != 0) return false;
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      for (const auto& [key, value] : x->items()) {
        const auto other = y->find(key);
        if (other == y->end()) return false;
        pending.emplace_back(&value, &*other);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    const long double x = float_of(a);
    const long double y = float_of(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const Int128 x = integer_of(a);
  const Int128 y = integer_of(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string render_value(const Json& value) {
  std::string text;
  append_bounded(text, value);
  if (text.size() <= k_max_rendered_bytes) return text;
  std::size_t cut = k_max_rendered_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  text.resize(cut);
  return text + "…";
}

bool nesting_exceeds(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *at) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string quote_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace schema_detail

std::expected<JsonSchema, SchemaError> JsonSchema::compile(const nlohmann::json& schema,
                                                           const SchemaOptions& options) {
  if (schema_detail::nesting_exceeds(schema, k_max_schema_nesting)) {
    return std::unexpected(SchemaError{"the schema is nested more than " +
                                       std::to_string(k_max_schema_nesting) + " levels deep"});
  }
  auto set = std::make_shared<schema_detail::CompiledSet>();
  try {
    schema_detail::Compiler compiler(*set, options);
    auto root = compiler.compile_root(schema);
    if (!root) return std::unexpected(SchemaError{root.error()});
    set->root = *root;
  } catch (const std::exception& error) {
    return std::unexpected(
        SchemaError{std::string("the schema could not be compiled: ") + error.what()});
  }
  return JsonSchema(std::move(set));
}

std::vector<ValidationError> JsonSchema::validate(const nlohmann::json& instance) const {
  return *validate(instance, [] { return false; });
}

std::expected<std::vector<ValidationError>, ValidationStopped> JsonSchema::validate(
    const nlohmann::json& instance, StopCheck should_stop) const {
  std::vector<ValidationError> errors;
  if (!m_set) return errors;  // moved from
  try {
    schema_detail::Evaluation evaluation(&errors, &should_stop);
    schema_detail::Evaluated evaluated;
    evaluation.evaluate(*m_set->root, instance, evaluated);
    if (evaluation.stopped()) return std::unexpected(ValidationStopped{});
  } catch (const std::exception& error) {
    errors.push_back(ValidationError{"", "", std::string("validation stopped: ") + error.what()});
  }
  return errors;
}

bool JsonSchema::is_valid(const nlohmann::json& instance) const {
  if (!m_set) return true;  // moved from
  try {
    schema_detail::Evaluation evaluation(nullptr);
    schema_detail::Evaluated evaluated;
    return evaluation.evaluate(*m_set->root, instance, evaluated);
  } catch (const std::exception&) {
    return false;
  }
}

std::string describe(const ValidationError& error) {
  if (error.instance_location.empty()) return error.message;
  return error.instance_location + ": " + error.message;
}

}  // namespace tallyforge::support
