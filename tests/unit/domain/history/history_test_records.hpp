// Test helper: small history records and the golden line fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_run_line.hpp"

namespace tallyforge::domain::history_test {

inline constexpr const char* k_id_text = "0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90";

inline HistoryId test_id() { return *parse_history_id(k_id_text); }

// The record of tests/fixtures/history/run_line_minimal.jsonl.
inline HistoryRunRecord minimal_run() {
  HistoryRunRecord run;
  run.schema_version = "1.1";
  run.history_id = test_id();
  run.session = "fix-bug-20260729T120000Z-4242";
  run.name = "fix-bug";
  run.project = "/home/u/proj";
  run.timestamp = "2026-07-29T12:00:00Z";
  run.harness = "claude-code";
  run.prompt = "fix the bug";
  return run;
}

// The same record as a parsed object without "type".
inline nlohmann::json minimal_run_value() {
  return {{"schema_version", "1.1"},
          {"history_id", k_id_text},
          {"session", "fix-bug-20260729T120000Z-4242"},
          {"name", "fix-bug"},
          {"project", "/home/u/proj"},
          {"timestamp", "2026-07-29T12:00:00Z"},
          {"harness", "claude-code"},
          {"prompt", "fix the bug"},
          {"permission_mode", "default"},
          {"status", "ok"},
          {"usage", nlohmann::json::object()}};
}

// A fixture file's one line, without its final line feed.
inline std::string fixture_line(const std::string& name) {
  std::ifstream in(std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/history/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace tallyforge::domain::history_test
