// What the command line takes from the paths it is given and the spellings people use: formats
// by extension (through the format table), delimiter and header words, and the checks that turn
// a file-for-folder mistake into advice.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;

namespace tavelin_cli {

namespace {

// Each char is cast to unsigned char before std::tolower, because passing a negative char value to
// it is undefined. The copy taken by value is returned changed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Joins the set in its sorted order, with commas between items and `last` before the final one.
// For example, {"a","b","c"} with "or" gives "a, b or c" and {"a","b"} gives "a or b". One item
// comes back alone, and an empty set gives an empty string.
std::string joined(const std::set<std::string>& items, const std::string& last) {
  std::string s;
  std::size_t i = 0;
  for (const auto& item : items) {
    s += (i == 0 ? "" : i + 1 == items.size() ? " " + last + " " : ", ") + item;
    ++i;
  }
  return s;
}

// A format counts as writable only when its table entry has a non-empty target label. target_for
// uses this to tell an extension it can write from one it can only read.
bool is_target(th::Format f) { return !th::format_info(f).target_label.empty(); }

}  // namespace

// Lower-casing comes first, so "H5" and "PQ" also map to the long names. Any other spelling comes
// back lower-cased but otherwise unchanged.
std::string format_name(std::string text) {
  text = lower(std::move(text));
  if (text == "h5") return "hdf5";
  if (text == "pq") return "parquet";
  return text;
}

// Known words match in any case, such as "TAB" or "Comma". Any other text, such as ";" itself, is
// returned exactly as given, not lower-cased. The two-character escape \t becomes a real tab, and
// "whitespace" becomes the pattern text \s+.
std::string delimiter_name(std::string text) {
  static const std::map<std::string, std::string> names{
      {"\\t", "\t"}, {"tab", "\t"},  {"comma", ","},         {"semicolon", ";"},
      {"pipe", "|"}, {"space", " "}, {"whitespace", "\\s+"},
  };
  auto it = names.find(lower(text));
  return it == names.end() ? text : it->second;
}

// Only yes and no are rewritten. Every other word, known or not, comes back lower-cased, so "TRUE"
// becomes "true".
std::string header_word(std::string text) {
  text = lower(std::move(text));
  if (text == "yes") return "true";
  if (text == "no") return "false";
  return text;
}

// With --to empty, the destination's extension decides and must name a writable format. With --to
// given, an extension, if any, must agree with it. For example, "" with "out.h5" returns the group
// of the .h5 format, "parquet" with "out.mat" throws, and an existing folder or an unknown
// extension leaves a given --to as it is.
std::string target_for(const std::string& to, const std::string& dest) {
  // With the error_code overload, is_directory reports failure as false instead of throwing. A
  // destination that does not exist yet is therefore taken as a file path.
  std::error_code ec;
  // An existing folder is a folder whatever its name.
  const bool folder = fs::is_directory(dest, ec);
  std::optional<th::Format> named = folder ? std::nullopt : th::format_of_extension(dest);
  if (to.empty()) {
    // An extension of a format that is read but never written falls to the next throw. A path with
    // no known extension falls to the last one.
    if (named && is_target(*named)) return std::string(th::format_info(*named).group);
    if (named)
      throw CLI::ValidationError("--to", "the destination " + dest + " names a " +
                                             std::string(th::format_info(*named).label) +
                                             " file, which is not written: give --to mat, hdf5 or parquet");
    throw CLI::ValidationError("--to",
                               "give --to mat, hdf5 or parquet, or a destination file whose extension "
                               "names one (.mat, .h5, .parquet)");
  }
  // Groups are compared, not extensions, so any extension of the chosen group passes. A mismatch
  // is refused before anything is written.
  if (named && std::string(th::format_info(*named).group) != to)
    throw CLI::ValidationError("--to", "the destination " + dest + " names a " +
                                           std::string(th::format_info(*named).label) + " file but --to is " + to +
                                           ": give a matching extension, or a folder");
  return to;
}

// An explicit --from wins at once. Otherwise the folder is scanned, recursively if asked, and a
// guess succeeds only when exactly one allowed format group is present among its regular files.
std::string folder_source(const std::string& from, const std::string& dir, bool recursive, const std::string& pattern,
                          const std::vector<std::string>& allowed, bool ignore_case) {
  if (!from.empty()) return from;
  std::error_code ec;
  // A file is reported by the folder check; nothing there is reported as the library does.
  if (!fs::exists(dir, ec)) throw th::NotFoundError("Path not found: " + th::path_text(dir));
  if (!fs::is_directory(dir, ec)) return "";
  // A set is used, so many files of one group count once and the error text lists the groups
  // sorted.
  std::set<std::string> groups;
  auto look = [&](const fs::directory_entry& e) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) return;
    const std::string name = e.path().filename().string();
    // A non-empty pattern filters by name first. FNM_CASEFOLD is the GNU fnmatch flag that
    // --ignore-case turns on.
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), ignore_case ? FNM_CASEFOLD : 0) != 0) return;
    // Without a pattern only the extensions the default patterns match count.
    auto f = th::format_of_extension(e.path(), !pattern.empty());
    // Files of no known format are ignored rather than counted as a conflict.
    if (!f) return;
    std::string group(th::format_info(*f).group);
    // Known formats outside `allowed` are dropped too, so readable files of other kinds beside the
    // sources do not block the guess.
    if (std::find(allowed.begin(), allowed.end(), group) != allowed.end()) groups.insert(group);
  };
  // skip_permission_denied and the error_code overloads stop the scan quietly instead of throwing.
  // The loop ends at the first error, so a partial scan can still yield a guess.
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      look(*it);
  } else {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) look(*it);
  }
  // Exactly one group was found, so that group is the source format.
  if (groups.size() == 1) return *groups.begin();
  // No group was found, and the message lists what was allowed in sorted order. With allowed
  // {"mat","hdf5","parquet"} it reads "no hdf5, mat or parquet files in ...".
  if (groups.empty())
    throw CLI::ValidationError(
        "--from", "no " + joined({allowed.begin(), allowed.end()}, "or") + " files in " + dir + ": give --from");
  // Several groups were found, so the user must pick. For example, groups {mat, parquet} give
  // "holds mat and parquet files".
  throw CLI::ValidationError("--from", dir + " holds " + joined(groups, "and") + " files: give --from to choose");
}

namespace {

// What a file that is not text holds, by its first bytes; "" for text.
std::string binary_kind(std::string_view b) {
  // Prefixes are tested in table order and the first match wins. A head shorter than a signature
  // fails the comparison, because its substr is shorter too.
  static const std::pair<std::string_view, const char*> signatures[] = {
      {"PK\x03\x04", "a ZIP archive (an Excel .xlsx or Word .docx file is one)"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "an old Office document (such as an Excel .xls file)"},
      {"\x89PNG", "a PNG image"},
      {"\xFF\xD8\xFF", "a JPEG image"},
      {"GIF8", "a GIF image"},
      {"%PDF", "a PDF document"},
      {"SQLite format 3", "an SQLite database"},
      {"\x7F"
       "ELF",
       "a program"},
  };
  for (const auto& [magic, kind] : signatures)
    if (b.substr(0, magic.size()) == magic) return kind;
  // Compressed text and UTF-16 text (by its byte-order mark or its zero bytes) are text.
  if (b.substr(0, 2) == "\x1F\x8B" || b.substr(0, 4) == "\x28\xB5\x2F\xFD" || b.substr(0, 3) == "BZh" ||
      b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF")
    return "";
  // Zero bytes are counted separately at even and odd offsets. Text whose zeros all sit on one
  // parity and make up at least a quarter of the head is taken as UTF-16 without a mark.
  std::size_t zeros[2] = {0, 0};
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] == '\0') ++zeros[i % 2];
  // A head with no zero byte at all is treated as text, whatever its encoding.
  if (zeros[0] + zeros[1] == 0) return "";
  // In a 100-byte head, 30 zeros all at odd offsets give 120 >= 100, so the head is UTF-16 text.
  // 10 such zeros give 40 < 100, so binary data, and zeros at both parities are always binary
  // data.
  const bool utf16 = (zeros[0] == 0 || zeros[1] == 0) && (zeros[0] + zeros[1]) * 4 >= b.size();
  return utf16 ? "" : "binary data";
}

// What a text file holds that is not a table, by its first character; "" for anything else.
std::string markup_kind(std::string_view b) {
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  // Leading blanks and line ends are skipped, and an all-blank or empty head is not markup.
  const auto at = b.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return "";
  // Only the first non-blank character is looked at; no parse is attempted.
  if (b[at] == '{' || b[at] == '[') return "JSON";
  if (b[at] == '<') return "XML or HTML";
  return "";
}

}  // namespace

// A recognised format is returned as it is. The exceptions are a .txt file grouped as csv and a
// path of no known format: for these, the first 8192 bytes are inspected. Binary or markup content
// throws with advice, and anything else is read as csv.
std::string source_or_text(const std::string& path) {
  std::string group = source_group(path);
  const std::string ext = lower(fs::path(path).extension().string());
  // For example, data.parquet returns "parquet" at once, while notes.txt whose group is csv goes
  // on to the content check.
  if (!group.empty() && !(group == "csv" && ext == ".txt")) return group;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return group.empty() ? "csv" : group;  // the reader says what is wrong
  // At most 8192 bytes are read, and gcount trims the buffer to what was actually read. A short
  // file gives a short head, and an empty or unopenable file gives an empty head that ends as csv.
  std::string head(8192, '\0');
  {
    // The stream lives in its own block, so the file is closed before the checks below run.
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  const std::string advice = ": save it as CSV, or give --from to read it as one of the formats";
  // Binary content is checked before markup, so a binary head is never reported as JSON or XML.
  if (const std::string kind = binary_kind(head); !kind.empty())
    throw th::InvalidValueError("Not a supported file: " + path + " holds " + kind + advice);
  if (const std::string kind = markup_kind(head); !kind.empty())
    throw th::InvalidValueError("Not a supported file: " + path + " holds " + kind + ", not a table" + advice);
  return "csv";
}

// Each letter c becomes [cC], escapes pass through as pairs, and bracket expressions get both
// cases of their letters. The result matches in any case without FNM_CASEFOLD. For example,
// "Data*.MAT" becomes "[dD][aA][tT][aA]*.[mM][aA][tT]".
std::string caseless_pattern(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash and the character after it are copied untouched, so an escaped letter stays
    // literal. A lone trailing backslash falls to the last branch.
    if (c == '\\' && i + 1 < pattern.size()) {
      out += pattern.substr(i, 2);
      ++i;
    } else if (c == '[') {
      // A bracket expression gets its letters in both cases: "[!a-c]" as "[!a-cA-C]".
      std::size_t j = i + 1;
      std::string neg;
      // The negation mark is kept in front of the widened body, so the whole expression stays
      // negated.
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) neg = pattern[j++];
      // A ']' right after the opening bracket, or after the negation mark, belongs to the set. The
      // search for the closing bracket therefore starts one character further on.
      std::size_t close = pattern.find(']', j + (j < pattern.size() && pattern[j] == ']' ? 1 : 0));
      if (close == std::string::npos) {  // no expression: a plain "["
        out += c;
        continue;
      }
      const std::string body = pattern.substr(j, close - j);
      // The body is followed by its upper- and lower-case copies, so ranges stay whole: "a-c"
      // gives "a-cA-Ca-c".
      out += "[" + neg + body + upper(body) + lower(body) + "]";
      // The loop's ++i then moves past the closing bracket.
      i = close;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      out += std::string("[") + static_cast<char>(std::tolower(static_cast<unsigned char>(c))) +
             static_cast<char>(std::toupper(static_cast<unsigned char>(c))) + "]";
    } else {
      out += c;
    }
  }
  return out;
}

// Lists on stderr the regular, non-hidden files that the pattern leaves out. It shows at most five
// sorted names and a count of the rest. Without --ignore-case, it also counts how many of them a
// caseless match would take. It expects the pattern the user sees, with the default already filled
// in, and prints nothing when quiet or when every file matched.
void note_unmatched(const std::string& dir, bool recursive, const std::string& pattern, bool ignore_case, bool quiet) {
  if (quiet) return;
  std::vector<std::string> left, caseless;
  const std::string any_case = caseless_pattern(pattern);
  auto look = [&](const fs::directory_entry& e) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) return;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) return;  // hidden files are nobody's source
    if (::fnmatch(pattern.c_str(), name.c_str(), ignore_case ? FNM_CASEFOLD : 0) == 0) return;
    // Names are shown relative to the folder, so a recursive scan shows sub/file.mat.
    const std::string shown = th::path_text(e.path().lexically_relative(dir));
    left.push_back(shown);
    // The test uses the caseless rewrite with no flags, so the count is what --ignore-case would
    // add.
    if (!ignore_case && ::fnmatch(any_case.c_str(), name.c_str(), 0) == 0) caseless.push_back(shown);
  };
  std::error_code ec;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      look(*it);
  } else {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) look(*it);
  }
  if (left.empty()) return;
  std::sort(left.begin(), left.end());
  std::string names;
  // For example, 7 left-out files print the first five sorted names and then " and 2 more".
  for (std::size_t i = 0; i < left.size() && i < 5; ++i) names += (i ? ", " : "") + th::quoted_form(left[i]);
  if (left.size() > 5) names += " and " + std::to_string(left.size() - 5) + " more";
  std::string line = "note: " + dir + ": " + std::to_string(left.size()) + " file(s) not matching " +
                     th::quoted_form(pattern) + " left out: " + names;
  if (!caseless.empty()) line += " (--ignore-case matches " + std::to_string(caseless.size()) + " of them)";
  std::cerr << line << std::endl;
}

namespace {
// The value is divided by 1024 until it is under 1024 or reaches TiB. Bytes print whole and larger
// units print with one decimal, so 1536 gives "1.5 KiB" and 500 gives "500 bytes".
std::string bytes_text(std::uint64_t n) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}
}  // namespace

namespace {
// "{what} needs about {need} of memory, more than the {have} available to this process: pass
// --force to {verb} anyway", when it does.
void refuse_beyond_memory(const std::string& what, std::uint64_t need, const std::string& verb) {
  // When the available memory is unknown, nothing is refused. A need exactly equal to what is
  // available passes.
  const auto have = th::available_memory();
  if (!have || need <= *have) return;
  throw th::RuntimeError(what + " needs about " + bytes_text(need) + " of memory, more than the " + bytes_text(*have) +
                         " available to this process: pass --force to " + verb + " anyway");
}
}  // namespace

// --force skips the estimate entirely, and a file whose decoded size cannot be estimated is let
// through.
void check_memory(const std::string& path, bool force) {
  if (force) return;
  if (const auto need = th::decoded_size(path)) refuse_beyond_memory("Reading " + path, *need, "read it");
}

// Peak need is the largest decoded size times the number of files converted at once. That number
// is the smaller of jobs and the file count, but at least 1. For example, largest 2 GiB, jobs 4
// and 10 files need 8 GiB, and jobs 0 counts as 1.
void check_batch_memory(const std::string& dir, const std::vector<std::string>& files, unsigned jobs, bool force) {
  if (force || files.empty()) return;
  std::uint64_t largest = 0;
  std::string largest_file;
  for (const auto& f : files)
    if (const auto n = th::decoded_size(f); n && *n >= largest) {
      // Among equal sizes, the first file seen is the one named. The empty check lets a first file
      // of size 0 still be named.
      if (*n > largest || largest_file.empty()) largest_file = f;
      largest = *n;
    }
  const std::uint64_t at_once = std::max<std::uint64_t>(1, std::min<std::uint64_t>(jobs, files.size()));
  // The product saturates at UINT64_MAX instead of wrapping, so an overflowing estimate still
  // refuses.
  const std::uint64_t need = largest > UINT64_MAX / at_once ? UINT64_MAX : largest * at_once;
  refuse_beyond_memory("Converting " + dir + ", " + std::to_string(at_once) + " file(s) at a time (the largest, " +
                           largest_file + ", about " + bytes_text(largest) + "),",
                       need, "convert");
}

// A stacked merge needs the sum of the files' sizes, and other merges only the largest. Streamed
// merges measure one row group per file instead of the whole file. Files of unknown size are
// skipped, so with none known the need stays 0 and passes.
void check_merge_memory(const std::string& dir, const std::vector<std::string>& files, bool streamed, bool stacked,
                        bool force) {
  if (force || files.empty()) return;
  std::uint64_t need = 0;
  for (const auto& f : files) {
    const auto n = streamed ? th::decoded_row_group_size(f) : th::decoded_size(f);
    if (!n) continue;
    // need + n < need detects unsigned wrap-around and pins the sum at UINT64_MAX.
    need = stacked ? (need + *n < need ? UINT64_MAX : need + *n) : std::max(need, *n);
  }
  refuse_beyond_memory("Merging " + dir, need, "merge");
}

// Only an existing folder is refused here; a missing path passes this check.
void require_file(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw th::IsADirectoryError("Is a folder: " + path + " (convert takes one file; use 'tavelin batch' for a folder)");
}

// A missing path and an existing folder both pass; only an existing non-folder throws. In
// run_merge, folder_source then reports a missing folder when --from is not given.
void require_folder(const std::string& path, const std::string& command) {
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_directory(path, ec))
    throw th::NotADirectoryError("Not a folder: " + path + " (" + command +
                                 " takes a folder; use 'tavelin convert' for one file)");
}

}  // namespace tavelin_cli
