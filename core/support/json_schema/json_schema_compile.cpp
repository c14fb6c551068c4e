// Building the node graph.
//
// Each schema position becomes one Node, cached by the address of its JSON
// value, so every reference to the same position shares it and recursive
// schemas close into cycles instead of unrolling. A node is cached before its
// keywords are built: a reference back to a node under construction gets the
// (later complete) node.
//
// Which keywords a node gets depends on its resource's dialect: the keyword
// tables name the drafts and the vocabulary of each. In drafts 4 to 7 a
// `$ref` hides every sibling keyword. `unevaluatedProperties` and
// `unevaluatedItems` go last, since they read what their siblings evaluated.
#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/json_schema/json_schema_uri.hpp"
#include "core/support/try.hpp"

namespace tallyforge::support::schema_detail {
namespace {

// Limit on m_depth, the number of nodes under construction at once. Keyword factories call back
// into subschema() and reference(), so each level costs several stack frames, and a chain of
// references counts like plain nesting. With 500 nodes open, the next uncached one is an error.
constexpr int k_max_schema_depth = 500;

// Built on the first call and never changed after, which find_keyword() needs because it hands out
// pointers into the vector.
const std::vector<KeywordSpec>& keyword_table() {
  static const std::vector<KeywordSpec> table = [] {
    auto all = applicator_keywords();
    auto assertions = assertion_keywords();
    all.insert(all.end(), assertions.begin(), assertions.end());
    return all;
  }();
  return table;
}

// Both ends count. The comparison needs the SchemaDraft enumerators to be declared from oldest to
// newest, as at_least() does.
bool in_range(const KeywordSpec& spec, SchemaDraft draft) {
  const int at = static_cast<int>(draft);
  return at >= static_cast<int>(spec.first) && at <= static_cast<int>(spec.last);
}

// A name may have several rows, as `items` does, and the first match wins, so rows of one name
// must not overlap in both draft and vocabulary. Null means this dialect does not know the
// keyword, and build_keywords() then ignores it.
const KeywordSpec* find_keyword(std::string_view name, const Dialect& dialect) {
  for (const auto& spec : keyword_table()) {
    if (spec.name == name && in_range(spec, dialect.draft) &&
        (spec.vocabulary & dialect.vocabularies) != 0) {
      return &spec;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<const Node*, std::string> Compiler::compile_root(const Json& schema) {
  const Dialect dialect{m_options.default_draft, vocab_all};
  Resource* resource = add_document(schema, "", dialect);
  // Compiles the copy held by the set, not the caller's `schema`: nodes are keyed by address and
  // keep pointing into the document.
  auto root = compile_node(*resource->root, *resource, "#");
  if (!root) return root;
  // Has to wait for the main compile, which can load further documents through references and so
  // bring in more dynamic anchors.
  TRY(compile_dynamic_targets());
  return root;
}

// On failure the unfinished node stays in the cache, where a later lookup would find it, so an
// error must end the whole compile.
std::expected<const Node*, std::string> Compiler::compile_node(const Json& value,
                                                               const Resource& resource,
                                                               std::string location) {
  // Comes before the depth check, so a reference back into an open node ends here and adds no
  // depth. Such a node may still lack keywords: a factory may store the pointer but must not read
  // the keywords yet.
  if (const auto it = m_set.nodes.find(&value); it != m_set.nodes.end()) return it->second.get();
  if (m_depth >= k_max_schema_depth) {
    return std::unexpected("the schema is nested too deeply at " + quote_text(location));
  }
  auto owned = std::make_unique<Node>();
  Node* node = owned.get();
  node->resource = &resource;
  m_set.nodes.emplace(&value, std::move(owned));
  if (value.is_boolean()) {
    node->is_boolean = true;
    node->boolean_value = value.get<bool>();
    return node;
  }
  if (!value.is_object()) {
    return std::unexpected("the schema at " + quote_text(location) +
                           " must be an object or a boolean: " + render_value(value));
  }
  // A reference can lead into a resource with another base URI and dialect while a keyword is half
  // built. The caller's surroundings are put back before `built` is checked, so they are right on
  // the error path too.
  const Resource* saved_resource = m_current;
  std::string saved_location = std::move(m_location);
  m_current = &resource;
  m_location = std::move(location);
  ++m_depth;
  auto built = build_keywords(value, *node);
  --m_depth;
  m_current = saved_resource;
  m_location = std::move(saved_location);
  TRY(built);
  return node;
}

std::expected<void, std::string> Compiler::build_keywords(const Json& value, Node& node) {
  const Dialect& current = dialect();
  const bool ref_only = !at_least(current, SchemaDraft::draft2019_09) && value.contains("$ref");
  std::vector<std::unique_ptr<Keyword>> last;
  for (const auto& [name, member] : value.items()) {
    if (ref_only && name != "$ref") continue;
    const KeywordSpec* spec = find_keyword(name, current);
    // Nothing below an unknown keyword is compiled here; a schema in there gets a node only if a
    // reference reaches it.
    if (spec == nullptr) continue;
    TRY_ASSIGN(auto keyword, spec->make(*this, value, member));
    if (keyword == nullptr) continue;
    (spec->after_siblings ? last : node.keywords).push_back(std::move(keyword));
  }
  for (auto& keyword : last) node.keywords.push_back(std::move(keyword));
  return {};
}

std::expected<const Node*, std::string> Compiler::subschema(const Json& value,
                                                            std::string_view path) {
  // A position recorded with its own resource is built with that one's base URI and dialect; any
  // other inherits the surrounding resource. At "#/properties/a", the path "items/0" gives the
  // location "#/properties/a/items/0".
  const auto it = m_set.position_resource.find(&value);
  const Resource& resource = it != m_set.position_resource.end() ? *it->second : *m_current;
  return compile_node(value, resource, m_location + "/" + std::string(path));
}

std::expected<const Node*, std::string> Compiler::reference(std::string_view reference) {
  const std::string uri = resolve_uri(m_current->uri, reference);
  auto target = locate(uri);
  if (!target) {
    return std::unexpected("the reference " + quote_text(reference) + " at " +
                           quote_text(m_location) + " cannot be resolved: " + target.error());
  }
  // The target is built in its own resource, so its relative references and its dialect do not
  // depend on who refers to it.
  return compile_node(*target->value, *target->resource, uri);
}

// `problem` is worded to follow the location, such as "must be an array of schemas".
std::string Compiler::keyword_error(std::string_view keyword, std::string_view problem,
                                    const Json& value) const {
  return "the keyword " + quote_text(keyword) + " at " + quote_text(m_location) + " " +
         std::string(problem) + ": " + render_value(value);
}

// Repeats until a full pass adds nothing, since compiling one target can load resources with
// targets of their own. Each pass that repeats has filled at least one empty slot.
std::expected<void, std::string> Compiler::compile_dynamic_targets() {
  bool added = true;
  while (added) {
    added = false;
    // Goes by index and reads the size anew each time because compile_node() may append resources.
    // The Resource itself stays put, being held by pointer.
    for (std::size_t i = 0; i < m_set.resources.size(); ++i) {
      Resource& resource = *m_set.resources[i];
      const auto anchors = resource.dynamic_anchors;
      for (const auto& [name, value] : anchors) {
        if (resource.dynamic_anchor_nodes.contains(name)) continue;
        TRY_ASSIGN(auto node, compile_node(*value, resource, resource.uri + "#" + name));
        resource.dynamic_anchor_nodes.emplace(name, node);
        added = true;
      }
      // Only resources with a recursive anchor get a root_node here; for others it stays null.
      if (resource.recursive_anchor && resource.root_node == nullptr) {
        TRY_ASSIGN(auto node, compile_node(*resource.root, resource, resource.uri + "#"));
        resource.root_node = node;
        added = true;
      }
    }
  }
  return {};
}

}  // namespace tallyforge::support::schema_detail
