#include "core/domain/history/history_sessions.hpp"

#include <algorithm>

namespace tallyforge::domain {

namespace {

constexpr std::int64_t k_seconds_per_day = 86'400;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

HistoryWindow window_from_options(bool all_time, std::optional<UtcDate> since,
                                  std::optional<std::uint32_t> days) {
  if (all_time) return WindowAllTime{};
  if (since) return WindowSince{*since};
  if (days && *days != 0) return WindowDays{*days};
  return WindowDays{k_default_window_days};
}

UtcDate utc_day_of_seconds(std::int64_t seconds) {
  return UtcDate{std::max<std::int64_t>(seconds, 0) / k_seconds_per_day};
}

std::optional<UtcDate> window_start_day(const HistoryWindow& window, UtcDate today) {
  return std::visit(
      Overloaded{
          // days 0 would start tomorrow: only segments dated
          // after today are read then.
          [&](const WindowDays& days) -> std::optional<UtcDate> {
            return UtcDate{today.days - static_cast<std::int64_t>(days.days) + 1};
          },
          [](const WindowSince& since) -> std::optional<UtcDate> { return since.day; },
          [](const WindowAllTime&) -> std::optional<UtcDate> { return {}; },
      },
      window);
}

void sort_session_rows(std::vector<SessionRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    if (a.started != b.started) return a.started > b.started;
    // `started` has whole seconds: the ids tell which of two runs in one
    // second came last, so that it is the one `--last` shows.
    if (a.first_run_id != b.first_run_id) {
      if (!a.first_run_id || !b.first_run_id) return a.first_run_id.has_value();
      return *a.first_run_id > *b.first_run_id;
    }
    return a.id < b.id;
  });
}

bool row_has_variant(const SessionRow& row, std::string_view variant) {
  return std::any_of(row.harnesses.begin(), row.harnesses.end(), [&](const std::string& id) {
    return id.size() > variant.size() && id.ends_with(variant) &&
           id[id.size() - variant.size() - 1] == ':';
  });
}

}  // namespace tallyforge::domain
