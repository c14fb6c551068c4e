#include "core/io/user_database.hpp"

#include <nss.h>

#include <atomic>
#include <mutex>

namespace tallyforge::io {
namespace {

std::atomic<bool> g_files_only{false};

}  // namespace

void read_user_database_from_files() { g_files_only.store(true, std::memory_order_relaxed); }

void prepare_user_database_lookup() {
  if (!g_files_only.load(std::memory_order_relaxed)) return;
  static std::once_flag configured;
  std::call_once(configured, [] {
    ::__nss_configure_lookup("passwd", "files");
    ::__nss_configure_lookup("group", "files");
  });
}

}  // namespace tallyforge::io
