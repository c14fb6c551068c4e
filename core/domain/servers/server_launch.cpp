/*
 * Builds the launches of pooled servers and compares them with recorded ones. Both builders take
 * the same path: complete an argument template, render the address into it, have LaunchArgv::make
 * accept the result, and only then move template and address into the ServerLaunch. launch_matches
 * renders with the record's address instead, so both sides of its comparison went through the same
 * replacement.
 */
#include "core/domain/servers/server_launch.hpp"

#include "core/support/try.hpp"

namespace tallyforge::domain::servers {

namespace {

AddressKind declared_kind(ServerTransport transport) {
  return transport == ServerTransport::unix_socket ? AddressKind::unix_socket : AddressKind::tcp;
}

}  // namespace

std::vector<std::string> render_argv(const std::vector<std::string>& arg_template,
                                     const ServerAddress& address) {
  static constexpr std::string_view k_placeholder = "{address}";
  const std::string text = address_text(address);
  std::vector<std::string> argv;
  argv.reserve(arg_template.size());
  for (const std::string& element : arg_template) {
    std::string rendered;
    std::size_t start = 0;
    // The search runs over the template element and never over inserted text, so an address that
    // itself contains "{address}" is not expanded again. "unix:{address}" with the path
    // /run/a.sock copies "unix:", appends the path and becomes "unix:/run/a.sock".
    for (std::size_t found = element.find(k_placeholder); found != std::string::npos;
         found = element.find(k_placeholder, start)) {
      rendered.append(element, start, found - start).append(text);
      start = found + k_placeholder.size();
    }
    rendered.append(element, start);
    argv.push_back(std::move(rendered));
  }
  return argv;
}

std::expected<ServerLaunch, std::string> check_address_kind(
    std::string program, const HttpServerSpec& spec, const std::vector<std::string>& extra_args,
    ServerAddress address, EnvEntries env) {
  const AddressKind kind = address_kind(address);
  const AddressKind declared = declared_kind(spec.transport);
  // declared_kind knows no stdio result, so a stdio address is refused here whatever the spec
  // declares.
  if (kind != declared) {
    std::string message = "a `";
    message.append(address_kind_name(kind))
        .append("` address cannot back a server declared as `")
        .append(address_kind_name(declared))
        .append("`");
    return std::unexpected(std::move(message));
  }
  std::vector<std::string> arg_template{std::move(program)};
  for (const std::string_view arg : spec.args) arg_template.emplace_back(arg);
  for (const std::string_view arg : spec.address_args) arg_template.emplace_back(arg);
  arg_template.insert(arg_template.end(), extra_args.begin(), extra_args.end());
  // Template and address are still read here, so their moves have to wait for the return below.
  TRY_ASSIGN(LaunchArgv argv, LaunchArgv::make(render_argv(arg_template, address)));
  return ServerLaunch{std::move(argv), std::move(arg_template), std::move(env),
                      std::nullopt,    std::move(address),      false};
}

std::expected<ServerLaunch, std::string> marker_env(std::vector<std::string> arg_template,
                                                    ServerAddress address, EnvEntries env,
                                                    ServerMarker marker) {
  // Filled in place: g++ 12 -O2 warns falsely on a moved-in temporary here.
  auto& entry = env.emplace_back();
  entry.first.assign(k_app_server_marker_var);
  entry.second = marker.text();
  TRY_ASSIGN(LaunchArgv argv, LaunchArgv::make(render_argv(arg_template, address)));
  return ServerLaunch{std::move(argv),   std::move(arg_template), std::move(env),
                      std::move(marker), std::move(address),      true};
}

bool launch_matches(const ServerLaunch& launch, const ServerRecord& record) {
  // The kinds need their own test: a template without the placeholder renders the same arguments
  // for every address.
  return address_kind(launch.address) == address_kind(record.address) &&
         render_argv(launch.arg_template, record.address) == record.argv.items();
}

}  // namespace tallyforge::domain::servers
