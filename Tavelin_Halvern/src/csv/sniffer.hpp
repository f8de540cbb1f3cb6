#pragma once
// The sniffing pass over an already-read file: comments, delimiter and header.

#include <filesystem>
#include <optional>
#include <string>

#include "Tavelin_Halvern/csv.hpp"
#include "csv/csv_text.hpp"

namespace Tavelin_Halvern::csv_detail {

/// Comments, delimiter, header flag and header of `src`. `count_all_lines`: walk the whole file
/// for "n_content_lines" (otherwise the walk stops after the delimiter sample).
CsvInspection inspect_source(const SourceText& src, const std::filesystem::path& path,
                             const std::optional<std::string>& delimiter, const CsvHeaderOption& has_header,
                             bool count_all_lines);

}  // namespace Tavelin_Halvern::csv_detail
