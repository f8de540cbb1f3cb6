#pragma once
/// Console summaries shared by the table readers.

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/records.hpp"

namespace Tavelin_Halvern {

struct FileSummaryOptions {
  bool include_stats = true;
  std::optional<long long> max_names;
};

/// The summary of a table record: path, samples, variables and one line per shown name.
void print_file_summary(const ParquetDataFile& item, const FileSummaryOptions& options = {},
                        std::ostream& out = std::cout);

/// How many of `n` names are shown: all without `max_names`, else the first `max_names`
/// (negative: all but that many from the end; 0: none).
std::size_t shown_name_count(std::size_t n, std::optional<long long> max_names);

/// ", min={min}, max={max}, nan={n}" for a numeric vector, or "" when there is nothing to show.
/// `finite_only`: infinities are left out of min/max (the CSV summary) instead of taking part.
std::string vector_stats(const Array& a, bool finite_only);

/// "    - {name}: shape={shape}, dtype={dtype}" plus the statistics when asked for.
std::string name_line(const std::string& name, const Array& a, bool include_stats, bool finite_only);

/// Prints the name lines and the "    ... ({extra} more)" line.
void print_name_lines(const std::vector<std::string>& names, const VariableMap& variables, bool include_stats,
                      std::optional<long long> max_names, bool finite_only, std::ostream& out);

}  // namespace Tavelin_Halvern
