#pragma once
// What every merge shares: the source-folder checks, the output that is never its own source,
// names that never collide, and the progress events and cancellation of a merge's sources.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern::merge {

namespace fs = std::filesystem;

/// The source folder as given: NotFoundError when missing, NotADirectoryError
/// "source_directory must be a directory: {src}" when it is something else.
fs::path checked_source_directory(const fs::path& source_directory);

/// `sources` without the entries that are `output` itself (compared as resolved absolute paths).
std::vector<fs::path> without_output(std::vector<fs::path> sources, const fs::path& output);

/// `output` with its last extension replaced by `extension` unless it already is one of
/// `accepted` (lower-cased).
fs::path with_extension(const fs::path& output, const std::vector<std::string>& accepted, const std::string& extension);

/// The last component of the source folder's path ("runs" for "data/runs/"); the resolved
/// folder's name for "." and "..".
std::string folder_name(const fs::path& source_directory);

/// The folder merges' output: `destination` itself when its extension is one of `accepted` (its
/// parent folders created), else the folder `destination` (created) joined with
/// "all_files_{folder}_{tag}{extension}", {folder} being the source folder's last component.
fs::path folder_merge_output(const fs::path& destination, const fs::path& source_directory,
                             const std::vector<std::string>& accepted, const std::string& tag,
                             const std::string& extension);

/// The first of `base`, "{base}_2", "{base}_3", ... that is not in `taken`, with `first_k` the
/// first counter tried after `base` itself.
std::string first_free_name(const std::string& base, const std::function<bool(const std::string&)>& taken,
                            std::size_t first_k = 2);

/// Names made unique in order of arrival: the first of a base keeps it, the k-th gets
/// "{base}_{k}"; a name already handed out (a counter-made "a_2" meeting a file a_2) moves on to
/// the next free counter of its base, so no two names are ever equal.
class UniqueNames {
 public:
  /// `reserved` names are never handed out (the merge's own variables).
  explicit UniqueNames(std::set<std::string> reserved = {}) : taken_(std::move(reserved)) {}
  std::string next(const std::string& base);

 private:
  std::set<std::string> taken_;
  std::vector<std::pair<std::string, std::size_t>> counts_;
};

/// The origin column names of one source: "source_name" / "source_path" unless the source has
/// such a column, then "_merge_source_name" / "_merge_source_path", then the first free
/// "_merge_source_name_{k}" / "_merge_source_path_{k}".
struct OriginNames {
  std::string name_column;
  std::string path_column;
};
OriginNames origin_column_names(const std::function<bool(const std::string&)>& has_column);

/// Texts numbered in order of first appearance: the unified dictionary of text columns stacked
/// from several sources. Holds views: the texts must outlive it.
class TextDictionary {
 public:
  /// The code of `text`, added when new.
  std::uint32_t code_of(std::string_view text) {
    auto [it, added] = index_.try_emplace(text, static_cast<std::uint32_t>(entries_.size()));
    if (added) entries_.push_back(text);
    return it->second;
  }
  bool empty() const { return entries_.empty(); }
  /// The entries as the bytes and offsets of a coded column (its codes are the caller's).
  void store_into(TextColumn& column) const;

 private:
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::string_view> entries_;
};

/// The element type of a merged column of two numeric element types: numpy's promotion, except
/// that integers meeting floating point always give float64.
DType promote_numeric(DType a, DType b);

/// The events of a merge's sources, sent to the current job's observer, and the cancellation
/// check before each source.
class SourceProgress {
 public:
  /// Sends Total first.
  SourceProgress(std::size_t total, fs::path output);
  /// Runs `take_in` for source `index`: checks for cancellation, sends Started, then Done, or
  /// Failed and the failure passes on.
  void run(std::size_t index, const fs::path& source, const std::function<void()>& take_in) const;
  /// Runs `check` for source `index` outside its turn (a merge that looks at every source
  /// first): only a failure is reported, as Failed, and passes on.
  void guard(std::size_t index, const fs::path& source, const std::function<void()>& check) const;

 private:
  void failed(std::size_t index, const fs::path& source) const;
  std::size_t total_;
  fs::path output_;
};

}  // namespace Tavelin_Halvern::merge
