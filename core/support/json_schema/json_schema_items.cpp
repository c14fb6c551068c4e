// The array applicators: items in both of its forms (a list of schemas up to
// draft 2019-09, one schema after prefixItems from 2020-12),
// additionalItems, prefixItems, contains with minContains and maxContains,
// and unevaluatedItems.
//
// Item annotations: a tuple marks the indexes it covered; a schema for "the
// rest" marks every item; from 2020-12 on, contains marks the items that
// matched it (in 2019-09 it gives unevaluatedItems nothing).
#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/try.hpp"

#include <optional>

namespace tallyforge::support::schema_detail {
namespace {

using D = SchemaDraft;

// The text speaks of the whole array: with `allowed` 0 it begins "array has more than 0 items",
// and only 1 takes the singular.
std::string more_than(std::size_t allowed, const Json& instance) {
  return "array has more than " + std::to_string(allowed) +
         (allowed == 1 ? " item: " : " items: ") + render_value(instance);
}

// Checks item i against schema i, as far as both exist: three schemas and two items check only
// indexes 0 and 1. Missing items are no failure, and surplus ones are left to RestItemsKeyword.
// Evaluation goes on after a bad item so that later ones can report their errors as well.
class TupleKeyword final : public Keyword {
 public:
  TupleKeyword(std::string name, std::vector<const Node*> nodes)
      : Keyword(std::move(name)), m_nodes(std::move(nodes)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_array()) return true;
    bool valid = true;
    for (std::size_t i = 0; i < m_nodes.size() && i < instance.size(); ++i) {
      // Adds the tuple index to the schema path for errors raised below; the destructor removes it
      // before the next item.
      Evaluation::KeywordStep step(evaluation, PathSegment{{}, i, true});
      // What the item's schema evaluated concerns the inside of the item, so it is collected apart
      // and not merged into the array's annotations.
      Evaluated own;
      if (!evaluation.evaluate_item(*m_nodes[i], instance[i], i, own)) valid = false;
      // Marked even when the item failed, so that unevaluatedItems does not treat it as left over.
      evaluated.mark_item(i);
    }
    return valid;
  }

 private:
  std::vector<const Node*> m_nodes;
};

// One schema for every item from `start` on; unevaluatedItems instead takes
// the items no sibling evaluated.
class RestItemsKeyword final : public Keyword {
 public:
  RestItemsKeyword(std::string name, const Node* node, std::size_t start)
      : Keyword(std::move(name)), m_node(node), m_start(start) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_array()) return true;
    // The name selects the mode, so the factories must pass exactly this spelling. In this mode
    // m_start plays no part.
    const bool unevaluated = name() == "unevaluatedItems";
    // A schema of plain `false` is handled here without evaluating it, to give a message about the
    // array or the index.
    const bool refuses = m_node->is_boolean && !m_node->boolean_value;
    bool valid = true;
    for (std::size_t i = unevaluated ? 0 : m_start; i < instance.size(); ++i) {
      if (unevaluated && evaluated.has_item(i)) continue;
      // One error covers the whole array, so the loop ends at the first surplus item. With a tuple
      // of 2 and `additionalItems` false, an array of 5 fails once, at index 2, with "more than 2
      // items".
      if (refuses && !unevaluated) {
        evaluation.fail(more_than(m_start, instance));
        valid = false;
        break;
      }
      // Leftover items need not be adjacent, so each is reported with its own index. With items 0
      // and 2 marked in an array of 4, the errors name 1 and 3.
      if (refuses) {
        evaluation.fail("unevaluated item at index " + std::to_string(i) +
                        " is not allowed: " + render_value(instance[i]));
        valid = false;
        continue;
      }
      Evaluated own;
      if (!evaluation.evaluate_item(*m_node, instance[i], i, own)) valid = false;
    }
    // The sibling forms claim every item even after a failure, as the tuple does; unevaluatedItems
    // claims them only when it passed. An array shorter than m_start, or an empty one, never
    // enters the loop and counts as fully covered.
    if (valid || !unevaluated) evaluated.all_items = true;
    return valid;
  }

 private:
  const Node* m_node;
  std::size_t m_start;
};

// Counts all matches without stopping early, since the maximum and the annotations both need the
// complete set.
class ContainsKeyword final : public Keyword {
 public:
  ContainsKeyword(const Node* node, std::size_t minimum, std::optional<std::size_t> maximum,
                  bool annotates)
      : Keyword("contains"), m_node(node), m_min(minimum), m_max(maximum), m_annotates(annotates) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_array()) return true;
    std::size_t count = 0;
    for (std::size_t i = 0; i < instance.size(); ++i) {
      Evaluated ignored;
      // Probed because an item that does not match is no error in itself; only the final count
      // decides.
      if (!evaluation.probe(*m_node, instance[i], ignored)) continue;
      ++count;
      if (m_annotates) evaluated.mark_item(i);
    }
    // With a minimum of 0 this cannot fail, so an empty array passes. With the default of 1,
    // failing means the count is 0, hence the wording without a number.
    if (count < m_min) {
      evaluation.fail(m_min == 1 ? "array has no item that matches the \"contains\" schema: " +
                                       render_value(instance)
                                 : "array has " + std::to_string(count) +
                                       " items that match the \"contains\" schema, fewer than " +
                                       std::to_string(m_min) + ": " + render_value(instance));
      return false;
    }
    // An empty m_max means no upper limit. A maximum of 2 accepts two matches and refuses three.
    if (m_max && count > *m_max) {
      evaluation.fail("array has " + std::to_string(count) +
                      " items that match the \"contains\" schema, more than " +
                      std::to_string(*m_max) + ": " + render_value(instance));
      return false;
    }
    return true;
  }

 private:
  const Node* m_node;
  std::size_t m_min;
  std::optional<std::size_t> m_max;
  bool m_annotates;
};

// `keyword` serves both the error text and the subschema path, such as "prefixItems/0". The first
// bad entry ends the compile; an empty array is accepted and gives a tuple that checks nothing.
std::expected<std::vector<const Node*>, std::string> tuple_nodes(Compiler& compiler,
                                                                 std::string_view keyword,
                                                                 const Json& value) {
  if (!value.is_array()) {
    return std::unexpected(compiler.keyword_error(keyword, "must be an array of schemas", value));
  }
  std::vector<const Node*> nodes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    TRY_ASSIGN(auto node,
               compiler.subschema(value[i], std::string(keyword) + "/" + std::to_string(i)));
    nodes.push_back(node);
  }
  return nodes;
}

// `keyword` also becomes the name by which RestItemsKeyword chooses its mode. A value that is
// neither an object nor a boolean is refused by subschema().
KeywordResult make_rest(Compiler& compiler, std::string_view keyword, const Json& value,
                        std::size_t start) {
  TRY_ASSIGN(auto node, compiler.subschema(value, keyword));
  return std::make_unique<RestItemsKeyword>(std::string(keyword), node, start);
}

KeywordResult make_legacy_items(Compiler& compiler, const Json&, const Json& value) {
  if (value.is_array()) {
    TRY_ASSIGN(auto nodes, tuple_nodes(compiler, "items", value));
    return std::make_unique<TupleKeyword>("items", std::move(nodes));
  }
  // The single-schema form starts at 0, so `items` set to false allows only empty arrays.
  return make_rest(compiler, "items", value, 0);
}

KeywordResult make_additional_items(Compiler& compiler, const Json& schema, const Json& value) {
  const auto items = schema.find("items");
  // Without a tuple in `items` this keyword has no effect, and its value is not even compiled.
  // With a tuple of 2 it starts at index 2, right after the last item the tuple covers.
  if (items == schema.end() || !items->is_array()) return nullptr;
  return make_rest(compiler, "additionalItems", value, items->size());
}

KeywordResult make_prefix_items(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto nodes, tuple_nodes(compiler, "prefixItems", value));
  return std::make_unique<TupleKeyword>("prefixItems", std::move(nodes));
}

KeywordResult make_items(Compiler& compiler, const Json& schema, const Json& value) {
  const auto prefix = schema.find("prefixItems");
  // A `prefixItems` that is not an array counts as 0 here; make_prefix_items() is the one that
  // reports it.
  const std::size_t start = prefix != schema.end() && prefix->is_array() ? prefix->size() : 0;
  return make_rest(compiler, "items", value, start);
}

KeywordResult make_unevaluated_items(Compiler& compiler, const Json&, const Json& value) {
  return make_rest(compiler, "unevaluatedItems", value, 0);
}

// Reads a count from a sibling of `contains`. An absent member gives an empty optional, which is
// different from a count of 0; a malformed one gives an error.
std::expected<std::optional<std::size_t>, std::string> count_member(Compiler& compiler,
                                                                    const Json& schema,
                                                                    std::string_view name) {
  const auto it = schema.find(name);
  if (it == schema.end()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so -1 is refused. A float must have
  // no fraction: 2.0 gives 2, while 2.5 truncates to 2, differs from itself and is refused.
  const bool whole =
      it->is_number_unsigned() ||
      (it->is_number_float() && it->get<double>() >= 0 &&
       it->get<double>() == static_cast<double>(static_cast<std::size_t>(it->get<double>())));
  if (!whole)
    return std::unexpected(compiler.keyword_error(name, "must be a non-negative integer", *it));
  return it->is_number_unsigned() ? static_cast<std::size_t>(it->get<std::uint64_t>())
                                  : static_cast<std::size_t>(it->get<double>());
}

KeywordResult make_contains(Compiler& compiler, const Json& schema, const Json& value) {
  TRY_ASSIGN(auto node, compiler.subschema(value, "contains"));
  std::size_t minimum = 1;
  std::optional<std::size_t> maximum;
  // The two counts belong to the validation vocabulary although `contains` is an applicator. In an
  // older draft, or with that vocabulary off, they are not read at all, and one match is enough
  // with no upper limit.
  if (at_least(compiler.dialect(), D::draft2019_09) &&
      (compiler.dialect().vocabularies & vocab_validation) != 0) {
    TRY_ASSIGN(auto min_contains, count_member(compiler, schema, "minContains"));
    TRY_ASSIGN(auto max_contains, count_member(compiler, schema, "maxContains"));
    // Replaces the default only when present, so an explicit 0 does turn the minimum off.
    if (min_contains) minimum = *min_contains;
    maximum = max_contains;
  }
  const bool annotates = compiler.dialect().draft == D::draft2020_12;
  return std::make_unique<ContainsKeyword>(node, minimum, maximum, annotates);
}

}  // namespace

// The two `items` rows meet without overlapping, so a draft finds either the legacy factory or the
// newer one. The final `true` on unevaluatedItems sets after_siblings: it must run once the other
// keywords have marked their items. The minContains and maxContains members have no row here
// because make_contains() reads them itself.
std::vector<KeywordSpec> item_keywords() {
  return {
      {"items", D::draft4, D::draft2019_09, vocab_applicator, make_legacy_items},
      {"additionalItems", D::draft4, D::draft2019_09, vocab_applicator, make_additional_items},
      {"prefixItems", D::draft2020_12, D::draft2020_12, vocab_applicator, make_prefix_items},
      {"items", D::draft2020_12, D::draft2020_12, vocab_applicator, make_items},
      {"contains", D::draft6, D::draft2020_12, vocab_applicator, make_contains},
      {"unevaluatedItems", D::draft2019_09, D::draft2020_12, vocab_unevaluated,
       make_unevaluated_items, true},
  };
}

}  // namespace tallyforge::support::schema_detail
