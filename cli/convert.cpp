// `tavelin convert SRC DEST --to ...` and `tavelin batch SRC_DIR DEST_DIR --from ... --to ...`:
// each calls the library's conversion of that source and target and prints its report.
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;

namespace tavelin_cli {

namespace {

// Both subcommands fill their own instance of this struct: CLI11 writes each option straight into
// its field, and the callbacks hand the whole struct to run_convert or run_batch. A field whose
// flag is absent, or that a subcommand never registers, keeps the default given here. For example,
// convert registers no --pattern, so its pattern stays empty.
struct ConvertArgs {
  std::string src, dest, to, from;
  // There is no default. fs_of throws when a raw conversion reaches it without a value, and the
  // other sources never read it.
  std::optional<double> fs;
  std::string dtype = "int";
  // Only convert registers --signal-name, so in a batch run this stays nullopt.
  std::optional<std::string> signal_name;
  // Kept as text, such as "auto", "true" or "false", and turned into a CsvHeaderOption only when a
  // CSV conversion is built.
  std::string has_header = "auto";
  std::string delimiter = "auto";
  std::string encoding = "utf-8";
  std::string columns;
  // These stay as raw command-line text until with_rules passes them through csv_rules.
  std::string comment = "#", na_values, decimal = ".", text_columns;
  // strict goes to run_guarded, not to any conversion. force goes to the memory checks.
  bool strict = false, force = false;
  // nullopt means the flag was not given, which differs from "none". Each target then picks its
  // own default codec.
  std::optional<std::string> compression;
  // Read only for HDF5 gzip. When it is absent, each call site passes 4.
  std::optional<int> level;
  std::string mat_version = "auto";
  bool no_overwrite = false;
  bool quiet = false;
  // batch only
  std::string pattern;
  bool recursive = false, keep_tree = false, skip_invalid = false, ignore_case = false;
  std::string extension = "sig";
  // The option's check keeps this within 1 to 64.
  unsigned jobs = 1;
  // shard is parsed by parse_shard in the batch callback, and results is the path of the per-file
  // JSON lines opened there.
  std::string shard, results;
  bool skip_existing = false;
};

// This is true only when --compression was given as "none" or as an empty string. When the flag is
// absent, it returns false, so the caller falls back to its format's default codec rather than to
// no compression.
bool is_none(const std::optional<std::string>& c) { return c && (*c == "none" || c->empty()); }

/// The HDF5 filter: gzip unless --compression none.
std::optional<std::string> h5_filter(const ConvertArgs& a) {
  // Any other given value, such as "zstd", is passed through unchecked. The library decides
  // whether HDF5 accepts it.
  if (is_none(a.compression)) return std::nullopt;
  return a.compression.value_or("gzip");
}
// Works like h5_filter but falls back to snappy. For example, no flag gives "snappy", "none" gives
// nullopt, and "gzip" stays "gzip".
std::optional<std::string> pq_codec(const ConvertArgs& a) {
  if (is_none(a.compression)) return std::nullopt;
  return a.compression.value_or("snappy");
}
// MAT output has no codec choice, only on or off. Any value other than "none" or empty, including
// no flag at all, keeps compression on.
bool mat_compress(const ConvertArgs& a) { return !is_none(a.compression); }

/// The CSV reader's rules as given on the command line, set on a CSV conversion's options.
template <class Options>
Options with_rules(const ConvertArgs& a, Options o) {
  // csv_rules turns the four command-line strings into reader rules, and the fields are copied
  // onto whatever options struct is passed in. The template fits every CSV options type that has
  // these four members, and taking o by value lets it wrap a designated initializer inline at the
  // call site.
  CsvRules rules = csv_rules(a.comment, a.na_values, a.decimal, a.text_columns);
  o.comment = rules.comment;
  o.na_values = rules.na_values;
  o.decimal = rules.decimal;
  o.text_columns = rules.text_columns;
  return o;
}

// Called only inside the raw branches, so CSV, MAT, HDF5 and Parquet sources never need --fs. The
// throw happens while the options are being built, so no output is started.
th::Number fs_of(const ConvertArgs& a) {
  if (!a.fs) throw th::InvalidValueError("Raw signal files need the sampling frequency: pass --fs HZ");
  return *a.fs;
}

// Marked [[noreturn]] so branches ending in it need no value or return afterwards. For from
// "hdf5", to "mat" and folder true, the message reads "Converting folders of hdf5 files to mat is
// not supported".
[[noreturn]] void unsupported(const std::string& from, const std::string& to, bool folder) {
  throw th::InvalidValueError("Converting " + std::string(folder ? "folders of " : "") + from + " files to " + to +
                              " is not supported");
}

// An explicit --from wins. Otherwise source_or_text decides from the source path.
std::string source_of(const ConvertArgs& a) { return a.from.empty() ? source_or_text(a.src) : a.from; }

// a is taken by value because a.to is rewritten below, and the callback's shared instance must
// stay as parsed. The source is checked first, then the target is resolved, then memory is
// checked, all before any conversion runs.
void run_convert(ConvertArgs a) {
  require_file(a.src);
  // --to is optional for convert because add_shared_options is called with to_required false.
  // target_for therefore gets both the option and DEST to settle the target.
  a.to = target_for(a.to, a.dest);
  const std::string from = source_of(a);
  // Runs before any output is opened, with --force passed through.
  check_memory(a.src, a.force);
  // The command line stores these two as negatives, --no-overwrite and --quiet, so they are
  // inverted once here for every branch.
  const bool overwrite = !a.no_overwrite, verbose = !a.quiet;
  std::ostream& out = std::cout;
  // In each CSV and raw branch, any target other than mat or hdf5 falls through to Parquet.
  if (from == "csv") {
    // Built once and shared by the three CSV targets, like cols on the next line.
    th::CsvHeaderOption header(a.has_header);
    auto cols = column_list(a.columns);
    if (a.to == "mat")
      th::convert_csv_file_to_mat(a.src, a.dest,
                                  with_rules(a, th::ConvertCsvToMatOptions{.has_header = header,
                                                                           .delimiter = a.delimiter,
                                                                           .columns = cols,
                                                                           .encoding = a.encoding,
                                                                           .overwrite = overwrite,
                                                                           .verbose = verbose,
                                                                           .do_compression = mat_compress(a),
                                                                           .mat_version = a.mat_version}),
                                  out);
    else if (a.to == "hdf5")
      th::convert_csv_file_to_hdf5(a.src, a.dest,
                                   with_rules(a, th::ConvertCsvToHdf5Options{.has_header = header,
                                                                             .delimiter = a.delimiter,
                                                                             .columns = cols,
                                                                             .encoding = a.encoding,
                                                                             .overwrite = overwrite,
                                                                             .verbose = verbose,
                                                                             .compression = h5_filter(a),
                                                                             .compression_opts = a.level.value_or(4)}),
                                   out);
    else
      th::convert_csv_file_to_parquet(a.src, a.dest,
                                      with_rules(a, th::ConvertCsvToParquetOptions{.has_header = header,
                                                                                   .delimiter = a.delimiter,
                                                                                   .columns = cols,
                                                                                   .encoding = a.encoding,
                                                                                   .overwrite = overwrite,
                                                                                   .verbose = verbose,
                                                                                   .compression = pq_codec(a)}),
                                      out);
  } else if (from == "raw") {
    // Not registered: nothing in this process reads the registry, and unregistered samples are
    // converted straight from the mapped file.
    if (a.to == "mat")
      th::convert_raw_signal_file_to_mat(a.src, a.dest,
                                         {.fs = fs_of(a),
                                          .dtype = a.dtype,
                                          .signal_name = a.signal_name,
                                          .overwrite = overwrite,
                                          .do_compression = mat_compress(a),
                                          .mat_version = a.mat_version,
                                          .verbose = verbose,
                                          .register_ = false},
                                         out);
    else if (a.to == "hdf5")
      th::convert_raw_signal_file_to_hdf5(a.src, a.dest,
                                          {.fs = fs_of(a),
                                           .dtype = a.dtype,
                                           .signal_name = a.signal_name,
                                           .overwrite = overwrite,
                                           .verbose = verbose,
                                           .register_ = false,
                                           .compression = h5_filter(a),
                                           .compression_opts = a.level.value_or(4)},
                                          out);
    else
      th::convert_raw_signal_file_to_parquet(a.src, a.dest,
                                             {.fs = fs_of(a),
                                              .dtype = a.dtype,
                                              .signal_name = a.signal_name,
                                              .overwrite = overwrite,
                                              .verbose = verbose,
                                              .register_ = false,
                                              .compression = pq_codec(a)},
                                             out);
  } else if (from == "mat") {
    // MAT sources convert only to HDF5 or Parquet. MAT to MAT reaches unsupported.
    if (a.to == "hdf5")
      th::convert_mat_file_to_hdf5(a.src, a.dest,
                                   {.overwrite = overwrite,
                                    .verbose = verbose,
                                    .compression = h5_filter(a),
                                    .compression_opts = a.level.value_or(4)},
                                   out);
    else if (a.to == "parquet")
      th::convert_mat_file_to_parquet(a.src, a.dest,
                                      {.overwrite = overwrite, .verbose = verbose, .compression = pq_codec(a)}, out);
    else
      unsupported(from, a.to, false);
  } else if (from == "hdf5") {
    // The check throws before the call, so the call below runs only for the Parquet target.
    if (a.to != "parquet") unsupported(from, a.to, false);
    th::convert_hdf5_file_to_parquet(
        a.src, a.dest,
        {.columns = column_list(a.columns), .overwrite = overwrite, .verbose = verbose, .compression = pq_codec(a)},
        out);
  } else if (from == "parquet") {
    // Parquet sources have a single target, HDF5. Any other target throws here before conversion.
    if (a.to != "hdf5") unsupported(from, a.to, false);
    th::convert_parquet_file_to_hdf5(a.src, a.dest,
                                     {.columns = column_list(a.columns),
                                      .overwrite = overwrite,
                                      .verbose = verbose,
                                      .compression = h5_filter(a),
                                      .compression_opts = a.level.value_or(4)},
                                     out);
  } else {
    // Any source format not matched above ends here, with folder false for the single-file
    // wording.
    unsupported(from, a.to, false);
  }
}

// Declared ahead because run_batch calls it but is defined first.
void run_batch_job(const ConvertArgs& a);

// a is taken by value because a.from and a.pattern are filled in here before being handed to
// run_batch_job.
void run_batch(ConvertArgs a) {
  require_folder(a.src, "batch");
  // The pattern is withheld for raw sources, because raw files are matched by extension, not by
  // --pattern.
  a.from = folder_source(a.from, a.src, a.recursive, a.from == "raw" ? "" : a.pattern,
                         {"csv", "mat", "hdf5", "parquet", "raw"}, a.ignore_case);
  // The default pattern applies only when --pattern is empty. For example, --from mat with no
  // pattern gets "*.mat". Raw sources never get a pattern.
  if (a.from != "raw") {
    static const std::map<std::string, std::string> defaults{
        {"csv", "*.csv"}, {"mat", "*.mat"}, {"hdf5", "*.h5"}, {"parquet", "*.parquet"}};
    auto d = defaults.find(a.from);
    if (a.pattern.empty() && d != defaults.end()) a.pattern = d->second;
    // Runs before caseless_pattern, so any note uses the pattern as the user wrote it.
    if (!a.pattern.empty()) note_unmatched(a.src, a.recursive, a.pattern, a.ignore_case, a.quiet);
    // From here on, a.pattern is the rewritten form. Both the library's matching and the fnmatch
    // below use it, which is why fnmatch is called with no case-folding flag.
    if (a.ignore_case && !a.pattern.empty()) a.pattern = caseless_pattern(a.pattern);
  }
  {
    // Raw sources are matched as "*" followed by the normalized --extension.
    const std::string pattern = a.from == "raw" ? "*" + th::_normalize_raw_extension(a.extension) : a.pattern;
    std::vector<std::string> files;
    // With an error code, a path whose status cannot be read counts as not a regular file instead
    // of throwing.
    std::error_code ec;
    for (const auto& p : th::list_matching(a.src, pattern, a.recursive))
      if (std::filesystem::is_regular_file(p, ec)) files.push_back(th::path_text(p));
    // The memory check sees the matched files and how many convert at once. The block ends right
    // after, so the list is freed before converting.
    check_batch_memory(a.src, files, a.jobs, a.force);
  }
  try {
    run_batch_job(a);
  } catch (const th::AlreadyExistsError& e) {
    // With overwriting allowed, an existing output is no failure: two sources of a recursive
    // run map to one output.
    if (!a.recursive || a.no_overwrite) throw;
    // The --keep-tree hint is added only for MAT to Parquet, since that is the only folder
    // conversion given keep_tree.
    const bool tree = a.from == "mat" && a.to == "parquet" && !a.keep_tree;
    // The sources that share the output's name, so the user sees which files collide.
    const std::string message = e.what();
    const std::string prefix = "Output already exists: ";
    std::string names;
    // rfind at position 0 is a starts-with test. If the message has another shape or there is no
    // pattern, names stays empty and the generic wording is used.
    if (message.rfind(prefix, 0) == 0 && !a.pattern.empty()) {
      // For "Output already exists: out/a.parquet", the stem is "a".
      const std::string stem = std::filesystem::path(message.substr(prefix.size())).stem().string();
      std::vector<std::string> same;
      std::error_code ec;
      // The whole source tree is walked, matching how a recursive run reaches it. Any iteration
      // error just ends the walk, leaving whatever names were found.
      for (auto it = std::filesystem::recursive_directory_iterator(a.src, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The pattern is applied to the file name alone, and file_stem must equal the output's
        // stem.
        if (it->is_regular_file(ec) && th::file_stem(it->path()) == stem &&
            ::fnmatch(a.pattern.c_str(), name.c_str(), 0) == 0)
          same.push_back(th::path_text(it->path()));
      }
      // Sorting keeps the message stable across runs. Three names x, y and z join as "x, y and z",
      // and two join as "x and y".
      std::sort(same.begin(), same.end());
      for (std::size_t i = 0; i < same.size(); ++i)
        names += (i ? (i + 1 == same.size() ? " and " : ", ") : "") + same[i];
    }
    // The same error type is thrown again with the colliding sources appended.
    throw th::AlreadyExistsError(message + " (" + (names.empty() ? "two source files" : names) +
                                 " in different subfolders map to it" +
                                 (tree ? ": pass --keep-tree to mirror the source tree)" : ")"));
  }
}

// Works like run_convert but calls the folder conversions. The lambda's fallbacks equal
// run_batch's defaults, so they matter only if a.pattern is still empty here.
void run_batch_job(const ConvertArgs& a) {
  const bool overwrite = !a.no_overwrite, verbose = !a.quiet;
  std::ostream& out = std::cout;
  auto pattern = [&](const std::string& dflt) { return a.pattern.empty() ? dflt : a.pattern; };
  if (a.from == "csv") {
    th::CsvHeaderOption header(a.has_header);
    auto cols = column_list(a.columns);
    if (a.to == "mat")
      th::convert_csv_directory_to_mat(
          a.src, a.dest,
          with_rules(a, th::ConvertCsvDirectoryToMatOptions{.pattern = pattern("*.csv"),
                                                            .recursive = a.recursive,
                                                            .has_header = header,
                                                            .delimiter = a.delimiter,
                                                            .columns = cols,
                                                            .encoding = a.encoding,
                                                            .overwrite = overwrite,
                                                            .skip_invalid = a.skip_invalid,
                                                            .verbose = verbose,
                                                            .do_compression = mat_compress(a),
                                                            .mat_version = a.mat_version,
                                                            .jobs = a.jobs}),
          out);
    else if (a.to == "hdf5")
      th::convert_csv_directory_to_hdf5(
          a.src, a.dest,
          with_rules(a, th::ConvertCsvDirectoryToHdf5Options{.pattern = pattern("*.csv"),
                                                             .recursive = a.recursive,
                                                             .has_header = header,
                                                             .delimiter = a.delimiter,
                                                             .columns = cols,
                                                             .encoding = a.encoding,
                                                             .overwrite = overwrite,
                                                             .skip_invalid = a.skip_invalid,
                                                             .verbose = verbose,
                                                             .compression = h5_filter(a),
                                                             .compression_opts = a.level.value_or(4),
                                                             .jobs = a.jobs}),
          out);
    else
      th::convert_csv_directory_to_parquet(
          a.src, a.dest,
          with_rules(a, th::ConvertCsvDirectoryToParquetOptions{.pattern = pattern("*.csv"),
                                                                .recursive = a.recursive,
                                                                .has_header = header,
                                                                .delimiter = a.delimiter,
                                                                .columns = cols,
                                                                .encoding = a.encoding,
                                                                .overwrite = overwrite,
                                                                .skip_invalid = a.skip_invalid,
                                                                .verbose = verbose,
                                                                .compression = pq_codec(a),
                                                                .jobs = a.jobs}),
          out);
  } else if (a.from == "raw") {
    // Raw folders are selected by extension, with no pattern, and need --fs like single raw files.
    if (a.to == "mat")
      th::convert_raw_signal_directory_to_mat(a.src, a.dest,
                                              {.fs = fs_of(a),
                                               .dtype = a.dtype,
                                               .extension = a.extension,
                                               .recursive = a.recursive,
                                               .overwrite = overwrite,
                                               .do_compression = mat_compress(a),
                                               .mat_version = a.mat_version,
                                               .skip_invalid = a.skip_invalid,
                                               .verbose = verbose,
                                               .jobs = a.jobs},
                                              out);
    else if (a.to == "hdf5")
      th::convert_raw_signal_directory_to_hdf5(a.src, a.dest,
                                               {.fs = fs_of(a),
                                                .dtype = a.dtype,
                                                .extension = a.extension,
                                                .recursive = a.recursive,
                                                .overwrite = overwrite,
                                                .compression = h5_filter(a),
                                                .compression_opts = a.level.value_or(4),
                                                .skip_invalid = a.skip_invalid,
                                                .verbose = verbose,
                                                .jobs = a.jobs},
                                               out);
    else
      th::convert_raw_signal_directory_to_parquet(a.src, a.dest,
                                                  {.fs = fs_of(a),
                                                   .dtype = a.dtype,
                                                   .extension = a.extension,
                                                   .recursive = a.recursive,
                                                   .overwrite = overwrite,
                                                   .compression = pq_codec(a),
                                                   .skip_invalid = a.skip_invalid,
                                                   .verbose = verbose,
                                                   .jobs = a.jobs},
                                                  out);
  } else if (a.from == "mat") {
    // Of all the folder conversions, only MAT to Parquet receives keep_tree.
    if (a.to != "parquet") unsupported(a.from, a.to, true);
    th::convert_mat_directory_to_parquet(a.src, a.dest,
                                         {.pattern = pattern("*.mat"),
                                          .recursive = a.recursive,
                                          .keep_tree = a.keep_tree,
                                          .overwrite = overwrite,
                                          .skip_invalid = a.skip_invalid,
                                          .verbose = verbose,
                                          .compression = pq_codec(a),
                                          .jobs = a.jobs},
                                         out);
  } else if (a.from == "hdf5") {
    // HDF5 folders convert only to Parquet, the same as single HDF5 files.
    if (a.to != "parquet") unsupported(a.from, a.to, true);
    th::convert_hdf5_directory_to_parquet(a.src, a.dest,
                                          {.pattern = pattern("*.h5"),
                                           .recursive = a.recursive,
                                           .columns = column_list(a.columns),
                                           .overwrite = overwrite,
                                           .skip_invalid = a.skip_invalid,
                                           .verbose = verbose,
                                           .compression = pq_codec(a),
                                           .jobs = a.jobs},
                                          out);
  } else if (a.from == "parquet") {
    // Parquet folders convert only to HDF5.
    if (a.to != "hdf5") unsupported(a.from, a.to, true);
    th::convert_parquet_directory_to_hdf5(a.src, a.dest,
                                          {.pattern = pattern("*.parquet"),
                                           .recursive = a.recursive,
                                           .columns = column_list(a.columns),
                                           .overwrite = overwrite,
                                           .verbose = verbose,
                                           .compression = h5_filter(a),
                                           .compression_opts = a.level.value_or(4),
                                           .jobs = a.jobs},
                                          out);
  } else {
    // The folder wording is used for any source format not handled above.
    unsupported(a.from, a.to, true);
  }
}

// Registers the options common to convert and batch on the given command. The only difference
// between them is whether --to is required.
void add_shared_options(CLI::App* cmd, ConvertArgs& a, bool to_required) {
  auto* to = cmd->add_option("--to", a.to,
                             to_required ? "Target format (h5 and pq also name HDF5 and Parquet)"
                                         : "Target format (default: from DEST's extension; h5 and pq also name HDF5 "
                                           "and Parquet)");
  to->check(CLI::IsMember({"mat", "hdf5", "parquet"}))->transform(as_format_name());
  // batch requires --to. convert may leave it empty for target_for to infer from DEST.
  if (to_required) to->required();
  cmd->add_option("--fs", a.fs, "Raw signals: sampling frequency in Hz");
  cmd->add_option("--dtype", a.dtype, "Raw signals: sample type (int or float)");
  cmd->add_option("--has-header", a.has_header, "CSV: header row (auto, true/yes or false/no)")
      ->check(CLI::IsMember({"auto", "true", "false"}))
      ->transform(as_header_word());
  cmd->add_option("--delimiter", a.delimiter,
                  "CSV: delimiter (one character, or tab, comma, semicolon, pipe, space, whitespace), or 'auto'")
      ->transform(as_delimiter());
  cmd->add_option("--encoding", a.encoding, "CSV: text encoding");
  // Binds the four rule strings that with_rules later turns into reader rules.
  add_csv_rule_options(cmd, a.comment, a.na_values, a.decimal, a.text_columns);
  cmd->add_option("--columns", a.columns, "Only these columns, comma-separated, in this order");
  // The value is not checked here. It reaches the HDF5 or Parquet options as given, or only
  // switches MAT compression on or off.
  cmd->add_option(
      "--compression", a.compression,
      "HDF5: gzip or none; Parquet: snappy, gzip, zstd, lz4, brotli or none; MAT: none to store uncompressed");
  cmd->add_option("--level", a.level, "HDF5: gzip level (default 4)");
  add_mat_version_option(cmd, a.mat_version);
  // Stored negatively and inverted once in run_convert and run_batch_job.
  cmd->add_flag("--no-overwrite", a.no_overwrite, "Fail instead of replacing an existing output");
  cmd->add_flag("--quiet", a.quiet, "Print no report and no notes");
  // strict is passed on to run_guarded together with quiet, not to the conversion options.
  cmd->add_flag("--strict", a.strict, "Fail, before writing, on anything the reading rules would change (the notes)");
}

}  // namespace

// Lies outside the anonymous namespace, so other translation units can register the same
// --mat-version option.
void add_mat_version_option(CLI::App* cmd, std::string& version) {
  cmd->add_option("--mat-version", version,
                  "MAT: 5, 7.3 (HDF5-based), or auto (default: 5 unless a variable exceeds the 4 GiB of a level-5 "
                  "element)")
      ->check(CLI::IsMember({"5", "7.3", "auto"}));
}

void add_convert_commands(CLI::App& app, int& exit_code) {
  // The arguments live in a shared_ptr because CLI11 runs the callback after this function has
  // returned. The lambda's copy keeps them alive, and exit_code must likewise outlive parsing.
  auto conv = std::make_shared<ConvertArgs>();
  auto* c = app.add_subcommand(
      "convert", "Convert one file (DEST: an output file, or a folder for {stem}.{ext}; a folder of files: batch)");
  c->add_option("SRC", conv->src, "Source file")->required();
  c->add_option("DEST", conv->dest, "Output file or folder")->required();
  c->add_option("--from", conv->from, "Source format (default: from the extension)")
      ->check(CLI::IsMember({"csv", "mat", "hdf5", "parquet", "raw"}))
      ->transform(as_format_name());
  c->add_option("--signal-name", conv->signal_name, "Raw signals: name of the signal variable");
  c->add_flag("--force", conv->force, "Convert even when the file decodes to more than the memory available");
  add_shared_options(c, *conv, false);
  c->callback([conv, &exit_code] {
    // A single conversion always runs as Job::Cancellable. Only batch can ask for a progress
    // display.
    exit_code = run_guarded([&] { run_convert(*conv); }, Job::Cancellable, {conv->quiet, conv->strict});
  });

  auto batch = std::make_shared<ConvertArgs>();
  auto* b = app.add_subcommand("batch", "Convert every matching file of a folder into a destination folder");
  b->add_option("SRC_DIR", batch->src, "Source folder")->required();
  b->add_option("DEST_DIR", batch->dest, "Destination folder")->required();
  b->add_option("--from", batch->from, "Source format (default: the one kind of file the folder holds)")
      ->check(CLI::IsMember({"csv", "mat", "hdf5", "parquet", "raw"}))
      ->transform(as_format_name());
  b->add_option("--pattern", batch->pattern, "File-name pattern (default: *.csv, *.mat, *.h5, *.parquet)");
  b->add_flag("--recursive", batch->recursive, "Also search every subfolder");
  b->add_flag("--ignore-case", batch->ignore_case, "Match --pattern (or the default) without regard to letter case");
  b->add_flag("--keep-tree", batch->keep_tree, "MAT to Parquet: mirror the source tree");
  b->add_flag("--skip-invalid", batch->skip_invalid,
              "Report a bad file and go on (exit status 3 when any was skipped)");
  b->add_option("--extension", batch->extension, "Raw signals: file extension (default sig)");
  // CLI::Range rejects 0 and anything above 64 at parse time.
  b->add_option("--jobs", batch->jobs, "Files converted at a time (default 1)")->check(CLI::Range(1u, 64u));
  b->add_flag("--force", batch->force,
              "Convert even when the files converted at a time decode to more than the memory available");
  b->add_option("--shard", batch->shard,
                "Convert only shard K of N (K/N, counted from 0; or slurm: this task's place in its job array), "
                "shards balanced by file size");
  b->add_flag("--skip-existing", batch->skip_existing, "Leave a file whose output is already there (resume a run)");
  b->add_option("--results", batch->results, "Write one JSON line per file to FILE (for batch-collect)");
  add_shared_options(b, *batch, true);
  b->callback([batch, &exit_code] {
    // A fresh slice is built on each run. Shard fields are set only when --shard is given.
    th::FolderSlice slice{.skip_existing = batch->skip_existing};
    if (!batch->shard.empty()) {
      const ShardPlace shard = parse_shard(batch->shard);
      slice.shard = shard.index;
      slice.shards = shard.count;
    }
    // Declared outside the guarded lambda so the stream stays open, and slice.results stays valid,
    // for the whole run_guarded call.
    std::ofstream results;
    exit_code = run_guarded(
        [&] {
          if (!batch->results.empty()) {
            // Not written atomically on purpose: the lines of the files finished before a task is
            // stopped must stay.
            results.open(batch->results, std::ios::binary | std::ios::trunc);
            // Thrown inside the guarded lambda so that run_guarded handles it like any conversion
            // error.
            if (!results) throw th::RuntimeError("Cannot write results file " + batch->results);
            slice.results = &results;
          }
          run_batch(*batch);
        },
        batch->quiet ? Job::Cancellable : Job::WithProgress, {batch->quiet, batch->strict}, &slice);
  });
}

}  // namespace tavelin_cli
