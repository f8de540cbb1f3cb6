// The library's notes on the command line ("note: ..." lines, --strict) and the CSV reader's
// rules as options.
#include <iostream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;

namespace tavelin_cli {

namespace {

// Joins with a comma only between items, so {"a","b"} gives "a,b" and an empty list gives an empty
// string.
std::string comma_joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ",") + i;
  return s;
}

// The option that keeps what the rule changed, as the user would type it.
std::string hint(const th::Note& note) {
  // Kinds not listed here get an empty hint, and line() then adds no parenthesis.
  if (note.kind == "comment_cut") return "--comment none reads it as data";
  if (note.kind == "missing_words") return "--na-values none keeps the words as text";
  if (note.kind == "leading_zeros") return "--text-columns " + comma_joined(note.items) + " keeps them as text";
  if (note.kind == "header_guess") return "--has-header false reads it as data";
  return "";
}

}  // namespace

// Builds one line such as "note: data.csv: <message> (--comment none reads it as data)", where the
// path part appears only when the note has a source and the parenthesis only when hint() knows the
// kind.
std::string NotePrinter::line(const th::Note& note) {
  std::string text = "note: ";
  if (!note.source.empty()) text += th::path_text(note.source) + ": ";
  text += note.message;
  if (const std::string h = hint(note); !h.empty()) text += " (" + h + ")";
  return text;
}

void NotePrinter::on_note(const th::Note& note) {
  // Strict is tested before quiet, so --strict still stops the command when --quiet is also given,
  // and it throws before anything is printed.
  if (mode_.strict) {
    std::string where = note.source.empty() ? "" : th::path_text(note.source) + ": ";
    throw th::InvalidValueError("Stopped by --strict before writing: " + where + note.message);
  }
  if (mode_.quiet) return;
  // The lock keeps lines from callers on different threads whole, both through the write hook and
  // on standard error.
  std::lock_guard lock(m_);
  const std::string text = line(note) + "\n";
  // run_with_job_control sets write while a progress line is drawn, so that the note is printed
  // above that line.
  if (write)
    write(text);
  else
    std::cerr << text << std::flush;
}

CsvRules csv_rules(const std::string& comment, const std::string& na_values, const std::string& decimal,
                   const std::string& text_columns) {
  CsvRules r;
  // "none" leaves the comment unset, so no character starts a comment.
  if (comment != "none") r.comment = comment;
  // "none" gives an empty list, so no word is read as missing; an empty option leaves na_values
  // unset, which keeps the reader's default words.
  if (na_values == "none")
    r.na_values = std::vector<std::string>{};
  else if (!na_values.empty())
    r.na_values = column_list(na_values);
  r.decimal = decimal;
  r.text_columns = column_list(text_columns);
  return r;
}

// The options write into the caller's strings, so the values those strings hold beforehand serve
// as the defaults.
void add_csv_rule_options(CLI::App* cmd, std::string& comment, std::string& na_values, std::string& decimal,
                          std::string& text_columns) {
  cmd->add_option("--comment", comment, "CSV: the character that starts a comment (default #), or none");
  cmd->add_option("--na-values", na_values,
                  "CSV: the words read as missing values, comma-separated, or none (default: NA, null, NaN, ...; an "
                  "empty field is always missing)");
  cmd->add_option("--decimal", decimal, "CSV: the decimal mark of numbers, . (default) or ,")
      ->check(CLI::IsMember({".", ","}));
  cmd->add_option("--text-columns", text_columns, "CSV: keep these columns as text, comma-separated");
}

}  // namespace tavelin_cli
