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

// Holds the merge options as parsed. The callback passes them by value to run_merge, which
// replaces from, to and pattern with resolved values before the partial or full merge reads them.
struct MergeArgs {
  std::string src, dest, from, to;
  // Kept optional so that an explicit --layout, refused for targets other than HDF5, can be told
  // from the table default.
  std::optional<std::string> layout;
  std::string pattern;
  bool recursive = false, ignore_case = false;
  // Raw comma-separated text, which column_list turns into a list, or into no list when it is
  // empty.
  std::string columns;
  bool no_source_columns = false, no_overwrite = false, quiet = false, strict = false, force = false;
  // K/N text as given; parse_shard reads it only on the partial path.
  std::string shard;
  bool partial = false;
  std::string mat_version = "auto";
};

namespace fs = std::filesystem;

// Shard K of N's part of a merge: its sources, contiguous runs of the sorted list balanced by
// size, stacked with their origin columns, so that merge-collect only stacks the parts in order.
void run_partial_merge(const MergeArgs& a) {
  // Either flag alone is refused here, because run_merge sends a merge with either one to this
  // function.
  if (a.shard.empty() || !a.partial)
    throw CLI::ValidationError("--partial", "expected --shard K/N and --partial together (shard K's partial merge)");
  const ShardPlace shard = parse_shard(a.shard);
  // The format is kept: only parquet into parquet or hdf5 into hdf5. merge-collect can then stack
  // the parts with the same writers.
  if (a.from != a.to || (a.from != "parquet" && a.from != "hdf5"))
    throw th::InvalidValueError("Partial merges are of Parquet files into Parquet or HDF5 files into HDF5");
  if (a.layout && *a.layout != "table")
    throw th::InvalidValueError("Partial merges of HDF5 files take the table layout");
  const bool parquet = a.from == "parquet";
  const std::string noun = parquet ? "Parquet" : "HDF5";
  // When --ignore-case was given, run_merge has already rewritten a.pattern into its caseless form
  // before this listing.
  std::vector<fs::path> listed = parquet
                                     ? th::_iter_parquet_paths(a.src, {.pattern = a.pattern, .recursive = a.recursive})
                                     : th::_iter_hdf5_paths(a.src, {.pattern = a.pattern, .recursive = a.recursive});
  // Never the part itself (a re-run whose part lies among the sources).
  std::error_code ec;
  // Both sides go through weakly_canonical, so "./out.parquet" and "out.parquet" compare equal.
  const fs::path own = fs::weakly_canonical(a.dest, ec);
  std::erase_if(listed, [&](const fs::path& p) {
    std::error_code e;
    return fs::weakly_canonical(p, e) == own;
  });
  if (listed.empty())
    throw th::NotFoundError("No " + noun + " files matching " + th::quoted_form(a.pattern) + " under " +
                            th::path_text(a.src));
  // A size that cannot be read counts as 0, so the file still lands in some shard instead of
  // failing the split.
  std::vector<std::uintmax_t> sizes;
  for (const auto& p : listed) {
    std::error_code e;
    const auto size = fs::file_size(p, e);
    sizes.push_back(e ? 0 : size);
  }
  // of[i] is used as the shard index of listed[i], and this run takes the files whose index equals
  // shard.index.
  const std::vector<std::size_t> of = th::contiguous_shards(sizes, shard.count);
  std::vector<th::PathLike> mine;
  std::ostringstream lines;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (of[i] == shard.index) {
      mine.emplace_back(listed[i]);
      // Positions are 1-based within the whole list, so each shard's report shows where its run
      // sits.
      lines << "  [" << i + 1 << '/' << listed.size() << "] " << listed[i].filename().string() << '\n';
    }
  const std::string which = "shard " + std::to_string(shard.index) + " of " + std::to_string(shard.count);
  if (!a.quiet) {
    std::cout << "Source " << noun << " directory : " << th::path_text(a.src) << '\n';
    std::cout << "Partial merge            : " << which << '\n';
    std::cout << "Files to merge           : " << mine.size() << " of " << listed.size() << '\n' << lines.str();
  }
  if (mine.empty()) {
    // More shards than files: this one has nothing to stack, and writes nothing.
    if (!a.quiet) std::cout << "Nothing to merge in " << which << ": no partial file written\n";
    return;
  }
  // Origin columns are added to the parts, so the source paths of the original files reach the
  // collected file.
  const bool overwrite = !a.no_overwrite, origin = !a.no_source_columns;
  // HDF5 parts are written in the table layout and receive the source folder, while the Parquet
  // writer takes no folder.
  const fs::path written =
      parquet
          ? th::write_parquet_files_to_parquet(
                mine, a.dest, {.columns = column_list(a.columns), .add_source_columns = origin, .overwrite = overwrite})
          : th::write_hdf5_files_to_hdf5(mine, a.dest,
                                         {.source_directory = a.src,
                                          .columns = column_list(a.columns),
                                          .add_source_columns = origin,
                                          .overwrite = overwrite,
                                          .layout = "table"});
  if (!a.quiet) std::cout << "Saved partial " << noun << " file: " << th::path_text(written) << '\n';
}

struct CollectArgs {
  std::vector<std::string> files;  ///< the partials in shard order, then the destination
  bool no_overwrite = false, quiet = false;
};

// Stacks partial merges in the order given; their origin columns are already in place.
void run_merge_collect(const CollectArgs& a) {
  // At least one partial and a destination are needed, so two paths is the smallest valid call.
  if (a.files.size() < 2)
    throw CLI::ValidationError("FILES", "expected the partial merges, in shard order, then the destination file");
  const std::string dest = a.files.back();
  const std::vector<std::string> partials(a.files.begin(), a.files.end() - 1);
  // Each partial is checked not to be a folder before its format is sniffed.
  for (const auto& p : partials) require_file(p);
  // The first partial fixes the format. Every partial, the first included, must match it and be
  // parquet or hdf5.
  const std::string from = source_group(partials.front());
  for (const auto& p : partials)
    if (source_group(p) != from || (from != "parquet" && from != "hdf5"))
      throw th::InvalidValueError("Not a partial merge of Parquet or HDF5 files: " + p);
  // With --to empty, the destination's extension must name a writable format, and that format must
  // equal the partials'.
  const std::string to = target_for("", dest);
  if (to != from)
    throw th::InvalidValueError("Partial merges of " + from + " files collect into " + from + ", not " + to);
  if (!a.quiet) {
    std::cout << "Partial merges to stack  : " << partials.size() << '\n';
    for (std::size_t i = 0; i < partials.size(); ++i)
      std::cout << "  [" << i + 1 << '/' << partials.size() << "] " << fs::path(partials[i]).filename().string()
                << '\n';
  }
  const std::vector<th::PathLike> paths(partials.begin(), partials.end());
  const bool overwrite = !a.no_overwrite;
  // HDF5 parts are stacked in the table layout, the layout run_partial_merge wrote them in.
  const fs::path written =
      from == "parquet"
          ? th::write_parquet_files_to_parquet(paths, dest, {.add_source_columns = false, .overwrite = overwrite})
          : th::write_hdf5_files_to_hdf5(paths, dest,
                                         {.add_source_columns = false, .overwrite = overwrite, .layout = "table"});
  if (!a.quiet)
    std::cout << "Saved combined " << (from == "parquet" ? "Parquet" : "HDF5") << " file: " << th::path_text(written)
              << '\n';
}

// The steps run in order. First the folder is checked, then the source format is guessed, and the
// default pattern follows from that format. Next, files the pattern leaves out are noted, and only
// then is the pattern made caseless and the target resolved. For example, a folder of .h5 files
// with no --from, --pattern or --ignore-case runs with from "hdf5" and pattern "*.h5".
void run_merge(MergeArgs a) {
  require_folder(a.src, "merge");
  a.from = folder_source(a.from, a.src, a.recursive, a.pattern, {"mat", "hdf5", "parquet"}, a.ignore_case);
  if (a.pattern.empty()) a.pattern = a.from == "mat" ? "*.mat" : a.from == "hdf5" ? "*.h5" : "*.parquet";
  // The note runs before the caseless rewrite, so it quotes the readable pattern. The rewritten
  // pattern is what list_matching and the merges receive.
  note_unmatched(a.src, a.recursive, a.pattern, a.ignore_case, a.quiet);
  if (a.ignore_case) a.pattern = caseless_pattern(a.pattern);
  a.to = target_for(a.to, a.dest);
  // A merge with either --partial or --shard goes to run_partial_merge, which refuses the pair
  // when it is incomplete.
  if (a.partial || !a.shard.empty()) return run_partial_merge(a);
  const bool overwrite = !a.no_overwrite, verbose = !a.quiet, origin = !a.no_source_columns;
  // a.pattern was filled in above, so this lambda returns it and its default argument goes unused.
  auto pattern = [&](const std::string& dflt) { return a.pattern.empty() ? dflt : a.pattern; };
  if (a.layout && a.to != "hdf5") throw th::InvalidValueError("--layout applies only to merges into HDF5");
  if (!a.columns.empty() && a.from == "mat")
    throw th::InvalidValueError("--columns applies only to merges of HDF5 or Parquet files");
  // Table is the default HDF5 layout; --layout was refused above for any other target.
  const std::string layout = a.layout.value_or("table");
  {
    std::vector<std::string> files;
    std::error_code ec;
    // Only regular files matching the final pattern are sized, so the estimate covers what the
    // merge reads.
    for (const auto& p : th::list_matching(a.src, a.pattern, a.recursive))
      if (std::filesystem::is_regular_file(p, ec)) files.push_back(th::path_text(p));
    // A Parquet merge holds one row group at a time; the table merges hold all they stack; the
    // nested HDF5 layout copies one file at a time.
    const bool streamed = a.from == "parquet";
    // MAT sources and table layouts stack, so their need is the sum; nested HDF5 needs only the
    // largest file. For example, three 1 GiB HDF5 files need 3 GiB into a table but 1 GiB nested.
    check_merge_memory(a.src, files, streamed, !streamed && (a.to == "mat" || layout == "table"), a.force);
  }
  std::ostream& out = std::cout;
  // Each supported pair has its own library call, and any other pair reaches the final throw.
  if (a.from == "mat" && a.to == "mat") {
    // A MAT-into-MAT merge builds no table, so the source-column switch is refused rather than
    // ignored.
    if (a.no_source_columns) throw th::InvalidValueError("--no-source-columns applies only to table merges");
    th::merge_mat_directory_to_mat(a.src, a.dest,
                                   {.pattern = pattern("*.mat"),
                                    .recursive = a.recursive,
                                    .overwrite = overwrite,
                                    .mat_version = a.mat_version,
                                    .verbose = verbose},
                                   out);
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
    // HDF5 and Parquet merges take the column list; a MAT source with --columns was refused above.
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

// Each subcommand keeps its options in a shared_ptr captured by its callback, so they outlive this
// function. Each writes its result through exit_code, which main returns after parsing.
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
  add_mat_version_option(m, args->mat_version);
  m->add_flag("--no-overwrite", args->no_overwrite, "Fail instead of replacing an existing output");
  m->add_flag("--quiet", args->quiet, "Print no report and no notes");
  m->add_flag("--force", args->force, "Merge even when the merge decodes to more than the memory available");
  m->add_flag("--strict", args->strict, "Fail, before writing, on names the target would change (the notes)");
  m->add_option("--shard", args->shard,
                "With --partial: merge only shard K of N (K/N, counted from 0; or slurm: this task's place in its job "
                "array), contiguous runs of the sorted files balanced by size");
  m->add_flag("--partial", args->partial,
              "Parquet and HDF5 tables: write shard K's partial merge to DEST (stack the parts with merge-collect)");
  // Quiet runs get a cancellable job without a progress display, and the note mode is built from
  // quiet and strict.
  m->callback([args, &exit_code] {
    exit_code = run_guarded([&] { run_merge(*args); }, args->quiet ? Job::Cancellable : Job::WithProgress,
                            {args->quiet, args->strict});
  });

  auto collect = std::make_shared<CollectArgs>();
  auto* c = app.add_subcommand("merge-collect",
                               "Stack the partial merges of a job array (merge --shard K/N --partial), in shard "
                               "order, into DEST: the merge of the whole folder");
  c->add_option("FILES", collect->files, "The partial merges in shard order, then DEST")->required();
  c->add_flag("--no-overwrite", collect->no_overwrite, "Fail instead of replacing an existing output");
  c->add_flag("--quiet", collect->quiet, "Print no report and no notes");
  // merge-collect has no --strict, so its note mode always passes false there.
  c->callback([collect, &exit_code] {
    exit_code = run_guarded([&] { run_merge_collect(*collect); }, collect->quiet ? Job::Cancellable : Job::WithProgress,
                            {collect->quiet, false});
  });
}

}  // namespace tavelin_cli
