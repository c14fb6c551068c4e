/*
 * Small helpers for hook commands: one builds the error that names each registered harness, the
 * others read the event and write the answer on the process's standard streams.
 */
#include "app/commands/hook_responder.hpp"

#include <unistd.h>

#include "core/domain/harness/harness_registry.hpp"
#include "core/io/printer.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::app {

domain::CoreError unknown_hook_harness(std::string_view id) {
  std::string ids;
  for (const domain::HarnessSpec& spec : domain::harness_registry()) {
    // The separator goes before each id except the first, so `a` and `b` become `a, b`.
    if (!ids.empty()) ids += ", ";
    ids += spec.id;
  }
  return domain::CoreError::unknown_harness(id, ids);
}

std::optional<std::string> read_hook_event() {
  auto text = support::read_all(STDIN_FILENO);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void write_verdict(std::string_view verdict) {
  std::string line(verdict);
  line += '\n';
  (void)io::write_stdout(line);
}

}  // namespace tallyforge::app
