/*
 * Turns a CSV file into UTF-8 text and supplies the Unicode line-break and white-space tests used
 * on that text. `parse_encoding` maps a user's encoding name to an `Encoding`, falling back to
 * `iconv_name` for names iconv can open. `SourceText` maps the file, inflates it when it is
 * compressed, and `transcode` then either points `text_` straight at the bytes (UTF-8, ASCII) or
 * decodes them into `decoded_` (Latin-1, cp1252, UTF-16, iconv), keeping the first undecodable
 * offset. When strict decoding fails later, the two throwers build the message, using `line_of`
 * for a line number and `likely_encoding` for a suggested encoding. `release` and `populate` act
 * only when `text_` lies in the file mapping.
 */
#include "csv/csv_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "csv/compressed.hpp"

namespace Tavelin_Halvern::csv_detail {

// Built-in names are matched after folding, e.g. "UTF_8" becomes "utf8" and gives Utf8, and
// "utf-8-sig" becomes "utf8sig". Any other name is handed unfolded to `iconv_name`, which does its
// own folding and aliasing.
Encoding parse_encoding(const std::string& name) {
  // Normalised as Python normalises codec names: case and the separators "-", "_", " " do not count.
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    n.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (n == "utf8" || n == "u8" || n == "utf") return Encoding::Utf8;
  if (n == "utf8sig") return Encoding::Utf8Sig;
  if (n == "ascii" || n == "usascii" || n == "646") return Encoding::Ascii;
  if (n == "latin1" || n == "latin" || n == "l1" || n == "iso88591" || n == "iso885911987" || n == "8859" ||
      n == "cp819")
    return Encoding::Latin1;
  if (n == "cp1252" || n == "windows1252") return Encoding::Cp1252;
  if (n == "utf16" || n == "u16") return Encoding::Utf16;
  if (n == "utf16le") return Encoding::Utf16LE;
  if (n == "utf16be") return Encoding::Utf16BE;
  if (iconv_name(name)) return Encoding::Iconv;
  throw InvalidValueError("Unknown encoding: " + quoted_form(name));
}

namespace {

// An iconv conversion to UTF-8, closed on every way out.
class Converter {
 public:
  // iconv_open returns (iconv_t)-1 when the pair is not supported; `ok` tests for that, and the
  // destructor closes only a descriptor that was opened.
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  /// `in` as UTF-8 into `out`; an undecodable byte becomes U+FFFD and, the first time, its offset
  /// goes to `error`. With `stop_at_error` the conversion ends there (a decodability test).
  void convert(std::string_view in, std::string& out, std::optional<std::size_t>& error, bool stop_at_error = false) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // POSIX iconv takes char** for its input, hence the cast; the bytes are only read. iconv
    // advances `src` and lowers `left` as it consumes input.
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    // A 64 KiB output buffer is refilled and appended to `out` on each round, so input of any size
    // is converted.
    std::vector<char> buf(1 << 16);
    while (left > 0) {
      char* dst = buf.data();
      std::size_t room = buf.size();
      const std::size_t r = ::iconv(cd_, &src, &left, &dst, &room);
      out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
      // A result other than -1 means all remaining input converted, so `left` is zero and the loop
      // ends. E2BIG only means the buffer filled up: the next round continues with an empty one.
      if (r != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ (a byte that does not decode) or EINVAL (a character cut off by the end).
      if (!error) error = static_cast<std::size_t>(src - in.data());
      if (stop_at_error) return;
      utf8::append(out, 0xFFFD);
      // One byte is skipped and the state reset, so a bad sequence several bytes long gives one
      // U+FFFD for each byte that still fails to decode.
      ++src;
      --left;
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // A call with no input writes any bytes a stateful encoding needs to return to its initial
    // state.
    char* dst = buf.data();
    std::size_t room = buf.size();
    ::iconv(cd_, nullptr, nullptr, &dst, &room);  // the shift state's closing bytes
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
  }

 private:
  iconv_t cd_;
};

// True only when iconv opens `encoding` and every byte converts; the conversion stops at the first
// error.
bool decodes_as(const std::string& encoding, std::string_view bytes) {
  Converter c(encoding);
  if (!c.ok()) return false;
  std::string out;
  std::optional<std::size_t> error;
  c.convert(bytes, out, error, true);
  return !error;
}

}  // namespace

// Candidates are tried in order: an alias target (put first), the name as given, then the name
// with '_' turned into '-'. For example, "mac_roman" folds to "macroman" and tries "MACINTOSH",
// "mac_roman", "mac-roman". The first one iconv can open is returned.
std::optional<std::string> iconv_name(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string n;
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ') n.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  // Python's names that glibc spells otherwise.
  static const std::pair<const char*, const char*> aliases[] = {
      {"macroman", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"sjis", "SHIFT_JIS"}, {"ms932", "CP932"},
      {"cp936", "GBK"},          {"utf32", "UTF-32"},  {"utf32le", "UTF-32LE"}, {"utf32be", "UTF-32BE"},
  };
  std::vector<std::string> tries{name};
  for (const auto& [alias, real] : aliases)
    if (n == alias) tries.insert(tries.begin(), real);
  std::string dashed = name;
  for (char& c : dashed)
    if (c == '_') c = '-';
  tries.push_back(dashed);
  for (const auto& t : tries) {
    // "//" asks iconv for transliteration or ignoring: not an encoding name.
    if (t.find('/') != std::string::npos) continue;
    if (Converter(t).ok()) return t;
  }
  return std::nullopt;
}

// Only the first 1 MiB is examined. For 100 bytes of "a\0b\0…", `zeros_odd` is 50, which is more
// than 100/4, so the answer is "utf-16-le".
std::string likely_encoding(std::string_view bytes) {
  bytes = bytes.substr(0, std::size_t{1} << 20);
  std::size_t zeros_even = 0, zeros_odd = 0, high = 0, paired = 0, letters = 0, low_leads = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // In little-endian UTF-16 an ASCII character is its byte followed by zero, so the zeros fall
    // at odd indices; in big-endian they fall at even ones.
    if (c == 0) ++(i % 2 ? zeros_odd : zeros_even);
    if (c < 0x80) continue;
    ++high;
    letters += c >= 0xC0;
    low_leads += c <= 0x9F;
    const bool prev = i > 0 && static_cast<unsigned char>(bytes[i - 1]) >= 0x80;
    const bool next = i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0x80;
    // A high byte counts as paired when a neighbour on either side is also 0x80 or above.
    if (prev || next) ++paired;
  }
  // Text in UTF-16 without a byte-order mark: every other byte of ASCII characters is zero.
  if (zeros_odd > bytes.size() / 4) return "utf-16-le";
  if (zeros_even > bytes.size() / 4) return "utf-16-be";
  // Letters of two bytes each (Japanese, Chinese) or whole words of high bytes (Cyrillic) come in
  // runs; accented letters of Western text stand alone.
  // Japanese kana and most kanji begin with 0x81-0x9F in Shift-JIS, which Chinese characters in
  // GBK rarely use; Cyrillic letters of the one-byte code pages are all at 0xC0 and above.
  if (paired * 2 > high) {
    // At least 15% of high bytes lie in 0x80-0x9F: with high = 100 and low_leads = 15, 300 >= 300
    // holds. Even then Shift-JIS is chosen only if the whole sample decodes.
    if (low_leads * 20 >= high * 3 && decodes_as("SHIFT_JIS", bytes)) return "shift_jis";
    // At least 95% of high bytes are 0xC0 or above.
    if (letters * 20 >= high * 19) return "cp1251";
    if (decodes_as("GBK", bytes)) return "gbk";
  }
  // Latin-1 gives a character for every byte, so it is the fallback when cp1252 fails on one of
  // its five undefined bytes.
  return decodes_as("CP1252", bytes) ? "cp1252" : "latin-1";
}

namespace {

// Used only in the message of `throw_undecodable_file`.
std::string encoding_label(Encoding e) {
  switch (e) {
    case Encoding::Utf8: return "utf-8";
    case Encoding::Utf8Sig: return "utf-8-sig";
    case Encoding::Ascii: return "ascii";
    case Encoding::Latin1: return "latin-1";
    case Encoding::Cp1252: return "cp1252";
    case Encoding::Utf16: return "utf-16";
    case Encoding::Utf16LE: return "utf-16-le";
    case Encoding::Utf16BE: return "utf-16-be";
    case Encoding::Iconv: return "iconv";
  }
  return "?";
}

// Windows-1252 bytes 0x80-0x9F; 0 marks the five bytes that have no character.
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::size_t line_of(std::string_view s, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n')
      ++line;
    else if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))
      ++line;
  }
  return line;
}

}  // namespace

// Members are initialised in declaration order, so an unknown encoding throws from
// `parse_encoding` before the file is opened.
SourceText::SourceText(const std::filesystem::path& path, const std::string& encoding)
    : path_(path),
      encoding_(parse_encoding(encoding)),
      encoding_name_(encoding),
      file_(path, core::MappedFile::Access::Sequential) {
  // `parse_encoding` returned Iconv only because `iconv_name(encoding)` found a name, so the
  // optional holds a value here.
  if (encoding_ == Encoding::Iconv) iconv_name_ = *iconv_name(encoding);
  transcode();
}

SourceText::~SourceText() = default;

void SourceText::transcode() {
  std::string_view raw = file_.text();
  // After a compressed file is inflated, its mapped pages are handed back and `raw` views
  // `inflated_`.
  if (const Compression c = compression_of(raw); c != Compression::None) {
    inflated_ = inflate_file(raw, c, path_);
    file_.release(raw.data(), raw.size());  // the compressed bytes are not read again
    raw = inflated_;
  }
  const bool in_file = inflated_.empty();
  // Stores 3 in `text_offset_` so that `throw_undecodable_text` can report offsets counted from
  // before the BOM.
  auto drop_bom = [&](std::string_view s) {
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") {
      text_offset_ = 3;
      return s.substr(3);
    }
    return s;
  };
  // A UTF-16 byte-order mark says what the text is: no one writes those bytes at the start of a
  // UTF-8 file.
  if (encoding_ == Encoding::Utf8 && raw.size() >= 2 &&
      (raw.substr(0, 2) == "\xFF\xFE" || raw.substr(0, 2) == "\xFE\xFF"))
    encoding_ = Encoding::Utf16;
  switch (encoding_) {
    case Encoding::Iconv: {
      // The 1.25x reserve is only an estimate; the string grows as needed.
      decoded_.reserve(raw.size() + raw.size() / 4);
      Converter c(iconv_name_);
      c.convert(raw, decoded_, transcode_error_);
      text_ = drop_bom(decoded_);  // a UTF-8 BOM the conversion made from the source's own
      return;
    }
    case Encoding::Utf8:
    case Encoding::Utf8Sig:
      // A byte-order mark is never data: dropped under "utf-8" too, so it cannot end up in
      // the first column name.
      text_ = drop_bom(raw);
      // Only text read directly from the mapping lets `release` and `populate` act.
      mapped_text_ = in_file && file_.mapped();
      return;
    case Encoding::Ascii:
      // Nothing is dropped or replaced for ASCII: bytes of 0x80 and above stay for `strict_check`
      // and `decode_lossy` to deal with.
      text_ = raw;
      mapped_text_ = in_file && file_.mapped();
      return;
    case Encoding::Latin1:
    case Encoding::Cp1252: {
      decoded_.reserve(raw.size() + raw.size() / 8);
      // In Latin-1 each byte is its own code point, e.g. 0xE9 becomes U+00E9 (C3 A9). In cp1252,
      // 0x80-0x9F go through the table (0x80 gives U+20AC), and an undefined byte gives U+FFFD and
      // records its offset in `raw`.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c < 0x80) {
          decoded_.push_back(static_cast<char>(c));
          continue;
        }
        char32_t cp = c;
        if (encoding_ == Encoding::Cp1252 && c < 0xA0) {
          cp = kCp1252High[c - 0x80];
          if (cp == 0) {
            if (!transcode_error_) transcode_error_ = i;
            cp = 0xFFFD;
          }
        }
        utf8::append(decoded_, cp);
      }
      text_ = decoded_;
      return;
    }
    case Encoding::Utf16:
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
      // Little-endian is the default for Utf16 without a BOM as well as for Utf16LE.
      bool le = encoding_ != Encoding::Utf16BE;
      std::size_t i = 0;
      // Under Utf16 a BOM chooses the byte order. Under LE or BE a BOM is skipped only when it
      // matches the order already chosen.
      if (encoding_ == Encoding::Utf16 && raw.size() >= 2) {
        if (raw.substr(0, 2) == "\xFF\xFE")
          i = 2;
        else if (raw.substr(0, 2) == "\xFE\xFF") {
          i = 2;
          le = false;
        }
      } else if (raw.size() >= 2 &&
                 ((le && raw.substr(0, 2) == "\xFF\xFE") || (!le && raw.substr(0, 2) == "\xFE\xFF"))) {
        i = 2;  // the BOM is not data here either
      }
      // Combines the two bytes at k in the chosen order: bytes 0x41 0x00 read little-endian give
      // 0x0041.
      auto unit = [&](std::size_t k) {
        auto b0 = static_cast<unsigned char>(raw[k]), b1 = static_cast<unsigned char>(raw[k + 1]);
        return static_cast<char16_t>(le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
      };
      decoded_.reserve(raw.size());
      while (i < raw.size()) {
        // A trailing odd byte becomes one U+FFFD, and decoding stops.
        if (i + 1 >= raw.size()) {
          if (!transcode_error_) transcode_error_ = i;
          utf8::append(decoded_, 0xFFFD);
          break;
        }
        char16_t u = unit(i);
        // A high surrogate followed by a low one forms one code point. For D83D DE00: 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < raw.size()) {
          char16_t lo = unit(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            utf8::append(decoded_, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
            i += 4;
            continue;
          }
        }
        // An unpaired surrogate becomes U+FFFD, and only its two bytes are consumed, so the next
        // unit is read on its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
          if (!transcode_error_) transcode_error_ = i;
          utf8::append(decoded_, 0xFFFD);
        } else {
          utf8::append(decoded_, u);
        }
        i += 2;
      }
      text_ = decoded_;
      return;
    }
  }
}

// Transcoded text already had its bad bytes replaced, so only text taken as-is from the file needs
// checking.
SourceText::Check SourceText::strict_check() const {
  switch (encoding_) {
    case Encoding::Utf8:
    case Encoding::Utf8Sig: return Check::Utf8;
    case Encoding::Ascii: return Check::Ascii;
    default: return Check::None;
  }
}

// Pages are released only for a non-empty range of text that lies in the mapping; decoded copies
// in `decoded_` or `inflated_` are not affected.
void SourceText::release(const char* b, const char* e) const {
  if (mapped_text_ && e > b) file_.release(b, static_cast<std::size_t>(e - b));
}

void SourceText::populate(const char* b, const char* e) const {
  if (mapped_text_ && e > b) file_.populate(b, static_cast<std::size_t>(e - b));
}

// Under ASCII, each byte of 0x80 or above becomes its own U+FFFD.
std::string SourceText::decode_lossy(std::string_view piece) const {
  if (encoding_ == Encoding::Ascii) {
    std::string out;
    out.reserve(piece.size());
    for (char c : piece) {
      if (static_cast<unsigned char>(c) < 0x80)
        out.push_back(c);
      else
        utf8::append(out, 0xFFFD);
    }
    return out;
  }
  return utf8::replace_invalid(piece);
}

// `offset` indexes `text_`, and the reported offset adds the dropped BOM: a bad byte at text
// offset 10 after a UTF-8 BOM is reported at 13. The encoding hint is left out under ASCII.
void SourceText::throw_undecodable_text(std::size_t offset) const {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text_[offset]));
  std::string hint;
  if (encoding_ != Encoding::Ascii) {
    // Judged from the text around the first bad byte, not the whole file.
    const std::size_t from = offset > (std::size_t{1} << 16) ? offset - (std::size_t{1} << 16) : 0;
    const std::string guess = likely_encoding(text_.substr(from, std::size_t{1} << 20));
    hint = "; it looks like " + guess + " text: read it with encoding " + quoted_form(guess);
  }
  throw InvalidValueError("Cannot decode " + path_text(path_) + " as " + quoted_form(encoding_name_) + ": byte " + hex +
                          " at offset " + std::to_string(offset + text_offset_) + " (line " +
                          std::to_string(line_of(text_, offset)) + ")" + hint);
}

// `file_offset` indexes the raw bytes, which are the inflated content for a compressed file. The
// message shows both the name as given and the encoding it resolved to.
void SourceText::throw_undecodable_file(std::size_t file_offset) const {
  const std::string_view raw = inflated_.empty() ? file_.text() : std::string_view(inflated_);
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(raw[file_offset]));
  throw InvalidValueError("Cannot decode " + path_text(path_) + " as " + quoted_form(encoding_name_) + " (" +
                          (encoding_ == Encoding::Iconv ? iconv_name_ : encoding_label(encoding_)) + "): byte " + hex +
                          " at offset " + std::to_string(file_offset));
}

// Requires i < s.size(). NEL (C2 85), LS (E2 80 A8) and PS (E2 80 A9) are recognised only when
// `utf8` is set; CR LF has length 2.
std::size_t line_break_at(std::string_view s, std::size_t i, bool utf8) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E: return 1;
    case 0xC2: return (utf8 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      return (utf8 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
                 ? 3
                 : 0;
    default: return 0;
  }
}

namespace {
// The ranges include 0x1C-0x1F, so the separator controls count as white space here.
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_space_cp(c) ? 1 : 0;
  // Only these lead bytes begin white space above 0x7F: C2 (U+0085, U+00A0), E1 (U+1680), E2
  // (U+2000-U+205F) and E3 (U+3000).
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  char32_t cp;
  std::size_t n = utf8::next(s, i, cp);
  return (n && is_space_cp(cp)) ? n : 0;
}

std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return is_space_cp(c) ? 1 : 0;
  // Tries a 2-byte then a 3-byte character ending at `end`. A no-break space C2 A0 matches at n =
  // 2. The length must equal n exactly, so a character that merely starts there but runs past
  // `end` is not taken.
  for (std::size_t n = 2; n <= 3 && n <= end; ++n)
    if (space_at(s, end - n) == n) return n;
  return 0;
}

// The front is stripped first, then the back. The back loop passes only the prefix up to `e`, so
// `space_before` never reads past the part already kept.
std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace Tavelin_Halvern::csv_detail
