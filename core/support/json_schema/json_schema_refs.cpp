// Schema resources and reference resolution.
//
// Every document (the schema itself, each fetched remote, each built-in
// metaschema) is scanned once when it arrives. The scan walks the positions
// that hold subschemas, never the values of `enum`, `const` or unknown
// keywords, so an "$id" inside those stays plain data. It records, for each
// schema position, the resource it belongs to (its base URI), and per
// resource its `$anchor`, `$dynamicAnchor`, `$recursiveAnchor` and, for
// drafts 4 to 7, its location-independent "#name" ids.
//
// A reference is then: resolve against the base, find the document (loading
// it through the built-in metaschemas, then the caller's resolver), and
// follow the fragment, a JSON pointer or an anchor name. A pointer may lead
// into a position the scan never saw (inside an unknown keyword); that
// position is scanned on arrival, belonging to the nearest scanned ancestor.
#include "core/support/json_schema/json_schema_internal.hpp"
#include "core/support/json_schema/json_schema_metaschemas.hpp"
#include "core/support/json_schema/json_schema_uri.hpp"
#include "core/support/try.hpp"

#include <array>
#include <exception>

namespace tallyforge::support::schema_detail {
namespace {

// Nesting past this depth is left unrecorded, which bounds the recursion of scan. locate restarts
// at depth 0 when a pointer leads to such a position, so it can still be reached.
constexpr int k_max_scan_depth = 500;

constexpr std::array<std::pair<std::string_view, SchemaDraft>, 5> k_known_metaschemas{{
    {"http://json-schema.org/draft-04/schema", SchemaDraft::draft4},
    {"http://json-schema.org/draft-06/schema", SchemaDraft::draft6},
    {"http://json-schema.org/draft-07/schema", SchemaDraft::draft7},
    {"https://json-schema.org/draft/2019-09/schema", SchemaDraft::draft2019_09},
    {"https://json-schema.org/draft/2020-12/schema", SchemaDraft::draft2020_12},
}};

// Keywords whose value is one subschema, an array of them, or a map of them.
constexpr std::array<std::string_view, 12> k_single_subschemas{"additionalItems",
                                                               "additionalProperties",
                                                               "not",
                                                               "if",
                                                               "then",
                                                               "else",
                                                               "contains",
                                                               "propertyNames",
                                                               "items",
                                                               "unevaluatedItems",
                                                               "unevaluatedProperties",
                                                               "contentSchema"};
// "items" is in this list and the one above because it may hold one schema or, before 2020-12, an
// array of them. The type checks in scan let only one of the two loops act on a given value.
constexpr std::array<std::string_view, 5> k_array_subschemas{"allOf", "anyOf", "oneOf", "items",
                                                             "prefixItems"};
constexpr std::array<std::string_view, 6> k_map_subschemas{
    "properties", "patternProperties", "definitions", "$defs", "dependentSchemas", "dependencies"};

// Reads the keys of a "$vocabulary" object by their last path segment, so a URI ending in
// "/vocab/validation" sets vocab_validation. The core bit is set even for an empty object, other
// names are ignored, and an entry counts whether its value is true or false.
unsigned vocabulary_bits(const Json& declared, SchemaDraft draft) {
  unsigned bits = vocab_core;
  for (const auto& [uri, required] : declared.items()) {
    const auto slash = uri.rfind('/');
    const std::string_view name =
        std::string_view(uri).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "applicator") {
      bits |= vocab_applicator;
      // Draft 2019-09 keeps the unevaluated keywords in its applicator vocabulary; 2020-12 gives
      // them one of their own.
      if (draft == SchemaDraft::draft2019_09) bits |= vocab_unevaluated;
    } else if (name == "unevaluated") {
      bits |= vocab_unevaluated;
    } else if (name == "validation") {
      bits |= vocab_validation;
    }
  }
  return bits;
}

}  // namespace

Dialect Compiler::dialect_of(const Json& schema, const Dialect& inherited) {
  if (!schema.is_object()) return inherited;
  const auto declared = schema.find("$schema");
  if (declared == schema.end() || !declared->is_string()) return inherited;
  // The table holds URIs without a fragment, so the common draft-07 spelling with a trailing "#"
  // matches only once that is cut off.
  const std::string uri = split_fragment(declared->get<std::string>()).document;
  for (const auto& [known, draft] : k_known_metaschemas) {
    if (uri == known) return Dialect{draft, vocab_all};
  }
  // A custom metaschema: its own dialect, narrowed to the vocabularies it
  // declares. One that cannot be found leaves the inherited dialect.
  if (m_loading.contains(uri)) return inherited;
  // Loading a metaschema runs dialect_of on its own "$schema", which may name itself or lead back
  // here. Its URI enters by_uri only after that call, so this set is what ends the loop: the inner
  // call finds the URI and returns the inherited dialect.
  m_loading.insert(uri);
  auto meta = load_document(uri, inherited);
  m_loading.erase(uri);
  if (!meta) return inherited;
  Dialect dialect = (*meta)->dialect;
  const Json& root = *(*meta)->root;
  if (at_least(dialect, SchemaDraft::draft2019_09) && root.is_object()) {
    if (const auto vocabulary = root.find("$vocabulary");
        vocabulary != root.end() && vocabulary->is_object()) {
      // The bits replace those of the metaschema's own dialect, while the draft stays the one its
      // "$schema" led to.
      dialect.vocabularies = vocabulary_bits(*vocabulary, dialect.draft);
    }
  }
  return dialect;
}

std::expected<Resource*, std::string> Compiler::load_document(const std::string& uri,
                                                              const Dialect& inherited) {
  // Besides loaded documents, by_uri holds the resources that scan found under an embedded id, so
  // a reference to one of those needs no fetch. Failures are not stored, and a later reference to
  // the same URI asks the resolver again.
  if (const auto it = m_set.by_uri.find(uri); it != m_set.by_uri.end()) return it->second;
  std::optional<Json> document;
  // Built-in texts come first, so the resolver is never asked for a URI they cover.
  if (const auto text = builtin_metaschema(uri)) {
    document = Json::parse(*text);
  } else if (m_options.resolver) {
    try {
      document = m_options.resolver(uri);
    } catch (const std::exception& error) {
      return std::unexpected("fetching " + quote_text(uri) + " failed: " + error.what());
    }
  }
  if (!document) return std::unexpected("no document is known for " + quote_text(uri));
  return add_document(std::move(*document), uri, inherited);
}

// The resource root, the anchors and the keys of position_resource are addresses inside the stored
// document. Elements of m_set.documents must therefore neither move nor change once they are added
// here.
Resource* Compiler::add_document(Json document, const std::string& uri, const Dialect& inherited) {
  const Json& root = m_set.documents.emplace_back(std::move(document));
  auto owned = std::make_unique<Resource>();
  Resource* resource = owned.get();
  resource->uri = uri;
  resource->root = &root;
  // The dialect has to be set before the scan, which uses it to choose between "id" and "$id" and
  // to decide which anchor keywords count. This call may itself load and scan other documents.
  resource->dialect = dialect_of(root, inherited);
  m_set.resources.push_back(std::move(owned));
  m_set.by_uri.emplace(uri, resource);
  scan(root, resource, 0);
  return resource;
}

void Compiler::scan(const Json& value, Resource* resource, int depth) {
  // A position that is already recorded keeps its resource, and its subtree is not walked again.
  if (depth > k_max_scan_depth || m_set.position_resource.contains(&value)) return;
  if (!value.is_object()) {
    m_set.position_resource.emplace(&value, resource);
    return;
  }
  Resource* current = resource;
  const bool legacy = !at_least(resource->dialect, SchemaDraft::draft2019_09);
  // Up to draft 7 a "$ref" makes its sibling keywords void, so an id beside it must not change the
  // base URI. Subschemas beside it, such as "definitions", are still scanned because other
  // references may point there.
  const bool ref_hides_siblings = legacy && value.contains("$ref");
  const auto id = value.find(resource->dialect.draft == SchemaDraft::draft4 ? "id" : "$id");
  if (!ref_hides_siblings && id != value.end() && id->is_string()) {
    const auto [document, fragment] = split_fragment(id->get<std::string>());
    // An id of "#node" splits into an empty document and the fragment "node": it opens no new
    // resource, and in the older drafts only names an anchor in the present one.
    if (!document.empty()) {
      const std::string uri = resolve_uri(resource->uri, document);
      // An id at the root renames the resource instead of opening another. The URI it was loaded
      // by stays in by_uri, so both find it.
      if (&value == resource->root) {
        resource->uri = uri;
        m_set.by_uri.emplace(uri, resource);
      } else {
        auto owned = std::make_unique<Resource>();
        current = owned.get();
        current->uri = uri;
        current->root = &value;
        current->dialect = dialect_of(value, resource->dialect);
        m_set.resources.push_back(std::move(owned));
        // emplace keeps the first entry, so when two schemas claim the same URI, the one
        // registered earlier is the one references reach.
        m_set.by_uri.emplace(uri, current);
      }
    }
    if (legacy && !fragment.empty()) current->anchors.emplace(fragment, &value);
  }
  if (!legacy) {
    if (const auto anchor = value.find("$anchor"); anchor != value.end() && anchor->is_string()) {
      current->anchors.emplace(anchor->get<std::string>(), &value);
    }
    const auto dynamic = value.find("$dynamicAnchor");
    if (current->dialect.draft == SchemaDraft::draft2020_12 && dynamic != value.end() &&
        dynamic->is_string()) {
      // A dynamic anchor is also entered as a plain one, so that an ordinary "#name" reference
      // finds it.
      current->anchors.emplace(dynamic->get<std::string>(), &value);
      current->dynamic_anchors.emplace(dynamic->get<std::string>(), &value);
    }
    const auto recursive = value.find("$recursiveAnchor");
    if (current->dialect.draft == SchemaDraft::draft2019_09 && recursive != value.end() &&
        recursive->is_boolean() && recursive->get<bool>() && &value == current->root) {
      current->recursive_anchor = true;
    }
  }
  m_set.position_resource.emplace(&value, current);

  for (const auto name : k_single_subschemas) {
    const auto it = value.find(name);
    if (it != value.end() && (it->is_object() || it->is_boolean())) scan(*it, current, depth + 1);
  }
  for (const auto name : k_array_subschemas) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_array()) continue;
    for (const auto& item : *it) scan(item, current, depth + 1);
  }
  for (const auto name : k_map_subschemas) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_object()) continue;
    for (const auto& [key, member] : it->items()) {
      // A member of "dependencies" may be an array of property names instead of a schema; such
      // arrays are passed over.
      if (member.is_object() || member.is_boolean()) scan(member, current, depth + 1);
    }
  }
}

std::expected<Target, std::string> Compiler::locate(std::string_view uri) {
  const auto [document, fragment] = split_fragment(uri);
  // The dialect passed here matters only if the document is newly loaded and its own "$schema"
  // settles none.
  TRY_ASSIGN(Resource * resource,
             load_document(document, m_current != nullptr ? m_current->dialect : Dialect{}));
  if (fragment.empty()) return Target{resource->root, resource};
  // A non-empty JSON pointer starts with "/", so any other fragment is an anchor name.
  if (fragment.front() != '/') {
    const auto anchor = resource->anchors.find(fragment);
    if (anchor == resource->anchors.end()) {
      return std::unexpected("no anchor " + quote_text(fragment) + " in " +
                             quote_text(resource->uri));
    }
    // The lookup cannot miss, because scan records the position of a schema in the same call that
    // enters its anchors. The owner is looked up there, not assumed to be the resource searched.
    return Target{anchor->second, m_set.position_resource.at(anchor->second)};
  }
  const auto tokens = pointer_tokens(fragment);
  if (!tokens) return std::unexpected(quote_text(fragment) + " is not a JSON pointer");
  const Json* at = resource->root;
  Resource* in = resource;
  for (const auto& token : *tokens) {
    if (at->is_object() && at->contains(token)) {
      at = &(*at)[token];
    } else if (at->is_array() && !token.empty() &&
               token.find_first_not_of("0123456789") == std::string::npos &&
               (token.size() == 1 || token.front() != '0') && token.size() < 10 &&
               std::stoul(token) < at->size()) {
      // An index has at most nine digits, so std::stoul cannot overflow. "0" and "12" are accepted
      // if in range, while "01" and "-" are refused.
      at = &(*at)[std::stoul(token)];
    } else {
      return std::unexpected("nothing is at " + quote_text(fragment) + " in " +
                             quote_text(resource->uri));
    }
    // The pointer may cross into an embedded resource, so the owner is updated at each recorded
    // step. Unrecorded steps keep the last one, which then supplies the base URI and dialect for
    // the scan below.
    if (const auto it = m_set.position_resource.find(at); it != m_set.position_resource.end()) {
      in = it->second;
    }
  }
  // This must come before the final lookup, whose at() would throw for an unrecorded position.
  // Starting at depth 0 ensures the target gets recorded, whatever its JSON type.
  if (!m_set.position_resource.contains(at)) scan(*at, in, 0);
  return Target{at, m_set.position_resource.at(at)};
}

}  // namespace tallyforge::support::schema_detail
