/*
 * Converts a server address between its variant, its JSON object and the forms used for dialling
 * and display. Reading chooses the alternative from the "transport" member and then checks the
 * path or port that belongs to it; the other functions choose by the alternative the variant
 * holds. The reader checks that a path is absolute and a port is not 0, while the writer checks
 * only that a socket path is valid UTF-8.
 */
#include "core/domain/servers/server_address.hpp"

#include <limits>

#include "core/support/json/json_wording.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::domain::servers {

namespace {

// Gathers the call operators of several lambdas into one overload set for std::visit. The visits
// below name each alternative's type, so adding an alternative to the variant without a matching
// lambda stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Reader and writer share these names, which keeps a written address readable. The refusal text at
// the end of read_server_address spells them out separately and has to be kept in step.
constexpr std::string_view k_stdio = "stdio";
constexpr std::string_view k_unix_socket = "unix-socket";
constexpr std::string_view k_tcp = "tcp";

// The unsigned case must come first, as is_number_integer is also true for unsigned numbers. 65535
// is accepted, 65536 and -1 are invalid values for u16, and 1.5 or "80" is an invalid type.
std::expected<std::uint16_t, std::string> read_port(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto port = value.get<std::uint64_t>();
    if (port == 0) return std::unexpected(std::string("0 is not a dialable port"));
    if (port <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(port);
    return std::unexpected(support::json_invalid_value(value, "u16"));
  }
  if (value.is_number_integer()) return std::unexpected(support::json_invalid_value(value, "u16"));
  return std::unexpected(support::json_invalid_type(value, "u16"));
}

}  // namespace

// Maps by type and not by the variant's index, so the order of the enumerators need not match that
// of the alternatives.
AddressKind address_kind(const ServerAddress& address) {
  return std::visit(Overload{[](const StdioAddress&) { return AddressKind::stdio; },
                             [](const UnixSocketAddress&) { return AddressKind::unix_socket; },
                             [](const TcpAddress&) { return AddressKind::tcp; }},
                    address);
}

std::string_view address_kind_name(AddressKind kind) {
  switch (kind) {
    case AddressKind::stdio:
      return "Stdio";
    case AddressKind::unix_socket:
      return "UnixSocket";
    case AddressKind::tcp:
      return "Tcp";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "Stdio";
}

// A stdio address matches neither test and is refused, whereas address_text answers the same
// address with an empty string.
std::expected<DialTarget, std::string> dial_target(const ServerAddress& address) {
  if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) return socket->path;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) return tcp->port;
  return std::unexpected(std::string(k_no_dial_address));
}

std::string address_text(const ServerAddress& address) {
  if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) return socket->path;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) return std::to_string(tcp->port);
  return "";
}

// Only the first character decides: "/a/../b" passes unchanged and "a/b" is refused. The path may
// hold bytes that are not UTF-8, so it is decoded lossily for the message.
std::expected<std::string, std::string> check_absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string message = "`";
  message.append(support::decode_lossy(path)).append("` is not an absolute path");
  return std::unexpected(std::move(message));
}

std::expected<std::filesystem::path, std::string> check_absolute_path(
    const std::filesystem::path& path) {
  // The explicit string_view selects the other overload; a plain std::string converts to both
  // parameter types and the call would be ambiguous.
  TRY(check_absolute_path(std::string_view(path.native())));
  return path;
}

std::expected<void, std::string> write_server_address(support::JsonWriter& writer,
                                                      const ServerAddress& address) {
  // Checked before the object is opened, so a refused address adds nothing to the writer.
  if (const auto* socket = std::get_if<UnixSocketAddress>(&address);
      socket && !support::is_valid_utf8(socket->path)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  writer.begin_object();
  std::visit(Overload{[&](const StdioAddress&) { writer.member("transport", k_stdio); },
                      [&](const UnixSocketAddress& socket) {
                        writer.member("transport", k_unix_socket).member("path", socket.path);
                      },
                      [&](const TcpAddress& tcp) {
                        writer.member("transport", k_tcp).member("port", tcp.port);
                      }},
             address);
  writer.end_object();
  return {};
}

std::expected<ServerAddress, std::string> read_server_address(const RecordObject& object) {
  if (!object.is_object()) {
    return std::unexpected(support::json_invalid_type(object.value(), "a server address"));
  }
  TRY_ASSIGN(const nlohmann::json* transport, object.required("transport"));
  if (!transport->is_string()) {
    return std::unexpected(support::json_invalid_type(*transport, "a transport name"));
  }
  const auto& name = transport->get_ref<const std::string&>();
  // Members of other transports are not looked up, so a stray or even repeated "port" beside stdio
  // does no harm. The comparison is exact, and "Stdio" ends up as an unknown variant.
  if (name == k_stdio) return StdioAddress{};
  if (name == k_unix_socket) {
    TRY_ASSIGN(const nlohmann::json* path, object.required("path"));
    TRY_ASSIGN(std::string text, read_string(*path));
    TRY_ASSIGN(std::string absolute, check_absolute_path(std::string_view(text)));
    return UnixSocketAddress{std::move(absolute)};
  }
  if (name == k_tcp) {
    TRY_ASSIGN(const nlohmann::json* port, object.required("port"));
    TRY_ASSIGN(const std::uint16_t number, read_port(*port));
    return TcpAddress{number};
  }
  std::string message = "unknown variant `";
  message.append(name).append("`, expected one of `stdio`, `unix-socket`, `tcp`");
  return std::unexpected(std::move(message));
}

std::expected<ServerAddress, std::string> parse_server_address(std::string_view text) {
  TRY_ASSIGN(const RecordJson record, read_record_json(text));
  // The top value may be of any type here, because read_server_address tests for an object before
  // it looks up a member.
  return read_server_address(RecordObject(record.value, record, ""));
}

}  // namespace tallyforge::domain::servers
