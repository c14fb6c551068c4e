// The repeats are noted by nlohmann's parser callback, which reports every
// container start and end and every key with its depth; a stack of frames
// tracks the pointer of the container being read and the keys seen in it.
// The parsed value keeps the last of repeated members, which no reader uses:
// a known key that repeats is refused, an unknown one is skipped anyway.
#include "core/domain/servers/record_json.hpp"

#include <cstdint>
#include <vector>

#include "core/support/json/json_wording.hpp"

namespace tallyforge::domain::servers {

namespace {

using Json = nlohmann::json;

std::string pointer_token(std::string_view key) {
  std::string token;
  for (const char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

struct Frame {
  bool is_object = false;
  std::string pointer;
  std::set<std::string, std::less<>> keys;
  std::string child;           // the pointer of the member being read (objects)
  std::size_t next_index = 0;  // arrays
};

class RepeatTracker {
 public:
  explicit RepeatTracker(std::set<std::string, std::less<>>& repeated) : m_repeated(repeated) {}

  bool on_event(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        m_frames.push_back(
            Frame{event == Json::parse_event_t::object_start, next_pointer(), {}, {}, 0});
        break;
      case Json::parse_event_t::key: {
        Frame& frame = m_frames.back();
        const auto& name = parsed.get_ref<const std::string&>();
        frame.child = frame.pointer + "/" + pointer_token(name);
        if (!frame.keys.insert(name).second) m_repeated.insert(frame.child);
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        m_frames.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  }

 private:
  std::string next_pointer() const {
    if (m_frames.empty()) return "";
    const Frame& parent = m_frames.back();
    if (parent.is_object) return parent.child;
    return parent.pointer + "/" + std::to_string(parent.next_index);
  }
  void element_done() {
    if (!m_frames.empty() && !m_frames.back().is_object) ++m_frames.back().next_index;
  }

  std::set<std::string, std::less<>>& m_repeated;
  std::vector<Frame> m_frames;
};

}  // namespace

std::expected<RecordJson, std::string> read_record_json(std::string_view text) {
  RecordJson record;
  RepeatTracker tracker(record.repeated);
  try {
    record.value = Json::parse(
        text,
        [&tracker](int, Json::parse_event_t event, Json& parsed) {
          return tracker.on_event(event, parsed);
        },
        /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    // Only resource exhaustion gets here; the parser reports syntax as a
    // discarded value.
    return std::unexpected(std::string("invalid JSON"));
  }
  if (record.value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return record;
}

std::expected<const Json*, std::string> RecordObject::find(std::string_view key) const {
  std::string pointer = m_pointer + "/" + pointer_token(key);
  if (m_record.repeated.contains(pointer)) {
    return std::unexpected(support::json_duplicate_field(key));
  }
  const auto& members = m_object.get_ref<const Json::object_t&>();
  const auto found = members.find(std::string(key));
  if (found == members.end()) return nullptr;
  return &found->second;
}

std::expected<const Json*, std::string> RecordObject::optional(std::string_view key) const {
  auto member = find(key);
  if (member && *member != nullptr && (*member)->is_null()) return nullptr;
  return member;
}

std::expected<const Json*, std::string> RecordObject::required(std::string_view key) const {
  auto member = find(key);
  if (member && *member == nullptr) return std::unexpected(support::json_missing_field(key));
  return member;
}

RecordObject RecordObject::child(std::string_view key, const Json& value) const {
  return RecordObject(value, m_record, m_pointer + "/" + pointer_token(key));
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return std::unexpected(support::json_invalid_value(value, "u64"));
  return std::unexpected(support::json_invalid_type(value, "u64"));
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(support::json_invalid_type(value, "a string"));
}

}  // namespace tallyforge::domain::servers
