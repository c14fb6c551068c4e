/*
 * Checks how a selection of harnesses, prompts and models becomes the list of runs to start. The
 * selectors are settled first, then each is combined with the prompts or models and given a model
 * from the command or the configuration. The output format is chosen per harness from what the run
 * needs and what the harness can print, with a warning if a request could not be met. The last
 * test covers a batch whose later requests fork the session of the first.
 */
#include "core/domain/run/run_candidates.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

const HarnessSpec* spec(std::string_view id) { return find_harness(id); }

using Texts = std::vector<std::string>;

// The parts of a candidate these tests compare. The defaulted equality lets whole lists be checked
// at once, order included.
struct Brief {
  std::string selector;
  std::optional<std::string> model;
  std::string prompt;
  std::optional<std::string> batch_prompt;
  bool operator==(const Brief&) const = default;
};

std::vector<Brief> brief(const std::vector<RunCandidate>& candidates) {
  std::vector<Brief> out;
  for (const RunCandidate& c : candidates) {
    out.push_back({c.selector, c.model, c.prompt, c.batch_prompt});
  }
  return out;
}

TEST(RunCandidates, SelectorTexts) {
  const std::vector<const HarnessSpec*> selection = {spec("claude-code"), spec("codex")};
  // With true the ids come from the selection and the given texts are ignored. With false the
  // texts are kept in order and repeats are dropped; codex:w and codex are different selectors, so
  // both remain.
  EXPECT_EQ(selector_texts(true, selection, Texts{"ignored"}), (Texts{"claude-code", "codex"}));
  EXPECT_EQ(selector_texts(false, selection, Texts{"codex:w", "codex", "codex:w"}),
            (Texts{"codex:w", "codex"}));
}

TEST(RunCandidates, OnePerPromptHarnessOrHarnessAndModel) {
  FileConfig config;
  // Three levels of model, each with its own name, so the expected lists show which one was used.
  // The most specific wins: variant, then harness table, then top level.
  config.model = "top";
  config.harness["claude-code"].model = "claude-table";
  config.harness["claude-code"].variant["w"].model = "variant-own";
  const std::vector<const HarnessSpec*> pair = {spec("claude-code"), spec("codex")};

  // A single prompt leaves the batch prompt unset. codex has no table of its own, so it falls back
  // to "top".
  EXPECT_EQ(
      brief(build_candidates(pair, Texts{"claude-code:w", "codex"}, Texts{"p"}, {}, config, false)),
      (std::vector<Brief>{{"claude-code:w", "variant-own", "p", {}}, {"codex", "top", "p", {}}}));

  // Two harnesses and two models give four runs, grouped by harness. Models listed for the run
  // replace the configured ones, including claude-table.
  EXPECT_EQ(brief(build_candidates(pair, Texts{"claude-code", "codex"}, Texts{"p"},
                                   Texts{"m1", "m2"}, config, false)),
            (std::vector<Brief>{{"claude-code", "m1", "p", {}},
                                {"claude-code", "m2", "p", {}},
                                {"codex", "m1", "p", {}},
                                {"codex", "m2", "p", {}}}));

  // A batch on a variant uses its harness table's model, not the variant's.
  const std::vector<const HarnessSpec*> one = {spec("claude-code")};
  // With two prompts each candidate also carries its own prompt as the batch prompt, which is how
  // it differs from a single run.
  EXPECT_EQ(
      brief(build_candidates(one, Texts{"claude-code:w"}, Texts{"a", "b"}, {}, config, false)),
      (std::vector<Brief>{{"claude-code:w", "claude-table", "a", "a"},
                          {"claude-code:w", "claude-table", "b", "b"}}));
}

// Under --control, a harness whose control mechanism takes no model (goose)
// gets none of the configured ones; the others keep theirs.
TEST(RunCandidates, AControlledHarnessThatTakesNoModelGetsNone) {
  FileConfig config;
  config.model = "top";
  config.harness["goose"].model = "goose-table";
  const std::vector<const HarnessSpec*> pair = {spec("goose"), spec("codex")};
  const Texts selectors{"goose", "codex"};
  EXPECT_EQ(brief(build_candidates(pair, selectors, Texts{"p"}, {}, config, true)),
            (std::vector<Brief>{{"goose", std::nullopt, "p", {}}, {"codex", "top", "p", {}}}));
  // Even a model listed for the run is withheld from goose, yet goose still gets its one
  // candidate.
  EXPECT_EQ(brief(build_candidates(pair, selectors, Texts{"p"}, Texts{"listed"}, config, true)),
            (std::vector<Brief>{{"goose", std::nullopt, "p", {}}, {"codex", "listed", "p", {}}}));
  // The same configuration without control, to show that the missing model above comes from the
  // flag and not from the lookup.
  EXPECT_EQ(brief(build_candidates(pair, selectors, Texts{"p"}, {}, config, false)),
            (std::vector<Brief>{{"goose", "goose-table", "p", {}}, {"codex", "top", "p", {}}}));
}

TEST(RunCandidates, OutputFormats) {
  using enum OutputFormat;
  struct Row {
    std::string name;
    std::string harness;
    FormatChoice choice;
    OutputFormat format;
  };
  // The rows show which wish wins. Control beats an explicit format, turning json into stream-json
  // on claude-code. A schema beats events where the harness has a native one; goose has none and
  // stays with text. Open history asks for json and a bound session for stream-json.
  const std::vector<Row> rows = {
      {"default", "claude-code", {}, json},
      {"events on claude-code", "claude-code", {.events_wanted = true}, stream_json},
      {"events on cursor", "cursor", {.events_wanted = true}, stream_json},
      {"events on goose", "goose", {.events_wanted = true}, text},
      {"schema beats events", "claude-code", {.events_wanted = true, .schema = true}, json},
      {"schema without a native schema", "goose", {.schema = true}, text},
      {"history telemetry", "codex", {.history_open = true}, json},
      {"bound session", "qwen", {.bound_session = true}, stream_json},
      {"explicit", "codex", {.explicit_format = text}, text},
      // A harness without a format flag prints text whatever was asked.
      {"explicit json on goose", "goose", {.explicit_format = json}, text},
      {"explicit stream-json on crush", "crush", {.explicit_format = stream_json}, text},
      {"explicit json on copilot", "copilot", {.explicit_format = json}, text},
      {"explicit stream-json on codex", "codex", {.explicit_format = stream_json}, stream_json},
      {"controlled claude-code",
       "claude-code",
       {.explicit_format = json, .controlled = true},
       stream_json},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(candidate_output_format(*spec(row.harness), row.choice), row.format);
  }
}

TEST(RunCandidates, FormatSubstitutionWarning) {
  using enum OutputFormat;
  // The arguments are the harness, the format asked for and the format used. The warning is for a
  // request that ended as text because the harness cannot print it.
  EXPECT_EQ(format_substitution_warning(*spec("goose"), json, text),
            "harness `goose` cannot print json output; it runs with text output instead");
  EXPECT_EQ(format_substitution_warning(*spec("crush"), stream_json, text),
            "harness `crush` cannot print stream-json output; it runs with text output instead");
  // Nothing requested, the request kept, or another rule (a native schema) changed it.
  EXPECT_EQ(format_substitution_warning(*spec("goose"), std::nullopt, text), std::nullopt);
  EXPECT_EQ(format_substitution_warning(*spec("goose"), text, text), std::nullopt);
  EXPECT_EQ(format_substitution_warning(*spec("claude-code"), stream_json, json), std::nullopt);
}

TEST(RunCandidates, ForkedBatchRequests) {
  std::vector<LaunchRequest> requests(3);
  // Both fields are set on all three requests, so that the checks below can tell a cleared field
  // from one that was never set.
  for (LaunchRequest& request : requests) {
    request.system = "system";
    request.native_schema = true;
  }
  // The first request is left as it was, since it is the one that opens the session. The others
  // resume "sid" as forks and lose their system prompt and native schema.
  fork_from_warm_up(requests, "sid");
  EXPECT_EQ(requests[0].resume_id, std::nullopt);
  EXPECT_EQ(requests[0].system, "system");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].resume_id, "sid");
    EXPECT_TRUE(requests[i].fork);
    EXPECT_EQ(requests[i].system, std::nullopt);
    EXPECT_FALSE(requests[i].native_schema);
  }
}

}  // namespace
}  // namespace tallyforge::domain
