// The table reader's driver: the text cut into chunks at line starts, and the passes
// (table_passes.hpp) run over them on the shared thread budget.

#include "csv/table_reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"
#include "csv/table_passes.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

std::size_t line_number(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n')
      ++line;
    else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))
      ++line;
  }
  return line;
}

// Chunk limits at line starts (after an LF), about equal in size.
std::vector<std::size_t> chunk_bounds(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> b{0};
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t nominal = std::max(text.size() / parts * k, b.back());
    const void* nl = std::memchr(text.data() + nominal, '\n', text.size() - nominal);
    if (!nl) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    if (at >= text.size()) break;
    if (at > b.back()) b.push_back(at);
  }
  b.push_back(text.size());
  return b;
}

std::vector<std::string> table_names(std::vector<std::string> raw, std::size_t ncols) {
  raw.resize(ncols);
  for (std::size_t i = 0; i < ncols; ++i)
    if (raw[i].empty()) raw[i] = "Unnamed: " + std::to_string(i);
  // A repeated name takes the first suffix ".1", ".2", ... that no column has.
  std::unordered_set<std::string> used(raw.begin(), raw.end()), seen;
  for (auto& name : raw) {
    if (seen.insert(name).second) continue;
    for (std::size_t k = 1;; ++k) {
      std::string candidate = name + "." + std::to_string(k);
      if (!used.count(candidate)) {
        used.insert(candidate);
        seen.insert(candidate);
        name = std::move(candidate);
        break;
      }
    }
  }
  return raw;
}

// ============================================================================================
// Pass 1: rows, widths and decoding of every chunk, each assumed to start outside quotes; a
// chunk that ends inside a quoted field swallows the next one (its assumed start was wrong).
// ============================================================================================

struct Counted {
  std::vector<ChunkCount> groups;
  std::size_t total_rows = 0, ncols = 0;
};

Counted count_pass(const Lexer& lx, const SourceText& src, const std::filesystem::path& path,
                   const std::vector<std::size_t>& bounds, unsigned threads, bool bitmask_path) {
  const std::string_view text = src.text();
  const std::size_t n_chunks = bounds.size() - 1;
  std::vector<ChunkCount> counts(n_chunks);
  std::vector<std::optional<std::size_t>> undecodable(n_chunks);
  core::parallel_for(
      n_chunks,
      [&](std::size_t k) {
        core::check_cancelled();  // a cancelled read stops between chunks
        counts[k] = count_chunk(lx, src, bounds[k], bounds[k + 1], bitmask_path);
        if (!counts[k].plain || counts[k].non_ascii) undecodable[k] = first_undecodable(src, bounds[k], bounds[k + 1]);
      },
      threads);
  for (auto& u : undecodable)
    if (u) src.throw_undecodable_text(*u);

  Counted out;
  for (std::size_t k = 0; k < n_chunks; ++k) {
    ChunkCount g = counts[k];
    while (g.scan.in_quote && k + 1 < n_chunks) {
      ++k;
      g = count_chunk(lx, src, g.begin, bounds[k + 1], bitmask_path);
    }
    out.groups.push_back(g);
  }
  for (const auto& g : out.groups) {
    if (g.too_wide_at)
      throw InvalidValueError("Too many columns in " + path_text(path) + ": line " +
                              std::to_string(line_number(text, *g.too_wide_at)) + " has more than " +
                              std::to_string(kMaxColumns) + " fields");
    if (g.scan.in_quote)
      throw InvalidValueError(
          "Unterminated quoted field in " + path_text(path) + " starting on line " +
          std::to_string(line_number(text, static_cast<std::size_t>(g.scan.quote_start - text.data()))));
    out.total_rows += g.rows;
    out.ncols = std::max(out.ncols, g.max_fields);
  }
  return out;
}

// The counted chunks with their rows of the table. The header row is the first row of the first
// chunk that has rows (earlier chunks may hold nothing but comments and blank lines).
std::vector<ChunkRows> chunk_rows(const std::vector<ChunkCount>& groups, bool header) {
  std::vector<ChunkRows> chunks(groups.size());
  std::size_t header_group = 0;
  while (header_group < groups.size() && groups[header_group].rows == 0) ++header_group;
  std::size_t row = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ChunkRows& c = chunks[g];
    c.begin = groups[g].begin;
    c.end = groups[g].end;
    c.plain = groups[g].plain;
    c.quoted = groups[g].quoted;
    c.header = header && g == header_group;
    c.first_row = row;
    row += groups[g].rows - (c.header ? 1 : 0);
    c.end_row = row;
  }
  return chunks;
}

// Rows looked at again for numbers written with leading zeros.
constexpr std::size_t kZeroSampleRows = 256;

// What the rules changed, from every chunk's account: rows cut by a comment, missing-value words,
// and per column leading zeros lost to a number type and whole numbers made float by a gap.
void collect_changes(DelimitedChanges& out, std::string_view text, const Lexer& lx,
                     const std::vector<ChunkRows>& chunks, const std::vector<std::vector<ChunkCol>>& states,
                     const std::vector<ChunkChanges>& changes, const std::vector<char>& sampled_zeros,
                     const ColumnTable& table) {
  const std::vector<std::string>& words = lx.na_words ? *lx.na_words : default_missing_words();
  std::vector<std::size_t> counts(words.size(), 0);
  for (const auto& c : changes) {
    if (c.cut_rows && !out.cut_rows)
      out.first_cut_line = line_number(text, static_cast<std::size_t>(c.first_cut - text.data()));
    out.cut_rows += c.cut_rows;
    for (std::size_t i = 0; i < c.words.size() && i < counts.size(); ++i) counts[i] += c.words[i];
  }
  for (std::size_t i = 0; i < words.size(); ++i)
    if (counts[i]) out.missing_words.emplace_back(words[i], counts[i]);
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    const Column& col = table.columns[j];
    if (col.kind != ColumnKind::Integer && col.kind != ColumnKind::Floating) continue;
    bool zeros = sampled_zeros[j] != 0, missing = false, real = false, number = false;
    for (std::size_t g = 0; g < chunks.size(); ++g) {
      if (chunks[g].end_row == chunks[g].first_row) continue;
      const ChunkCol& s = states[g][j];
      zeros |= s.zeros;
      missing |= s.missing;
      real |= s.real;
      number |= s.mode == Mode::Int || s.mode == Mode::UInt || s.mode == Mode::Float;
    }
    if (zeros) out.leading_zeros.push_back(j);
    if (col.kind == ColumnKind::Floating && number && missing && !real) out.int_to_float.push_back(j);
  }
}

}  // namespace

DelimitedTable read_delimited(const SourceText& src, const std::filesystem::path& path,
                              const DelimitedOptions& options) {
  Lexer lx = make_lexer(options.delimiter, options.comment);
  if (options.na_values) lx.na_words = &*options.na_values;
  lx.decimal_comma = options.decimal_comma;
  const std::string_view text = src.text();
  if (auto bad = src.transcode_error()) src.throw_undecodable_file(*bad);

  const unsigned threads = std::min(options.threads ? options.threads : thread_budget(), 16u);
  // A few chunks per thread balance the load when a core is shared with other work.
  std::size_t parts = std::clamp<std::size_t>(text.size() / std::max<std::size_t>(options.min_chunk_bytes, 1), 1,
                                              std::size_t{4} * threads);
  const std::vector<std::size_t> bounds = chunk_bounds(text, parts);

  Counted counted = count_pass(lx, src, path, bounds, threads, options.bitmask_path);
  const std::size_t ncols = counted.ncols;
  const bool header = options.header && counted.total_rows > 0;
  const std::size_t n_rows = counted.total_rows - (header ? 1 : 0);
  // Padding short rows costs cells that are not in the file: bound it by the text size.
  if (ncols && n_rows > (2 * text.size() + (std::size_t{1} << 20)) / ncols)
    throw InvalidValueError("Table in " + path_text(path) + " is too ragged to load: " + std::to_string(n_rows) +
                            " rows of up to " + std::to_string(ncols) + " fields from " + std::to_string(text.size()) +
                            " bytes");
  const std::vector<ChunkRows> chunks = chunk_rows(counted.groups, header);

  // ============================================================================================
  // Pass 2: every cell typed into one 8-byte buffer per column, the chunks in parallel
  // ============================================================================================
  std::vector<Array> buffers;
  buffers.reserve(ncols);
  std::vector<std::uint64_t*> bufs(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    buffers.push_back(Array::uninitialized(DType::Int64, Shape{n_rows}));  // every cell is written below
    bufs[j] = reinterpret_cast<std::uint64_t*>(buffers.back().raw_data());
  }
  std::vector<std::string> header_fields;
  std::vector<std::vector<ChunkCol>> states(chunks.size());
  std::vector<ChunkChanges> changes(chunks.size());
  core::parallel_for(
      chunks.size(),
      [&](std::size_t g) {
        core::check_cancelled();
        states[g] = type_chunk(lx, src, chunks[g], bufs.data(), ncols, &header_fields, &changes[g]);
      },
      threads);

  // ---- each column's type settled from its chunks
  DelimitedTable out;
  out.table.n_rows = n_rows;
  out.header_cells = header_fields;
  std::vector<std::string> names =
      header ? table_names(std::move(header_fields), ncols) : std::vector<std::string>(ncols);
  std::vector<bool> as_text(ncols, false);
  if (options.text_columns) as_text = options.text_columns(names);
  std::vector<bool> is_text(ncols, false);
  bool need_texts = false;
  out.table.columns.resize(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    Column& col = out.table.columns[j];
    col.name = names[j];
    if (j < as_text.size() && as_text[j] && n_rows > 0) {  // kept as the file writes it
      col.kind = ColumnKind::Other;
      buffers[j] = Array();
      is_text[j] = need_texts = true;
      continue;
    }
    if (!settle_column(j, chunks, states, n_rows, buffers[j], col)) is_text[j] = need_texts = true;
  }
  std::vector<char> zeros(ncols, 0);
  for (const auto& c : chunks)
    if (c.end_row > c.first_row) {
      sample_leading_zeros(lx, src, c, kZeroSampleRows, zeros);
      break;
    }
  collect_changes(out.changes, text, lx, chunks, states, changes, zeros, out.table);

  // ============================================================================================
  // Pass 3: the field texts, only for the columns that need them
  // ============================================================================================
  if (need_texts) {
    buffers.clear();
    std::vector<Array> texts = text_columns(lx, src, chunks, is_text, n_rows, threads);
    for (std::size_t j = 0; j < ncols; ++j)
      if (is_text[j]) out.table.columns[j].values = std::move(texts[j]);
  }
  return out;
}

}  // namespace Tavelin_Halvern::csv_detail
