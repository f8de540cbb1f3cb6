// `tavelin merge SRC_DIR DEST --from ... --to ...`: calls the library's merge of that source and
// target format and prints its report.
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;

namespace tavelin_cli {

namespace {

struct MergeArgs {
  std::string src, dest, from, to;
  std::optional<std::string> layout;
  std::string pattern;
  bool recursive = false, ignore_case = false;
  std::string columns;
  bool no_source_columns = false, no_overwrite = false, quiet = false, strict = false, force = false;
};

void run_merge(MergeArgs a) {
  require_folder(a.src, "merge");
  a.from = folder_source(a.from, a.src, a.recursive, a.pattern, {"mat", "hdf5", "parquet"}, a.ignore_case);
  if (a.pattern.empty()) a.pattern = a.from == "mat" ? "*.mat" : a.from == "hdf5" ? "*.h5" : "*.parquet";
  note_unmatched(a.src, a.recursive, a.pattern, a.ignore_case, a.quiet);
  if (a.ignore_case) a.pattern = caseless_pattern(a.pattern);
  a.to = target_for(a.to, a.dest);
  const bool overwrite = !a.no_overwrite, verbose = !a.quiet, origin = !a.no_source_columns;
  auto pattern = [&](const std::string& dflt) { return a.pattern.empty() ? dflt : a.pattern; };
  if (a.layout && a.to != "hdf5") throw th::InvalidValueError("--layout applies only to merges into HDF5");
  if (!a.columns.empty() && a.from == "mat")
    throw th::InvalidValueError("--columns applies only to merges of HDF5 or Parquet files");
  const std::string layout = a.layout.value_or("table");
  {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& p : th::list_matching(a.src, a.pattern, a.recursive))
      if (std::filesystem::is_regular_file(p, ec)) files.push_back(th::path_text(p));
    // A Parquet merge holds one row group at a time; the table merges hold all they stack; the
    // nested HDF5 layout copies one file at a time.
    const bool streamed = a.from == "parquet";
    check_merge_memory(a.src, files, streamed, !streamed && (a.to == "mat" || layout == "table"), a.force);
  }
  std::ostream& out = std::cout;
  if (a.from == "mat" && a.to == "mat") {
    if (a.no_source_columns) throw th::InvalidValueError("--no-source-columns applies only to table merges");
    th::merge_mat_directory_to_mat(
        a.src, a.dest,
        {.pattern = pattern("*.mat"), .recursive = a.recursive, .overwrite = overwrite, .verbose = verbose}, out);
  } else if (a.from == "mat" && a.to == "hdf5") {
    th::merge_mat_directory_to_hdf5(a.src, a.dest,
                                    {.pattern = pattern("*.mat"),
                                     .recursive = a.recursive,
                                     .add_source_columns = origin,
                                     .overwrite = overwrite,
                                     .verbose = verbose,
                                     .layout = layout},
                                    out);
  } else if (a.from == "hdf5" && a.to == "hdf5") {
    th::merge_hdf5_directory_to_hdf5(a.src, a.dest,
                                     {.pattern = pattern("*.h5"),
                                      .recursive = a.recursive,
                                      .columns = column_list(a.columns),
                                      .add_source_columns = origin,
                                      .overwrite = overwrite,
                                      .verbose = verbose,
                                      .layout = layout},
                                     out);
  } else if (a.from == "parquet" && a.to == "parquet") {
    th::merge_parquet_directory_to_parquet(a.src, a.dest,
                                           {.pattern = pattern("*.parquet"),
                                            .recursive = a.recursive,
                                            .columns = column_list(a.columns),
                                            .add_source_columns = origin,
                                            .overwrite = overwrite,
                                            .verbose = verbose},
                                           out);
  } else {
    throw th::InvalidValueError("Merging " + a.from + " files into " + a.to +
                                " is not supported (mat into mat or hdf5, hdf5 into hdf5, parquet into parquet)");
  }
}

}  // namespace

void add_merge_command(CLI::App& app, int& exit_code) {
  auto args = std::make_shared<MergeArgs>();
  auto* m = app.add_subcommand("merge",
                               "Merge every matching file of a folder into one file (DEST: a file, or a "
                               "folder for all_files_{folder}_{format}.{ext})");
  m->add_option("SRC_DIR", args->src, "Source folder")->required();
  m->add_option("DEST", args->dest, "Output file or folder")->required();
  m->add_option("--from", args->from, "Source format (default: the one kind of file the folder holds)")
      ->check(CLI::IsMember({"mat", "hdf5", "parquet"}))
      ->transform(as_format_name());
  m->add_option("--to", args->to, "Target format (default: from DEST's extension)")
      ->check(CLI::IsMember({"mat", "hdf5", "parquet"}))
      ->transform(as_format_name());
  m->add_option("--layout", args->layout, "HDF5: table (stacked rows, default) or nested (one group per file)");
  m->add_option("--pattern", args->pattern, "File-name pattern (default: *.mat, *.h5, *.parquet)");
  m->add_flag("--recursive", args->recursive, "Also search every subfolder");
  m->add_flag("--ignore-case", args->ignore_case, "Match --pattern (or the default) without regard to letter case");
  m->add_option("--columns", args->columns, "HDF5 and Parquet: only these columns, comma-separated, in this order");
  m->add_flag("--no-source-columns", args->no_source_columns, "Tables: no source_name / source_path columns");
  m->add_flag("--no-overwrite", args->no_overwrite, "Fail instead of replacing an existing output");
  m->add_flag("--quiet", args->quiet, "Print no report and no notes");
  m->add_flag("--force", args->force, "Merge even when the merge decodes to more than the memory available");
  m->add_flag("--strict", args->strict, "Fail, before writing, on names the target would change (the notes)");
  m->callback([args, &exit_code] {
    exit_code = run_guarded([&] { run_merge(*args); }, args->quiet ? Job::Cancellable : Job::WithProgress,
                            {args->quiet, args->strict});
  });
}

}  // namespace tavelin_cli
