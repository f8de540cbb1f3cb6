// Pass 3 of the table reader: the field texts of the columns that ended up as text.

#include <limits>

#include "csv/table_passes.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

struct TextSink {
  const Lexer* lx = nullptr;
  Value* const* objs = nullptr;  // nullptr for columns that are not text
  std::size_t ncols = 0;
  std::size_t row = 0;
  bool header_pending = false;
  Releaser releaser;

  void field(std::size_t j, std::string_view v) {
    if (header_pending || j >= ncols || !objs[j]) return;
    if (lx->na_words ? is_missing(*lx, v) : is_missing_word(v))
      objs[j][row] = Value(std::numeric_limits<double>::quiet_NaN());
    else
      objs[j][row] = Value(std::string(v));
  }
  void end_row(std::size_t nf, const char* row_start) {
    releaser.advance(row_start);
    if (header_pending) {
      header_pending = false;
      return;
    }
    for (std::size_t j = nf; j < ncols; ++j)
      if (objs[j]) objs[j][row] = Value(std::numeric_limits<double>::quiet_NaN());
    ++row;
  }
};

}  // namespace

void text_chunk(const Lexer& lx, const SourceText& src, const ChunkRows& chunk, Value* const* objs, std::size_t ncols) {
  const char* text = src.text().data();
  TextSink sink;
  sink.lx = &lx;
  sink.objs = objs;
  sink.ncols = ncols;
  sink.row = chunk.first_row;
  sink.header_pending = chunk.header;
  sink.releaser = {&src, text + chunk.begin};
  std::string scratch;
  tokenize_any(lx, chunk.plain, text + chunk.begin, text + chunk.end, sink, scratch);
  sink.releaser.finish(text + chunk.end);
}

}  // namespace Tavelin_Halvern::csv_detail
