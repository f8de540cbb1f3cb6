// `tavelin read FILE`: the format's console summary.
#include <iostream>
#include <optional>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace tavelin_cli {

namespace {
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
};

void run_read(const ReadArgs& a) {
  namespace th = Tavelin_Halvern;
  std::string group = a.from.empty() ? source_group(a.file) : a.from;
  if (group.empty()) group = "csv";  // any extension reads as delimited text, as the reader allows
  // Each format adds its branch here.
  if (group == "raw") {
    if (!a.fs) throw th::InvalidValueError("Raw signal files need the sampling frequency: pass --fs HZ");
    auto rec = th::read_raw_signal_file(a.file, {.fs = *a.fs, .dtype = a.dtype, .register_ = false});
    th::print_raw_signal_summary(rec);
    return;
  }
  if (group == "csv") {
    th::CsvReadOptions o;
    o.has_header = th::CsvHeaderOption(a.has_header);
    o.delimiter = a.delimiter;
    o.encoding = a.encoding;
    o.register_ = false;
    th::print_csv_summary(th::read_csv_file(a.file, o), {.max_names = a.max_names});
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
        return;
      }
      std::cout << "Not in the table layout (" << refusal << "); read with the generic HDF5 reader.\n";
    }
    th::print_hdf5_quantities(th::PathLike(a.file), {.max_items = a.max_names, .show_attrs = a.attrs});
    return;
  }
  if (group == "parquet") {
    th::ReadParquetOptions options;
    options.register_ = false;
    auto rec = th::read_parquet_file(a.file, options);
    th::print_file_summary(rec, {true, a.max_names});
    return;
  }
  if (group == "mat") {
    th::print_mat_summary(th::PathLike(a.file));
    return;
  }
  throw th::InvalidValueError("Reading " + group + " files is not supported by this build: " + a.file);
}
}  // namespace

void add_read_command(CLI::App& app, int& exit_code) {
  auto args = std::make_shared<ReadArgs>();
  auto* cmd = app.add_subcommand("read", "Print the console summary of a file");
  cmd->add_option("FILE", args->file, "File to read")->required();
  cmd->add_option("--from", args->from, "Source format (default: from the extension)")
      ->check(CLI::IsMember({"csv", "mat", "hdf5", "parquet", "raw"}));
  cmd->add_option("--has-header", args->has_header, "CSV: header row")->check(CLI::IsMember({"auto", "true", "false"}));
  cmd->add_option("--delimiter", args->delimiter, "CSV: delimiter, or 'auto'");
  cmd->add_option("--encoding", args->encoding, "CSV: text encoding");
  cmd->add_option("--fs", args->fs, "Raw signals: sampling frequency in Hz");
  cmd->add_option("--dtype", args->dtype, "Raw signals: sample type")->check(CLI::IsMember({"int", "float"}));
  cmd->add_option("--max-names", args->max_names, "Show at most N names (negative: all but the last N)");
  cmd->add_flag("--attrs", args->attrs, "HDF5: show attributes");
  cmd->callback([args, &exit_code] { exit_code = run_guarded([&] { run_read(*args); }); });
}

}  // namespace tavelin_cli
