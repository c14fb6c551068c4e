// Rendering a report in the form the user asked for: pretty JSON, compact
// JSON or the report's own text view.
//
// Offers ReportForms (what the printer needs of a report type: its JSON writer and
// its text renderer) and render_report, which builds the whole output text in
// memory. Printing it is the printer's job (core/io/printer.hpp).
//
// Leaves out the documents themselves: each report type brings its own
// writer and renderer. A JSON form is the document followed by exactly one
// "\n"; a text view is returned exactly as its renderer made it.
//
// Failure: only the report's JSON writer can fail (say, a value with no JSON
// form); the writer's error is returned and no text is produced. Pure; safe
// on any thread as far as the report's own functions are.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/domain/report/emit_format.hpp"
#include "core/support/json/json_error.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

// The `schema_version` of every document a command prints on standard
// output (run, list, detect, config, sync).
inline constexpr std::string_view k_report_schema_version = "0.12";

// One report type as the printer sees it. write_json writes the whole
// document into the writer it is given, in whichever layout that writer has,
// and declares a failure with JsonWriter::fail. render_text returns the whole
// text view. json_size, when given, guesses the size of the JSON text from
// above, so that a large document is written into storage reserved once
// instead of a buffer that doubles (holding its old and new storage at once)
// as it grows; the guess changes no byte of the output.
//
// stream_json says the JSON form may be printed while it is written, a chunk
// at a time, rather than rendered whole first. Only a document whose writer
// cannot fail but by misuse says so (the run report, which can be several
// times the size of a harness's output): a failure part way would leave half
// a document printed.
struct ReportForms {
  std::function<void(support::JsonWriter&)> write_json;
  std::function<std::string()> render_text;
  std::function<std::size_t()> json_size = {};
  bool stream_json = false;
};

// The forms of one document from its JSON writer and its text renderer;
// `report` must outlive the result.
template <class Report>
ReportForms report_forms(const Report& report,
                         void (*write_json)(support::JsonWriter&, const Report&),
                         std::string (*render_text)(const Report&)) {
  return ReportForms{
      [&report, write_json](support::JsonWriter& writer) { write_json(writer, report); },
      [&report, render_text] { return render_text(report); },
  };
}

// The bytes to print for the report in the given form.
std::expected<std::string, support::JsonError> render_report(const ReportForms& report,
                                                             EmitFormat format);

}  // namespace tallyforge::domain
