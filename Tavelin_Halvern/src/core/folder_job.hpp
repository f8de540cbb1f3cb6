#pragma once
// The folder engine: every folder conversion runs its files through here. It owns what a folder
// job shows and promises, so that each conversion only says how one file is converted:
// - the report: "  [{i}/{n}] {name} -> {out} ({detail})", the SKIP lines, the done and skipped
//   lines, in list order whatever the number of jobs;
// - `skip_invalid`: a failed file is skipped, or ends the run with its error;
// - `jobs`: files converted at a time, drawing threads from the process's budget;
// - the outputs: planned before anything is written, so two sources that would write one output
//   are caught first; a run that ends on a failure removes the files that workers ahead of it
//   had written and that one job would never have written;
// - progress events to the observer and cancellation between files (JobScope);
// - the slice of a job spread over several processes (JobControl::slice): its shard of the
//   files, the outputs already there, and the results lines that rebuild the whole report.

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace Tavelin_Halvern::core {

namespace fs = std::filesystem;

/// What one converted file reports: its output and the detail in the progress line.
struct FileResult {
  fs::path output;
  std::string detail;    ///< e.g. "3 vars, 100 samples" (printed inside parentheses)
  std::string out_name;  ///< shown after "->"; empty means the output's file name
};

struct FolderJob {
  std::vector<fs::path> sources;
  bool skip_invalid = false;
  bool verbose = true;
  std::string source_noun;  ///< "CSV", "raw signal", ... in "Skipped {k} invalid {noun} file(s)."
  std::string target_noun;  ///< "MATLAB", "HDF5", "Parquet" in the done line
  std::string dest_text;    ///< the destination folder as the caller gave it
  std::string header;       ///< the report's lines before the files' (printed when verbose)
  unsigned jobs = 1;        ///< files converted at a time
  /// How a source is named in its report line; empty means its file name.
  std::function<std::string(const fs::path&)> source_name;
  /// The output a source is written to.
  std::function<fs::path(const fs::path&)> output_of;
};

/// Converts every source with convert_one(source, output). A source whose output an earlier
/// source of the list already takes fails with AlreadyExistsError "Output already exists:
/// {output}" before anything is written (skipped with skip_invalid, else the run ends before its
/// first file). Without skip_invalid the first failure in list order ends the run and passes on
/// unchanged. A cancelled run throws `Cancelled` with the outputs written so far.
std::vector<fs::path> run_folder_job(
    const FolderJob& job, const std::function<FileResult(const fs::path& source, const fs::path& output)>& convert_one,
    std::ostream& out);

}  // namespace Tavelin_Halvern::core
