// The directories a `run` names, checked before any harness starts: the
// working directory every harness runs in (`--cwd`) and the directory its
// raw outputs go to (`--output-dir`). A paid run must not be spent only to
// fail on a directory afterwards.
//
// The checks look and never create: an output directory that does not exist
// yet is fine when its nearest existing ancestor is a directory we may write,
// since writing the files creates it later. What can still go wrong at that
// point (a full disk, a directory changed meanwhile) stays the writer's error.
// Relative paths are taken against the process's current directory, as the
// spawn and the writer take them.
//
// Failure: WorkingDirUnusable or OutputDirUnusable naming the path as given
// and the system's reason. Thread-safe (no state of its own).
#pragma once

#include <filesystem>

#include "core/domain/errors.hpp"
#include "core/domain/run/run_request.hpp"

namespace tallyforge::io {

// Both checks for the directories the request names, `--cwd` first.
domain::Result<void> check_run_directories(const domain::RunRequest& request);

// `dir` is an existing directory we may enter.
domain::Result<void> check_working_dir(const std::filesystem::path& dir);
// `dir` is a directory we may write into, or can be created as one.
domain::Result<void> check_output_dir(const std::filesystem::path& dir);

}  // namespace tallyforge::io
