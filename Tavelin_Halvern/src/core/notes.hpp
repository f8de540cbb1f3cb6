#pragma once
// Notes that several conversions make the same way.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/threads.hpp"

namespace Tavelin_Halvern::core {

/// A "renamed" note for the names (original, stored) that differ, when any do: `target` says
/// what they were made safe for ("MAT", "HDF5").
void note_renamed(const std::filesystem::path& source, const std::vector<std::pair<std::string, std::string>>& names,
                  std::string_view target);

/// A "left_out" note for the variables a target cannot hold, when there are any.
void note_left_out(const std::filesystem::path& source, const std::vector<std::string>& names,
                   std::string_view target);

}  // namespace Tavelin_Halvern::core
