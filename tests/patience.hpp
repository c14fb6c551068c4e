// How long a test waits, in one place, for every test program and for ctest.
//
// A test waits for the event it checks (a line, a file, a process's exit);
// the deadline it waits under is only a safety net that turns a hang into a
// failure, so it sits far above the slowest honest wait on a loaded 2-core
// machine and never bounds how fast the code must be. A time that is itself
// under test (a run's `--timeout 1`) is not a patience and stays as it is.
//
// A slower machine widens every deadline at once with the environment
// variable TALLYFORGE_TEST_DEADLINE_SCALE, a whole number from 1 (anything
// else counts as 1 here; CMake refuses it). tests/CMakeLists.txt reads the
// two constants below from this file and the variable when the build is
// configured: ctest then gives each test k_test_limit_patiences patiences,
// and runs it with the scale it was configured with, so the test's own
// waits and ctest's limit agree.
//
// Thread-safe: the variable is read once.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace tallyforge::test_support {

// The longest one wait lasts before the test calls the code hung.
inline constexpr int k_patience_seconds = 120;

// ctest's limit for a whole test, in patiences: a test waits for a few
// events in turn, each well within one.
inline constexpr int k_test_limit_patiences = 5;

inline constexpr const char* k_deadline_scale_variable = "TALLYFORGE_TEST_DEADLINE_SCALE";

inline int deadline_scale() {
  static const int scale = [] {
    const char* text = std::getenv(k_deadline_scale_variable);
    if (text == nullptr) return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= 1 && value <= 1000 ? static_cast<int>(value)
                                                                        : 1;
  }();
  return scale;
}

// One wait's safety net on this machine.
inline std::chrono::seconds patience() {
  return std::chrono::seconds(k_patience_seconds * deadline_scale());
}

inline std::chrono::steady_clock::time_point patient_deadline() {
  return std::chrono::steady_clock::now() + patience();
}

// A time under test that must leave room for what comes before it (a
// harness's start, its first turn), as a run's `--timeout` value: `seconds`
// on a quiet machine, widened by the same scale on a slower one.
inline std::string scaled_seconds(int seconds) {
  return std::to_string(seconds * deadline_scale());
}

}  // namespace tallyforge::test_support
