/*
 * Checks that render_report picks the JSON callback or the text callback by format, and what it
 * does to their output. JSON gains one final newline, text passes through untouched, and a failed
 * writer yields its error in place of any JSON. The forms are plain lambdas, so no real report is
 * needed.
 */
#include "core/domain/report/report_format.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// The text lambda captures its string by value, because it runs after this function has returned.
ReportForms sample_forms(std::string text_view) {
  return ReportForms{
      [](support::JsonWriter& w) {
        w.begin_object().member("schema_version", "0.12").key("results").begin_array().end_array();
        w.key("ok").value(true).end_object();
      },
      [text_view] { return text_view; },
  };
}

TEST(RenderReport, JsonFormsEndWithExactlyOneNewline) {
  const auto report = sample_forms("unused");
  EXPECT_EQ(render_report(report, EmitFormat::compact_json),
            "{\"schema_version\":\"0.12\",\"results\":[],\"ok\":true}\n");
  EXPECT_EQ(render_report(report, EmitFormat::pretty_json),
            "{\n  \"schema_version\": \"0.12\",\n  \"results\": [],\n  \"ok\": true\n}\n");
}

TEST(RenderReport, TextViewIsWrittenExactlyAsRendered) {
  for (const char* view : {"one line\n", "no final newline", ""}) {
    SCOPED_TRACE(view);
    const auto report = sample_forms(view);
    EXPECT_EQ(render_report(report, EmitFormat::text), view);
    EXPECT_EQ(render_report(report, EmitFormat::text_explicit), view);
  }
}

TEST(RenderReport, SizeGuessChangesNoByte) {
  // Below, at and far above the document's size: only the storage differs.
  for (const std::size_t guess :
       {std::size_t{0}, std::size_t{3}, std::size_t{49}, std::size_t{1} << 20}) {
    SCOPED_TRACE(guess);
    ReportForms report = sample_forms("unused");
    // The compact form is 48 characters plus a newline, hence the guess of 49; the pretty form is
    // longer, so the same guess falls short there.
    report.json_size = [guess] { return guess; };
    EXPECT_EQ(render_report(report, EmitFormat::compact_json),
              "{\"schema_version\":\"0.12\",\"results\":[],\"ok\":true}\n");
    EXPECT_EQ(render_report(report, EmitFormat::pretty_json),
              "{\n  \"schema_version\": \"0.12\",\n  \"results\": [],\n  \"ok\": true\n}\n");
  }
}

TEST(RenderReport, WriterFailureGivesTheWriterErrorAndNoText) {
  const ReportForms report{
      [](support::JsonWriter& w) {
        w.begin_object();
        w.fail("socket path is not valid UTF-8");
        w.end_object();
      },
      [] { return std::string("text"); },
  };
  const auto rendered = render_report(report, EmitFormat::pretty_json);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().text(), "socket path is not valid UTF-8");
  // The JSON failure does not reach the text format, which returns its own callback's string.
  EXPECT_EQ(render_report(report, EmitFormat::text), "text");
}

}  // namespace
}  // namespace tallyforge::domain
