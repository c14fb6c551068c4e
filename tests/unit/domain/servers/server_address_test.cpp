/*
 * Checks the JSON form of a server's address in both directions, then the step from an address to
 * something that can be dialled. The reader's table pairs JSON text with either the parsed address
 * or the exact error text, so the wording of errors is part of the contract. The writer's cases
 * are parsed again, which ties the two directions together. The last test covers dial targets and
 * the absolute-path check, whose refusal text also appears in the reader's table.
 */
#include "core/domain/servers/server_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

TEST(ServerAddress, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string json;
    std::variant<ServerAddress, std::string> expected;  // address or error text
  };
  // Field order is free, and unknown fields are skipped even when repeated, as `stray` is; a
  // repeated `path` on a unix-socket address is an error. Port 0 fits a u16 but gets its own
  // refusal, while 65536 and -1 fail earlier as values outside 0 to 65535.
  const std::vector<Case> cases = {
      {R"({"transport":"stdio"})", StdioAddress{}},
      {R"({"path":"/x","transport":"stdio"})", StdioAddress{}},
      {R"({"transport":"unix-socket","path":"/run/a.sock","stray":[1,{}],"stray":2})",
       UnixSocketAddress{"/run/a.sock"}},
      {R"({"transport":"unix-socket","path":"//tmp/x"})", UnixSocketAddress{"//tmp/x"}},
      {R"({"transport":"tcp","port":65535})", TcpAddress{65535}},
      {R"({"port":1,"transport":"tcp"})", TcpAddress{1}},
      {R"({"transport":"tcp","port":0})", std::string("0 is not a dialable port")},
      {R"({"transport":"tcp","port":65536})",
       std::string("invalid value: integer `65536`, expected u16")},
      {R"({"transport":"tcp","port":-1})",
       std::string("invalid value: integer `-1`, expected u16")},
      {R"({"transport":"tcp","port":"80"})",
       std::string("invalid type: string \"80\", expected u16")},
      {R"({"transport":"tcp"})", std::string("missing field `port`")},
      {R"({"transport":"unix-socket"})", std::string("missing field `path`")},
      {R"({"transport":"unix-socket","path":"run/x.sock"})",
       std::string("`run/x.sock` is not an absolute path")},
      {R"({"transport":"unix-socket","path":""})", std::string("`` is not an absolute path")},
      {R"({"transport":"unix-socket","path":"/a","path":"/b"})",
       std::string("duplicate field `path`")},
      {R"({"path":"/a"})", std::string("missing field `transport`")},
      {R"({"transport":"UnixSocket"})",
       std::string("unknown variant `UnixSocket`, expected one of `stdio`, `unix-socket`, `tcp`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = parse_server_address(c.json);
    // The alternative held by `expected` picks the branch: an address means the parse must
    // succeed, a string means it must fail with that text.
    if (const auto* address = std::get_if<ServerAddress>(&c.expected)) {
      // The streamed error is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *address);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ServerAddress, WrittenFormReadsBack) {
  const std::vector<std::pair<ServerAddress, std::string>> cases = {
      {StdioAddress{}, R"({"transport":"stdio"})"},
      {UnixSocketAddress{"/tmp/s \"q\".sock"},
       R"({"transport":"unix-socket","path":"/tmp/s \"q\".sock"})"},
      {TcpAddress{4100}, R"({"transport":"tcp","port":4100})"},
  };
  // Comparing the text as well as the parsed result pins the field order, with `transport` first,
  // and the escaping of quotes inside a path.
  for (const auto& [address, json] : cases) {
    SCOPED_TRACE(json);
    std::string out;
    support::JsonWriter writer(out);
    ASSERT_TRUE(write_server_address(writer, address).has_value());
    EXPECT_EQ(out, json);
    EXPECT_EQ(parse_server_address(out), address);
  }
  std::string out;
  support::JsonWriter writer(out);
  // The byte 0xFF cannot occur in UTF-8, so the path has no JSON string form and the writer
  // reports an error instead of altering the path.
  EXPECT_EQ(write_server_address(writer, UnixSocketAddress{"/tmp/\xff"}).error(),
            "path contains invalid UTF-8 characters");
}

TEST(ServerAddress, DialTargetsAndPathCheck) {
  EXPECT_EQ(dial_target(StdioAddress{}).error(), "a stdio server has no address to dial");
  // A port becomes a std::uint16_t target and a socket path a std::string target, so the type
  // alone tells the two apart.
  EXPECT_EQ(dial_target(TcpAddress{80}), DialTarget(std::uint16_t{80}));
  EXPECT_EQ(dial_target(UnixSocketAddress{"/s"}), DialTarget(std::string("/s")));

  EXPECT_EQ(check_absolute_path(std::string_view("/")), "/");
  // The double slash survives: the check returns the path as given and does not normalize it.
  EXPECT_EQ(check_absolute_path(std::filesystem::path("//tmp/x")),
            std::filesystem::path("//tmp/x"));
  // The refusal text must itself be valid UTF-8, so the bad byte is shown as U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(check_absolute_path(std::string_view("a\xff")).error(),
            "`a\xEF\xBF\xBD` is not an absolute path");
  EXPECT_EQ(check_absolute_path(std::filesystem::path("")).error(), "`` is not an absolute path");
}

}  // namespace
}  // namespace tallyforge::domain::servers
