// The small parts of starting a program: for the detached start's
// posix_spawn, owners for its option objects, the check of a step's result
// and the child's clean signal state; for every start (that one and
// process_start's), argv/envp as the C arrays exec takes.
//
// posix_spawn's helpers return the error number instead of setting errno, and
// its option objects must be destroyed on every path out of a spawn that
// failed half-way.
//
// Failure: spawn_step turns a non-zero result into an OsError naming the step.
// Thread-safe: no shared state; each object belongs to one spawn.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <expected>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

// Nothing when `error` is 0, else an OsError with that number and `what`.
std::expected<void, support::OsError> spawn_step(int error, const char* what);

// Owns one of posix_spawn's option objects for the length of a spawn.
template <class Object, int (*init)(Object*), int (*destroy)(Object*)>
class SpawnOptions {
 public:
  SpawnOptions() { init(&m_object); }
  ~SpawnOptions() { destroy(&m_object); }
  SpawnOptions(const SpawnOptions&) = delete;
  SpawnOptions& operator=(const SpawnOptions&) = delete;
  Object* get() { return &m_object; }

 private:
  Object m_object;
};

using FileActions = SpawnOptions<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnOptions<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Starts the child with no signal blocked and every signal at its default
// action, whatever this process blocks or ignores, plus `flags` (the child's
// own group or session).
std::expected<void, support::OsError> plan_clean_signals(SpawnAttributes& attributes, short flags);

// Pointers to each text followed by a null pointer, as argv and envp are
// passed. The pointers point into `texts`, which must outlive them and must
// not change size meanwhile; the vector is taken by reference because exec
// wants `char*`, not `const char*`.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// Inline implementations

inline std::expected<void, support::OsError> spawn_step(int error, const char* what) {
  if (error != 0) return std::unexpected(support::OsError{error, what});
  return {};
}

inline std::expected<void, support::OsError> plan_clean_signals(SpawnAttributes& attributes,
                                                                short flags) {
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  const auto all_flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  TRY(spawn_step(::posix_spawnattr_setflags(attributes.get(), all_flags),
                 "posix_spawnattr_setflags"));
  TRY(spawn_step(::posix_spawnattr_setsigmask(attributes.get(), &empty),
                 "posix_spawnattr_setsigmask"));
  return spawn_step(::posix_spawnattr_setsigdefault(attributes.get(), &all),
                    "posix_spawnattr_setsigdefault");
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace tallyforge::io
