// Reading a pointer file back (`history pointers FILE`): the pointers it
// holds in file order, and how many of its lines were not one.
//
// A missing file reads as empty. Blank lines are ignored; a line that is
// not UTF-8 or not a valid pointer counts as skipped, and so does a last
// line without its "\n" (a line still being written, or cut off), whatever
// it holds. Any other failure to read the file is HistoryAccess for it.
// Only reads; thread-safe.
#pragma once

#include <filesystem>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_documents.hpp"

namespace tallyforge::io {

domain::Result<domain::PointersReport> read_pointer_file(const std::filesystem::path& file);

}  // namespace tallyforge::io
