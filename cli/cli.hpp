#pragma once
// Shared pieces of the `tavelin` command line: every command registers itself on the app.

#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/notes.hpp"

namespace tavelin_cli {

/// The source group of a file: by its extension (the command line also takes ".txt"/".tsv" as CSV
/// and ".bin"/".raw"/".dat" as raw signals), else by its signature; "" when neither tells.
std::string source_group(const std::string& path);

/// "a,b" as the list {"a", "b"}; absent for "".
std::optional<std::vector<std::string>> column_list(const std::string& text);

/// "h5" as "hdf5", "pq" as "parquet", in any case: the spellings --from and --to take.
std::string format_name(std::string text);
/// "tab", "\t", "comma", "semicolon", "pipe", "space", "whitespace" as the delimiter they name.
std::string delimiter_name(std::string text);
/// --has-header words in any case, yes/no included, as auto/true/false.
std::string header_word(std::string text);
/// The target group: `to`, or the one the destination's extension names. A usage error
/// (CLI::ValidationError) when neither tells or the two disagree.
std::string target_for(const std::string& to, const std::string& dest);
/// The source group of a folder job: `from`, or the one kind of file the folder holds among
/// `allowed`; a usage error when it holds none or several.
std::string folder_source(const std::string& from, const std::string& dir, bool recursive, const std::string& pattern,
                          const std::vector<std::string>& allowed, bool ignore_case = false);
/// The same words as CLI11 transforms (applied before an option's checks).
inline std::function<std::string(std::string)> as_format_name() { return format_name; }
inline std::function<std::string(std::string)> as_delimiter() { return delimiter_name; }
inline std::function<std::string(std::string)> as_header_word() { return header_word; }
/// The group a file given without --from is read as: its own (`source_group`), or "csv" for a
/// file whose name and signature say nothing, after checking that it holds text: binary data (a
/// spreadsheet, an image, an archive) and JSON or markup are refused with InvalidValueError
/// "Not a supported file: ...".
std::string source_or_text(const std::string& path);
/// `pattern` matching letters in either case ("*.csv" as "*.[cC][sS][vV]").
std::string caseless_pattern(const std::string& pattern);
/// A note naming the files of `dir` that `pattern` leaves out (not with `quiet`).
void note_unmatched(const std::string& dir, bool recursive, const std::string& pattern, bool ignore_case, bool quiet);
/// RuntimeError when reading `path` would decode to more than the memory available to the
/// process, unless `force`.
void check_memory(const std::string& path, bool force);

/// Runs `command` in a child process and returns its exit status; a child ended by a fault (a
/// library crashing on a damaged file) gives an error line on stderr and 1, one ended by another
/// signal ends this process the same way. TAVELIN_SUPERVISOR=off runs it in this process.
int run_supervised(const std::function<int()>& command);

/// The same for a folder job that converts `jobs` files of `files` at a time: the largest file's
/// decoded size times the files converted at once.
void check_batch_memory(const std::string& dir, const std::vector<std::string>& files, unsigned jobs, bool force);
/// The same for a merge of `files`: with `streamed` (Parquet, one row group at a time) the largest
/// row group; with `stacked` everything the files decode to, else the largest file.
void check_merge_memory(const std::string& dir, const std::vector<std::string>& files, bool streamed, bool stacked,
                        bool force);
/// IsADirectoryError pointing to `batch` when `path` is a folder.
void require_file(const std::string& path);
/// NotADirectoryError pointing to `convert` when `path` is a file.
void require_folder(const std::string& path, const std::string& command);

/// Exit status of a folder job that finished but skipped invalid files (--skip-invalid).
inline constexpr int kExitSkipped = 3;
/// Exit status of a job stopped by Ctrl-C.
inline constexpr int kExitCancelled = 130;
/// The exit statuses as `--help` and README give them.
inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 success; 1 failure (the last line on standard error reads \"{kind}: {message}\"); "
    "2 bad usage; 3 finished, but --skip-invalid skipped files; 130 stopped by Ctrl-C or SIGTERM.";

/// The CSV reader's rules in the library's terms: --comment CHAR|none, --na-values W,..|none (""
/// keeps the reader's list), --decimal . or ",", --text-columns a,b.
struct CsvRules {
  std::optional<std::string> comment;
  std::optional<std::vector<std::string>> na_values;
  std::string decimal;
  std::optional<std::vector<std::string>> text_columns;
};
CsvRules csv_rules(const std::string& comment, const std::string& na_values, const std::string& decimal,
                   const std::string& text_columns);
/// `--mat-version 5|7.3|auto` (MAT output: level 5, v7.3, or v7.3 only for a variable past the
/// level-5 limit of 4 GiB), into `version` (default "auto").
void add_mat_version_option(CLI::App* cmd, std::string& version);
/// Registers --comment, --na-values, --decimal and --text-columns.
void add_csv_rule_options(CLI::App* cmd, std::string& comment, std::string& na_values, std::string& decimal,
                          std::string& text_columns);

/// What a command does with the library's notes: print them as "note: ..." lines on standard
/// error (not with --quiet), or, with --strict, fail on the first one.
struct NoteMode {
  bool quiet = false;
  bool strict = false;
};

/// The note sink of a command run: prints through `write` (standard error unless a progress line
/// takes the lines) or throws under --strict.
class NotePrinter : public Tavelin_Halvern::NoteSink {
 public:
  explicit NotePrinter(NoteMode mode) : mode_(mode) {}
  void on_note(const Tavelin_Halvern::Note& note) override;
  /// The printed line: "note: {file}: {message}", with the option that keeps the data when there is one.
  static std::string line(const Tavelin_Halvern::Note& note);
  std::function<void(const std::string&)> write;

 private:
  NoteMode mode_;
  std::mutex m_;
};

/// A command's body runs inside this: library errors print "{kind}: {message}" on stderr and
/// give exit code 1. A command that writes files runs as a job: Ctrl-C stops it cleanly (every
/// file written so far complete, no temporary file left) with exit code 130, a folder job
/// shows its progress line on a terminal, and one that skipped files gives exit code 3.

enum class Job { None, Cancellable, WithProgress };
/// `slice`: a folder job's part when the job is spread over several processes.
int run_guarded(const std::function<void()>& body, Job job = Job::None, NoteMode notes = {},
                const Tavelin_Halvern::FolderSlice* slice = nullptr);

/// The shard a command does: K of N, counted from 0.
struct ShardPlace {
  std::size_t index = 0;
  std::size_t count = 1;
};
/// "K/N" (0 <= K < N), or "slurm" for the task's place in its job array (SLURM_ARRAY_TASK_ID,
/// SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_COUNT and, for a stepped array, SLURM_ARRAY_TASK_STEP).
/// A usage error (CLI::ValidationError) saying what was expected for anything else.
ShardPlace parse_shard(const std::string& text);

void add_read_command(CLI::App& app, int& exit_code);
void add_convert_commands(CLI::App& app, int& exit_code);
void add_merge_command(CLI::App& app, int& exit_code);
/// `batch-collect RESULTS...`: the report of a folder conversion spread over a job array.
void add_collect_command(CLI::App& app, int& exit_code);
/// `help [COMMAND]` and `completion bash|zsh`, over the commands added before.
void add_help_commands(CLI::App& app, int& exit_code);

}  // namespace tavelin_cli
