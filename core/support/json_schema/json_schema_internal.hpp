// The inside of the JSON Schema validator, shared by its source files only.
//
// A schema compiles into a graph of `Node`s, one per schema position that is
// ever evaluated, each holding the `Keyword`s that apply in its dialect.
// References are resolved while compiling, so a `$ref` keyword holds the node
// it points to (cycles are fine: nodes are cached by their JSON position
// before their keywords are built). Only `$dynamicRef` and `$recursiveRef`
// finish their resolution while validating, by looking through the dynamic
// scope, the stack of schema resources entered so far.
//
// Everything here is immutable once compile() returns, except `Evaluation`,
// which is the state of one validate() call.
#pragma once

#include "core/support/json_schema/json_schema.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallyforge::support::schema_detail {

using Json = nlohmann::json;

// Keyword families a dialect enables; drafts 4 to 7 enable all of them, later
// drafts those their metaschema's `$vocabulary` lists.
enum Vocabulary : unsigned {
  vocab_core = 1U << 0U,
  vocab_applicator = 1U << 1U,
  vocab_unevaluated = 1U << 2U,
  vocab_validation = 1U << 3U,
  vocab_all = 0xFFU,
};

struct Dialect {
  SchemaDraft draft = SchemaDraft::draft2020_12;
  unsigned vocabularies = vocab_all;
};

inline bool at_least(const Dialect& dialect, SchemaDraft draft) {
  return static_cast<int>(dialect.draft) >= static_cast<int>(draft);
}

struct Node;

// A schema resource: a document root or a subschema with its own `$id`.
struct Resource {
  std::string uri;  // absolute, without fragment
  const Json* root = nullptr;
  Dialect dialect;
  std::map<std::string, const Json*, std::less<>> anchors;
  std::map<std::string, const Json*, std::less<>> dynamic_anchors;
  bool recursive_anchor = false;
  // Filled after the main compile, for the dynamic references.
  std::map<std::string, const Node*, std::less<>> dynamic_anchor_nodes;
  const Node* root_node = nullptr;
};

// The annotations of one successful schema evaluation that
// `unevaluatedProperties` and `unevaluatedItems` read.
struct Evaluated {
  bool all_properties = false;
  std::set<std::string, std::less<>> properties;
  bool all_items = false;
  std::vector<bool> items;

  void merge(const Evaluated& other);
  void mark_item(std::size_t index);
  bool has_item(std::size_t index) const;
  bool has_property(std::string_view name) const;
};

class Evaluation;
class EcmaRegex;

class Keyword {
 public:
  explicit Keyword(std::string name) : m_name(std::move(name)) {}
  virtual ~Keyword() = default;
  Keyword(const Keyword&) = delete;
  Keyword& operator=(const Keyword&) = delete;

  // False when the instance fails; errors go through `evaluation`.
  virtual bool evaluate(Evaluation& evaluation, const Json& instance,
                        Evaluated& evaluated) const = 0;
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

struct Node {
  bool is_boolean = false;
  bool boolean_value = true;
  const Resource* resource = nullptr;
  std::vector<std::unique_ptr<Keyword>> keywords;  // `unevaluated*` come last
};

// Where validation currently is, in the instance and in the schema.
struct PathSegment {
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

class Evaluation {
 public:
  // `should_stop`, when given, must outlive the evaluation.
  explicit Evaluation(std::vector<ValidationError>* errors, const StopCheck* should_stop = nullptr)
      : m_errors(errors), m_should_stop(should_stop) {}

  // Evaluates `node` at the current instance location.
  bool evaluate(const Node& node, const Json& instance, Evaluated& evaluated);
  // The same at a member or item of the current instance.
  bool evaluate_member(const Node& node, const Json& instance, std::string_view name,
                       Evaluated& evaluated);
  bool evaluate_item(const Node& node, const Json& instance, std::size_t index,
                     Evaluated& evaluated);
  // Evaluates without reporting errors (for anyOf, not, contains, ...).
  bool probe(const Node& node, const Json& instance, Evaluated& evaluated);

  // Records an error at the current locations (dropped while probing, and
  // once stopped).
  void fail(std::string message);
  bool reporting() const { return m_errors != nullptr; }

  // Whether to stop here: true once the stop check has said so. Once
  // stopped, evaluate() and search() return false at once.
  bool should_stop();
  bool stopped() const { return m_stopped; }

  // A search with a pattern of the schema; the error text when it gave no
  // verdict. A text a pattern ran out of its backtracking limit on is not
  // searched with it again in this evaluation: it fails the same way at
  // once. Every other text is searched.
  std::expected<bool, std::string> search(const EcmaRegex& regex, std::string_view text);

  const std::vector<const Resource*>& dynamic_scope() const { return m_scope; }
  // Renames the innermost keyword of the schema path, for a keyword that
  // evaluates its siblings (`if` running `then`).
  void rename_keyword(std::string_view name) { m_keyword_path.back().name = name; }

  // Scoped pushes of schema path segments.
  class KeywordStep {
   public:
    KeywordStep(Evaluation& evaluation, PathSegment segment) : m_evaluation(evaluation) {
      m_evaluation.m_keyword_path.push_back(segment);
    }
    ~KeywordStep() { m_evaluation.m_keyword_path.pop_back(); }
    KeywordStep(const KeywordStep&) = delete;
    KeywordStep& operator=(const KeywordStep&) = delete;

   private:
    Evaluation& m_evaluation;
  };

 private:
  struct Active {
    const Node* node;
    const Json* instance;
  };

  std::vector<ValidationError>* m_errors;
  const StopCheck* m_should_stop;
  bool m_stopped = false;
  // Pattern, then text, of the searches that ran out of their limit, with
  // the failure they gave.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> m_over_limit;
  std::vector<PathSegment> m_instance_path;
  std::vector<PathSegment> m_keyword_path;
  std::vector<const Resource*> m_scope;
  std::vector<Active> m_active;
};

// Owns everything a compiled schema points into.
class CompiledSet {
 public:
  std::deque<Json> documents;  // stable addresses
  std::vector<std::unique_ptr<Resource>> resources;
  std::map<std::string, Resource*, std::less<>> by_uri;
  std::unordered_map<const Json*, Resource*> position_resource;
  std::unordered_map<const Json*, std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
};

// A reference target: a JSON position and the resource it lies in.
struct Target {
  const Json* value = nullptr;
  Resource* resource = nullptr;
};

class Compiler {
 public:
  Compiler(CompiledSet& set, const SchemaOptions& options) : m_set(set), m_options(options) {}

  std::expected<const Node*, std::string> compile_root(const Json& schema);

  // For keyword factories: the node being built and its surroundings.
  const Dialect& dialect() const { return m_current->dialect; }
  const Resource& resource() const { return *m_current; }
  // Compiles a subschema of the schema being built; `path` names it for
  // messages, relative to that schema ("properties/a").
  std::expected<const Node*, std::string> subschema(const Json& value, std::string_view path);
  // Compiles what a reference (resolved against the current base) points to.
  std::expected<const Node*, std::string> reference(std::string_view reference);
  // The resource of an absolute URI, loading it when needed.
  std::expected<Target, std::string> locate(std::string_view uri);
  // Where the schema being built is, for messages ("#/properties/a").
  const std::string& location() const { return m_location; }
  std::string keyword_error(std::string_view keyword, std::string_view problem,
                            const Json& value) const;

  // After the main compile: nodes for every dynamic anchor and recursive root.
  std::expected<void, std::string> compile_dynamic_targets();

 private:
  std::expected<const Node*, std::string> compile_node(const Json& value, const Resource& resource,
                                                       std::string location);
  std::expected<void, std::string> build_keywords(const Json& value, Node& node);

  // References (json_schema_refs.cpp).
  std::expected<Resource*, std::string> load_document(const std::string& uri,
                                                      const Dialect& inherited);
  Resource* add_document(Json document, const std::string& uri, const Dialect& inherited);
  void scan(const Json& value, Resource* resource, int depth);
  Dialect dialect_of(const Json& schema, const Dialect& inherited);

  CompiledSet& m_set;
  const SchemaOptions& m_options;
  const Resource* m_current = nullptr;
  std::string m_location;
  int m_depth = 0;
  std::set<std::string, std::less<>> m_loading;  // metaschemas being read, against `$schema` loops
};

// Keyword construction: each returns nullptr for a keyword that has no effect
// of its own (a sibling reads it), or an error text.
using KeywordResult = std::expected<std::unique_ptr<Keyword>, std::string>;
using KeywordFactory = KeywordResult (*)(Compiler& compiler, const Json& schema, const Json& value);

struct KeywordSpec {
  std::string_view name;
  SchemaDraft first;
  SchemaDraft last;
  unsigned vocabulary;
  KeywordFactory make;
  bool after_siblings = false;  // evaluated once every other keyword has run
};

// The applicator keywords (json_schema_applicators.cpp) and the assertions
// (json_schema_assertions.cpp).
std::vector<KeywordSpec> applicator_keywords();
std::vector<KeywordSpec> assertion_keywords();

// JSON equality where 1 and 1.0 are equal and object member order is moot.
bool json_equal(const Json& a, const Json& b);
// -1, 0 or 1; both must be numbers.
int compare_numbers(const Json& a, const Json& b);
// A value for a message: compact JSON, cut after 80 bytes with "…".
std::string render_value(const Json& value);
std::string quote_text(std::string_view text);
// Whether arrays and objects nest more than `limit` levels (checked without recursion).
bool nesting_exceeds(const Json& value, std::size_t limit);

}  // namespace tallyforge::support::schema_detail
