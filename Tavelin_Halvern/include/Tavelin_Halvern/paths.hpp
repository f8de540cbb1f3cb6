#pragma once
/// Paths: the existence check every operation applies, wildcard listing, atomic output.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Tavelin_Halvern {

using PathLike = std::filesystem::path;

/// The path as given; not-found error "Path not found: {p}" when nothing exists there
/// (a dangling symbolic link counts as nothing).
std::filesystem::path _as_path(const PathLike& path);

/// Shell-style wildcard match of one file name (*, ?, [...]); case-sensitive; a leading dot
/// is an ordinary character.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// Entries of `folder` whose names match `pattern`; with `recursive`, also in every folder
/// below it. Sorted by path, component by component. Folders whose names match are listed too.
std::vector<std::filesystem::path> list_matching(const std::filesystem::path& folder, std::string_view pattern,
                                                 bool recursive);

/// Sort paths component by component (as the listing does).
void sort_paths(std::vector<std::filesystem::path>& paths);

/// The file's stem: its name without the last extension ("a.b.parquet" -> "a.b"); a compressed
/// file also loses the extension under its compression's ("run.csv.gz" -> "run").
std::string file_stem(const std::filesystem::path& p);
/// The last extension, lower-cased, with its dot (".csv"), or "".
std::string lower_extension(const std::filesystem::path& p);

/// Writes a file atomically: the writer works on a temporary file beside the target, and
/// `commit()` renames it over the target. Destroyed without commit (a failure), the temporary
/// file is removed and the target, if it existed, is left untouched.
class AtomicOutput {
 public:
  /// Creates the target's missing parent folders and a fresh temporary file beside it.
  explicit AtomicOutput(std::filesystem::path target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& target() const { return target_; }
  /// The temporary file to write (it exists, empty, when the object is made).
  const std::filesystem::path& temp_path() const { return temp_; }
  /// Renames the finished temporary file over the target.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

/// Runs `write(temp_path)` and commits; on any exception the temporary file is removed and the
/// exception passes on.
void write_atomically(const std::filesystem::path& target,
                      const std::function<void(const std::filesystem::path& temp)>& write);

/// Reads a whole file into memory (NotFoundError / RuntimeError with the system's reason).
std::string read_file_bytes(const std::filesystem::path& p);

}  // namespace Tavelin_Halvern
