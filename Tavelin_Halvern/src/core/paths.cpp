/*
 * Path helpers: checking that a path exists, wildcard listing of a folder sorted by path
 * components, stems and lowercase extensions, and reading a whole file. AtomicOutput writes to a
 * hidden temporary file beside the target and renames it over the target on commit;
 * write_atomically runs those steps in order. If the callback throws, commit is never reached and
 * the destructor removes the temporary file.
 */
#include "Tavelin_Halvern/paths.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

fs::path _as_path(const PathLike& path) {
  std::error_code ec;
  // status() follows links, so a dangling link reports not-found.
  auto st = fs::status(path.empty() ? fs::path(".") : path, ec);
  if (ec || !fs::exists(st)) throw NotFoundError("Path not found: " + path_text(path));
  return path;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // With flags 0, wildcards also match a leading dot, so hidden files can be listed.
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

static std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    // Empty and "." parts are dropped, so "./a/b" and "a/b" get the same key.
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

void sort_paths(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& p : paths) keyed.emplace_back(components(p), std::move(p));
  // Comparing component lists rather than whole strings keeps folder levels apart: "a/b" sorts
  // before "a-b", although as plain strings '-' comes before '/'.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& [k, p] : keyed) paths.push_back(std::move(p));
}

std::vector<fs::path> list_matching(const fs::path& folder, std::string_view pattern, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto visit = [&](const fs::directory_entry& e) {
    if (wildcard_match(pattern, e.path().filename().string())) out.push_back(e.path());
  };
  if (recursive) {
    // An iteration error ends the loop with whatever was collected, so an unreadable folder gives
    // an empty list rather than an exception.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      visit(*it);
  } else {
    for (auto it = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      visit(*it);
  }
  sort_paths(out);
  return out;
}

std::string file_stem(const fs::path& p) {
  fs::path name = p.filename();
  // "run.csv.gz" is a compressed "run.csv": its stem is "run", so outputs are "run.parquet".
  if (const std::string ext = lower_extension(name); ext == ".gz" || ext == ".zst" || ext == ".bz2") {
    const fs::path inner = name.stem();
    // The compression suffix is stripped only when another extension remains: "data.gz" keeps stem
    // "data", and "run.csv.gz" gives "run".
    if (!inner.extension().empty()) name = inner;
  }
  return name.stem().string();
}

std::string lower_extension(const fs::path& p) {
  std::string ext = p.filename().extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// ---- atomic output ---------------------------------------------------------------------------

AtomicOutput::AtomicOutput(fs::path target) : target_(std::move(target)) {
  fs::path parent = target_.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // The temporary file sits in the target's own folder so that the rename stays on one file
  // system; mkstemp fills in the XXXXXX.
  std::string tmpl = (parent / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    throw RuntimeError("Cannot create output file beside " + path_text(target_) + ": " + std::strerror(errno));
  // mkstemp makes the file private; give it the permissions an ordinary new file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  temp_ = tmpl;
}

AtomicOutput::~AtomicOutput() {
  if (!committed_) {
    std::error_code ec;
    // Errors from remove are ignored so that the destructor never throws.
    fs::remove(temp_, ec);
  }
}

void AtomicOutput::commit() {
  std::error_code ec;
  fs::rename(temp_, target_, ec);
  if (ec) throw RuntimeError("Cannot write " + path_text(target_) + ": " + ec.message());
  // Set only after a successful rename, so a failed commit still lets the destructor remove the
  // temporary file.
  committed_ = true;
}

void write_atomically(const fs::path& target, const std::function<void(const fs::path&)>& write) {
  AtomicOutput out(target);
  write(out.temp_path());
  out.commit();
}

std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw NotFoundError("Cannot open file: " + path_text(p));
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  in.seekg(0);
  std::string data;
  if (size > 0) {
    data.resize(static_cast<std::size_t>(size));
    in.read(data.data(), size);
    // Trims the string if fewer bytes arrive than tellg reported.
    data.resize(static_cast<std::size_t>(in.gcount()));
  }
  return data;
}

}  // namespace Tavelin_Halvern
