// The inspection pass: comment lines, delimiter guess, header rule.
#include "csv/sniffer.hpp"

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern {

using namespace csv_detail;

// ============================================================================================
// Delimiter guess
// ============================================================================================

std::string _guess_csv_delimiter(std::string_view sample) {
  // Every occurrence counts, also inside quotes and comments; an earlier candidate wins a tie.
  std::size_t counts[256] = {};
  // Each byte of the sample is counted through unsigned char, so the index stays within 0..255 for
  // bytes at or above 0x80 too.
  for (unsigned char c : sample) ++counts[c];
  const char candidates[] = {',', ';', '\t', '|'};
  char best = ',';
  // A trace: the sample "a;b;c\n1;2,3" gives ';' a count of 3 and ',' a count of 1, so ';' is
  // returned.
  for (char c : candidates)
    if (counts[static_cast<unsigned char>(c)] > counts[static_cast<unsigned char>(best)]) best = c;
  // best starts at ',' and is replaced only by a strictly larger count, so a zero count here means
  // none of the four candidates occurs at all.
  if (counts[static_cast<unsigned char>(best)] == 0) return std::string(kCsvWhitespaceDelimiter);
  return std::string(1, best);
}

// ============================================================================================
// Field splitting (quotes have no meaning here)
// ============================================================================================

std::vector<std::string> _split_csv_line(std::string_view line, std::string_view delimiter) {
  // Trimming first makes a blank line yield no fields rather than one empty field.
  std::string_view t = trim(line);
  std::vector<std::string> fields;
  if (t.empty()) return fields;
  if (delimiter == kCsvWhitespaceDelimiter) {
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t n;
      while (i < t.size() && (n = space_at(t, i))) i += n;
      std::size_t start = i;
      while (i < t.size() && !space_at(t, i)) ++i;
      // A field is kept only when i moved past start, so leading, trailing or repeated blanks
      // never produce empty fields; space_at may step over several bytes at once.
      if (i > start) fields.emplace_back(t.substr(start, i - start));
    }
    return fields;
  }
  if (delimiter.empty()) throw InvalidValueError("Empty delimiter: give one character, '\\\\s+' or 'auto'");
  std::size_t start = 0;
  for (;;) {
    std::size_t at = t.find(delimiter, start);
    // Each piece is trimmed and empty pieces are kept: "a,,b" gives "a", "", "b", and "a," ends
    // with an empty field. Delimiters longer than one byte work because start skips
    // delimiter.size().
    fields.emplace_back(trim(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + delimiter.size();
  }
  return fields;
}

// ============================================================================================
// Numeric tokens and the header rule
// ============================================================================================

namespace {

// `lower` must already be lowercase; only the ASCII letters A to Z of `s` are folded.
bool lower_equals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from s[i]; returns the count of digits read.
std::size_t digit_part(std::string_view s, std::size_t& i) {
  std::size_t n = 0;
  while (i < s.size()) {
    if (digit(s[i])) {
      ++n;
      ++i;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// The text form of a floating-point number as a decimal float literal reads it.
bool reads_as_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  // A sign may precede these words in any case, so "-Inf" and "+NaN" pass.
  if (lower_equals(rest, "nan") || lower_equals(rest, "inf") || lower_equals(rest, "infinity")) return true;
  std::size_t int_digits = digit_part(s, i);
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = digit_part(s, i);
  }
  // At least one digit is needed on one side of the point: "5." and ".5" pass, "." and "+" fail.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (digit_part(s, i) == 0) return false;
  }
  // Any character left over fails the token, as in "12abc".
  return i == s.size();
}

}  // namespace

bool _csv_token_is_numeric(std::string_view token) {
  std::string_view t = trim(token);
  if (t.empty()) return false;
  if (reads_as_float(t)) return true;
  // Only when the plain reading fails are commas read as decimal points: "3,14" becomes "3.14" and
  // passes, while "1,2,3" becomes "1.2.3" and fails.
  if (t.find(',') == std::string_view::npos) return false;
  std::string commas(t);
  for (char& c : commas)
    if (c == ',') c = '.';
  return reads_as_float(commas);
}

bool _csv_row_looks_like_header(const std::vector<std::string>& fields) {
  if (fields.empty()) return false;
  for (const auto& f : fields)
    if (!_csv_token_is_numeric(f)) return true;
  return false;
}

// ============================================================================================
// The inspection pass
// ============================================================================================

namespace csv_detail {

CsvInspection inspect_source(const SourceText& src, const std::filesystem::path& path,
                             const std::optional<std::string>& delimiter, const CsvHeaderOption& has_header,
                             bool count_all_lines, const InspectRules& rules) {
  const std::string_view text = src.text();
  if (text.empty()) throw InvalidValueError("Empty CSV file: " + path_text(path));
  const bool utf8 = src.encoding() != Encoding::Ascii;

  // Bytes that may begin a line boundary.
  bool maybe_break[256] = {};
  // This table only filters candidates; line_break_at decides whether a break is there and how
  // many bytes it takes.
  for (unsigned char c : {'\n', '\r', '\x0B', '\x0C', '\x1C', '\x1D', '\x1E'}) maybe_break[c] = true;
  // These are the lead bytes of the UTF-8 forms of U+0085 and U+2028/U+2029.
  if (utf8) maybe_break[0xC2] = maybe_break[0xE2] = true;

  CsvInspection info;
  constexpr std::size_t kSampleLines = 50;
  std::string sample;
  std::string_view first_content;
  std::size_t content = 0;
  std::size_t i = 0, released = 0, line_no = 0, first_line = 0;
  while (i < text.size()) {
    // The walk hands back each mebibyte (1 << 20 bytes) it has passed.
    if (i - released >= (std::size_t{1} << 20)) {  // the walk keeps no more than a few pages resident
      src.release(text.data() + released, text.data() + i);
      released = i;
    }
    std::size_t j = i, br = 0;
    for (; j < text.size(); ++j)
      if (maybe_break[static_cast<unsigned char>(text[j])] && (br = line_break_at(text, j, utf8))) break;
    std::string_view line = text.substr(i, j - i);
    // When the text ends without a break, br stays 0 and i reaches text.size(), which ends the
    // loop.
    i = j + br;
    ++line_no;
    std::string_view t = trim(line);
    // Blank lines still advance line_no, so first_line stays a true 1-based line number.
    if (t.empty()) continue;
    if (static_cast<unsigned char>(t[0]) == rules.comment) {
      // Only comments before the first content line are kept, with their leading comment bytes
      // stripped: "## units" gives "units".
      if (content == 0) {
        std::size_t k = 0;
        while (k < t.size() && static_cast<unsigned char>(t[k]) == rules.comment) ++k;
        info.comments.push_back(src.decode_lossy(trim(t.substr(k))));
      }
      continue;
    }
    ++content;
    if (content == 1) {
      first_content = line;
      first_line = line_no;
    }
    if (content <= kSampleLines) {
      if (content > 1) sample.push_back('\n');
      sample.append(line);
    } else if (!count_all_lines) {
      break;
    }
  }
  // This releases the remainder up to where the walk stopped.
  src.release(text.data() + released, text.data() + i);
  info.n_content_lines = content;
  if (content == 0) throw InvalidValueError("No CSV content rows found in: " + path_text(path));

  if (rules.first_content) *rules.first_content = first_line;
  // With decimal commas, removing every comma from the sample leaves ';', tab, '|' or the
  // whitespace rule to be chosen.
  if (rules.decimal_comma) std::erase(sample, ',');  // decimal commas are no delimiters
  info.delimiter = (!delimiter || *delimiter == "auto") ? _guess_csv_delimiter(sample) : *delimiter;
  std::vector<std::string> fields = _split_csv_line(src.decode_lossy(first_content), info.delimiter);
  // The header rule is applied to the untrimmed first content line after it is split, and the
  // fields are kept only when that line is taken as the header.
  info.has_header = has_header.is_auto() ? _csv_row_looks_like_header(fields) : *has_header.value;
  if (info.has_header) info.header = std::move(fields);
  return info;
}

}  // namespace csv_detail

}  // namespace Tavelin_Halvern
