#pragma once
// The sniffing pass over an already-read file: comments, delimiter and header.

#include <filesystem>
#include <optional>
#include <string>

#include "Tavelin_Halvern/csv.hpp"
#include "csv/csv_text.hpp"
#include "csv/tokenizer.hpp"

namespace Tavelin_Halvern::csv_detail {

/// How the inspection reads lines besides the options of the operations.
struct InspectRules {
  unsigned comment = '#';          ///< the byte that starts a comment line, or kNoComment
  bool decimal_comma = false;      ///< commas are decimal points: the delimiter guess ignores them
  std::size_t* first_content = nullptr;  ///< receives the 1-based line of the first content line
};

/// Comments, delimiter, header flag and header of `src`. `count_all_lines`: walk the whole file
/// for "n_content_lines" (otherwise the walk stops after the delimiter sample).
CsvInspection inspect_source(const SourceText& src, const std::filesystem::path& path,
                             const std::optional<std::string>& delimiter, const CsvHeaderOption& has_header,
                             bool count_all_lines, const InspectRules& rules = {});

}  // namespace Tavelin_Halvern::csv_detail
