#include "core/support/json/json_text.hpp"

#include <cstddef>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::support {

// Written into a buffer that each thread reuses, then copied to a block of
// its exact size: one allocation per value however the writer grows.
JsonText::JsonText(const nlohmann::json& value) {
  thread_local std::string scratch;
  scratch.clear();
  write_json(scratch, value);
  m_text = CompactText(scratch);
  // A rare huge value should not stay with the thread for good.
  constexpr std::size_t k_scratch_kept = 64 * 1024;
  if (scratch.capacity() > k_scratch_kept) std::string().swap(scratch);
}

// The text was written by JsonWriter, so it parses; the writer's shortest
// round-trip doubles read back as the same doubles.
nlohmann::json JsonText::value() const {
  if (!m_text.has_value()) return nullptr;
  return nlohmann::json::parse(m_text.view(), nullptr, false);
}

bool operator==(const JsonText& a, const nlohmann::json& b) { return a.m_text == to_json_text(b); }

std::ostream& operator<<(std::ostream& out, const JsonText& text) {
  if (!text.has_value()) return out << "nullopt";
  return out << text.text();
}

}  // namespace tallyforge::support
