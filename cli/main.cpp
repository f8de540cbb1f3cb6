// `tavelin`: the command line over the library. Exit 0 on success, 1 on a failure (last stderr
// line "{kind}: {message}"), 2 on bad usage.
#include <iostream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace tavelin_cli {

std::string source_group(const std::string& path) {
  std::string ext = Tavelin_Halvern::lower_extension(path);
  if (ext == ".csv" || ext == ".txt" || ext == ".tsv") return "csv";
  if (ext == ".mat") return "mat";
  if (ext == ".h5" || ext == ".hdf5") return "hdf5";
  if (ext == ".parquet" || ext == ".pq") return "parquet";
  if (ext == ".sig" || ext == ".bin" || ext == ".raw" || ext == ".dat") return "raw";
  return "";
}

int run_guarded(const std::function<void()>& body) {
  try {
    body();
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << Tavelin_Halvern::failure_line(e) << std::endl;
    return 1;
  }
}

}  // namespace tavelin_cli

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  CLI::App app{"tavelin: read, convert and merge scientific measurement files (CSV, MAT, HDF5, Parquet, raw signals)"};
  app.require_subcommand(1);
  int exit_code = 0;
  tavelin_cli::add_read_command(app, exit_code);
  tavelin_cli::add_convert_commands(app, exit_code);
  tavelin_cli::add_merge_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  return exit_code;
}
