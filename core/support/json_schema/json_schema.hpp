// JSON Schema validation on nlohmann::json values.
//
// Offers: compiling a schema once into a reusable, immutable `JsonSchema` and
// validating any number of instances against it, each validation listing
// every error with its instance location, keyword location and message.
// Drafts 4, 6, 7, 2019-09 and 2020-12 are understood (chosen by `$schema`,
// else by `SchemaOptions::default_draft`; a `$schema` naming no known draft
// is read as a custom metaschema for its `$vocabulary`, and one that cannot be
// found counts as absent), with `$ref`, `$dynamicRef`,
// `$recursiveRef`, embedded resources, anchors and vocabularies. Remote
// documents come from an injectable resolver; the metaschemas of the five
// drafts are built in. Patterns use ECMA-262 syntax, translated to RE2.
//
// Leaves out: `format` and the content keywords are annotations only (never
// asserted); no network access of any kind; no output formats beyond the flat
// error list.
//
// Failure: nothing throws. A schema that cannot be compiled (a keyword with a
// value of the wrong shape, an unresolvable reference, a pattern RE2 cannot
// express) is a `SchemaError` value. Validation itself never fails: problems
// met while validating (a reference cycle that makes no progress, nesting
// deeper than the limit, a pattern that backtracks past its limit) are
// reported as validation errors. A text a pattern ran out of its limit on is
// not searched with it again in the same validation (the same text met
// again gets the same error at once), but every other text is, so a string
// the pattern matches is never reported. A caller that must bound a
// validation in time passes a stop check; a stopped validation gives no
// errors, only `ValidationStopped`.
//
// Thread-safety: a compiled JsonSchema is immutable and may be shared by any
// number of threads validating at once. The resolver is only called during
// compile(); the stop check only on the validating thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/support/function_ref.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyforge::support {

enum class SchemaDraft { draft4, draft6, draft7, draft2019_09, draft2020_12 };

// Why a schema could not be compiled, as one lower-case sentence.
struct SchemaError {
  std::string message;
};

struct ValidationError {
  std::string instance_location;  // JSON pointer into the instance, "" for the root
  std::string keyword_location;   // JSON pointer through the schema, references included
  std::string message;
};

// Looks up a remote document by its absolute URI (without fragment); nullopt
// when it is unknown.
using SchemaResolver = std::function<std::optional<nlohmann::json>(std::string_view uri)>;

struct SchemaOptions {
  // The draft of a schema without `$schema`, and of fetched documents without one.
  SchemaDraft default_draft = SchemaDraft::draft2020_12;
  // Consulted after the built-in metaschemas; empty means no remote documents.
  SchemaResolver resolver;
};

// Asked again and again while a validation runs (at each schema position,
// before each pattern search, and between the rows of a uniqueItems
// comparison); true stops the validation. It should be cheap: a flag, a
// clock.
using StopCheck = FunctionRef<bool()>;

// A validation that its stop check ended before it was done.
struct ValidationStopped {};

namespace schema_detail {
class CompiledSet;
}

class JsonSchema {
 public:
  // Compiles `schema` (copied, so the caller's value may go away).
  static std::expected<JsonSchema, SchemaError> compile(const nlohmann::json& schema,
                                                        const SchemaOptions& options = {});

  // Every error of `instance`, in schema keyword order; empty when it conforms.
  std::vector<ValidationError> validate(const nlohmann::json& instance) const;
  // The same, unless `should_stop` says stop first.
  std::expected<std::vector<ValidationError>, ValidationStopped> validate(
      const nlohmann::json& instance, StopCheck should_stop) const;
  bool is_valid(const nlohmann::json& instance) const;

 private:
  explicit JsonSchema(std::shared_ptr<const schema_detail::CompiledSet> set)
      : m_set(std::move(set)) {}

  std::shared_ptr<const schema_detail::CompiledSet> m_set;
};

// One line for a person or a model: the message, preceded by the instance
// location and ": " unless the error is about the whole instance.
std::string describe(const ValidationError& error);

}  // namespace tallyforge::support
