/*
 * Writes the control section of a run report as JSON into a caller's writer; the report's function
 * calls the other two to nest each interrupt and the app-server as objects.
 */
#include "core/domain/report/control_report.hpp"

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

void serialize_interrupt_record(const InterruptRecord& record, support::JsonWriter& out) {
  out.begin_object();
  out.member("outcome", record.served ? "served" : "refused");
  out.member("verb", "interrupt");
  out.member("at", record.at);
  // The served flag decides which optional keys can appear: a refused record with redirected set
  // still writes neither redirection key, and a served record drops its reason.
  if (record.served && record.redirected) {
    out.member("redirected", true);
    if (record.redirection_lost) out.member("redirection_lost", true);
  }
  if (!record.served && record.reason) out.member("reason", support::enum_name(*record.reason));
  out.end_object();
}

void serialize_app_server_ref(const AppServerRef& ref, support::JsonWriter& out) {
  out.begin_object();
  out.member("pid", ref.pid);
  out.member("pool_key", ref.pool_key);
  out.end_object();
}

void serialize_control_report(const ControlReport& report, support::JsonWriter& out) {
  out.begin_object();
  out.member("socket", report.socket);
  out.member("mechanism", support::enum_name(report.mechanism));
  out.key("interrupts").begin_array();
  for (const InterruptRecord& record : report.interrupts) serialize_interrupt_record(record, out);
  out.end_array();
  if (report.app_server) {
    // The key goes first because serialize_app_server_ref writes only the value.
    out.key("app_server");
    serialize_app_server_ref(*report.app_server, out);
  }
  out.end_object();
}

}  // namespace tallyforge::domain
