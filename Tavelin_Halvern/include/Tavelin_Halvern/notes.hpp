#pragma once
/// Notes: what a reader or a conversion changed on the way because its rules said so (rows cut
/// by a comment character, words read as missing values, names made safe, variables left out).
/// Nothing failed; the caller decides whether the change matters.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tavelin_Halvern {

/// One change a rule made to the data.
struct Note {
  /// What happened: "comment_cut" (rows cut short by an unquoted comment character),
  /// "missing_words" (words read as missing values), "leading_zeros" (numeric columns whose texts
  /// had leading zeros), "header_guess" (a first row taken as the header though it reads as
  /// data), "renamed" (names changed to be safe for the target or renumbered after a collision),
  /// "int_to_float" (whole-number columns stored as floats because of missing values),
  /// "left_out" (variables the target cannot hold).
  std::string kind;
  std::string message;                     ///< one line, without the file's name
  std::filesystem::path source;            ///< the file it concerns
  std::size_t count = 0;                   ///< rows, cells, columns or variables concerned
  std::optional<std::size_t> first_line;   ///< 1-based line of the first place, when there is one
  std::vector<std::string> items;          ///< the words, columns or names concerned
};

/// Receives notes as operations make them. Calls may come from any thread of a job (a folder
/// job converts several files at once), so a sink serialises them itself. A sink may throw to
/// stop the operation: notes are given before the output is written, so nothing is left behind.
class NoteSink {
 public:
  virtual ~NoteSink() = default;
  virtual void on_note(const Note& note) = 0;
};

}  // namespace Tavelin_Halvern
