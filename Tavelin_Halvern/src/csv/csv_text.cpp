#include "csv/csv_text.hpp"

#include <cstdio>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern::csv_detail {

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
  throw InvalidValueError("Unknown encoding: " + quoted_form(name));
}

namespace {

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

SourceText::SourceText(const std::filesystem::path& path, const std::string& encoding)
    : path_(path),
      encoding_(parse_encoding(encoding)),
      encoding_name_(encoding),
      file_(path, core::MappedFile::Access::Sequential) {
  transcode();
}

SourceText::~SourceText() = default;

void SourceText::transcode() {
  const std::string_view raw = file_.text();
  auto drop_bom = [&](std::string_view s) {
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") {
      text_offset_ = 3;
      return s.substr(3);
    }
    return s;
  };
  switch (encoding_) {
    case Encoding::Utf8:
    case Encoding::Utf8Sig:
      // A byte-order mark is never data: dropped under "utf-8" too, so it cannot end up in
      // the first column name.
      text_ = drop_bom(raw);
      mapped_text_ = file_.mapped();
      return;
    case Encoding::Ascii:
      text_ = raw;
      mapped_text_ = file_.mapped();
      return;
    case Encoding::Latin1:
    case Encoding::Cp1252: {
      decoded_.reserve(raw.size() + raw.size() / 8);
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
      bool le = encoding_ != Encoding::Utf16BE;
      std::size_t i = 0;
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
      auto unit = [&](std::size_t k) {
        auto b0 = static_cast<unsigned char>(raw[k]), b1 = static_cast<unsigned char>(raw[k + 1]);
        return static_cast<char16_t>(le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
      };
      decoded_.reserve(raw.size());
      while (i < raw.size()) {
        if (i + 1 >= raw.size()) {
          if (!transcode_error_) transcode_error_ = i;
          utf8::append(decoded_, 0xFFFD);
          break;
        }
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < raw.size()) {
          char16_t lo = unit(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            utf8::append(decoded_, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
            i += 4;
            continue;
          }
        }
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

SourceText::Check SourceText::strict_check() const {
  switch (encoding_) {
    case Encoding::Utf8:
    case Encoding::Utf8Sig: return Check::Utf8;
    case Encoding::Ascii: return Check::Ascii;
    default: return Check::None;
  }
}

void SourceText::release(const char* b, const char* e) const {
  if (mapped_text_ && e > b) file_.release(b, static_cast<std::size_t>(e - b));
}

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

void SourceText::throw_undecodable_text(std::size_t offset) const {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text_[offset]));
  throw InvalidValueError("Cannot decode " + path_text(path_) + " as " + quoted_form(encoding_name_) + ": byte " + hex +
                          " at offset " + std::to_string(offset + text_offset_) + " (line " +
                          std::to_string(line_of(text_, offset)) + ")");
}

void SourceText::throw_undecodable_file(std::size_t file_offset) const {
  const std::string_view raw = file_.text();
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(raw[file_offset]));
  throw InvalidValueError("Cannot decode " + path_text(path_) + " as " + quoted_form(encoding_name_) + " (" +
                          encoding_label(encoding_) + "): byte " + hex + " at offset " + std::to_string(file_offset));
}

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
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_space_cp(c) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  char32_t cp;
  std::size_t n = utf8::next(s, i, cp);
  return (n && is_space_cp(cp)) ? n : 0;
}

std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return is_space_cp(c) ? 1 : 0;
  for (std::size_t n = 2; n <= 3 && n <= end; ++n)
    if (space_at(s, end - n) == n) return n;
  return 0;
}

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
