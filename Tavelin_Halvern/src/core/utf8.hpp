#pragma once
// UTF-8 helpers shared by the text readers and the fixed-width text arrays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tavelin_Halvern::utf8 {

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    append(out, 0xFFFD);
  }
}

/// Decodes one code point at s[i]; returns the length consumed (0 on an invalid sequence,
/// in which case cp is set to U+FFFD and the caller should skip one byte).
inline std::size_t next(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

/// Offset of the first byte that is not valid UTF-8, or nullopt when all is valid.
inline std::optional<std::size_t> first_invalid(std::string_view s) {
  std::size_t i = 0;
  // ASCII fast path, eight bytes at a time.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    std::size_t n = next(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

/// Code points of s; invalid bytes become U+FFFD.
inline std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = next(s, i, cp);
    out.push_back(cp);
    i += n ? n : 1;
  }
  return out;
}

/// s with every invalid byte sequence replaced by U+FFFD.
inline std::string replace_invalid(std::string_view s) {
  if (!first_invalid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = next(s, i, cp);
    if (n)
      out.append(s.substr(i, n));
    else
      append(out, 0xFFFD);
    i += n ? n : 1;
  }
  return out;
}

/// Number of code points (invalid bytes count one each).
inline std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace Tavelin_Halvern::utf8
