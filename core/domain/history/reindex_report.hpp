// The report of `history reindex`: which index segments received entries,
// how many, how many session files were read and which could not be, with
// its JSON document and its text view.
//
// Document: {"segments":[{"segment","path","added"}...],"entries_added",
// "files_read","unreadable":[{"path","error"}...]}, keys in that order.
// Text view: one summary line ("reindexed 3 session files: added 1 entry
// to 1 segment"), then one line per segment and per unreadable file, file
// names, paths and errors through the terminal-safe filter.
//
// Pure values and functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

struct ReindexedSegment {
  std::string segment;  // the segment's file name
  std::string path;     // its full path, as displayed
  std::uint64_t added = 0;
  friend bool operator==(const ReindexedSegment&, const ReindexedSegment&) = default;
};

struct UnreadableFile {
  std::string path;  // a session file or project directory, as displayed
  std::string error;
  friend bool operator==(const UnreadableFile&, const UnreadableFile&) = default;
};

struct ReindexReport {
  std::vector<ReindexedSegment> segments;  // in processing order, each added >= 1
  std::uint64_t entries_added = 0;
  std::uint64_t files_read = 0;
  std::vector<UnreadableFile> unreadable;  // ascending by path
  friend bool operator==(const ReindexReport&, const ReindexReport&) = default;
};

void write_reindex_report(support::JsonWriter& writer, const ReindexReport& report);
std::string render_reindex_report(const ReindexReport& report);

// The printer's view of the report; `report` must outlive the result.
ReportForms reindex_report_forms(const ReindexReport& report);

}  // namespace tallyforge::domain
