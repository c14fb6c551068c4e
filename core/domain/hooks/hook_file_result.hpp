// The outcome of one file that hook installation touched (or, in check
// mode, would touch), as the sync report lists it.
//
// SyncStatus is the status of every file `sync` reports; hook files take
// only created, updated and unchanged. The sync report shares these two
// types rather than declaring its own. Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallyforge::domain {

enum class SyncStatus : std::uint8_t {
  created,    // the file did not exist
  updated,    // the file exists and its content changes
  unchanged,  // the file already holds what would be written
  skipped,    // nothing to sync for the harness (never a hook file)
};

inline constexpr std::array<std::string_view, 4> k_sync_status_names = {"created", "updated",
                                                                        "unchanged", "skipped"};
constexpr std::span<const std::string_view> enum_names(SyncStatus) { return k_sync_status_names; }

struct HookFileResult {
  std::string file{};  // the path written (or that would be written)
  SyncStatus status = SyncStatus::unchanged;

  bool operator==(const HookFileResult&) const = default;
};

}  // namespace tallyforge::domain
