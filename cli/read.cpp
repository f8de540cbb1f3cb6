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
  if (group == "mat") {
    th::print_mat_summary(th::PathLike(a.file));
    return;
  }
  if (group == "hdf5") {
    // The table layout has its own summary; any other layout gets the generic walker's report.
    if (th::is_hdf5_table_file(a.file)) {
      auto item = th::read_hdf5_file(a.file, {.register_ = false});
      th::print_file_summary(item, {.max_names = a.max_names});
    } else {
      th::print_hdf5_quantities(th::PathLike(a.file), {.max_items = a.max_names, .show_attrs = a.attrs});
    }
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
