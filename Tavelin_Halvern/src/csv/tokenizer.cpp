#include "csv/tokenizer.hpp"

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern::csv_detail {

Lexer make_lexer(const std::string& delimiter) {
  Lexer lx;
  if (delimiter == kCsvWhitespaceDelimiter) {
    lx.ws_mode = true;
    for (unsigned char c : {' ', '\t', '\n', '\r', '#'}) lx.stop[c] = true;
    return lx;
  }
  char32_t cp;
  if (delimiter.empty() || utf8::next(delimiter, 0, cp) != delimiter.size())
    throw InvalidValueError("Delimiter must be a single character or '\\\\s+', got " + quoted_form(delimiter));
  if (delimiter == "\"" || delimiter == "#" || delimiter == "\n" || delimiter == "\r")
    throw InvalidValueError("Delimiter " + quoted_form(delimiter) +
                            " cannot be used: it is the quote, comment or line-break character");
  lx.dlead = static_cast<unsigned char>(delimiter[0]);
  lx.dtail = std::string_view(delimiter).substr(1);
  lx.skip_spaces = delimiter != " ";
  for (unsigned char c : {'\n', '\r', '#'}) lx.stop[c] = true;
  lx.stop[lx.dlead] = true;
  return lx;
}

}  // namespace Tavelin_Halvern::csv_detail
