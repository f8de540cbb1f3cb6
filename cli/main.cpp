// `tavelin`: the command line over the library. Exit 0 on success, 1 on a failure (last stderr
// line "{kind}: {message}"), 2 on bad usage, 3 when --skip-invalid skipped files.
#include <malloc.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"
#include "progress.hpp"

namespace tavelin_cli {

std::string source_group(const std::string& path) {
  namespace th = Tavelin_Halvern;
  // The file's own signature first: a Parquet file saved as "data.bin" is Parquet, not raw samples,
  // and a NetCDF-4 ".nc" file is HDF5. Text and raw samples have none: their extension tells.
  auto format = th::sniff_format(path);
  if (!format) format = th::format_of_extension(path, true);
  return format ? std::string(th::format_info(*format).group) : "";
}

std::optional<std::vector<std::string>> column_list(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::stringstream ss(text);
  // "a, b" is how people write a list: the blanks around a name are not part of it.
  for (std::string item; std::getline(ss, item, ',');) {
    const auto first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
    out.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
  }
  return out;
}

namespace {

// A file-system failure as the system's error kinds say it: the path and the reason, without
// the C++ library's wording.
std::string filesystem_failure(const std::filesystem::filesystem_error& e) {
  namespace th = Tavelin_Halvern;
  std::string reason = e.code().message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  const std::string what = e.what();
  const std::string path = e.path1().empty() ? "" : th::path_text(e.path1());
  std::string action = "Cannot access ";
  if (what.find("create") != std::string::npos || what.find("copy") != std::string::npos ||
      what.find("rename") != std::string::npos || what.find("remove") != std::string::npos)
    action = "Cannot write ";
  else if (what.find("directory iterator") != std::string::npos)
    action = "Cannot list ";
  const std::string message = action + path + ": " + reason;
  const auto code = e.code();
  if (code == std::errc::no_such_file_or_directory) return th::failure_line(th::NotFoundError(message));
  if (code == std::errc::file_exists) return th::failure_line(th::AlreadyExistsError(message));
  if (code == std::errc::is_a_directory) return th::failure_line(th::IsADirectoryError(message));
  if (code == std::errc::not_a_directory) return th::failure_line(th::NotADirectoryError(message));
  return th::failure_line(th::RuntimeError(message));
}

// The library names its options as its callers spell them in C++; the command line's spelling
// is "--encoding X".
std::string in_cli_terms(std::string line) {
  const std::string phrase = "read it with encoding '";
  const auto at = line.find(phrase);
  if (at == std::string::npos) return line;
  const auto end = line.find('\'', at + phrase.size());
  if (end == std::string::npos) return line;
  return line.substr(0, at) + "pass --encoding " + line.substr(at + phrase.size(), end - at - phrase.size()) +
         line.substr(end + 1);
}

}  // namespace

int run_guarded(const std::function<void()>& body, Job job, NoteMode notes, const Tavelin_Halvern::FolderSlice* slice) {
  try {
    std::size_t skipped = 0;
    NotePrinter printer(notes);
    if (job == Job::None) {
      Tavelin_Halvern::JobScope scope({nullptr, nullptr, &printer, slice});
      body();
    } else {
      skipped = run_with_job_control(body, job == Job::WithProgress, printer, slice);
    }
    std::cout.flush();
    // Finished, but not with every file: scripts must be able to tell.
    return skipped ? kExitSkipped : 0;
  } catch (const Tavelin_Halvern::Cancelled& c) {
    std::cout.flush();
    std::cerr << "Cancelled";
    if (!c.written().empty()) std::cerr << ": " << c.written().size() << " complete file(s) written before the stop";
    std::cerr << std::endl;
    return kExitCancelled;
  } catch (const CLI::ParseError&) {
    throw;  // a usage error found while the command looked at its paths: exit 2
  } catch (const std::filesystem::filesystem_error& e) {
    std::cout.flush();
    std::cerr << filesystem_failure(e) << std::endl;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "RuntimeError: Out of memory" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << in_cli_terms(Tavelin_Halvern::failure_line(e)) << std::endl;
    return 1;
  }
}

}  // namespace tavelin_cli

int main(int argc, char** argv) {
  // One job per process: memory freed by one stage is kept for the next instead of going back
  // to the system. Blocks under 4 MiB come from the heap rather than from fresh mappings (the
  // larger ones are mapped on their own, in huge pages: allocation.cpp), and up to 256 MiB of
  // free heap is kept. A page the process has never touched costs a fault on its first write
  // (several microseconds on virtual machines), and a merge of many small files, or a
  // conversion's per-column buffers, otherwise takes fresh pages again and again.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::ios::sync_with_stdio(false);
  CLI::App app{"tavelin: read, convert and merge scientific measurement files (CSV, MAT, HDF5, Parquet, raw signals)",
               "tavelin"};
  app.require_subcommand(1);
  int exit_code = 0;
  tavelin_cli::add_read_command(app, exit_code);
  tavelin_cli::add_convert_commands(app, exit_code);
  tavelin_cli::add_collect_command(app, exit_code);
  tavelin_cli::add_merge_command(app, exit_code);
  for (CLI::App* cmd : app.get_subcommands({})) cmd->footer(tavelin_cli::kExitStatusHelp);
  tavelin_cli::add_help_commands(app, exit_code);
  app.footer(std::string("Run 'tavelin help COMMAND' or 'tavelin COMMAND --help' for a command's options.\n") +
             tavelin_cli::kExitStatusHelp);
  app.set_version_flag("--version", std::string("tavelin ") + TAVELIN_VERSION);
  return tavelin_cli::run_supervised([&] {
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      int rc = app.exit(e);
      return rc == 0 ? 0 : 2;
    }
    return exit_code;
  });
}
