// Where a pooled server listens: its standard streams, a unix socket at an
// absolute path, or a TCP port on this machine. The pool's server record
// stores the address so that every later process reaches the same server.
//
// Offers the address type with its JSON form (written into a record through
// a JsonWriter, read back from a record's object), the dial target, the kind
// of an address, and the absolute-path check every socket path passes.
//
// Invariants: a UnixSocket path is never empty and starts with "/", a Tcp
// port is never 0; the readers refuse anything else. Resolving a socket
// path through a symbolic link touches the file system and lives in
// core/io/servers/socket_path.hpp.
//
// Failure: texts, returned as values ("`run/x.sock` is not an absolute
// path", "0 is not a dialable port", "missing field `transport`", ...).
//
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/servers/record_json.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain::servers {

struct StdioAddress {
  friend bool operator==(const StdioAddress&, const StdioAddress&) = default;
};
struct UnixSocketAddress {
  std::string path;  // absolute
  friend bool operator==(const UnixSocketAddress&, const UnixSocketAddress&) = default;
};
struct TcpAddress {
  std::uint16_t port = 0;  // never 0
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};
using ServerAddress = std::variant<StdioAddress, UnixSocketAddress, TcpAddress>;

enum class AddressKind : std::uint8_t { stdio, unix_socket, tcp };
AddressKind address_kind(const ServerAddress& address);
// "Stdio", "UnixSocket" or "Tcp".
std::string_view address_kind_name(AddressKind kind);

inline constexpr std::string_view k_no_dial_address = "a stdio server has no address to dial";
// What to connect to: the socket path or the port; k_no_dial_address for a
// stdio address.
using DialTarget = std::variant<std::string, std::uint16_t>;
std::expected<DialTarget, std::string> dial_target(const ServerAddress& address);

// The text that stands for "{address}" in a launch: empty for stdio, the
// port in decimal, or the socket path.
std::string address_text(const ServerAddress& address);

// The path unchanged when it is not empty and starts with "/", otherwise
// "`{path}` is not an absolute path" (invalid UTF-8 shown as U+FFFD).
std::expected<std::string, std::string> check_absolute_path(std::string_view path);
std::expected<std::filesystem::path, std::string> check_absolute_path(
    const std::filesystem::path& path);

// Writes the address object as the writer's next value. Fails only for a
// socket path that is not valid UTF-8: "path contains invalid UTF-8
// characters".
std::expected<void, std::string> write_server_address(support::JsonWriter& writer,
                                                      const ServerAddress& address);

// Reads an address from the record's object `object`.
std::expected<ServerAddress, std::string> read_server_address(const RecordObject& object);
// The same for a whole JSON text holding one address object.
std::expected<ServerAddress, std::string> parse_server_address(std::string_view text);

}  // namespace tallyforge::domain::servers
