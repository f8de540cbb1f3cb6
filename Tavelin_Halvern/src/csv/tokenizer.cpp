/*
 * Builds the Lexer for a delimiter and comment byte: whitespace mode for the whitespace delimiter,
 * otherwise one character whose first byte and remaining UTF-8 bytes drive the field scan, after
 * rejecting delimiters that clash with quotes, comments or line breaks.
 */
#include "csv/tokenizer.hpp"

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern::csv_detail {

Lexer make_lexer(const std::string& delimiter, unsigned comment) {
  Lexer lx;
  lx.comment = comment;
  if (delimiter == kCsvWhitespaceDelimiter) {
    lx.ws_mode = true;
    for (unsigned char c : {' ', '\t', '\n', '\r'}) lx.stop[c] = true;
    if (comment < kNoComment) lx.stop[comment] = true;
    return lx;
  }
  char32_t cp;
  // The first code point must use up the whole string, so "ab" or an empty delimiter fails here.
  if (delimiter.empty() || utf8::next(delimiter, 0, cp) != delimiter.size())
    throw InvalidValueError("Delimiter must be a single character or '\\\\s+', got " + quoted_form(delimiter));
  if (delimiter == "\"" || delimiter == "\n" || delimiter == "\r" ||
      (delimiter.size() == 1 && static_cast<unsigned char>(delimiter[0]) == comment))
    throw InvalidValueError("Delimiter " + quoted_form(delimiter) +
                            " cannot be used: it is the quote, comment or line-break character");
  lx.dlead = static_cast<unsigned char>(delimiter[0]);
  lx.dtail = std::string_view(delimiter).substr(1);
  // With a space delimiter, spaces after a delimiter are fields' separators, so they must not be
  // skipped.
  lx.skip_spaces = delimiter != " ";
  for (unsigned char c : {'\n', '\r'}) lx.stop[c] = true;
  if (comment < kNoComment) lx.stop[comment] = true;
  // Only the lead byte stops an unquoted scan; a multi-byte delimiter's tail is checked there by
  // delim_at.
  lx.stop[lx.dlead] = true;
  return lx;
}

}  // namespace Tavelin_Halvern::csv_detail
