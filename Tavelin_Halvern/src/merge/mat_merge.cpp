// MAT files into one MAT file: one struct per source and four variables about the merge.
#include <cstdint>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/merge.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/notes.hpp"
#include "merge/merge_common.hpp"
#include "mat/mat_write.hpp"

namespace Tavelin_Halvern {

namespace {

namespace fs = std::filesystem;

/// The payload, built one source at a time: a source's values are converted into its struct
/// and the source can go, so a folder merge holds every value once.
class CombinedMatPayload {
 public:
  void add(const MatFile& file) {
    StructMap fields;
    std::vector<std::pair<std::string, std::string>> renamed;
    for (const auto& [name, value] : file.variables) {
      renamed.emplace_back(name, _safe_mat_name(name));
      fields.insert_or_assign(renamed.back().second, _to_mat_compatible(value));
    }
    // Set after the variables: a variable of one of these names keeps its place.
    fields.insert_or_assign("source_name", Value(file.path.filename().string()));
    fields.insert_or_assign("source_path", Value(path_text(file.path)));
    fields.insert_or_assign("mat_format", Value(file.format));
    const std::string name = names_.next(_safe_mat_name(file_stem(file.path)));
    renamed.emplace_back(file_stem(file.path), name);
    core::note_renamed(file.path, renamed, "MAT");
    payload_.insert_or_assign(name, Value(std::move(fields)));
    struct_names_.push_back(name);
    paths_.push_back(path_text(file.path));
  }

  StructMap finish(const std::optional<PathLike>& source_directory) && {
    if (struct_names_.empty()) throw InvalidValueError("No .mat files to combine (empty list).");
    payload_.insert_or_assign("n_files", Value(Array::scalar(static_cast<std::int32_t>(struct_names_.size()))));
    payload_.insert_or_assign("file_names", Value(Array::from_texts(struct_names_)));
    payload_.insert_or_assign("source_paths", Value(Array::from_texts(paths_)));
    if (source_directory) payload_.insert_or_assign("source_directory", Value(path_text(*source_directory)));
    return std::move(payload_);
  }

 private:
  StructMap payload_;
  // The merge's own variables are never struct names: a file n_files.mat gets "n_files_2".
  merge::UniqueNames names_{{"n_files", "file_names", "source_paths", "source_directory"}};
  std::vector<std::string> struct_names_, paths_;
};

fs::path checked_mat_output(const PathLike& output, const std::string& default_name, bool overwrite) {
  fs::path out = _resolve_mat_output_path(output, default_name);
  std::error_code ec;
  if (!overwrite && fs::exists(fs::symlink_status(out, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(out));
  return out;
}

}  // namespace

StructMap _combined_mat_payload(const std::vector<MatFile>& files, const std::optional<PathLike>& source_directory) {
  CombinedMatPayload payload;
  for (const auto& f : files) payload.add(f);
  return std::move(payload).finish(source_directory);
}

fs::path write_combined_mat_file(const std::vector<MatFile>& files, const PathLike& output,
                                 const WriteCombinedMatFileOptions& o) {
  mat::check_mat_version(o.mat_version);
  const fs::path out = checked_mat_output(output, "combined.mat", o.overwrite);
  write_mat_file(out, _combined_mat_payload(files, o.source_directory),
                 {.do_compression = o.do_compression, .mat_version = o.mat_version});
  return out;
}

fs::path merge_mat_directory_to_mat(const PathLike& source_directory, const PathLike& destination,
                                    const MergeMatDirectoryToMatOptions& o, std::ostream& out) {
  mat::check_mat_version(o.mat_version);
  const fs::path src = merge::checked_source_directory(source_directory);
  const std::vector<fs::path> sources = find_mat_files(src, {.pattern = o.pattern, .recursive = o.recursive});
  if (sources.empty())
    throw NotFoundError("No .mat files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  if (o.verbose) {
    out << "Source MATLAB directory : " << path_text(src) << '\n';
    out << "Files to merge          : " << sources.size() << '\n';
  }
  // The output's name is known before the sources are read (for the progress events); its
  // folder is made only once they all have been.
  const std::string default_name = "all_files_" + merge::folder_name(src) + "_mat.mat";
  const fs::path planned =
      lower_extension(destination) == ".mat" ? fs::path(destination) : fs::path(destination) / default_name;

  merge::SourceProgress progress(sources.size(), planned);
  CombinedMatPayload payload;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    progress.run(i, sources[i], [&] {
      const MatFile file = read_mat_file(sources[i], {.register_ = false});
      if (o.verbose)
        out << "  [" << i + 1 << '/' << sources.size() << "] " << sources[i].filename().string() << " ("
            << file.n_variables() << " vars, format=" << file.format << ")\n";
      payload.add(file);
    });
  }
  const fs::path written = checked_mat_output(destination, default_name, o.overwrite);
  write_mat_file(written, std::move(payload).finish(src),
                 {.do_compression = o.do_compression, .mat_version = o.mat_version});
  if (o.verbose) out << "Saved combined MATLAB file: " << path_text(written) << '\n';
  return written;
}

}  // namespace Tavelin_Halvern
