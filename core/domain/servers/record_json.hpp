// Reading the pool's small JSON records strictly about the keys a reader
// knows and leniently about the rest.
//
// The pool's files are read by processes of other versions of the program,
// so a reader skips keys it does not know, even when such a key is repeated,
// yet refuses a known key given twice. The generic strict reader refuses
// every repeat, so records are read here instead: the value is kept with the
// JSON pointers of every key that appeared more than once, and RecordObject
// asks about one member at a time.
//
// Failure: read_record_json refuses text that is not exactly one JSON value
// (or not valid UTF-8) with "invalid JSON"; RecordObject's lookups answer
// "duplicate field `k`" and "missing field `k`". No reader shows these texts
// to a user.
//
// Pure; safe on any thread.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallyforge::domain::servers {

struct RecordJson {
  nlohmann::json value;
  // JSON pointers ("/address/path") of keys met more than once in their object.
  std::set<std::string, std::less<>> repeated;
};

std::expected<RecordJson, std::string> read_record_json(std::string_view text);

// One object of a record being read: its members with the repeat check.
class RecordObject {
 public:
  // `object` lies inside `record` at `pointer` ("" for the top).
  RecordObject(const nlohmann::json& object, const RecordJson& record, std::string pointer)
      : m_object(object), m_record(record), m_pointer(std::move(pointer)) {}

  const nlohmann::json& value() const { return m_object; }
  bool is_object() const { return m_object.is_object(); }
  // The member, or nullptr when it is missing or null.
  std::expected<const nlohmann::json*, std::string> optional(std::string_view key) const;
  // The member (null included), or "missing field `key`".
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  // The object member `key` for reading in its turn.
  RecordObject child(std::string_view key, const nlohmann::json& value) const;

 private:
  std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;

  const nlohmann::json& m_object;
  const RecordJson& m_record;
  std::string m_pointer;
};

// Readers of the scalar shapes the records use, with the JSON layer's
// wording ("invalid type: string \"x\", expected u64").
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value);
std::expected<std::string, std::string> read_string(const nlohmann::json& value);

}  // namespace tallyforge::domain::servers
