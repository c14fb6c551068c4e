// The text view of a run report: header lines about the run, then one block
// per result, each after an empty line. Every value that can carry outside
// text goes through terminal_safe; names of values and numbers print as they
// are. The view cannot fail. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/report/run_report.hpp"

namespace tallyforge::domain {

std::string render_run_report_text(const RunReport& report);

// Each word of a command in a form a POSIX shell reads back as exactly that
// word (support::shell_word).
std::vector<std::string> shell_quote_words(std::span<const std::string> words);

std::string count_or_null(std::optional<std::uint64_t> count);

}  // namespace tallyforge::domain
