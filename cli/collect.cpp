// Folder jobs spread over the tasks of a job array: `--shard K/N|slurm`, and
// `tavelin batch-collect RESULTS...`, which puts the tasks' results lines together into the
// report that one process running the whole job prints.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;

namespace tavelin_cli {

namespace {

// A whole decimal number, nothing else ("+1", " 1", "1.0" are not).
std::optional<std::size_t> whole_number(const std::string& text) {
  // The 18-digit cap keeps the value below 10^18, so it fits in long long and env_integer can
  // negate it without overflow. An empty string, a sign, a space or a point gives nullopt.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<std::size_t>(std::stoull(text));
}

// Accepts an optional leading minus and then digits only. An unset variable, "-" alone
// (whole_number rejects the empty rest) or "+3" give nullopt; "-5" gives -5.
std::optional<long long> env_integer(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  const bool negative = !text.empty() && text[0] == '-';
  auto n = whole_number(negative ? text.substr(1) : text);
  if (!n) return std::nullopt;
  return negative ? -static_cast<long long>(*n) : static_cast<long long>(*n);
}

// Example: MIN 10, STEP 2, COUNT 6 and ID 14 give shard (14-10)/2 = 2 of 6. A missing STEP counts
// as 1.
ShardPlace slurm_shard() {
  const auto id = env_integer("SLURM_ARRAY_TASK_ID"), min = env_integer("SLURM_ARRAY_TASK_MIN"),
             count = env_integer("SLURM_ARRAY_TASK_COUNT");
  if (!id || !min || !count)
    throw CLI::ValidationError("--shard",
                               "slurm: expected SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT "
                               "(set in the tasks of a job array: sbatch --array=0-N); they are not all set");
  const long long step = env_integer("SLURM_ARRAY_TASK_STEP").value_or(1);
  // Rejects an ID before MIN, off the step grid or past the last task. With MIN 10, STEP 2, COUNT
  // 6, ID 13 fails the modulo, and ID 22 gives (22-10)/2 = 6, which is not below 6.
  if (*count < 1 || step < 1 || *id < *min || (*id - *min) % step != 0 || (*id - *min) / step >= *count)
    throw CLI::ValidationError("--shard", "slurm: SLURM_ARRAY_TASK_ID " + std::to_string(*id) +
                                              " is not a task of an array from " + std::to_string(*min) + " with " +
                                              std::to_string(*count) + " tasks (expected a contiguous array)");
  return {static_cast<std::size_t>((*id - *min) / step), static_cast<std::size_t>(*count)};
}

// One source's line of a results file, as read back.
struct ResultLine {
  std::string status, error_kind, error_message, line, header, source_noun, target_noun, dest;
  std::size_t number = 0, total = 0;
};

// Throws invalid_argument naming the key when it is absent or not a string. parse_result turns
// that into the caller's error.
std::string text_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}
// Only an unsigned JSON number passes, so a negative or fractional value is rejected here.
std::size_t number_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) throw std::invalid_argument(key);
  return it->get<std::size_t>();
}

ResultLine parse_result(const std::string& text, const std::string& where) {
  // Malformed JSON parses to a discarded value, which is not an object. Bad text therefore fails
  // the same way as a wrong shape, naming `where`.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  try {
    if (!j.is_object()) throw std::invalid_argument("object");
    ResultLine r{text_field(j, "status"),      text_field(j, "error_kind"), text_field(j, "error_message"),
                 text_field(j, "line"),        text_field(j, "header"),     text_field(j, "source_noun"),
                 text_field(j, "target_noun"), text_field(j, "dest"),       number_field(j, "number"),
                 number_field(j, "total")};
    if (r.status != "done" && r.status != "skipped" && r.status != "failed") throw std::invalid_argument("status");
    // Numbers count from 1, so 0 or anything past total is refused.
    if (r.total == 0 || r.number == 0 || r.number > r.total) throw std::invalid_argument("number");
    return r;
  } catch (const std::exception&) {
    throw th::InvalidValueError("Not a results line of tavelin batch: " + where);
  }
}

// A file converted in one run and found already written in a later one keeps its first line.
int rank(const std::string& status) { return status == "skipped" ? 0 : 1; }

// Keying by number lets the std::map order the report by file number, whatever order the results
// files or their lines come in.
int run_batch_collect(const std::vector<std::string>& files) {
  std::map<std::size_t, ResultLine> lines;
  std::optional<ResultLine> first;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw th::NotFoundError("Cannot read results file " + file);
    std::string text;
    for (std::size_t n = 1; std::getline(in, text); ++n) {
      // A blank line is skipped but still counted, so `where` names its real line.
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      ResultLine r = parse_result(text, file + ":" + std::to_string(n));
      if (!first) first = r;
      // Every line must share the first line's total, header, destination and target noun. Status
      // and source noun may differ.
      if (r.total != first->total || r.header != first->header || r.dest != first->dest ||
          r.target_noun != first->target_noun)
        throw th::InvalidValueError("The results are of different jobs: " + file + ":" + std::to_string(n) +
                                    " is not of the job of the first line");
      // On a duplicate number the later line wins, except that a "skipped" line never replaces a
      // done or failed one. Done then skipped keeps done; failed then done takes done.
      auto at = lines.find(r.number);
      if (at == lines.end())
        lines.emplace(r.number, std::move(r));
      else if (rank(r.status) >= rank(at->second.status))
        at->second = std::move(r);
    }
  }
  if (!first) throw th::InvalidValueError("No results lines in " + std::to_string(files.size()) + " file(s)");
  std::ostream& out = std::cout;
  out << first->header;
  std::size_t done = 0, failed = 0, kept = 0;
  // In the files' order; never over 1..total, which a damaged file could make endless.
  for (const auto& [number, r] : lines) {
    // A failed entry with no line is where the run stopped. Standard output is flushed first so
    // the header and earlier lines appear before the error, and the totals and the missing-files
    // check are not reached.
    if (r.status == "failed" && r.line.empty()) {
      // The run ended at this file, as one process would have.
      out.flush();
      std::cerr << r.error_kind << ": " << r.error_message << std::endl;
      return 1;
    }
    out << r.line << '\n';
    (r.status == "done" ? done : r.status == "skipped" ? kept : failed) += 1;
  }
  // Numbers lie in 1..total and keys are unique, so lines.size() cannot exceed total and the
  // subtraction cannot wrap. Example: total 10 with 8 numbers seen reports 2 missing.
  if (const std::size_t missing = first->total - lines.size())
    throw th::RuntimeError("No results for " + std::to_string(missing) + " of " + std::to_string(first->total) +
                           " file(s): a task did not finish (run the job again with --skip-existing)");
  out << "Done. Wrote " << done << " " << first->target_noun << " file(s) to " << first->dest << '\n';
  if (failed) out << "Skipped " << failed << " invalid " << first->source_noun << " file(s).\n";
  if (kept) out << "Skipped " << kept << " file(s) already written.\n";
  // Failed files were still listed, yet they make the exit status 1. Files skipped as already
  // written do not.
  return failed ? 1 : 0;
}

}  // namespace

// "2/4" gives {2, 4}. "4/4" fails the K < N check, "/4" and "a/b" fail whole_number, and text
// without a slash fails as well.
ShardPlace parse_shard(const std::string& text) {
  if (text == "slurm") return slurm_shard();
  const auto slash = text.find('/');
  const auto k = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!k || !n)
    throw CLI::ValidationError("--shard", "expected K/N (shard K of N, counted from 0) or slurm, got '" + text + "'");
  if (*n == 0) throw CLI::ValidationError("--shard", "expected N of K/N to be at least 1, got '" + text + "'");
  if (*k >= *n)
    throw CLI::ValidationError("--shard",
                               "expected K of K/N from 0 to N-1 (" + std::to_string(*n - 1) + "), got '" + text + "'");
  return {*k, *n};
}

void add_collect_command(CLI::App& app, int& exit_code) {
  // Shared so the list outlives this function; CLI11 fills it during parsing and the callback
  // reads it later.
  auto files = std::make_shared<std::vector<std::string>>();
  auto* c = app.add_subcommand(
      "batch-collect",
      "Print the report of a batch run spread over a job array, from its tasks' --results files (exit 1 when a "
      "file failed or a task did not finish)");
  c->add_option("RESULTS", *files, "The tasks' results files, in any order")->required();
  c->callback([files, &exit_code] {
    int status = 0;
    // A nonzero result from run_guarded (an error it caught) stands. Only when it is 0 does the
    // collector's own status (1 for failed files) become the exit code.
    exit_code = run_guarded([&] { status = run_batch_collect(*files); });
    if (exit_code == 0) exit_code = status;
  });
}

}  // namespace tavelin_cli
