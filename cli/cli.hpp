#pragma once
// Shared pieces of the `tavelin` command line: every command registers itself on the app.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace tavelin_cli {

/// Source formats as the application classifies extensions: "csv", "mat", "hdf5", "parquet",
/// "raw" or "" when unknown.
std::string source_group(const std::string& path);

/// A command's body runs inside this: library errors print "{kind}: {message}" on stderr and
/// give exit code 1.
int run_guarded(const std::function<void()>& body);

void add_read_command(CLI::App& app, int& exit_code);
void add_convert_commands(CLI::App& app, int& exit_code);
void add_merge_command(CLI::App& app, int& exit_code);

}  // namespace tavelin_cli
