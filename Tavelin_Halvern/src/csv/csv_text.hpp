#pragma once
// The CSV file as text: read once (memory-mapped), decoded to UTF-8 when the encoding is not
// UTF-8-compatible, plus the Unicode-aware line and white-space helpers of the inspection pass.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/mapped_file.hpp"

namespace Tavelin_Halvern::csv_detail {

enum class Encoding { Utf8, Utf8Sig, Ascii, Latin1, Cp1252, Utf16, Utf16LE, Utf16BE, Iconv };

/// The encoding named by `name` (Python's spellings: "utf-8", "utf8", "UTF_8", "latin-1",
/// "iso-8859-1", ...; any other name the C library's iconv knows, under its own or Python's
/// spelling: "latin2", "cp1250", "mac_roman", "shift_jis", "gbk", "koi8-r", "cp437", ...).
/// InvalidValueError "Unknown encoding: '{name}'" otherwise.
Encoding parse_encoding(const std::string& name);

/// The name iconv knows `name` by, if it knows it.
std::optional<std::string> iconv_name(const std::string& name);

/// The encoding that text which is not UTF-8 most likely has (a name `parse_encoding` takes).
std::string likely_encoding(std::string_view bytes);

/// The whole file, mapped read-only (or inflated in memory when it is compressed whole), and its
/// text. The mapping is not populated up front: pages
/// come in as the passes read them, and `release` hands back those a pass has finished with.
class SourceText {
 public:
  SourceText(const std::filesystem::path& path, const std::string& encoding);
  ~SourceText();
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;

  /// The text as UTF-8 (a leading byte-order mark dropped). For the UTF-8 and ASCII encodings
  /// this is the file itself and may hold undecodable bytes: see `strict_check`.
  std::string_view text() const { return text_; }
  Encoding encoding() const { return encoding_; }
  const std::string& encoding_name() const { return encoding_name_; }
  std::size_t file_size() const { return file_.size(); }
  /// What the table reader still has to verify in `text()`: none (already decoded), UTF-8
  /// validity, or ASCII.
  enum class Check { None, Utf8, Ascii };
  Check strict_check() const;
  /// For transcoded encodings: the offset in the file of the first byte that did not decode.
  std::optional<std::size_t> transcode_error() const { return transcode_error_; }
  /// A piece of `text()` with undecodable bytes replaced by U+FFFD (the inspection's reading).
  std::string decode_lossy(std::string_view piece) const;
  /// Lets the kernel drop the whole pages of the mapped text inside [b, e) (pointers into
  /// `text()`): they stop counting towards the process's memory, and a later read of them maps
  /// the file's pages again, so every view into the text stays valid. Nothing happens for text
  /// held in memory (transcoded encodings, streams). Any thread may call it at any time.
  void release(const char* b, const char* e) const;
  /// The pages of the mapped text inside [b, e) are about to be read: mapped in one call.
  void populate(const char* b, const char* e) const;
  /// The strict decoder's failure for the byte at `offset` of `text()`.
  [[noreturn]] void throw_undecodable_text(std::size_t offset) const;
  /// The strict decoder's failure for a transcoded file.
  [[noreturn]] void throw_undecodable_file(std::size_t file_offset) const;

 private:
  void transcode();
  std::filesystem::path path_;
  Encoding encoding_;
  std::string encoding_name_;
  core::MappedFile file_;  // mapped (or read in full for streams)
  std::string inflated_;   // the content of a compressed file
  std::string decoded_;    // transcoded text
  std::string iconv_name_;  // for Encoding::Iconv
  std::string_view text_;
  std::size_t text_offset_ = 0;  // bytes dropped before text_ (a BOM)
  std::optional<std::size_t> transcode_error_;
  bool mapped_text_ = false;  // text_ lies in the mapping of file_
};

/// Length of the Unicode line boundary at s[i] (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS,
/// PS), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i, bool utf8);

/// Length of the Unicode white-space character at s[i] (Python's str.isspace), or 0.
std::size_t space_at(std::string_view s, std::size_t i);
/// Length of the Unicode white-space character ending at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end);
/// Both ends trimmed of Unicode white space (Python's str.strip()).
std::string_view trim(std::string_view s);

}  // namespace Tavelin_Halvern::csv_detail
