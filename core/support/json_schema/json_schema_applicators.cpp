// The keywords that apply subschemas: references, the boolean combinators,
// conditionals, and the object and array applicators.
//
// Annotation flow: each keyword of a node writes what it evaluated into the
// node's `Evaluated`. A subschema applied to the same instance (allOf, $ref,
// a successful anyOf branch, ...) gets a fresh `Evaluated` that is merged
// only when that subschema succeeded, so annotations of failed branches, and
// of a parent's other keywords, never leak into what `unevaluated*` sees.
#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/json_schema/json_schema_regex.hpp"
#include "core/support/json_schema/json_schema_uri.hpp"
#include "core/support/try.hpp"

#include <optional>

namespace tallyforge::support::schema_detail {
namespace {

using D = SchemaDraft;

// Names one entry of an array keyword in the path handed to the compiler: "allOf" and 2 give
// "allOf/2". The index counts from zero, as in a JSON pointer.
std::string index_path(std::string_view keyword, std::size_t index) {
  return std::string(keyword) + "/" + std::to_string(index);
}

// The member name is escaped because it is free text and may hold a slash, which would otherwise
// read as one more path level. The keyword is a fixed name and goes in as it is.
std::string member_path(std::string_view keyword, std::string_view name) {
  return std::string(keyword) + "/" + escape_pointer_token(name);
}

// True for the literal schema false alone. A schema object that rejects everything in effect, such
// as {"not": {}}, gives false here and is evaluated like any other schema.
bool is_false_schema(const Node& node) { return node.is_boolean && !node.boolean_value; }

// Applies `node` in place and keeps its annotations when it succeeds.
bool apply_in_place(Evaluation& evaluation, const Node& node, const Json& instance,
                    Evaluated& evaluated) {
  Evaluated own;
  // Runs evaluate() and not probe(), so the subschema's own errors reach the error list and the
  // calling keyword need not add one. Branches whose failure is not yet an error must go through
  // probe() instead.
  const bool valid = evaluation.evaluate(node, instance, own);
  if (valid) evaluated.merge(own);
  return valid;
}

// Compiles the branches of allOf, anyOf and oneOf. The result keeps the order of the array, so
// position i here is index i in the schema; the paths of AllOfKeyword and the "oneOf" message
// depend on that. The first branch that does not compile ends the work with its error.
std::expected<std::vector<const Node*>, std::string> schema_array(Compiler& compiler,
                                                                  std::string_view keyword,
                                                                  const Json& value) {
  if (!value.is_array() || value.empty()) {
    return std::unexpected(
        compiler.keyword_error(keyword, "must be a non-empty array of schemas", value));
  }
  std::vector<const Node*> nodes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    TRY_ASSIGN(auto node, compiler.subschema(value[i], index_path(keyword, i)));
    nodes.push_back(node);
  }
  return nodes;
}

std::expected<std::vector<std::pair<std::string, const Node*>>, std::string> schema_map(
    Compiler& compiler, std::string_view keyword, const Json& value) {
  // Unlike schema_array, this accepts an empty container: "properties": {} yields an empty list
  // and a keyword that passes every object.
  if (!value.is_object()) {
    return std::unexpected(compiler.keyword_error(keyword, "must be an object of schemas", value));
  }
  std::vector<std::pair<std::string, const Node*>> nodes;
  // The members of a nlohmann::json object come in ascending key order, not in the order the
  // schema was written. The keywords built from this list therefore check, and report errors, in
  // that order.
  for (const auto& [name, member] : value.items()) {
    TRY_ASSIGN(auto node, compiler.subschema(member, member_path(keyword, name)));
    nodes.emplace_back(name, node);
  }
  return nodes;
}

// ---- references ----------------------------------------------------------

class RefKeyword final : public Keyword {
 public:
  RefKeyword(std::string name, const Node* target) : Keyword(std::move(name)), m_target(target) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    // The target may be a node that encloses this one, as with {"$ref": "#"} under "properties".
    // Recursion ends because each round moves to a smaller instance; a round that stays on the
    // same node and instance is caught by the active list in Evaluation::evaluate.
    return apply_in_place(evaluation, *m_target, instance, evaluated);
  }

 private:
  const Node* m_target;
};

// `$dynamicRef`: the static target, unless it carries the `$dynamicAnchor` the
// reference names; then the outermost resource in the dynamic scope with that
// anchor wins.
class DynamicRefKeyword final : public Keyword {
 public:
  DynamicRefKeyword(const Node* target, std::string anchor)
      : Keyword("$dynamicRef"), m_target(target), m_anchor(std::move(anchor)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    const Node* target = m_target;
    // An empty anchor means make_dynamic_ref found nothing to rebind, and the keyword then acts
    // like a plain $ref.
    if (!m_anchor.empty()) {
      // Evaluation::evaluate pushes each resource it enters at the back, so going forward meets
      // the outermost first and the first hit is final. With A entered before B and both holding
      // the anchor "node", a reference written in B goes to the node in A, which is how an outer
      // schema extends an inner one.
      for (const Resource* resource : evaluation.dynamic_scope()) {
        const auto it = resource->dynamic_anchor_nodes.find(m_anchor);
        if (it != resource->dynamic_anchor_nodes.end()) {
          target = it->second;
          break;
        }
      }
    }
    return apply_in_place(evaluation, *target, instance, evaluated);
  }

 private:
  const Node* m_target;
  std::string m_anchor;
};

// `$recursiveRef`: the current resource's root, or, when that root has
// `$recursiveAnchor: true`, the outermost of the unbroken run of such
// resources enclosing it in the dynamic scope.
class RecursiveRefKeyword final : public Keyword {
 public:
  RecursiveRefKeyword(const Node* target, const Resource* resource)
      : Keyword("$recursiveRef"), m_target(target), m_resource(resource) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    const Node* target = m_target;
    // The flag of the resource holding the reference decides first. Without it, the static target
    // stands, whatever the enclosing resources say.
    if (m_resource->recursive_anchor) {
      const auto& scope = evaluation.dynamic_scope();
      // Walks from the innermost resource outwards, each step replacing the target, until one
      // breaks the run. For a scope of A (true), B (false), C (true), D (true), the target becomes
      // D, then C, and the walk ends at B; A is not reached although its flag is set.
      for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        if (!(*it)->recursive_anchor || (*it)->root_node == nullptr) break;
        target = (*it)->root_node;
      }
    }
    return apply_in_place(evaluation, *target, instance, evaluated);
  }

 private:
  const Node* m_target;
  const Resource* m_resource;
};

KeywordResult make_ref(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_string())
    return std::unexpected(compiler.keyword_error("$ref", "must be a string", value));
  TRY_ASSIGN(auto target, compiler.reference(value.get<std::string>()));
  return std::make_unique<RefKeyword>("$ref", target);
}

KeywordResult make_dynamic_ref(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_string()) {
    return std::unexpected(compiler.keyword_error("$dynamicRef", "must be a string", value));
  }
  const std::string reference = value.get<std::string>();
  TRY_ASSIGN(auto target, compiler.reference(reference));
  std::string anchor = split_fragment(reference).fragment;
  // A fragment that is empty or starts with a slash is a position, not an anchor name. "#" and
  // "#/$defs/item" thus stay static, while "#item" may be rebound.
  if (!anchor.empty() && anchor.front() != '/') {
    const auto located = compiler.locate(resolve_uri(compiler.resource().uri, reference));
    const Json* found = located ? located->value : nullptr;
    // The place found must itself declare the same name through $dynamicAnchor; a plain $anchor
    // called "item" leaves "#item" static. The is_object() test has to come first, since value()
    // throws on anything that is not an object, such as a boolean schema. A missing member reads
    // as null, which equals no string.
    const bool bookended = found != nullptr && found->is_object() &&
                           found->value("$dynamicAnchor", Json()) == Json(anchor);
    if (!bookended) anchor.clear();
  } else {
    anchor.clear();
  }
  return std::make_unique<DynamicRefKeyword>(target, std::move(anchor));
}

KeywordResult make_recursive_ref(Compiler& compiler, const Json&, const Json& value) {
  if (!value.is_string()) {
    return std::unexpected(compiler.keyword_error("$recursiveRef", "must be a string", value));
  }
  TRY_ASSIGN(auto target, compiler.reference(value.get<std::string>()));
  // The keyword keeps a pointer to the resource being compiled and reads its recursive_anchor at
  // evaluation time, so the resource must outlive the keyword.
  return std::make_unique<RecursiveRefKeyword>(target, &compiler.resource());
}

// ---- combinators ---------------------------------------------------------

class AllOfKeyword final : public Keyword {
 public:
  explicit AllOfKeyword(std::vector<const Node*> nodes)
      : Keyword("allOf"), m_nodes(std::move(nodes)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    bool valid = true;
    // A failed branch does not end the loop, so one run lists the errors of every branch. The step
    // adds the index to the keyword path, giving locations such as "/allOf/1/type".
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
      Evaluation::KeywordStep step(evaluation, PathSegment{{}, i, true});
      if (!apply_in_place(evaluation, *m_nodes[i], instance, evaluated)) valid = false;
    }
    return valid;
  }

 private:
  std::vector<const Node*> m_nodes;
};

// anyOf and oneOf: every branch is probed (all of them, since the annotations
// of every successful branch count).
class AnyOneOfKeyword final : public Keyword {
 public:
  AnyOneOfKeyword(std::string name, std::vector<const Node*> nodes)
      : Keyword(std::move(name)), m_nodes(std::move(nodes)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    std::vector<std::size_t> matched;
    // Annotations are collected apart from the node's own and merged at the end, because with
    // oneOf a later branch can still turn an earlier match into a failure.
    Evaluated gathered;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
      Evaluation::KeywordStep step(evaluation, PathSegment{{}, i, true});
      Evaluated own;
      // A branch that fails here leaves no errors behind. When no branch matches, the user sees
      // the single message below, not the reasons of each branch.
      if (evaluation.probe(*m_nodes[i], instance, own)) {
        matched.push_back(i);
        gathered.merge(own);
      }
    }
    if (matched.empty()) {
      evaluation.fail("value does not match any of the " + quote_text(name()) +
                      " schemas: " + render_value(instance));
      return false;
    }
    // More than one match is an error for oneOf alone. The message names the first two: matches at
    // 0, 2 and 3 give "(0 and 2)".
    if (name() == "oneOf" && matched.size() > 1) {
      evaluation.fail("value matches more than one of the \"oneOf\" schemas (" +
                      std::to_string(matched[0]) + " and " + std::to_string(matched[1]) +
                      "): " + render_value(instance));
      return false;
    }
    evaluated.merge(gathered);
    return true;
  }

 private:
  std::vector<const Node*> m_nodes;
};

class NotKeyword final : public Keyword {
 public:
  explicit NotKeyword(const Node* node) : Keyword("not"), m_node(node) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    Evaluated ignored;
    // The outcome is inverted, so errors inside the subschema are good news and must stay
    // unreported. Its annotations are dropped as well: when this keyword passes, the subschema has
    // failed, and a failed schema contributes none.
    if (!evaluation.probe(*m_node, instance, ignored)) return true;
    evaluation.fail("value must not match the \"not\" schema: " + render_value(instance));
    return false;
  }

 private:
  const Node* m_node;
};

class IfKeyword final : public Keyword {
 public:
  IfKeyword(const Node* condition, const Node* then_node, const Node* else_node)
      : Keyword("if"), m_if(condition), m_then(then_node), m_else(else_node) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    Evaluated own;
    const bool holds = evaluation.probe(*m_if, instance, own);
    // A condition that holds contributes its annotations even when there is no "then". Properties
    // it looked at therefore count as evaluated for a later unevaluatedProperties.
    if (holds) evaluated.merge(own);
    const Node* branch = holds ? m_then : m_else;
    if (branch == nullptr) return true;
    // Evaluation::evaluate entered this keyword under the name "if". The rename makes errors from
    // the branch point to "then" or "else", where the failing schema stands.
    evaluation.rename_keyword(holds ? "then" : "else");
    return apply_in_place(evaluation, *branch, instance, evaluated);
  }

 private:
  const Node* m_if;
  const Node* m_then;
  const Node* m_else;
};

KeywordResult make_all_of(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto nodes, schema_array(compiler, "allOf", value));
  return std::make_unique<AllOfKeyword>(std::move(nodes));
}

KeywordResult make_any_of(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto nodes, schema_array(compiler, "anyOf", value));
  return std::make_unique<AnyOneOfKeyword>("anyOf", std::move(nodes));
}

KeywordResult make_one_of(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto nodes, schema_array(compiler, "oneOf", value));
  return std::make_unique<AnyOneOfKeyword>("oneOf", std::move(nodes));
}

KeywordResult make_not(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto node, compiler.subschema(value, "not"));
  return std::make_unique<NotKeyword>(node);
}

KeywordResult make_if(Compiler& compiler, const Json& schema, const Json& value) {
  TRY_ASSIGN(auto condition, compiler.subschema(value, "if"));
  const Node* branches[2] = {nullptr, nullptr};
  const char* names[2] = {"then", "else"};
  // "then" and "else" have no entry in the table below and are compiled here, from the siblings of
  // "if". One that is absent leaves a null pointer, which IfKeyword takes as nothing more to
  // check.
  for (int i = 0; i < 2; ++i) {
    if (const auto it = schema.find(names[i]); it != schema.end()) {
      TRY_ASSIGN(auto node, compiler.subschema(*it, names[i]));
      branches[i] = node;
    }
  }
  return std::make_unique<IfKeyword>(condition, branches[0], branches[1]);
}

// ---- objects --------------------------------------------------------------

struct PatternNode {
  // The source text of the pattern, used as the path segment in error locations; searches go
  // through the compiled regex.
  std::string pattern;
  EcmaRegex regex;
  const Node* node;
};

std::expected<std::vector<PatternNode>, std::string> pattern_nodes(Compiler& compiler,
                                                                   const Json& value) {
  // The subschemas are compiled before the patterns, so when both are faulty the subschema's error
  // is the one returned.
  TRY_ASSIGN(auto nodes, schema_map(compiler, "patternProperties", value));
  std::vector<PatternNode> patterns;
  for (auto& [pattern, node] : nodes) {
    auto regex = EcmaRegex::compile(pattern);
    if (!regex) {
      return std::unexpected(
          compiler.keyword_error("patternProperties", "has an unusable pattern", Json(pattern)) +
          " (" + regex.error() + ")");
    }
    patterns.push_back(PatternNode{pattern, std::move(*regex), node});
  }
  return patterns;
}

class PropertiesKeyword final : public Keyword {
 public:
  explicit PropertiesKeyword(std::vector<std::pair<std::string, const Node*>> nodes)
      : Keyword("properties"), m_nodes(std::move(nodes)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [name, node] : m_nodes) {
      const auto member = instance.find(name);
      // An absent member passes: "properties" describes members but does not require them.
      if (member == instance.end()) continue;
      Evaluation::KeywordStep step(evaluation, PathSegment{name});
      Evaluated own;
      if (!evaluation.evaluate_member(*node, *member, name, own)) valid = false;
      // The name is marked even when its value failed, so that an unevaluatedProperties beside
      // this keyword does not report the same member again. The annotations in own are dropped,
      // since they describe the inside of the member and not this object.
      evaluated.properties.insert(name);
    }
    return valid;
  }

 private:
  std::vector<std::pair<std::string, const Node*>> m_nodes;
};

class PatternPropertiesKeyword final : public Keyword {
 public:
  explicit PatternPropertiesKeyword(std::vector<PatternNode> patterns)
      : Keyword("patternProperties"), m_patterns(std::move(patterns)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [name, member] : instance.items()) {
      // Each matching pattern applies, not just the first. With "^a" and "b$", the member "ab"
      // must satisfy both subschemas.
      for (const auto& pattern : m_patterns) {
        const auto found = evaluation.search(pattern.regex, name);
        if (!found) {
          evaluation.fail(found.error() + ": " + quote_text(name));
          valid = false;
        }
        // Covers two cases: no match, and a search that failed and was reported just above. Either
        // way this subschema is skipped and the next pattern is still tried.
        if (!found.value_or(false)) continue;
        Evaluation::KeywordStep step(evaluation, PathSegment{pattern.pattern});
        Evaluated own;
        if (!evaluation.evaluate_member(*pattern.node, member, name, own)) valid = false;
        evaluated.properties.insert(name);
      }
    }
    return valid;
  }

 private:
  std::vector<PatternNode> m_patterns;
};

// additionalProperties and unevaluatedProperties: a schema for the members
// the other keywords left alone.
class RemainingPropertiesKeyword final : public Keyword {
 public:
  RemainingPropertiesKeyword(std::string name, const Node* node, std::vector<std::string> names,
                             std::vector<PatternNode> patterns)
      : Keyword(std::move(name)),
        m_node(node),
        m_names(std::move(names)),
        m_patterns(std::move(patterns)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_object()) return true;
    const bool unevaluated = name() == "unevaluatedProperties";
    bool valid = true;
    for (const auto& [member_name, member] : instance.items()) {
      if (unevaluated) {
        // Reads what the sibling keywords have recorded so far, so those must run before this one
        // within the node. A keyword running later would have its members treated as unevaluated.
        if (evaluated.has_property(member_name)) continue;
      } else {
        // additionalProperties looks at the names and patterns of its own schema object and
        // ignores the annotations. A property declared inside an allOf branch is therefore still
        // additional here, while unevaluatedProperties would accept it.
        const auto named = is_named(evaluation, member_name);
        if (!named) {
          evaluation.fail(named.error() + ": " + quote_text(member_name));
          valid = false;
          // Whether the member is additional could not be decided, so it counts as an error and is
          // not also tested against the subschema.
          continue;
        }
        if (*named) continue;
      }
      // Handled here to name the offending property in the message. Evaluating the false schema
      // would give just "no value is allowed here" with the value.
      if (is_false_schema(*m_node)) {
        evaluation.fail(std::string(unevaluated ? "unevaluated" : "additional") +
                        " property is not allowed: " + quote_text(member_name));
        valid = false;
        continue;
      }
      Evaluated own;
      if (!evaluation.evaluate_member(*m_node, member, member_name, own)) valid = false;
    }
    if (unevaluated) {
      // Once this passes, each member was either evaluated earlier or accepted by this subschema,
      // so the whole object is covered. After a failure that does not hold and the flag stays as
      // it was.
      if (valid) evaluated.all_properties = true;
    } else {
      // Members named by the siblings and those checked here together make up the whole object.
      // For {"a": 1, "b": 2} with only "a" in "properties", both names are recorded and an outer
      // unevaluatedProperties has none left.
      for (const auto& [member_name, member] : instance.items())
        evaluated.properties.insert(member_name);
    }
    return valid;
  }

 private:
  // Whether `properties` or `patternProperties` names the member; the error
  // when a pattern could not be evaluated on its name.
  std::expected<bool, std::string> is_named(Evaluation& evaluation,
                                            const std::string& member_name) const {
    // Plain comparison comes before the patterns, so a member listed in "properties" costs no
    // search and cannot fail through a pattern's limit.
    for (const auto& known : m_names) {
      if (known == member_name) return true;
    }
    for (const auto& pattern : m_patterns) {
      TRY_ASSIGN(const bool found, evaluation.search(pattern.regex, member_name));
      if (found) return true;
    }
    return false;
  }

  const Node* m_node;
  // This list and the patterns are filled for additionalProperties and empty for
  // unevaluatedProperties, which does not call is_named.
  std::vector<std::string> m_names;
  std::vector<PatternNode> m_patterns;
};

class PropertyNamesKeyword final : public Keyword {
 public:
  explicit PropertyNamesKeyword(const Node* node) : Keyword("propertyNames"), m_node(node) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated&) const override {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [member_name, member] : instance.items()) {
      // The name becomes a JSON string so that string keywords can judge it. With {"maxLength":
      // 3}, the object {"a": 1, "abcd": 2} gets one error, for "abcd". No member step is pushed,
      // so the error location is the object itself.
      const Json name_value(member_name);
      Evaluated ignored;
      if (evaluation.probe(*m_node, name_value, ignored)) continue;
      evaluation.fail("property name does not match the \"propertyNames\" schema: " +
                      quote_text(member_name));
      valid = false;
    }
    return valid;
  }

 private:
  const Node* m_node;
};

// dependencies (drafts 4 to 7) and dependentSchemas: when a member is
// present, its entry applies to the whole object. A list of names (only in
// `dependencies`) requires those members.
class DependenciesKeyword final : public Keyword {
 public:
  struct Entry {
    std::string trigger;
    // Null when the entry is a list of names; required is then used instead. An empty list leaves
    // both unset and demands nothing.
    const Node* node = nullptr;
    std::vector<std::string> required;
  };
  DependenciesKeyword(std::string name, std::vector<Entry> entries)
      : Keyword(std::move(name)), m_entries(std::move(entries)) {}
  bool evaluate(Evaluation& evaluation, const Json& instance, Evaluated& evaluated) const override {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& entry : m_entries) {
      // Presence alone counts: a member whose value is null triggers its entry too.
      if (!instance.contains(entry.trigger)) continue;
      Evaluation::KeywordStep step(evaluation, PathSegment{entry.trigger});
      for (const auto& required : entry.required) {
        if (instance.contains(required)) continue;
        evaluation.fail("property " + quote_text(required) + " is required when " +
                        quote_text(entry.trigger) + " is present");
        valid = false;
      }
      if (entry.node != nullptr && !apply_in_place(evaluation, *entry.node, instance, evaluated)) {
        valid = false;
      }
    }
    return valid;
  }

 private:
  std::vector<Entry> m_entries;
};

KeywordResult make_properties(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto nodes, schema_map(compiler, "properties", value));
  return std::make_unique<PropertiesKeyword>(std::move(nodes));
}

KeywordResult make_pattern_properties(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto patterns, pattern_nodes(compiler, value));
  return std::make_unique<PatternPropertiesKeyword>(std::move(patterns));
}

KeywordResult make_additional_properties(Compiler& compiler, const Json& schema,
                                         const Json& value) {
  TRY_ASSIGN(auto node, compiler.subschema(value, "additionalProperties"));
  std::vector<std::string> names;
  // A "properties" of the wrong shape adds no names here; make_properties is the one to reject it.
  if (const auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (const auto& [name, member] : it->items()) names.push_back(name);
  }
  std::vector<PatternNode> patterns;
  if (const auto it = schema.find("patternProperties"); it != schema.end()) {
    // The patterns are compiled again, so this keyword owns its regexes independently of
    // PatternPropertiesKeyword. Evaluation::search remembers exhausted searches by pattern and not
    // by regex object, so the two still share that memory. An error found here names
    // "patternProperties", where the fault stands.
    TRY_ASSIGN(auto found, pattern_nodes(compiler, *it));
    patterns = std::move(found);
  }
  return std::make_unique<RemainingPropertiesKeyword>("additionalProperties", node,
                                                      std::move(names), std::move(patterns));
}

KeywordResult make_unevaluated_properties(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto node, compiler.subschema(value, "unevaluatedProperties"));
  return std::make_unique<RemainingPropertiesKeyword>(
      "unevaluatedProperties", node, std::vector<std::string>{}, std::vector<PatternNode>{});
}

KeywordResult make_property_names(Compiler& compiler, const Json&, const Json& value) {
  TRY_ASSIGN(auto node, compiler.subschema(value, "propertyNames"));
  return std::make_unique<PropertyNamesKeyword>(node);
}

KeywordResult make_dependencies_named(Compiler& compiler, std::string_view keyword,
                                      const Json& value, bool allow_names) {
  if (!value.is_object())
    return std::unexpected(compiler.keyword_error(keyword, "must be an object", value));
  std::vector<DependenciesKeyword::Entry> entries;
  for (const auto& [trigger, member] : value.items()) {
    DependenciesKeyword::Entry entry{trigger, nullptr, {}};
    // With allow_names false, as for dependentSchemas, an array is passed to the compiler as a
    // subschema like any other value.
    if (allow_names && member.is_array()) {
      for (const auto& name : member) {
        if (!name.is_string()) {
          return std::unexpected(
              compiler.keyword_error(keyword, "must list property names as strings", member));
        }
        entry.required.push_back(name.get<std::string>());
      }
    } else {
      TRY_ASSIGN(auto node, compiler.subschema(member, member_path(keyword, trigger)));
      entry.node = node;
    }
    entries.push_back(std::move(entry));
  }
  return std::make_unique<DependenciesKeyword>(std::string(keyword), std::move(entries));
}

KeywordResult make_dependencies(Compiler& compiler, const Json&, const Json& value) {
  return make_dependencies_named(compiler, "dependencies", value, true);
}

KeywordResult make_dependent_schemas(Compiler& compiler, const Json&, const Json& value) {
  return make_dependencies_named(compiler, "dependentSchemas", value, false);
}

}  // namespace

// The array applicators live in json_schema_items.cpp.
std::vector<KeywordSpec> item_keywords();

std::vector<KeywordSpec> applicator_keywords() {
  // Each row gives the keyword, the first and last draft that know it, its vocabulary and its
  // factory. "$recursiveRef" has 2019-09 at both ends because 2020-12 replaced it with
  // "$dynamicRef"; "if" starts at draft 7.
  std::vector<KeywordSpec> specs{
      {"$ref", D::draft4, D::draft2020_12, vocab_core, make_ref},
      {"$dynamicRef", D::draft2020_12, D::draft2020_12, vocab_core, make_dynamic_ref},
      {"$recursiveRef", D::draft2019_09, D::draft2019_09, vocab_core, make_recursive_ref},
      {"allOf", D::draft4, D::draft2020_12, vocab_applicator, make_all_of},
      {"anyOf", D::draft4, D::draft2020_12, vocab_applicator, make_any_of},
      {"oneOf", D::draft4, D::draft2020_12, vocab_applicator, make_one_of},
      {"not", D::draft4, D::draft2020_12, vocab_applicator, make_not},
      {"if", D::draft7, D::draft2020_12, vocab_applicator, make_if},
      {"properties", D::draft4, D::draft2020_12, vocab_applicator, make_properties},
      {"patternProperties", D::draft4, D::draft2020_12, vocab_applicator, make_pattern_properties},
      {"additionalProperties", D::draft4, D::draft2020_12, vocab_applicator,
       make_additional_properties},
      {"propertyNames", D::draft6, D::draft2020_12, vocab_applicator, make_property_names},
      // Kept after 2019-09 split it in two, as schemas written for draft 7 use it.
      {"dependencies", D::draft4, D::draft2020_12, vocab_applicator, make_dependencies},
      {"dependentSchemas", D::draft2019_09, D::draft2020_12, vocab_applicator,
       make_dependent_schemas},
      {"unevaluatedProperties", D::draft2019_09, D::draft2020_12, vocab_unevaluated,
       make_unevaluated_properties, true},
  };
  // Joined to the rows above so that callers get one list; a new array keyword belongs in
  // item_keywords().
  auto items = item_keywords();
  specs.insert(specs.end(), items.begin(), items.end());
  return specs;
}

}  // namespace tallyforge::support::schema_detail
