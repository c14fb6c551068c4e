// The assertion keywords: type, enum, const, the numeric limits, string
// length and pattern, array and object sizes, uniqueItems, required and
// dependentRequired.
//
// Numbers compare exactly across integer and float representations (1 and
// 1.0 are equal). multipleOf is decided on the shortest decimal form of both
// numbers, so 0.0075 is a multiple of 0.0001 even though their binary
// quotient is 74.99999999999999, and 1e308 is a multiple of 0.5 although
// the quotient overflows a double.
#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/json_schema/json_schema_regex.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace tallyforge::support::schema_detail {
namespace {

using D = SchemaDraft;
// Divisibility work runs in 128 bits. `__extension__` keeps GCC and Clang from warning about the
// non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 UInt128;

// The names `make_type` accepts. `has_type` must know each of them: a name added here without a
// branch there would be tested as "integer".
constexpr std::array<std::string_view, 7> k_type_names{"null",   "boolean", "object", "array",
                                                       "number", "string",  "integer"};

// "integer" is the fall-through case, so the caller must pass a name already checked against
// `k_type_names`. An integer instance also satisfies "number".
bool has_type(const Json& instance, std::string_view type, bool float_can_be_integer) {
  if (type == "null") return instance.is_null();
  if (type == "boolean") return instance.is_boolean();
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "number") return instance.is_number();
  if (type == "string") return instance.is_string();
  if (instance.is_number_integer()) return true;
  // With the flag set, 1.0 counts as an integer and 1.5 does not; without it, a number stored as a
  // float is never one.
  if (!instance.is_number_float() || !float_can_be_integer) return false;
  const double value = instance.get<double>();
  // The finite test is needed because the floor of infinity equals infinity, which would otherwise
  // pass as whole.
  return std::isfinite(value) && std::floor(value) == value;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// two bytes C3 A9: C3 is counted, A9 is not, giving length 1.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

// A number as digits * 10^exponent, when the digits fit in 128 bits.
struct Decimal {
  UInt128 digits = 0;
  // Negative for fractions: 1.5 is held as digits 15 with exponent -1.
  int exponent = 0;
};

// Drops the sign, since divisibility doesn't depend on it. Integers keep exponent 0; floats are
// printed by `to_chars` in the shortest text that reads back to the same double, and that text is
// parsed. 0.0075 becomes digits 75, exponent -4. Returns nullopt only if the printing fails.
std::optional<Decimal> decimal_of(const Json& number) {
  if (number.is_number_unsigned()) return Decimal{number.get<std::uint64_t>(), 0};
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    // Negating after the widening to unsigned makes the smallest 64-bit integer work too; negating
    // the signed value would overflow. For -5, zero minus the wrapped value gives 5.
    const UInt128 magnitude =
        value < 0 ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
    return Decimal{magnitude, 0};
  }
  std::array<char, 64> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(number.get<double>()));
  // `is_multiple_of` treats an empty result as "not a multiple".
  if (error != std::errc()) return std::nullopt;
  Decimal decimal;
  int fraction_digits = 0;
  bool in_fraction = false;
  const char* at = buffer.data();
  // Collects the digits on both sides of the point into one integer and counts those after it. The
  // text has no minus sign to handle because of the `fabs` above.
  for (; at != end && *at != 'e'; ++at) {
    if (*at == '.') {
      in_fraction = true;
      continue;
    }
    decimal.digits = decimal.digits * 10 + static_cast<unsigned>(*at - '0');
    if (in_fraction) ++fraction_digits;
  }
  int exponent = 0;
  // `from_chars` accepts a leading minus but not a plus, so a plus is stepped over together with
  // the 'e'. Without an exponent part, `exponent` stays 0.
  if (at != end) std::from_chars(at + (at[1] == '+' ? 2 : 1), end, exponent);
  // Each digit taken from after the point made `digits` ten times larger, which the exponent
  // undoes: "7.5e-07" gives digits 75 and exponent -7 - 1 = -8.
  decimal.exponent = exponent - fraction_digits;
  return decimal;
}

// Square-and-multiply, so the work grows with the bit count of the exponent and not with its size.
// The exponent must not be negative and the modulus must not be zero. For exponent 5, binary 101,
// the result is built from 10^1 and 10^4.
UInt128 power_of_ten_modulo(int exponent, UInt128 modulus) {
  // The reduction matters for modulus 1, where the result has to be 0 and not 1.
  UInt128 result = 1 % modulus;
  UInt128 base = 10 % modulus;
  for (auto left = static_cast<unsigned>(exponent); left > 0; left >>= 1U) {
    if ((left & 1U) != 0) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

// Exact for every pair of JSON numbers: the digits of both fit in 64 bits, so
// every product below fits in 128.
bool is_multiple_of(const Json& value, const Json& divisor) {
  const auto x = decimal_of(value);
  const auto d = decimal_of(divisor);
  // The zero test on the divisor guards the modulo operations below.
  if (!x || !d || d->digits == 0) return false;
  // Zero is a multiple of any non-zero divisor. Returning here also means the scaling loop further
  // down deals only with non-zero values.
  if (x->digits == 0) return true;
  // The value has the larger or equal power of ten, so that surplus is moved into its digits,
  // modulo the divisor's digits. For 1e308 and 0.5 the digits are 1 and 5 and the surplus is 308 -
  // (-1) = 309; 10^309 modulo 5 is 0, so it is a multiple.
  if (x->exponent >= d->exponent) {
    const UInt128 remainder = x->digits % d->digits;
    return remainder * power_of_ten_modulo(x->exponent - d->exponent, d->digits) % d->digits == 0;
  }
  // Here the divisor has the larger power of ten, so its digits are scaled up to the value's
  // exponent. For 7.5 and 5, digits 75 at exponent -1 meet 5 at exponent 0: scaled becomes 50, 75
  // modulo 50 is 25, and the answer is no.
  UInt128 scaled = d->digits;
  for (int i = x->exponent; i < d->exponent; ++i) {
    // A non-zero value smaller than the divisor can't be a multiple of it. Leaving early also
    // keeps `scaled` from growing on through a large exponent gap.
    if (scaled > x->digits) return false;
    scaled *= 10;
  }
  return x->digits % scaled == 0;
}

// Reads a count from a schema. A float is accepted when it is whole, so 3.0 gives 3, while 2.5,
// negative numbers and non-numbers give nullopt.
std::optional<std::size_t> whole_count(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::size_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The upper bound keeps the cast below within the range of a 64-bit size; converting a double
    // that doesn't fit is undefined behaviour.
    if (number >= 0 && number < 1e18 && std::floor(number) == number)
      return static_cast<std::size_t>(number);
  }
  return std::nullopt;
}

// Only appends an "s", so irregular plurals are up to the caller, as `SizeKeyword` does for
// "property".
std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// ---- type, enum, const ----------------------------------------------------

class TypeKeyword final : public Keyword {
 public:
  TypeKeyword(std::vector<std::string> types, bool float_can_be_integer)
      : Keyword("type"), m_types(std::move(types)), m_float_can_be_integer(float_can_be_integer) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    for (const auto& type : m_types) {
      if (has_type(instance, type, m_float_can_be_integer)) return true;
    }
    std::string expected;
    for (std::size_t i = 0; i < m_types.size(); ++i) {
      // Puts " or " before the last name and commas before the others: three types read "a", "b"
      // or "c".
      if (i > 0) expected += i + 1 == m_types.size() ? " or " : ", ";
      expected += quote_text(m_types[i]);
    }
    evaluation.fail("value is not of type " + expected + ": " + render_value(instance));
    return false;
  }

 private:
  std::vector<std::string> m_types;
  // False for draft 4, where 1.0 is not an integer, and true for the other drafts.
  bool m_float_can_be_integer;
};

// Serves both enum and const, told apart by the keyword name given at construction.
class EnumKeyword final : public Keyword {
 public:
  EnumKeyword(std::string name, Json allowed)
      : Keyword(std::move(name)), m_allowed(std::move(allowed)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    // const has to compare the value as a whole. If a const of [1, 2] went through the loop below,
    // it would accept 1 or 2 and reject the array itself.
    if (name() == "const") {
      if (json_equal(instance, m_allowed)) return true;
      evaluation.fail("value is not the constant " + render_value(m_allowed) + ": " +
                      render_value(instance));
      return false;
    }
    for (const auto& allowed : m_allowed) {
      if (json_equal(instance, allowed)) return true;
    }
    evaluation.fail("value is not one of " + render_value(m_allowed) + ": " +
                    render_value(instance));
    return false;
  }

 private:
  // The array of allowed values for enum, or the single expected value for const.
  Json m_allowed;
};

// Accepts one name or an array of names and collects them in `types`. An unknown name anywhere
// rejects the keyword, so a schema typo surfaces at compile time and not as a failed instance.
KeywordResult make_type(Compiler& compiler, const Json&, const Json& value) {
  std::vector<std::string> types;
  const auto add = [&](const Json& type) {
    if (!type.is_string()) return false;
    for (const auto name : k_type_names) {
      if (type.get<std::string>() == name) {
        types.push_back(type.get<std::string>());
        return true;
      }
    }
    return false;
  };
  bool valid = value.is_string() ? add(value) : value.is_array();
  if (value.is_array()) {
    // Once one entry is bad, the short circuit skips the remaining ones; `types` is then
    // incomplete, but it is dropped with the error.
    for (const auto& type : value) valid = valid && add(type);
  }
  if (!valid) {
    return std::unexpected(
        compiler.keyword_error("type", "must be a type name or an array of type names", value));
  }
  return std::make_unique<TypeKeyword>(std::move(types), compiler.dialect().draft != D::draft4);
}

KeywordResult make_enum(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_array())
    return std::unexpected(compiler.keyword_error("enum", "must be an array", value));
  return std::make_unique<EnumKeyword>("enum", value);
}

// Any JSON value is a legal constant, null included, so there is nothing to reject.
KeywordResult make_const(Compiler&, const Json&, const Json& value) {
  return std::make_unique<EnumKeyword>("const", value);
}

// ---- numbers --------------------------------------------------------------

class LimitKeyword final : public Keyword {
 public:
  LimitKeyword(std::string name, Json limit, bool upper, bool exclusive)
      : Keyword(std::move(name)),
        m_limit(std::move(limit)),
        m_upper(upper),
        m_exclusive(exclusive) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_number()) return true;
    const int order = compare_numbers(instance, m_limit);
    // `order` is the sign of instance minus limit. With an exclusive maximum of 5, the instance 5
    // gives order 0 and fails; with an inclusive one it passes.
    const bool beyond = m_upper ? (order > 0 || (m_exclusive && order == 0))
                                : (order < 0 || (m_exclusive && order == 0));
    if (!beyond) return true;
    std::string relation = m_upper ? "greater than " : "less than ";
    if (m_exclusive) relation += "or equal to ";
    evaluation.fail("number is " + relation + (m_exclusive ? "the exclusive " : "the ") +
                    (m_upper ? "maximum " : "minimum ") + render_value(m_limit) + ": " +
                    render_value(instance));
    return false;
  }

 private:
  Json m_limit;
  bool m_upper;
  bool m_exclusive;
};

class MultipleOfKeyword final : public Keyword {
 public:
  explicit MultipleOfKeyword(Json divisor) : Keyword("multipleOf"), m_divisor(std::move(divisor)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_number() || is_multiple_of(instance, m_divisor)) return true;
    evaluation.fail("number is not a multiple of " + render_value(m_divisor) + ": " +
                    render_value(instance));
    return false;
  }

 private:
  Json m_divisor;
};

// Shared by maximum and minimum. It needs the whole schema object because in draft 4 exclusiveness
// is a boolean sibling of the limit, not a keyword with its own number.
KeywordResult make_limit(Compiler& compiler, const Json& schema, const Json& value,
                         std::string_view name, bool upper) {
  if (!value.is_number())
    return std::unexpected(compiler.keyword_error(name, "must be a number", value));
  bool exclusive = false;
  if (compiler.dialect().draft == D::draft4) {
    // The draft 4 sibling is checked here because the keyword table lists the exclusive names only
    // from draft 6 on. An absent flag means the limit is inclusive.
    const auto flag = schema.find(upper ? "exclusiveMaximum" : "exclusiveMinimum");
    if (flag != schema.end() && !flag->is_boolean()) {
      return std::unexpected(compiler.keyword_error(upper ? "exclusiveMaximum" : "exclusiveMinimum",
                                                    "must be a boolean", *flag));
    }
    exclusive = flag != schema.end() && flag->get<bool>();
  }
  return std::make_unique<LimitKeyword>(std::string(name), value, upper, exclusive);
}

KeywordResult make_maximum(Compiler& compiler, const Json& schema, const Json& value) {
  return make_limit(compiler, schema, value, "maximum", true);
}

KeywordResult make_minimum(Compiler& compiler, const Json& schema, const Json& value) {
  return make_limit(compiler, schema, value, "minimum", false);
}

KeywordResult make_exclusive_maximum(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_number()) {
    return std::unexpected(compiler.keyword_error("exclusiveMaximum", "must be a number", value));
  }
  return std::make_unique<LimitKeyword>("exclusiveMaximum", value, true, true);
}

KeywordResult make_exclusive_minimum(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_number()) {
    return std::unexpected(compiler.keyword_error("exclusiveMinimum", "must be a number", value));
  }
  return std::make_unique<LimitKeyword>("exclusiveMinimum", value, false, true);
}

KeywordResult make_multiple_of(Compiler& compiler, const Json&, const Json& value) {
  // The order of the tests matters: `compare_numbers` is reached only for numbers. Rejecting zero
  // here keeps it from ever being a divisor.
  if (!value.is_number() || compare_numbers(value, Json(0)) <= 0) {
    return std::unexpected(
        compiler.keyword_error("multipleOf", "must be a number greater than 0", value));
  }
  return std::make_unique<MultipleOfKeyword>(value);
}

// ---- sizes: string length, item count, property count ----------------------

class SizeKeyword final : public Keyword {
 public:
  SizeKeyword(std::string name, std::size_t limit, bool upper)
      : Keyword(std::move(name)), m_limit(limit), m_upper(upper) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    std::size_t size = 0;
    std::string_view what;
    if (instance.is_string() && name().ends_with("Length")) {
      // Length is counted in characters, not bytes, so "é" satisfies a maxLength of 1.
      size = code_points(instance.get_ref<const std::string&>());
      what = "string";
    } else if (instance.is_array() && name().ends_with("Items")) {
      size = instance.size();
      what = "array";
    } else if (instance.is_object() && name().ends_with("Properties")) {
      size = instance.size();
      what = "object";
    } else {
      return true;
    }
    // Both limits are inclusive: a size equal to the limit passes either way.
    if (m_upper ? size <= m_limit : size >= m_limit) return true;
    const std::string_view unit =
        what == "string" ? "character" : (what == "array" ? "item" : "property");
    std::string counted = plural(m_limit, unit);
    // Replaces the "propertys" that `plural` would produce; a limit of 1 keeps "1 property".
    if (unit == "property" && m_limit != 1) counted = std::to_string(m_limit) + " properties";
    const std::string relation = what == "string"
                                     ? (m_upper ? " is longer than " : " is shorter than ")
                                     : (m_upper ? " has more than " : " has fewer than ");
    evaluation.fail(std::string(what) + relation + counted + ": " + render_value(instance));
    return false;
  }

 private:
  std::size_t m_limit;
  bool m_upper;
};

// `Upper` is true for the max keywords and false for the min ones. The name given here is also
// what `SizeKeyword` later uses to choose the measured type, so it must be the real keyword name.
template <bool Upper>
KeywordResult make_size(Compiler& compiler, const Json& value, std::string_view name) {
  const auto limit = whole_count(value);
  if (!limit)
    return std::unexpected(compiler.keyword_error(name, "must be a non-negative integer", value));
  return std::make_unique<SizeKeyword>(std::string(name), *limit, Upper);
}

KeywordResult make_max_length(Compiler& c, const Json&, const Json& v) {
  return make_size<true>(c, v, "maxLength");
}
KeywordResult make_min_length(Compiler& c, const Json&, const Json& v) {
  return make_size<false>(c, v, "minLength");
}
KeywordResult make_max_items(Compiler& c, const Json&, const Json& v) {
  return make_size<true>(c, v, "maxItems");
}
KeywordResult make_min_items(Compiler& c, const Json&, const Json& v) {
  return make_size<false>(c, v, "minItems");
}
KeywordResult make_max_properties(Compiler& c, const Json&, const Json& v) {
  return make_size<true>(c, v, "maxProperties");
}
KeywordResult make_min_properties(Compiler& c, const Json&, const Json& v) {
  return make_size<false>(c, v, "minProperties");
}

// maxContains/minContains are read by contains; alone they do nothing, but
// their values are still checked.
KeywordResult make_contains_count(Compiler& compiler, const Json&, const Json& value) {
  if (!whole_count(value)) {
    return std::unexpected(
        compiler.keyword_error("minContains/maxContains", "must be a non-negative integer", value));
  }
  // A null keyword without an error means the value was valid but there is nothing to evaluate.
  return nullptr;
}

// ---- strings, arrays, objects ----------------------------------------------

class PatternKeyword final : public Keyword {
 public:
  PatternKeyword(std::string pattern, EcmaRegex regex)
      : Keyword("pattern"), m_pattern(std::move(pattern)), m_regex(std::move(regex)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_string()) return true;
    // The search has three outcomes: match, no match, or an error. An error also fails the
    // instance, with the error text in place of the usual message.
    const auto found = evaluation.search(m_regex, instance.get_ref<const std::string&>());
    if (found && *found) return true;
    evaluation.fail(
        (found ? "string does not match the pattern " + quote_text(m_pattern) : found.error()) +
        ": " + render_value(instance));
    return false;
  }

 private:
  // Source text of the regex, kept for the failure message.
  std::string m_pattern;
  EcmaRegex m_regex;
};

// Compares each pair once and stops at the first equal one. Four distinct items take 3 + 2 + 1 = 6
// comparisons. Empty and one-item arrays pass.
class UniqueItemsKeyword final : public Keyword {
 public:
  UniqueItemsKeyword() : Keyword("uniqueItems") {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_array()) return true;
    for (std::size_t i = 0; i < instance.size(); ++i) {
      // Quadratic in the items: a long array is worth a stop between rows.
      if (evaluation.should_stop()) return false;
      for (std::size_t j = i + 1; j < instance.size(); ++j) {
        if (!json_equal(instance[i], instance[j])) continue;
        evaluation.fail("array items " + std::to_string(i) + " and " + std::to_string(j) +
                        " are equal: " + render_value(instance));
        return false;
      }
    }
    return true;
  }
};

// Serves required and dependentRequired through one rule list. Unlike the other keywords here, it
// doesn't stop at the first problem but reports each missing name.
class RequiredKeyword final : public Keyword {
 public:
  RequiredKeyword(std::string name,
                  std::vector<std::pair<std::string, std::vector<std::string>>> rules)
      : Keyword(std::move(name)), m_rules(std::move(rules)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [trigger, names] : m_rules) {
      if (!trigger.empty() && !instance.contains(trigger)) continue;
      for (const auto& required : names) {
        if (instance.contains(required)) continue;
        evaluation.fail(trigger.empty()
                            ? "missing required property " + quote_text(required)
                            : "property " + quote_text(required) + " is required when " +
                                  quote_text(trigger) + " is present");
        valid = false;
      }
    }
    return valid;
  }

 private:
  // (trigger, names): the names are required when the trigger member is
  // present, or always for an empty trigger.
  std::vector<std::pair<std::string, std::vector<std::string>>> m_rules;
};

// All or nothing: one entry that isn't a string gives nullopt. An empty array is valid and gives
// an empty list, so callers must test the optional and not the size.
std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : value) {
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

// Compiling the regex here turns a bad pattern into a schema error, with the regex engine's reason
// appended in parentheses.
KeywordResult make_pattern(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_string())
    return std::unexpected(compiler.keyword_error("pattern", "must be a string", value));
  auto regex = EcmaRegex::compile(value.get<std::string>());
  if (!regex)
    return std::unexpected(compiler.keyword_error("pattern", "has an unusable pattern", value) +
                           " (" + regex.error() + ")");
  return std::make_unique<PatternKeyword>(value.get<std::string>(), std::move(*regex));
}

KeywordResult make_unique_items(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_boolean())
    return std::unexpected(compiler.keyword_error("uniqueItems", "must be a boolean", value));
  // False asks for no check, so no keyword is created.
  if (!value.get<bool>()) return nullptr;
  return std::make_unique<UniqueItemsKeyword>();
}

KeywordResult make_required(Compiler& compiler, const Json&, const Json& value) {
  auto names = string_list(value);
  if (!names)
    return std::unexpected(
        compiler.keyword_error("required", "must be an array of strings", value));
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  // A single rule with an empty trigger makes the names unconditional.
  rules.emplace_back("", std::move(*names));
  return std::make_unique<RequiredKeyword>("required", std::move(rules));
}

KeywordResult make_dependent_required(Compiler& compiler, const Json&, const Json& value) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  if (value.is_object()) {
    for (const auto& [trigger, member] : value.items()) {
      auto names = string_list(member);
      // Leaving the loop early makes `rules` shorter than the object, which the size check below
      // turns into the error. With three members and a bad second one, the sizes are 1 and 3.
      if (!names) break;
      rules.emplace_back(trigger, std::move(*names));
    }
  }
  // Relies on the loop adding exactly one rule per member. An empty object gives 0 and 0 and is
  // valid.
  if (!value.is_object() || rules.size() != value.size()) {
    return std::unexpected(compiler.keyword_error("dependentRequired",
                                                  "must be an object of arrays of strings", value));
  }
  return std::make_unique<RequiredKeyword>("dependentRequired", std::move(rules));
}

}  // namespace

// Each row ties a keyword name to the first and last draft that has it, its vocabulary and its
// factory. The factories share one signature so they fit the table, which is why several ignore
// the schema argument. maximum and minimum span all drafts because `make_limit` handles the draft
// 4 form itself.
std::vector<KeywordSpec> assertion_keywords() {
  constexpr unsigned v = vocab_validation;
  return {
      {"type", D::draft4, D::draft2020_12, v, make_type},
      {"enum", D::draft4, D::draft2020_12, v, make_enum},
      {"const", D::draft6, D::draft2020_12, v, make_const},
      {"multipleOf", D::draft4, D::draft2020_12, v, make_multiple_of},
      {"maximum", D::draft4, D::draft2020_12, v, make_maximum},
      {"minimum", D::draft4, D::draft2020_12, v, make_minimum},
      {"exclusiveMaximum", D::draft6, D::draft2020_12, v, make_exclusive_maximum},
      {"exclusiveMinimum", D::draft6, D::draft2020_12, v, make_exclusive_minimum},
      {"maxLength", D::draft4, D::draft2020_12, v, make_max_length},
      {"minLength", D::draft4, D::draft2020_12, v, make_min_length},
      {"pattern", D::draft4, D::draft2020_12, v, make_pattern},
      {"maxItems", D::draft4, D::draft2020_12, v, make_max_items},
      {"minItems", D::draft4, D::draft2020_12, v, make_min_items},
      {"uniqueItems", D::draft4, D::draft2020_12, v, make_unique_items},
      {"maxContains", D::draft2019_09, D::draft2020_12, v, make_contains_count},
      {"minContains", D::draft2019_09, D::draft2020_12, v, make_contains_count},
      {"maxProperties", D::draft4, D::draft2020_12, v, make_max_properties},
      {"minProperties", D::draft4, D::draft2020_12, v, make_min_properties},
      {"required", D::draft4, D::draft2020_12, v, make_required},
      {"dependentRequired", D::draft2019_09, D::draft2020_12, v, make_dependent_required},
  };
}

}  // namespace tallyforge::support::schema_detail
