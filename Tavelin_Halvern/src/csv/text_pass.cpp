// Pass 3 of the table reader: the field texts of the columns that ended up as text, as compact
// text columns. Each chunk appends its texts to a buffer of its own and writes its rows' offsets
// and validity straight into the column's arrays; the buffers are then joined at their offsets
// (no text ever becomes a value of its own).

#include <algorithm>
#include <cstring>

#include "core/threads.hpp"
#include "csv/table_passes.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

// One text column being built: its offsets and validity for every row (chunk-relative offsets
// until the chunks are joined), and one buffer of texts per chunk.
struct TextParts {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint8_t> valid;
  std::vector<std::string> bytes;     // per chunk
  std::vector<std::uint8_t> missing;  // per chunk: a missing cell was seen
};

// One chunk's walk: its texts go to buffers of its own (handed to the parts at the end, so that
// threads never write beside each other), its offsets and validity to the rows' places.
struct TextSink {
  const Lexer* lx = nullptr;
  const std::vector<int>* slot = nullptr;               // column -> its TextParts, -1 for others
  const std::vector<std::size_t>* text_cols = nullptr;  // the text columns, ascending
  std::vector<TextParts>* parts = nullptr;
  std::vector<std::string> bytes;     // per text column
  std::vector<std::uint8_t> missing;  // per text column
  std::size_t ncols = 0;
  std::size_t row = 0;
  bool header_pending = false;
  Releaser releaser;

  void set_missing(std::size_t s) {
    TextParts& p = (*parts)[s];
    p.valid[row] = 0;
    p.offsets[row + 1] = bytes[s].size();
    missing[s] = 1;
  }
  void field(std::size_t j, std::string_view v) {
    if (header_pending || j >= ncols) return;
    const int s = (*slot)[j];
    if (s < 0) return;
    if (v.empty() || (lx->na_words ? is_missing(*lx, v) : is_missing_word(v)))
      return set_missing(static_cast<std::size_t>(s));
    std::string& b = bytes[static_cast<std::size_t>(s)];
    b.append(v);
    (*parts)[static_cast<std::size_t>(s)].offsets[row + 1] = b.size();
  }
  void end_row(std::size_t nf, const char* row_start) {
    releaser.advance(row_start);
    if (header_pending) {
      header_pending = false;
      return;
    }
    // A short row's missing cells.
    for (auto it = std::lower_bound(text_cols->begin(), text_cols->end(), nf); it != text_cols->end(); ++it)
      set_missing(static_cast<std::size_t>((*slot)[*it]));
    ++row;
  }
};

}  // namespace

std::vector<Array> text_columns(const Lexer& lx, const SourceText& src, const std::vector<ChunkRows>& chunks,
                                const std::vector<bool>& is_text, std::size_t n_rows, unsigned threads) {
  const std::size_t ncols = is_text.size();
  std::vector<int> slot(ncols, -1);
  std::vector<std::size_t> text_cols;
  for (std::size_t j = 0; j < ncols; ++j)
    if (is_text[j]) {
      slot[j] = static_cast<int>(text_cols.size());
      text_cols.push_back(j);
    }
  std::vector<TextParts> parts(text_cols.size());
  for (auto& p : parts) {
    p.offsets.assign(n_rows + 1, 0);
    p.valid.assign(n_rows, 1);  // missing cells clear theirs
    p.bytes.resize(chunks.size());
    p.missing.assign(chunks.size(), 0);
  }

  const char* text = src.text().data();
  core::parallel_for(
      chunks.size(),
      [&](std::size_t g) {
        core::check_cancelled();
        const ChunkRows& chunk = chunks[g];
        TextSink sink;
        sink.lx = &lx;
        sink.slot = &slot;
        sink.text_cols = &text_cols;
        sink.parts = &parts;
        sink.bytes.resize(parts.size());
        sink.missing.assign(parts.size(), 0);
        sink.ncols = ncols;
        sink.row = chunk.first_row;
        sink.header_pending = chunk.header;
        sink.releaser = {&src, text + chunk.begin};
        std::string scratch;
        tokenize_any(lx, chunk.plain, chunk.quoted, text + chunk.begin, text + chunk.end, sink, scratch);
        sink.releaser.finish(text + chunk.end);
        for (std::size_t s = 0; s < parts.size(); ++s) {
          parts[s].bytes[g] = std::move(sink.bytes[s]);
          parts[s].missing[g] = sink.missing[s];
        }
      },
      threads);

  // Each chunk's texts go to their place in the column's buffer, its offsets move by as much.
  std::vector<Array> out(ncols);
  for (std::size_t s = 0; s < parts.size(); ++s) {
    TextParts& p = parts[s];
    TextColumn c;
    c.absent_is_nan = true;  // a missing CSV text reads as NaN
    std::vector<std::size_t> base(chunks.size() + 1, 0);
    for (std::size_t g = 0; g < chunks.size(); ++g) base[g + 1] = base[g] + p.bytes[g].size();
    if (chunks.size() == 1) {
      c.bytes = std::move(p.bytes[0]);
    } else {
      c.bytes.resize(base.back());
      core::parallel_for(
          chunks.size(),
          [&](std::size_t g) {
            std::string& b = p.bytes[g];
            if (!b.empty()) std::memcpy(c.bytes.data() + base[g], b.data(), b.size());
            std::string().swap(b);
            if (base[g])
              for (std::size_t r = chunks[g].first_row; r < chunks[g].end_row; ++r) p.offsets[r + 1] += base[g];
          },
          threads);
    }
    c.offsets = std::move(p.offsets);
    if (std::find(p.missing.begin(), p.missing.end(), 1) != p.missing.end()) c.valid = std::move(p.valid);
    p = TextParts();
    out[text_cols[s]] = Array::from_text_column(std::move(c));
  }
  return out;
}

}  // namespace Tavelin_Halvern::csv_detail
