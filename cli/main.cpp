// `tavelin`: the command line over the library. Exit 0 on success, 1 on a failure (last stderr
// line "{kind}: {message}"), 2 on bad usage.
#include <iostream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"
#include "progress.hpp"

namespace tavelin_cli {

std::string source_group(const std::string& path) {
  namespace th = Tavelin_Halvern;
  auto format = th::format_of_extension(path, true);
  // An unknown extension: the file's own signature (a NetCDF-4 ".nc" file is HDF5).
  if (!format) format = th::sniff_format(path);
  return format ? std::string(th::format_info(*format).group) : "";
}

std::optional<std::vector<std::string>> column_list(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

int run_guarded(const std::function<void()>& body, Job job) {
  try {
    if (job == Job::None)
      body();
    else
      run_with_job_control(body, job == Job::WithProgress);
    std::cout.flush();
    return 0;
  } catch (const Tavelin_Halvern::Cancelled& c) {
    std::cout.flush();
    std::cerr << "Cancelled";
    if (!c.written().empty()) std::cerr << ": " << c.written().size() << " complete file(s) written before the stop";
    std::cerr << std::endl;
    return 130;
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
