// The `--output-dir` files of a run: every result's raw standard output and
// standard error, for a user who wants the bytes behind the report.
//
// Files are named after the result's harness (its registry id, never a
// user-given text): "{harness}.stdout" and "{harness}.stderr", or, when a
// harness has several results (variants, a batch, models),
// "{harness}-{position}" with the result's 0-based position in the report.
//
// Each file is written whole to a new private sibling (mode 0600) and
// renamed over its name, so a link found at the name is replaced, never
// followed, and a reader never sees half a file.
//
// Failure: OutputWrite naming the directory or the first file that could not
// be written; files written before it stay. Not thread-safe for one
// directory.
#pragma once

#include <filesystem>
#include <span>

#include "core/domain/errors.hpp"
#include "core/domain/report/run_report.hpp"

namespace tallyforge::io {

domain::Result<void> write_output_files(const std::filesystem::path& dir,
                                        std::span<const domain::HarnessResult> results);

}  // namespace tallyforge::io
