/*
 * Holds one process-wide atomic flag, false at start, that one function sets and the other reads.
 */
#include "core/io/self_launch.hpp"

#include <atomic>

namespace tallyforge::io {
namespace {

constinit std::atomic<bool> g_self_launched{false};

}  // namespace

void set_self_launch_mark() noexcept { g_self_launched.store(true); }

bool has_self_launch_mark() noexcept { return g_self_launched.load(); }

}  // namespace tallyforge::io
