/*
 * Builds the JSON-RPC error frame that a mock sends in place of a normal answer. The overload that
 * takes pointers makes the decision, with null meaning that a variable is not given; the shorter
 * one fetches both variables from the environment and hands them on.
 */
#include "app/mock_harness/rpc_refusal.hpp"

#include <nlohmann/json.hpp>

#include "app/mock_harness/mock_common.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr int k_internal_error = -32603;

}  // namespace

std::optional<nlohmann::json> scripted_refusal(const nlohmann::json& id, std::string_view method,
                                               const std::string* refuse,
                                               const std::string* error) {
  // The match is exact and on one method name, so a list of names refuses nothing.
  if (refuse == nullptr || *refuse != method) {
    return std::nullopt;
  }
  nlohmann::json value{{"code", k_internal_error},
                       {"message", "the mock refuses " + std::string(method)}};
  // The given JSON replaces the whole default error, code included. It is parsed only once a
  // method is refused, so malformed text goes unnoticed until then.
  if (error != nullptr) {
    auto parsed = support::parse_json(*error);
    if (!parsed) {
      check_failed("MOCK_RPC_ERROR must hold a JSON value");
    }
    value = std::move(*parsed);
  }
  return nlohmann::json{{"error", std::move(value)}, {"id", id}, {"jsonrpc", "2.0"}};
}

std::optional<nlohmann::json> scripted_refusal(const nlohmann::json& id, std::string_view method) {
  const std::optional<std::string> refuse = env_given("MOCK_RPC_REFUSE");
  const std::optional<std::string> error = env_given("MOCK_RPC_ERROR");
  return scripted_refusal(id, method, refuse ? &*refuse : nullptr, error ? &*error : nullptr);
}

}  // namespace tallyforge::app::mock_harness
