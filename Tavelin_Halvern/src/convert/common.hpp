#pragma once
// Pieces every conversion shares: targets and their extensions, the file-or-folder destination
// rule and the overwrite check. Folder conversions run on the folder engine (core/folder_job.hpp).

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/formats.hpp"
#include "core/folder_job.hpp"

namespace Tavelin_Halvern::convert {

namespace fs = std::filesystem;

using Target = Format;

/// The extension given to files written in the target format (".mat", ".h5", ".parquet").
std::string target_extension(Target t);
/// "MATLAB", "HDF5", "Parquet": the target in report lines.
std::string target_noun(Target t);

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

}  // namespace Tavelin_Halvern::convert
