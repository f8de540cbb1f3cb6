// `tavelin read FILE`: the format's console summary.
#include <algorithm>
#include <iostream>
#include <optional>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace tavelin_cli {

namespace {
// The optional fields tell "not given" apart from any value; the other defaults are the values the
// command uses when an option is absent.
struct ReadArgs {
  std::string file;
  std::string from;
  std::string has_header = "auto";
  std::string delimiter = "auto";
  std::string encoding = "utf-8";
  std::optional<double> fs;
  std::string dtype = "int";
  std::optional<long long> max_names;
  bool attrs = false;
  std::optional<long long> head;
  std::string comment = "#", na_values, decimal = ".", text_columns;
  bool quiet = false, strict = false, force = false;
};

// A cell as a table shows it: texts bare, absent values empty, everything else as printed.
std::string cell_text(const Tavelin_Halvern::Array& a, std::size_t i) {
  namespace th = Tavelin_Halvern;
  // Columns can differ in length, so a row past the end of one array shows an empty cell instead
  // of failing.
  if (i >= a.size()) return "";
  const th::Value v = a.element(i);
  if (v.is_text()) return v.text();
  if (v.is_absent()) return "";
  return th::value_form(v);
}

// The first `rows` rows under the summary: a header line of the shown names (as many as
// --max-names allows, "..." for the rest), then one tab-separated line per row.
void print_head(const std::vector<std::string>& names, const Tavelin_Halvern::VariableMap& variables, long long rows,
                std::optional<long long> max_names) {
  namespace th = Tavelin_Halvern;
  const std::size_t shown = th::shown_name_count(names.size(), max_names);
  const bool more = shown < names.size();
  std::size_t n = 0;
  // The row count is the longest array among all the names, not only the shown ones, capped by
  // rows: arrays of 5 and 3 rows with --head 10 print 5 rows, and with --head 2 they print 2.
  for (const auto& name : names)
    if (const th::Array* a = variables.find(name)) n = std::max(n, a->size());
  // A negative row count is clamped to 0 here, although run_read already refuses one.
  n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(0LL, rows)));
  std::cout << "\nFirst " << n << " row(s):\n";
  std::string line;
  for (std::size_t c = 0; c < shown; ++c) line += (c ? "\t" : "") + names[c];
  // With no names shown, the marker stands alone without a leading tab.
  if (more) line += shown ? "\t..." : "...";
  std::cout << line << '\n';
  for (std::size_t r = 0; r < n; ++r) {
    line.clear();
    for (std::size_t c = 0; c < shown; ++c) {
      const th::Array* a = variables.find(names[c]);
      // A name with no variable still gets its column, left empty, so that cells stay under their
      // header.
      line += (c ? "\t" : "") + (a ? cell_text(*a, r) : std::string());
    }
    if (more) line += shown ? "\t..." : "...";
    std::cout << line << '\n';
  }
}

void run_read(const ReadArgs& a) {
  namespace th = Tavelin_Halvern;
  // An explicit --from wins over the format worked out from the file.
  std::string group = a.from.empty() ? source_or_text(a.file) : a.from;
  // The --head check comes before the memory check, so a bad argument fails before the file is
  // looked at.
  if (a.head && *a.head < 0) throw th::InvalidValueError("--head takes a row count of 0 or more");
  check_memory(a.file, a.force);
  // Throws only when --head was given, for formats that have no rows to show.
  auto head_refused = [&](const std::string& what) {
    if (a.head) throw th::InvalidValueError("--head shows rows of tables (CSV, Parquet, HDF5 tables), not " + what);
  };
  // Each format adds its branch here.
  if (group == "raw") {
    head_refused("raw signals");
    if (!a.fs) throw th::InvalidValueError("Raw signal files need the sampling frequency: pass --fs HZ");
    auto rec = th::read_raw_signal_file(a.file, {.fs = *a.fs, .dtype = a.dtype, .register_ = false});
    th::print_raw_signal_summary(rec);
    return;
  }
  if (group == "csv") {
    th::CsvReadOptions o;
    // The header word is already normalised by as_header_word to auto, true or false.
    o.has_header = th::CsvHeaderOption(a.has_header);
    o.delimiter = a.delimiter;
    o.encoding = a.encoding;
    o.register_ = false;
    CsvRules rules = csv_rules(a.comment, a.na_values, a.decimal, a.text_columns);
    o.comment = rules.comment;
    o.na_values = rules.na_values;
    o.decimal = rules.decimal;
    o.text_columns = rules.text_columns;
    auto rec = th::read_csv_file(a.file, o);
    th::print_csv_summary(rec, {.max_names = a.max_names});
    if (a.head) print_head(rec.variable_names, rec.variables, *a.head, a.max_names);
    return;
  }
  if (group == "hdf5") {
    // The table layout has its own summary; any other layout gets the generic walker's report.
    // A "variables" group alone does not make the table layout (netCDF-4 and other writers
    // use the name): when the table reader refuses the file, the walker reads it, saying so.
    if (th::is_hdf5_table_file(a.file)) {
      std::optional<th::ParquetDataFile> item;
      std::string refusal;
      try {
        item = th::read_hdf5_file(a.file, {.register_ = false});
      } catch (const th::WrongTypeError& e) {
        refusal = th::failure_line(e);
      } catch (const th::InvalidValueError& e) {
        refusal = th::failure_line(e);
      } catch (const th::MissingKeyError& e) {
        refusal = th::failure_line(e);
      }
      if (item) {
        th::print_file_summary(*item, {.max_names = a.max_names});
        if (a.head) print_head(item->variable_names, item->variables, *a.head, a.max_names);
        return;
      }
      // After this message the generic walker reads the file, so --head is refused here too, once
      // the message has been printed.
      std::cout << "Not in the table layout (" << refusal << "); read with the generic HDF5 reader.\n";
    }
    head_refused("HDF5 files that hold no table");
    th::print_hdf5_quantities(th::PathLike(a.file), {.max_items = a.max_names, .show_attrs = a.attrs});
    return;
  }
  if (group == "parquet") {
    th::ReadParquetOptions options;
    options.register_ = false;
    auto rec = th::read_parquet_file(a.file, options);
    // Positional form of the summary options: the first field set to true, then the name limit.
    th::print_file_summary(rec, {true, a.max_names});
    if (a.head) print_head(rec.variable_names, rec.variables, *a.head, a.max_names);
    return;
  }
  if (group == "mat") {
    head_refused("MAT files");
    th::print_mat_summary(th::PathLike(a.file));
    return;
  }
  // Reached for a format that passes the --from check but has no branch above.
  throw th::InvalidValueError("Reading " + group + " files is not supported by this build: " + a.file);
}
}  // namespace

void add_read_command(CLI::App& app, int& exit_code) {
  // The arguments live in a shared_ptr that the callback captures, so they outlive this function
  // until the command runs.
  auto args = std::make_shared<ReadArgs>();
  auto* cmd = app.add_subcommand("read", "Print the console summary of a file");
  cmd->add_option("FILE", args->file, "File to read")->required();
  cmd->add_option("--from", args->from, "Source format (default: from the extension)")
      ->check(CLI::IsMember({"csv", "mat", "hdf5", "parquet", "raw"}))
      ->transform(as_format_name());
  cmd->add_option("--has-header", args->has_header, "CSV: header row (auto, true/yes or false/no)")
      ->check(CLI::IsMember({"auto", "true", "false"}))
      ->transform(as_header_word());
  cmd->add_option("--delimiter", args->delimiter,
                  "CSV: delimiter (one character, or tab, comma, semicolon, pipe, space, whitespace), or 'auto'")
      ->transform(as_delimiter());
  cmd->add_option("--encoding", args->encoding, "CSV: text encoding");
  add_csv_rule_options(cmd, args->comment, args->na_values, args->decimal, args->text_columns);
  cmd->add_option("--fs", args->fs, "Raw signals: sampling frequency in Hz");
  cmd->add_option("--dtype", args->dtype, "Raw signals: sample type")->check(CLI::IsMember({"int", "float"}));
  cmd->add_option("--max-names", args->max_names, "Show at most N names (negative: all but the last N)");
  cmd->add_option("--head", args->head, "Tables: also print the first N rows (the names --max-names shows)");
  cmd->add_flag("--attrs", args->attrs, "HDF5: show attributes");
  cmd->add_flag("--quiet", args->quiet, "Print no notes");
  cmd->add_flag("--force", args->force, "Read even when the file decodes to more than the memory available");
  cmd->add_flag("--strict", args->strict, "Fail on anything the reading rules would change (the notes)");
  // The exit code is stored for the caller; run_guarded receives no folder job, and its notes mode
  // is built from --quiet and --strict.
  cmd->callback([args, &exit_code] {
    exit_code = run_guarded([&] { run_read(*args); }, Job::None, {args->quiet, args->strict});
  });
}

}  // namespace tavelin_cli
