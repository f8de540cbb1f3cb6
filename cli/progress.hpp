#pragma once
// Folder jobs on a terminal: one progress line on standard error, kept below the report lines
// that scroll above it, and Ctrl-C as a clean stop.

#include <cstddef>
#include <functional>

#include "cli.hpp"

namespace tavelin_cli {

/// Runs `body` with Ctrl-C turned into a cancellation of the running job (a second Ctrl-C ends
/// the process at once) and, when `progress` is set and standard error is a terminal, the
/// progress line of the folder job it runs. Returns the number of files the job skipped (a folder
/// job that finishes reports a failed file only when it was told to skip invalid files).
/// Notes go to `notes`, whose lines the progress line keeps clear of.
std::size_t run_with_job_control(const std::function<void()>& body, bool progress, NotePrinter& notes,
                                 const Tavelin_Halvern::FolderSlice* slice = nullptr);

}  // namespace tavelin_cli
