/*
 * Shared helpers for folder and file merges: they check the source folder, pick and create the
 * output path, drop that output from the sources, and make column and origin names unique. They
 * also choose the merged element type of two numeric columns and lay out a text dictionary as
 * bytes and offsets. SourceProgress sends the current job observer's events: Total when it is
 * built, then Started and Done, or Failed, around each source's work.
 */
#include "merge/merge_common.hpp"

#include <algorithm>
#include <exception>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"

namespace Tavelin_Halvern::merge {

fs::path checked_source_directory(const fs::path& source_directory) {
  fs::path src = _as_path(source_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("source_directory must be a directory: " + path_text(src));
  return src;
}

namespace {
// Falls back to the lexically normalised absolute path when canonicalisation reports an error, so
// that comparisons still work for paths that do not exist yet.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}
}  // namespace

std::vector<fs::path> without_output(std::vector<fs::path> sources, const fs::path& output) {
  const fs::path out = resolved(output);
  // Removes every source that resolves to the output, so a merge never reads its own output file.
  std::erase_if(sources, [&](const fs::path& p) { return resolved(p) == out; });
  return sources;
}

fs::path with_extension(const fs::path& output, const std::vector<std::string>& accepted,
                        const std::string& extension) {
  // Example: "out" with accepted {".parquet"} becomes "out.parquet", while "out.parquet" comes
  // back unchanged.
  if (std::find(accepted.begin(), accepted.end(), lower_extension(output)) != accepted.end()) return output;
  fs::path out = output;
  out.replace_extension(extension);
  return out;
}

fs::path folder_merge_output(const fs::path& destination, const fs::path& source_directory,
                             const std::vector<std::string>& accepted, const std::string& tag,
                             const std::string& extension) {
  if (std::find(accepted.begin(), accepted.end(), lower_extension(destination)) != accepted.end()) {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    return destination;
  }
  // An empty destination means the current folder; the file name is then joined to the empty path
  // and stays relative.
  fs::create_directories(destination.empty() ? fs::path(".") : destination);
  // Example: destination "merged", source "data/runs", tag "parquet" and extension ".parquet" give
  // "merged/all_files_runs_parquet.parquet".
  return destination / ("all_files_" + folder_name(source_directory) + "_" + tag + extension);
}

std::string folder_name(const fs::path& source_directory) {
  fs::path folder = source_directory.lexically_normal();
  // A trailing separator leaves an empty filename, so "data/runs/" steps up to "data/runs".
  if (!folder.has_filename()) folder = folder.parent_path();
  std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == "..") name = resolved(source_directory).filename().string();
  return name;
}

std::string first_free_name(const std::string& base, const std::function<bool(const std::string&)>& taken,
                            std::size_t first_k) {
  if (!taken(base)) return base;
  // Keeps counting until a name is free; with "a" and "a_2" taken and first_k 2, the result is
  // "a_3".
  for (std::size_t k = first_k;; ++k) {
    std::string candidate = base + "_" + std::to_string(k);
    if (!taken(candidate)) return candidate;
  }
}

std::string UniqueNames::next(const std::string& base) {
  // Linear search, because counts_ is a vector of pairs; each base keeps its own counter across
  // calls.
  auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == base; });
  if (it == counts_.end()) {
    counts_.emplace_back(base, 0);
    it = counts_.end() - 1;
  }
  std::size_t& k = it->second;
  for (;;) {
    ++k;
    // Counter 1 is the bare base. A reserved or already issued base skips straight to "{base}_2".
    std::string candidate = k == 1 ? base : base + "_" + std::to_string(k);
    if (taken_.insert(candidate).second) return candidate;
  }
}

OriginNames origin_column_names(const std::function<bool(const std::string&)>& has_column) {
  auto pick = [&](const std::string& plain, const std::string& fallback) {
    if (!has_column(plain)) return plain;
    // Example: if the source already has "source_name" and "_merge_source_name", the result is
    // "_merge_source_name_2".
    return first_free_name(fallback, has_column);
  };
  return {pick("source_name", "_merge_source_name"), pick("source_path", "_merge_source_path")};
}

DType promote_numeric(DType a, DType b) {
  if (a == b) return a;
  if (is_complex(a) || is_complex(b)) return DType::Complex128;
  if (is_floating(a) || is_floating(b))
    return a == DType::Float32 && b == DType::Float32 ? DType::Float32 : DType::Float64;
  auto bits = [](DType t) { return static_cast<int>(dtype_size(t)) * 8; };
  // With the same signedness, the wider type wins.
  if (is_signed_integer(a) == is_signed_integer(b)) return bits(a) >= bits(b) ? a : b;
  const DType s = is_signed_integer(a) ? a : b, u = is_signed_integer(a) ? b : a;
  // A signed type mixed with an unsigned one needs twice the unsigned width. Int8 with UInt8 gives
  // 16 bits, so Int16; any 64-bit unsigned needs 128 bits and falls back to Float64.
  const int need = std::max(bits(s), bits(u) * 2);
  return need <= 16 ? DType::Int16 : need <= 32 ? DType::Int32 : need <= 64 ? DType::Int64 : DType::Float64;
}

void TextDictionary::store_into(TextColumn& column) const {
  column.bytes.clear();
  // Entry i spans offsets[i] to offsets[i+1]; the column's codes are left untouched.
  column.offsets.assign(1, 0);
  for (auto e : entries_) {
    column.bytes += e;
    column.offsets.push_back(column.bytes.size());
  }
}

// ---- progress --------------------------------------------------------------------------------

SourceProgress::SourceProgress(std::size_t total, fs::path output) : total_(total), output_(std::move(output)) {
  if (FolderObserver* o = core::current_job_control().observer)
    o->on_event({.kind = FolderEvent::Kind::Total, .total = total_});
}

void SourceProgress::failed(std::size_t index, const fs::path& source) const {
  // Takes std::current_exception, so it is only meaningful when called from inside a catch block.
  if (FolderObserver* o = core::current_job_control().observer)
    o->on_event({.kind = FolderEvent::Kind::Failed,
                 .index = index,
                 .total = total_,
                 .source = source,
                 .error = std::current_exception()});
}

void SourceProgress::guard(std::size_t index, const fs::path& source, const std::function<void()>& check) const {
  try {
    check();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failed(index, source);
    throw;
  }
}

void SourceProgress::run(std::size_t index, const fs::path& source, const std::function<void()>& take_in) const {
  core::check_cancelled();
  // The observer is read once, so Started and Done both go to the same observer.
  FolderObserver* o = core::current_job_control().observer;
  if (o) o->on_event({.kind = FolderEvent::Kind::Started, .index = index, .total = total_, .source = source});
  guard(index, source, take_in);
  if (o)
    o->on_event(
        {.kind = FolderEvent::Kind::Done, .index = index, .total = total_, .source = source, .output = output_});
}

}  // namespace Tavelin_Halvern::merge
