// Structured answers: `run --schema` asks every harness for one JSON value
// that conforms to a JSON Schema.
//
// Offers: compiling the schema once per run (`compile_schema`), finding the
// JSON value in an attempt's answer, including a value embedded in prose or
// in a fenced block (`extract_structured_answer`, `json_from_text`,
// `first_embedded_json`), validating it with every error listed, and the
// prompt that asks again after a failed answer (`retry_prompt`), plus the
// instruction sentence that carries the schema in a first prompt.
//
// Leaves out: reading the schema file and deciding when to retry (the run
// engine's), and putting the texts into launch plans.
//
// Failure: only compile_schema fails, with a `SchemaCompileError` whose
// reason the caller reports as "invalid --schema: {reason}". An answer
// without JSON is not a failure: it is an invalid answer with one error. A
// check given a stop check gives nothing when it was stopped: the caller
// decides what an unfinished check means for its attempt.
//
// Thread-safety: pure functions; a CompiledSchema is immutable and may be
// shared by every attempt of a run.
#pragma once

#include "core/support/json/json_box.hpp"
#include "core/support/json_schema/json_schema.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyforge::domain {

// Put after the prompt, directly followed by the schema text, for a harness
// that cannot take the schema natively.
inline constexpr std::string_view k_schema_instruction =
    "You must respond with a single JSON value that strictly conforms to the following JSON "
    "Schema. Output ONLY that JSON value \u2014 no prose, no explanation, and no Markdown code "
    "fences. JSON Schema: ";

// The one error of an answer in which no JSON value was found.
inline constexpr std::string_view k_no_json_value =
    "no JSON value could be extracted from the response";

struct CompiledSchema {
  std::string schema_text;  // the schema as compact JSON with sorted keys, as prompts carry it
  support::JsonSchema validator;
  support::JsonBox schema;  // always holds the parsed schema
};

// Why a schema could not be used, e.g. "schema is not valid JSON: ..." or
// "not a valid JSON Schema: ...".
struct SchemaCompileError {
  std::string reason;
};

struct StructuredAnswer {
  std::vector<std::string> errors;  // in the validator's order; empty when the value conforms
  support::JsonBox value;           // the value found, conforming or not

  bool valid() const { return value.has_value() && errors.empty(); }
};

std::expected<CompiledSchema, SchemaCompileError> compile_schema(std::string_view text);

// `native`: the harness took the schema itself and reports the value as the
// "structured_output" member of its one JSON result object on stdout.
StructuredAnswer extract_structured_answer(const CompiledSchema& schema, bool native,
                                           std::string_view answer, std::string_view stdout_text);
// The same, bounded: nothing when `should_stop` stopped the validation
// before it was done.
std::optional<StructuredAnswer> extract_structured_answer(const CompiledSchema& schema, bool native,
                                                          std::string_view answer,
                                                          std::string_view stdout_text,
                                                          support::StopCheck should_stop);

// The JSON value of an answer: the whole trimmed text, else the first fenced
// block, else the first value embedded in the text.
std::optional<nlohmann::json> json_from_text(std::string_view text);

// The JSON value that starts at the first "[" or "{" of `text`, with any text
// after it; nothing when that bracket does not start a value.
std::optional<nlohmann::json> first_embedded_json(std::string_view text);

std::string retry_prompt(std::string_view schema_text, std::string_view previous,
                         const std::vector<std::string>& errors);

}  // namespace tallyforge::domain
