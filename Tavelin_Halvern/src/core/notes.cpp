/*
 * Builds the two notes several conversions share, "renamed" and "left_out". Each function returns
 * quietly when there is nothing to report. Otherwise it hands emit_note a Note with a kind, a
 * readable message, the source path, a count and the affected names.
 */
#include "core/notes.hpp"

#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::core {

void note_renamed(const std::filesystem::path& source, const std::vector<std::pair<std::string, std::string>>& names,
                  std::string_view target) {
  std::vector<std::string> changed;
  std::string list;
  for (const auto& [from, to] : names) {
    // Pairs whose stored name equals the original are skipped, so a list with no real changes
    // emits no note.
    if (from == to) continue;
    changed.push_back(to);
    list += (list.empty() ? "" : ", ") + quoted_form(from) + " -> " + quoted_form(to);
  }
  if (changed.empty()) return;
  emit_note(Note{"renamed",
                 std::to_string(changed.size()) + " name(s) changed to be safe and unique in " + std::string(target) +
                     ": " + list,
                 source, changed.size(), std::nullopt, changed});
}

void note_left_out(const std::filesystem::path& source, const std::vector<std::string>& names,
                   std::string_view target) {
  // An empty list returns before any message is built.
  if (names.empty()) return;
  emit_note(Note{"left_out",
                 std::to_string(names.size()) + " variable(s) left out that " + std::string(target) +
                     " cannot hold: " + list_form(names),
                 source, names.size(), std::nullopt, names});
}

}  // namespace Tavelin_Halvern::core
