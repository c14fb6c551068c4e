// The refusals of a `run` request that depend only on its shape and on the
// registry: every impossible combination of harnesses, prompts, models,
// resume, control, streaming, permission mode, reasoning and timeout is
// turned away here, before any harness process, temporary file or socket
// exists.
//
// Offers the capability checks (batch, resume, fork, mode, reasoning), the
// shape checks the run driver makes in a fixed order (chain conflicts, the
// `--control` rules, the multi-model rules, then batch, resume and fork),
// the stream check, the per-candidate control check, the deadline check and
// the approval-wait warning text.
//
// Leaves out where the inputs come from (the driver resolves every setting
// from the request and the configuration) and the named-session checks.
//
// Failure: each check returns the CoreError of the first refusal; the texts
// list capable harnesses by registry id in registry order, joined by ", ".
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

// The selected harnesses in selection order (a record may repeat, one entry
// per selected identity).
using Candidates = std::span<const HarnessSpec* const>;

// The facts of a request that its shape checks read.
struct RunShape {
  Candidates candidates{};
  std::size_t prompt_count = 1;
  std::size_t model_count = 0;
  bool fallback = true;            // the effective run mode is fallback
  bool run_mode_explicit = false;  // `--run-mode` or config `run_mode` was set
  bool resume = false;             // `--resume` was given
  bool fork = false;               // `--fork`, counted only with `--resume`
  bool control = false;
  bool session = false;  // `--session` was given
  bool schema = false;
  bool stream = false;
  std::optional<OutputFormat> explicit_format{};
  PermissionMode mode = PermissionMode::default_;

  bool batch() const noexcept { return prompt_count > 1; }
  bool multi_model() const noexcept { return model_count >= 2; }
  // One candidate with a batch or a resume is a single-harness run, not a
  // chain, even under the fallback run mode.
  bool chain() const noexcept {
    return fallback && !(candidates.size() == 1 && (batch() || resume));
  }
  // A not-installed harness fails the run: asked for, or implied by a
  // one-harness fallback run that is not a chain.
  bool strict_availability(bool require_available) const noexcept {
    return require_available || (fallback && candidates.size() == 1 && (batch() || resume));
  }
};

// The chain conflicts, the `--control` rules, the multi-model rules, then
// the batch, resume and fork checks, in the run driver's order. The
// per-candidate control check is part of the `--control` rules.
Result<void> check_run_shape(const RunShape& shape);

// A batch needs exactly one harness and no resume.
Result<void> check_batch(Candidates candidates, bool resume);
// A resume needs exactly one harness that can resume.
Result<void> check_resume(bool resume, Candidates candidates);
// A fork (given with a resume) needs a harness that can fork.
Result<void> check_fork(bool fork, Candidates candidates);
// Every harness must have the permission mode.
Result<void> check_mode(PermissionMode mode, Candidates candidates);
// A reasoning value must reach only harnesses that can take one: the flag
// applies to every candidate; without it, `configured[i]` says whether the
// i-th candidate's selector has a configured `reasoning`.
Result<void> check_reasoning(bool flag_given, Candidates candidates,
                             const std::vector<bool>& configured);
// The stream rules: one harness unless a chain, no batch, no schema.
Result<void> validate_stream_mode(bool stream, std::size_t candidate_count, bool batch, bool schema,
                                  bool chain);
// The `--control` rules of one candidate.
Result<void> check_control_candidate(const HarnessSpec& spec, PermissionMode mode, bool stream,
                                     std::optional<OutputFormat> explicit_format);

// A controlled candidate's model (none: nothing to check) must reach the
// harness; `from_flag` says it was given with `--model` rather than
// configured. One given with `--model` that cannot is refused; a configured
// one is not passed (see model_reaches_control), and the warning that says
// so comes back.
Result<std::optional<std::string>> check_control_model(const HarnessSpec& spec,
                                                       const std::optional<std::string>& model,
                                                       bool from_flag);

// Whether a model reaches a turn of `spec`, controlled or not.
bool model_reaches_control(const HarnessSpec& spec, bool controlled);

// The ids of the harnesses that have a control mechanism, joined by ", ";
// "none" when none has one.
std::string control_capable_ids();

// The per-turn time limit in whole seconds, 0 for no deadline: the timeout
// when one is set (0 included), else 120 s for a mode that may wait on an
// approval, else 0. `now_ns` is the monotonic clock's reading; only a limit
// whose sum with it in whole seconds passes the signed 64-bit range is
// TimeoutTooLarge. A limit beyond the clock's nanosecond range is still
// accepted: whoever turns it into an instant saturates at the clock's end.
Result<std::uint64_t> compute_deadline(bool timeout_given, std::uint64_t timeout_seconds,
                                       bool hangs, std::int64_t now_ns);

// No prompt may hold U+0000: a harness that gets its prompt as an argument
// would see it cut there. An empty or blank prompt is still a prompt (an
// empty prompt file is one prompt), so it passes.
// The prompts are in gathered order: every `--prompt`, then every
// `--prompt-file` ("-" is standard input); the refusal names the first bad
// one's source, and its place when there are several.
Result<void> check_prompts(std::span<const std::string> prompts, std::size_t flag_count,
                           std::span<const std::string> prompt_files);

// The safety deadline of a mode that may wait on an approval headlessly.
inline constexpr std::uint64_t k_approval_wait_seconds = 120;

// Whether the harness may wait on an approval prompt in `mode`.
bool mode_hangs(const HarnessSpec& spec, PermissionMode mode) noexcept;

// The warning line (without "tallyforge: warning: " and newline) for a
// candidate whose mode may block on an approval prompt.
std::string approval_warning(std::string_view harness, PermissionMode mode, bool timeout_given,
                             std::uint64_t timeout_seconds);

}  // namespace tallyforge::domain
