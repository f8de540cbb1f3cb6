#pragma once
// Pieces every conversion shares: targets and their extensions, the file-or-folder destination
// rule, the overwrite check, and the folder-conversion loop with its report lines.

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace Tavelin_Halvern::convert {

namespace fs = std::filesystem;

enum class Target { Mat, Hdf5, Parquet };

struct TargetInfo {
  std::vector<std::string> extensions;  ///< lower-case extensions that mark a file path
  std::string extension;                ///< the extension given to made names
  std::string noun;                     ///< "MATLAB", "HDF5", "Parquet"
};
const TargetInfo& target_info(Target t);

/// The destination rule: a path whose last extension (lower-cased) is one of the target's is the
/// output file (its parents are created); anything else is a folder, created with its parents,
/// and the output is "{stem}{extension}" inside it.
fs::path resolve_destination(const fs::path& source, const fs::path& destination, Target t);

/// The source path with its last extension replaced by the target's (appended when it has none).
fs::path replace_extension(const fs::path& source, const std::string& extension);

/// AlreadyExistsError "Output already exists: {output}" when the output exists and overwrite
/// is false; then creates the output's parent folders.
void prepare_output(const fs::path& output, bool overwrite);

/// "Destination MATLAB file   : " and its kin: the label of a single-file report.
std::string destination_file_label(Target t);

/// What one converted file reports: its output and the detail in the progress line.
struct FileResult {
  fs::path output;
  std::string detail;    ///< e.g. "3 vars, 100 samples" (printed inside parentheses)
  std::string out_name;  ///< shown after "->"; empty means the output's file name
};

struct FolderLoop {
  std::vector<fs::path> sources;
  bool skip_invalid = false;
  bool verbose = true;
  std::string source_noun;  ///< "CSV", "raw signal", ... in "Skipped {k} invalid {noun} file(s)."
  std::string target_noun;  ///< "MATLAB", "HDF5", "Parquet" in the done line
  std::string dest_text;    ///< the destination folder as the caller gave it
  unsigned jobs = 1;        ///< files converted at a time; lines and results keep list order
  /// How a source is named in its report line; empty means its file name.
  std::function<std::string(const fs::path&)> source_name;
};

/// Converts every source with `convert_one`, printing "  [{i}/{n}] {name} -> {out_name} ({detail})"
/// or the SKIP line, then the done line and the skipped line. Without skip_invalid the first
/// failure (in list order) ends the run and passes on unchanged.
std::vector<fs::path> run_folder_loop(const FolderLoop& loop,
                                      const std::function<FileResult(const fs::path&)>& convert_one, std::ostream& out);

}  // namespace Tavelin_Halvern::convert
