/*
 * Checks the JSON forms of the pool's files: the server record, the lease file with its holder and
 * note, and the list of retired servers. Most tests write a value, compare the exact text, and
 * read it back to an equal value; others pin the reader's error messages. The checked text types,
 * made through make, refuse bad values before they can enter a record, and the readers report
 * those same refusals.
 */
#include "core/domain/servers/pool_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

template <class T>
T pool_record_made(const std::expected<T, std::string>& made) {
  // The streamed message is evaluated only when the check fails, which matters because error() may
  // not be called on an expected that holds a value.
  EXPECT_TRUE(made.has_value()) << made.error();
  return *made;
}

// Sets every optional field, so the written text covers all keys. Its values must match the
// fixture file; change both together.
ServerRecord pool_record_full() {
  return ServerRecord{4242,
                      pool_record_made(ProcessIdentity::make("987654")),
                      pool_record_made(LaunchArgv::make({"/usr/bin/codex", "app-server", "--listen",
                                                         "unix:///tmp/e/sock/app-server.sock"})),
                      UnixSocketAddress{"/tmp/e/sock/app-server.sock"},
                      1767225600,
                      1767225600123,
                      pool_record_made(ServerMarker::make("0190b6a8-7c1e-7a3b-8c4d-5e6f7a8b9c0d")),
                      600000};
}

// Opened in binary mode so that line endings are not translated, because the comparison is byte
// for byte. The build must define TALLYFORGE_SOURCE_DIR.
std::string pool_record_fixture() {
  std::ifstream in(std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/servers/server.json",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PoolRecord, ServerRecordIsWrittenByteForByteAndReadsBack) {
  const ServerRecord record = pool_record_full();
  const auto text = server_record_text(record);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, pool_record_fixture());
  EXPECT_EQ(parse_server_record(*text), record);
}

TEST(PoolRecord, AbsentOptionalKeysAreOmittedButIdleSinceIsNull) {
  ServerRecord record = pool_record_full();
  record.address = TcpAddress{4100};
  record.idle_since = record.idle_since_ms = record.linger_ms = std::nullopt;
  record.marker = std::nullopt;
  const auto text = server_record_text(record);
  ASSERT_TRUE(text.has_value());
  // With the other optional keys gone, idle_since is the last key, so the match also pins the
  // closing brace and the final line feed.
  EXPECT_NE(text->find("\"idle_since\": null\n}\n"), std::string::npos) << *text;
  // Searching for "idle_since_ms" does not match the shorter "idle_since" key that remains.
  for (const char* key : {"idle_since_ms", "marker", "linger_ms"}) {
    EXPECT_EQ(text->find(key), std::string::npos) << key;
  }
  EXPECT_EQ(parse_server_record(*text), record);
}

TEST(PoolRecord, ServerRecordReader) {
  // The tail shared by the cases, with a valid argv and address, so that each case differs just in
  // the field it tests.
  const std::string base_argv = R"("argv":["srv"],"address":{"transport":"stdio"})";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Unknown keys are ignored, even when repeated, but a repeated known key is an error, also
  // inside the address. 4294967296 is 2^32, one more than a u32 holds. An argv whose program is
  // only blanks counts as naming none. In the marker case JSON turns \t into a real tab, which is
  // refused and then escaped again in the message.
  const std::vector<Case> cases = {
      {R"({"pid":1,"identity":"7",)" + base_argv + "}", ""},
      {R"({"pid":1,"identity":"7","idle_since":null,"marker":null,"linger_ms":null,)" + base_argv +
           R"(,"future":1,"future":2})",
       ""},
      {R"({"pid":0,"identity":"7",)" + base_argv + "}", "0 is not a process id"},
      {R"({"pid":4294967296,"identity":"7",)" + base_argv + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":1,"identity":"",)" + base_argv + "}", "a process identity must not be empty"},
      {R"({"pid":1,"identity":"7","argv":[],"address":{"transport":"stdio"}})",
       "a launch argv must name a program"},
      {R"({"pid":1,"identity":"7","argv":[" \t"],"address":{"transport":"stdio"}})",
       "a launch argv must name a program"},
      {R"({"pid":1,"identity":"7","marker":"a\tb",)" + base_argv + "}",
       R"("a\tb" is not a server marker)"},
      {R"({"pid":1,"pid":1,"identity":"7",)" + base_argv + "}", "duplicate field `pid`"},
      {R"({"pid":1,"identity":"7","argv":["srv"],"address":{"transport":"tcp","port":1,"port":2}})",
       "duplicate field `port`"},
      {R"({"pid":1,"identity":"7","argv":["srv"]})", "missing field `address`"},
      {R"({"pid":1,"identity":"7",)" + base_argv + "} x", "invalid JSON"},
      {R"({"pid":1,"identity":"7","idle_since":-5,)" + base_argv + "}",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto record = parse_server_record(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(record.has_value()) << record.error();
      // An absent idle_since and an explicit null both read as no value, although the writer
      // always spells out the null.
      EXPECT_FALSE(record->idle_since.has_value());
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.error);
    }
  }
}

TEST(PoolRecord, LeaseFilesAndHolders) {
  const LeaseHolder holder{77, pool_record_made(ProcessIdentity::make("123"))};
  EXPECT_EQ(lease_holder_json(holder), R"({"pid":77,"identity":"123"})");

  // A key of another name is skipped by both readers.
  const auto extra = parse_lease_file(R"({"pid":77,"identity":"123","host":"x"})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (LeaseFile{holder, std::nullopt}));

  // A repeated "note" spoils the lease file but not the holder in it.
  const std::string twice =
      R"({"pid":77,"identity":"123","note":{"marker":"m"},"note":{"marker":"n"}})";
  // The lease reader decodes the note and so meets the repeated key, while the holder reader skips
  // it like a foreign key. A spoiled note thus does not hide which process holds the lease.
  EXPECT_EQ(parse_lease_file(twice).error(), "duplicate field `note`");
  EXPECT_EQ(parse_lease_holder(twice), holder);

  const DispatchMarker marker = pool_record_made(DispatchMarker::make("m-1"));
  const ThreadId thread = pool_record_made(ThreadId::make("t-1"));
  const TurnId turn = pool_record_made(TurnId::make("u-1"));
  // The note grows by nesting: a marker alone, then a thread, then a turn inside that thread.
  // Absent levels are omitted rather than written as null.
  const std::vector<std::pair<LeaseFile, std::string>> cases = {
      {{holder, LeaseNote{marker, std::nullopt}},
       R"({"pid":77,"identity":"123","note":{"marker":"m-1"}})"},
      {{holder, LeaseNote{marker, LeasedThread{thread, std::nullopt}}},
       R"({"pid":77,"identity":"123","note":{"marker":"m-1","thread":{"id":"t-1"}}})"},
      {{holder, LeaseNote{marker, LeasedThread{thread, turn}}},
       R"({"pid":77,"identity":"123","note":{"marker":"m-1","thread":{"id":"t-1","turn":"u-1"}}})"},
  };
  for (const auto& [lease, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(lease_file_json(lease), json);
    EXPECT_EQ(parse_lease_file(json), lease);
  }
  // A note must have its marker, even when it names a thread, whereas a null note reads the same
  // as no note at all.
  EXPECT_EQ(parse_lease_file(R"({"pid":77,"identity":"123","note":{"thread":{"id":"t"}}})").error(),
            "missing field `marker`");
  EXPECT_EQ(parse_lease_file(R"({"pid":77,"identity":"123","note":null})"),
            (LeaseFile{holder, std::nullopt}));
}

TEST(PoolRecord, RetiredServersReadBackAndRefuseWhatIsNoList) {
  // A second record with a TCP address and no marker or idle times, so that the list mixes both
  // shapes.
  ServerRecord unmarked = pool_record_full();
  unmarked.address = TcpAddress{4100};
  unmarked.marker = std::nullopt;
  unmarked.idle_since = unmarked.idle_since_ms = std::nullopt;
  const std::vector<RetiredServer> servers = {{pool_record_full(), {"1-a.lease", "2-b.lease"}},
                                              {unmarked, {"3-c.lease"}}};
  const auto text = retired_servers_text(servers);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The list is written compactly, without the spaces and line breaks of a server record file.
  EXPECT_TRUE(text->starts_with(R"([{"server":{"pid":4242,"identity":"987654","argv":[)")) << *text;
  EXPECT_TRUE(text->ends_with(R"("leases":["3-c.lease"]}])")) << *text;
  EXPECT_EQ(parse_retired_servers(*text), servers);
  EXPECT_EQ(retired_servers_text({}), "[]");

  const std::string server =
      R"({"pid":1,"identity":"7","argv":["srv"],"address":{"transport":"stdio"}})";
  // The server with pid 0 also lacks argv and address, yet the pid is what gets reported: a bad
  // value is refused as it is read, before missing fields are looked for.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"server":)" + server + "}", "invalid type: map, expected a sequence"},
      {R"([{"server":)" + server + "}]", "missing field `leases`"},
      {R"([{"server":)" + server + R"(,"leases":"1.lease"}])",
       R"(invalid type: string "1.lease", expected a sequence)"},
      {R"([{"server":{"pid":0,"identity":"7"},"leases":[]}])", "0 is not a process id"},
      {R"([{"server":)" + server + R"(,"leases":[],"leases":[]}])", "duplicate field `leases`"},
  };
  for (const auto& [json, error] : refused) {
    SCOPED_TRACE(json);
    const auto read = parse_retired_servers(json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
}

TEST(PoolRecord, CheckedTextRefusalsQuoteTheValue) {
  EXPECT_EQ(ServerMarker::make("").error(), R"("" is not a server marker)");
  EXPECT_EQ(DispatchMarker::make("a\"b\\c\n\r\x01").error(),
            R"("a\"b\\c\n\r\u{1}" is not a dispatch marker)");
  // The bytes C2 85 are one character, U+0085, so the check works on code points and covers
  // control characters beyond ASCII.
  EXPECT_EQ(ThreadId::make("x\xC2\x85y").error(), R"("x\u{85}y" is not a thread id)");
  // The length is passed because a string built from "\0" alone would be empty and would test the
  // wrong refusal.
  EXPECT_EQ(TurnId::make(std::string("\0", 1)).error(), R"("\u{0}" is not a turn id)");
  // The accented letter is printed as it is; just the delete character makes this text invalid, as
  // the accepted value on the next line shows.
  EXPECT_EQ(TurnId::make("caf\xC3\xA9 \x7f").error(), "\"caf\xC3\xA9 \\u{7f}\" is not a turn id");
  EXPECT_TRUE(ThreadId::make("caf\xC3\xA9 space").has_value());

  const std::string marker = ServerMarker::from_uuid(support::new_uuid_v7()).text();
  ASSERT_EQ(marker.size(), 36U);
  // The usual UUID text groups 8-4-4-4-12 digits, which puts hyphens at 8, 13, 18 and 23 and gives
  // 32 + 4 = 36 characters.
  for (const std::size_t hyphen : {8U, 13U, 18U, 23U}) EXPECT_EQ(marker[hyphen], '-');
}

}  // namespace
}  // namespace tallyforge::domain::servers
