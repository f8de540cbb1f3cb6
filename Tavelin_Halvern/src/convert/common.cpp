/*
 * Implements the shared conversion helpers: target extensions and report nouns taken from the
 * format table, the rule that decides whether a destination names a file or a folder, and the
 * overwrite check the writers run before opening their output. resolve_destination creates the
 * folders it names, so it runs before prepare_output checks the final path.
 */
#include "convert/common.hpp"

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::convert {

// front() needs the format's extension list to be non-empty; the first listed extension is the one
// given to written files.
std::string target_extension(Target t) { return std::string(format_info(t).extensions.front()); }
std::string target_noun(Target t) { return std::string(format_info(t).label); }

fs::path resolve_destination(const fs::path& source, const fs::path& destination, Target t) {
  // Example: "out/run.MAT" with Target::Mat lowers to ".mat" and is the output file itself, while
  // "out/run" is a folder and yields "out/run/{stem}.mat".
  if (is_extension_of(lower_extension(destination), t)) {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    return destination;
  }
  // An empty destination creates nothing new and maps to ".", and joining onto the empty path
  // leaves a bare relative file name.
  fs::create_directories(destination.empty() ? fs::path(".") : destination);
  return destination / (file_stem(source) + target_extension(t));
}

fs::path replace_extension(const fs::path& source, const std::string& extension) {
  fs::path out = source;
  out.replace_extension(extension);
  return out;
}

void prepare_output(const fs::path& output, bool overwrite) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing; with the error_code overload a
  // failed lookup gives a non-existing status instead of throwing.
  if (!overwrite && fs::exists(fs::symlink_status(output, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(output));
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
}

std::string destination_file_label(Target t) {
  // Labels are padded so values line up in single-file reports; any other format gets an empty
  // label.
  switch (t) {
    case Target::Mat: return "Destination MATLAB file   : ";
    case Target::Hdf5: return "Destination HDF5 file     : ";
    case Target::Parquet: return "Destination Parquet file  : ";
    default: return "";
  }
}

}  // namespace Tavelin_Halvern::convert
