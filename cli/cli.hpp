#pragma once
// Shared pieces of the `tavelin` command line: every command registers itself on the app.

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <vector>
#include <string>

namespace tavelin_cli {

/// The source group of a file: by its extension (the command line also takes ".txt"/".tsv" as CSV
/// and ".bin"/".raw"/".dat" as raw signals), else by its signature; "" when neither tells.
std::string source_group(const std::string& path);

/// A command's body runs inside this: library errors print "{kind}: {message}" on stderr and
/// give exit code 1. A command that writes files runs as a job: Ctrl-C stops it cleanly (every
/// file written so far complete, no temporary file left) with exit code 130, and a folder job
/// shows its progress line on a terminal.
/// "a,b" as the list {"a", "b"}; absent for "".
std::optional<std::vector<std::string>> column_list(const std::string& text);

enum class Job { None, Cancellable, WithProgress };
int run_guarded(const std::function<void()>& body, Job job = Job::None);

void add_read_command(CLI::App& app, int& exit_code);
void add_convert_commands(CLI::App& app, int& exit_code);
void add_merge_command(CLI::App& app, int& exit_code);

}  // namespace tavelin_cli
