// The small parts every posix_spawn call here needs: owners for its option
// objects, the check of a step's result, and argv/envp as the C arrays it
// takes.
//
// posix_spawn's helpers return the error number instead of setting errno, and
// its option objects must be destroyed on every path out of a spawn that
// failed half-way; both the piped child and the detached start need that, so
// it is written once here.
//
// Failure: spawn_step turns a non-zero result into an OsError naming the step.
// Thread-safe: no shared state; each object belongs to one spawn.
#pragma once

#include <spawn.h>

#include <expected>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"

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

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace tallyforge::io
