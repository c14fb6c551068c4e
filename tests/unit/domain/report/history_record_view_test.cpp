/*
 * Checks the text view of history records as whole strings. A record becomes a header line, then
 * the first line of its prompt and of its text, then its rendered events, and a blank line closes
 * it. The records are JSON built by hand, since the renderer has to cope with missing keys, wrong
 * types and values that are not objects.
 */
#include "core/domain/report/history_record_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// Keys in extra replace kind or index when they share a name, because update overwrites existing
// entries.
json record_view_event(const char* kind, std::uint64_t index, json extra = json::object()) {
  json event = {{"kind", kind}, {"index", index}};
  event.update(extra);
  return event;
}

TEST(HistoryRecordView, RendersEachRecordAsAHeaderItsFirstLinesAndItsEvents) {
  const json message = record_view_event("message", 0, {{"output", "hello\nworld"}});
  const json shell =
      record_view_event("tool_call", 1, {{"name", "shell"}, {"input", {{"command", "ls"}}}});
  // A completed result renders to nothing, so the finished run goes straight from the ls call to
  // the closing blank line.
  const json done_result = record_view_event("tool_result", 2, {{"status", "completed"}});
  const json finished = {{"timestamp", "2026-07-29T12:00:00Z"},
                         {"harness", "codex"},
                         {"status", "ok"},
                         {"prompt", "fix it\r\nplease"},
                         {"text", "done\nmore"},
                         {"events", {message, shell, done_result}}};

  // Absent header values leave their separators behind, so an empty record gives two spaces, []
  // and one more space. An incomplete run shows running in place of the timestamp and ends after
  // the brackets. An empty prompt is dropped, but an empty text keeps its label.
  const struct {
    const char* name;
    std::vector<json> records;
    std::string text;
  } cases[] = {
      {"no records", {}, "no records\n"},
      {"a finished run",
       {finished},
       "2026-07-29T12:00:00Z  [codex] ok\n"
       "  prompt: fix it\n"
       "  text: done\n"
       "  \xE2\x80\xBA hello\n"
       "    world\n"
       "  $ ls\n"
       "\n"},
      {"not an object, or empty",
       {json::array(), json("x"), json::object()},
       "  [] \n\n  [] \n\n  [] \n\n"},
      {"no timestamp, empty prompt, empty text",
       {json{{"harness", "goose"}, {"status", "error"}, {"prompt", ""}, {"text", ""}}},
       "  [goose] error\n  text: \n\n"},
      {"values of the wrong type count as absent",
       {json{{"timestamp", 1},
             {"harness", nullptr},
             {"status", "ok"},
             {"prompt", 3},
             {"events", "none"}}},
       "  [] ok\n\n"},
      {"an incomplete run",
       {json{{"type", "incomplete"}, {"run_id", "x"}, {"harness", "codex"}, {"events", {shell}}}},
       "running  [codex]\n  $ ls\n\n"},
      {"one malformed event hides them all",
       {json{{"harness", "codex"}, {"events", {shell, json{{"index", 1}}}}}},
       "  [codex] \n\n"},
      {"control characters become spaces",
       {json{{"timestamp", "t\x1b"},
             {"harness", "a\tb"},
             {"status", "ok"},
             {"prompt", "p\x07"},
             {"text", "x\ty"}}},
       "t   [a b] ok\n  prompt: p \n  text: x y\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_history_record(c.records), c.text);
  }
}

}  // namespace
}  // namespace tallyforge::domain
