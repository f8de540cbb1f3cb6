// Parquet files into one Parquet file.
//
// Two passes. The first reads only each source's footer: its columns after the index rules and
// their types, so that the union of the columns, their merged types and every conflict are known
// before anything is written. The second streams: each source is read a few row groups at a
// time, its columns are brought to the merged types (nulls for the columns it lacks), and its
// rows are encoded into row groups and appended to the output; only the footer waits for the
// end. Small pieces (small files, small row groups) are gathered into one output row group.
// Memory stays near one source row group plus the gathered rows, whatever the size and number
// of the sources.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <tuple>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/merge.hpp"
#include "Tavelin_Halvern/parquet.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/byte_reader.hpp"
#include "core/output_file.hpp"
#include "core/threads.hpp"
#include "merge/merge_common.hpp"
#include "parquet/error.hpp"
#include "parquet/file_reader.hpp"
#include "parquet/logical.hpp"
#include "core/mapped_file.hpp"
#include "parquet/pandas_meta.hpp"
#include "parquet/schema.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern {

namespace {

namespace fs = std::filesystem;
namespace pq = parquet;
namespace pw = parquet_writer;

// Rows per row group at most: the sizes column-table libraries write, and a bound on the
// per-source columns (origin texts, nulls) that are built once per row group length.
constexpr std::size_t kRowGroupRows = std::size_t{1} << 17;
// Pieces below these sizes are gathered into one output row group (many small files or small
// row groups would otherwise make a file of tiny row groups that readers crawl through).
constexpr std::size_t kGatherRows = kRowGroupRows / 2;
constexpr std::size_t kGatherBytes = std::size_t{64} << 20;

// ---- reading sources -------------------------------------------------------------------------

/// Runs `read` with the reader's failures turned into the errors the Parquet reader reports.
template <class Read>
auto with_reader_errors(const fs::path& path, Read&& read) {
  try {
    return read();
  } catch (const pq::FormatError& e) {
    throw InvalidValueError("Cannot read Parquet file " + path_text(path) + ": " + e.what());
  } catch (const TruncatedError& e) {
    throw InvalidValueError("Cannot read Parquet file " + path_text(path) + ": data ends early (" + e.what() + ")");
  } catch (const std::bad_alloc&) {
    throw RuntimeError("Cannot read Parquet file " + path_text(path) + ": out of memory");
  }
}

/// The columns of a file from its footer alone: names after the index rules and types, no rows.
ColumnTable read_source_schema(const fs::path& path) {
  return with_reader_errors(path, [&] {
    core::MappedFile file(path);
    pq::FileMetaData meta = pq::read_footer(file.bytes());
    auto schema = pq::build_schema(meta.schema);
    pq::StoredTable stored;
    for (const auto& top : schema->root.children) {
      Column c;
      c.name = top.name;
      if (top.leaf_index >= 0 && top.repetition != pq::Repetition::REPEATED) {
        const pq::LeafType t = pq::classify_leaf(top);
        c.kind = t.kind;
        c.values = Array(t.dtype, Shape{0});
        c.unit_ns = t.unit_ns;
        c.timezone = t.timezone;
        c.type_name = t.type_name;
      } else {
        c.kind = ColumnKind::Other;
        c.values = Array(DType::Object, Shape{0});
        c.type_name = "object";
      }
      stored.nullable.push_back(top.repetition != pq::Repetition::REQUIRED);
      stored.columns.push_back(std::move(c));
    }
    stored.key_value_metadata = std::move(meta.key_value_metadata);
    return pq::build_column_table(std::move(stored));
  });
}

/// The column table of a stored table (a whole file or some of its row groups). Integer and
/// boolean columns with nulls keep their type (the table rule would make them float64 and
/// generic values, which loses large integers, and would differ between row groups with and
/// without nulls): their masks are set aside before the table rules and put back after.
ColumnTable table_of(pq::StoredTable&& stored) {
  std::vector<std::pair<const std::byte*, std::vector<std::uint8_t>>> masks;
  for (auto& c : stored.columns)
    if ((c.kind == ColumnKind::Integer || c.kind == ColumnKind::Boolean) && c.has_missing()) {
      masks.emplace_back(c.values.raw_data(), std::move(c.valid));
      c.valid.clear();
    }
  ColumnTable table = pq::build_column_table(std::move(stored));
  for (auto& c : table.columns)
    for (auto& [data, mask] : masks)
      if (!mask.empty() && c.size() > 0 && c.values.raw_data() == data) c.valid = std::move(mask);
  return table;
}

// ---- the merged columns ----------------------------------------------------------------------

/// What kind of value a column holds; columns of different families cannot be merged.
enum class Family { Numbers, Booleans, Timestamps, ZonedTimestamps, Text };

Family family_of(const Column& c) {
  switch (c.kind) {
    case ColumnKind::Integer:
    case ColumnKind::Floating:
    case ColumnKind::OtherNumeric: return Family::Numbers;
    case ColumnKind::Boolean: return Family::Booleans;
    case ColumnKind::Timestamp: return c.timezone.empty() ? Family::Timestamps : Family::ZonedTimestamps;
    case ColumnKind::Other: break;
  }
  return Family::Text;
}

const char* family_word(Family f) {
  switch (f) {
    case Family::Numbers: return "numbers";
    case Family::Booleans: return "booleans";
    case Family::Timestamps: return "timestamps";
    case Family::ZonedTimestamps: return "timestamps with a time zone";
    case Family::Text: return "text";
  }
  return "values";
}

struct MergedColumn {
  std::string name;
  Family family = Family::Text;
  DType dtype = DType::Object;  ///< Numbers: the merged element type
  std::int64_t unit_ns = 1;     ///< timestamps
  std::string timezone;         ///< zone-aware timestamps
  fs::path first_source;        ///< the source that brought the column (for conflict messages)
  // Filled while writing:
  std::optional<pw::PreparedColumn> description;  ///< the schema and pandas description
  bool from_source = false;                       ///< description comes from a source's own column
  bool any_null = false;
  bool binary = false;  ///< a text column met invalid UTF-8
};

/// One column of a source's frame: a column of its table, or one of the origin columns.
struct FrameColumn {
  std::string name;
  std::size_t merged = 0;       ///< index into the merged columns
  const Column* own = nullptr;  ///< the source's column (in the schema pass: its typed shell)
  std::string text;             ///< origin columns: the text every row holds
};

struct MergePlan {
  std::vector<MergedColumn> columns;
  OrderedMap<std::size_t> index;  ///< merged column by name
};

/// The frame of one source: the selected columns, after the origin columns.
std::vector<FrameColumn> frame_of(const ColumnTable& table, const fs::path& path,
                                  const WriteParquetFilesToParquetOptions& o) {
  std::vector<FrameColumn> frame;
  if (o.add_source_columns) {
    const merge::OriginNames origin =
        merge::origin_column_names([&](const std::string& n) { return table.find(n) != nullptr; });
    frame.push_back({origin.name_column, 0, nullptr, path.filename().string()});
    frame.push_back({origin.path_column, 0, nullptr, path_text(path)});
  }
  if (o.columns) {
    std::vector<std::string> missing;
    for (const auto& name : *o.columns)
      if (!table.find(name)) missing.push_back(name);
    if (!missing.empty())
      throw MissingKeyError("Requested columns not in " + path.filename().string() + ": " + list_form(missing) +
                            ". Available: " + list_form(table.names()));
    for (const auto& name : *o.columns) frame.push_back({name, 0, table.find(name), {}});
  } else {
    for (const auto& c : table.columns) frame.push_back({c.name, 0, &c, {}});
  }
  std::vector<std::string> names;
  for (const auto& f : frame) names.push_back(f.name);
  pw::check_names_unique(names);
  return frame;
}

/// Adds a source's frame to the plan: new columns at the end, known ones merged; numbers
/// meeting another family fail, naming the column and both sources.
void add_to_plan(MergePlan& plan, std::vector<FrameColumn>& frame, const fs::path& path) {
  for (auto& f : frame) {
    Column text_shell;
    text_shell.kind = ColumnKind::Other;
    const Column& c = f.own ? *f.own : text_shell;
    const Family family = family_of(c);
    if (const std::size_t* at = plan.index.find(f.name)) {
      f.merged = *at;
      MergedColumn& m = plan.columns[*at];
      if (m.family != family)
        throw InvalidValueError("Cannot merge column " + quoted_form(f.name) + ": it holds " + family_word(m.family) +
                                " in " + path_text(m.first_source) + " and " + family_word(family) + " in " +
                                path_text(path));
      if (family == Family::Numbers) m.dtype = merge::promote_numeric(m.dtype, c.values.dtype());
      if (family == Family::Timestamps || family == Family::ZonedTimestamps) {
        if (m.unit_ns != c.unit_ns) m.unit_ns = 1;
        if (m.timezone != c.timezone) m.timezone = "UTC";
      }
      continue;
    }
    MergedColumn m;
    m.name = f.name;
    m.family = family;
    m.dtype = family == Family::Numbers || family == Family::Booleans ? c.values.dtype() : DType::Object;
    m.unit_ns = c.unit_ns;
    m.timezone = c.timezone;
    m.first_source = path;
    f.merged = plan.columns.size();
    plan.index.insert_or_assign(f.name, plan.columns.size());
    plan.columns.push_back(std::move(m));
  }
}

// ---- conforming a source's columns to the merged ones ----------------------------------------

ColumnKind kind_of(const MergedColumn& m) {
  switch (m.family) {
    case Family::Numbers:
      return is_integer(m.dtype)    ? ColumnKind::Integer
             : is_floating(m.dtype) ? ColumnKind::Floating
                                    : ColumnKind::OtherNumeric;
    case Family::Booleans: return ColumnKind::Boolean;
    case Family::Timestamps:
    case Family::ZonedTimestamps: return ColumnKind::Timestamp;
    case Family::Text: break;
  }
  return ColumnKind::Other;
}

/// A source's own column in the merged type (sharing its buffer when nothing changes).
Column conformed(const Column& own, const MergedColumn& m) {
  Column c = own;
  c.name = m.name;
  c.kind = kind_of(m);
  if (m.family == Family::Numbers && c.values.dtype() != m.dtype && c.values.dtype() != DType::Object)
    c.values = c.values.astype(m.dtype);
  if ((m.family == Family::Timestamps || m.family == Family::ZonedTimestamps) && c.unit_ns != m.unit_ns) {
    // Units differ between sources: every source goes to nanoseconds (out of range: null).
    Array ns(DType::DateTime64ns, Shape{c.size()});
    const auto* src = c.values.data<std::int64_t>();
    auto* dst = ns.data<std::int64_t>();
    for (std::size_t i = 0; i < c.size(); ++i) {
      std::int64_t r;
      dst[i] = src[i] == kNaT || __builtin_mul_overflow(src[i], c.unit_ns, &r) ? kNaT : r;
    }
    c.values = ns;
    c.unit_ns = m.unit_ns;
  }
  c.timezone = m.timezone;
  return c;
}

/// A compact text column of `rows` rows: `text` on every row (one dictionary entry, so that
/// the encoder's work per row is a code), or nulls when `text` is absent.
TextColumn constant_texts(std::size_t rows, const std::optional<std::string>& text) {
  TextColumn t;
  if (text && rows) {
    t.bytes = *text;
    t.offsets = {0, text->size()};
    t.codes.assign(rows, 0);
  } else {
    t.offsets.assign(rows + 1, 0);
    if (!text) t.valid.assign(rows, 0);
  }
  return t;
}

/// A merged column without values yet: its name and type.
Column shell_of(const MergedColumn& m) {
  Column c;
  c.name = m.name;
  c.kind = kind_of(m);
  c.unit_ns = m.unit_ns;
  c.timezone = m.timezone;
  return c;
}

/// A column of `rows` rows that holds `text` on every row, or nulls when `text` is absent.
Column filled(const MergedColumn& m, std::size_t rows, const std::optional<std::string>& text) {
  Column c = shell_of(m);
  if (m.family == Family::Text) {
    c.values = Array::from_text_column(constant_texts(rows, text));
    return c;
  }
  const bool timestamps = m.family == Family::Timestamps || m.family == Family::ZonedTimestamps;
  c.values = Array(timestamps ? DType::DateTime64ns : m.dtype, Shape{rows});
  if (timestamps) std::fill_n(c.values.data<std::int64_t>(), rows, kNaT);
  c.valid.assign(rows, 0);
  return c;
}

pw::PreparedColumn prepared(Column c, std::size_t rows) {
  ColumnTable one;
  one.n_rows = rows;
  one.columns.push_back(std::move(c));
  std::size_t n = 0;
  return std::move(pw::prepare_table(one, n).front());
}

// ---- pieces of sources -----------------------------------------------------------------------

/// What one merged column holds in a piece of a source.
struct Slot {
  enum class Kind : std::uint8_t { Nulls, Text, Own } kind = Kind::Nulls;
  Column column;     ///< Own: the source's column in the merged type
  std::string text;  ///< Text: what every row holds (an origin column)
};

/// Consecutive rows of one source (some of its row groups), conformed to the merged columns.
struct Piece {
  std::size_t rows = 0;
  fs::path source;
  std::vector<Slot> slots;  ///< one per merged column
  bool joinable = true;     ///< every own column is typed as merged or compact text
  std::size_t bytes = 0;    ///< decoded size, for the bound on gathered rows
};

/// Whether a conformed column can be appended to other pieces' columns by copying its buffers.
bool joinable(const Column& c, const MergedColumn& m, std::size_t rows) {
  if (c.values.ndim() != 1 || c.values.size() != rows || (!c.valid.empty() && c.valid.size() != rows)) return false;
  switch (m.family) {
    case Family::Text: return c.values.text_column() != nullptr;
    case Family::Numbers:
    case Family::Booleans: return c.values.dtype() == m.dtype;
    case Family::Timestamps:
    case Family::ZonedTimestamps: return c.values.dtype() == DType::Int64 || c.values.dtype() == DType::DateTime64ns;
  }
  return false;
}

std::size_t decoded_bytes(const Column& c) {
  if (const TextColumn* t = c.values.text_column())
    return t->bytes.size() + t->offsets.size() * 8 + t->codes.size() * 4 + t->valid.size() + c.valid.size();
  return c.values.nbytes() + c.valid.size();
}

/// Replaces a generic object column that holds nothing but texts and nulls (absent, NaN) by
/// the same texts in compact form; leaves any other column as it is.
void compact_generic_texts(Column& c) {
  if (c.values.dtype() != DType::Object || c.values.text_column() || c.values.ndim() != 1) return;
  const Array& values = c.values;  // read-only: keeps the generic values as they are
  const Value* v = values.objects();
  const std::size_t n = values.size();
  TextColumn t;
  t.offsets.reserve(n + 1);
  std::vector<std::uint8_t> valid(n, 1);
  bool any_null = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (c.is_valid(i) && v[i].is_text()) {
      t.bytes += v[i].text();
    } else if (!c.is_valid(i) || v[i].is_absent() || v[i].is_nan()) {
      valid[i] = 0;
      any_null = true;
    } else {
      return;  // byte strings or other values: written as they are
    }
    t.offsets.push_back(t.bytes.size());
  }
  if (any_null) t.valid = std::move(valid);
  c.values = Array::from_text_column(std::move(t));
  c.valid.clear();
}

Piece piece_of(const ColumnTable& table, const std::vector<FrameColumn>& frame, const fs::path& path,
               const MergePlan& plan) {
  Piece p;
  p.rows = table.n_rows;
  p.source = path;
  p.slots.resize(plan.columns.size());
  for (const auto& f : frame) {
    const MergedColumn& m = plan.columns[f.merged];
    Slot& s = p.slots[f.merged];
    if (!f.own) {
      s.kind = Slot::Kind::Text;
      s.text = f.text;
      continue;
    }
    s.kind = Slot::Kind::Own;
    s.column = conformed(*f.own, m);
    // Generic texts of a small piece (decimals, dates, times read as text) become compact so
    // that the piece can be gathered with others.
    if (m.family == Family::Text && p.rows < kGatherRows) compact_generic_texts(s.column);
    p.joinable = p.joinable && joinable(s.column, m, p.rows);
    p.bytes += decoded_bytes(s.column);
  }
  return p;
}

/// Column `k` of several pieces as one compact text column: coded when every piece's is (the
/// dictionaries unified in order of first appearance), else plain.
TextColumn joined_texts(const std::vector<Piece>& pieces, std::size_t k, std::size_t rows) {
  auto own_texts = [&](const Slot& s) { return s.column.values.text_column(); };
  bool coded = true;
  std::size_t byte_hint = 0;
  for (const auto& p : pieces) {
    const Slot& s = p.slots[k];
    if (s.kind == Slot::Kind::Own && p.rows) {
      coded = coded && own_texts(s)->dictionary_encoded();
      byte_hint += own_texts(s)->bytes.size();
    }
  }
  TextColumn out;
  std::vector<std::uint8_t> valid(rows, 1);
  bool any_null = false;
  auto present = [](const Column& c, const TextColumn& t, std::size_t i) { return c.is_valid(i) && t.is_present(i); };

  if (coded) {
    merge::TextDictionary dictionary;
    auto code_of = [&](std::string_view v) { return dictionary.code_of(v); };
    out.codes.assign(rows, 0);
    std::uint32_t* codes = out.codes.data();
    for (const auto& p : pieces) {
      const Slot& s = p.slots[k];
      if (s.kind == Slot::Kind::Text) {
        if (p.rows) std::fill_n(codes, p.rows, code_of(s.text));
      } else if (s.kind == Slot::Kind::Nulls) {
        std::fill_n(valid.begin() + (codes - out.codes.data()), p.rows, 0);
        any_null = any_null || p.rows;
      } else {
        const TextColumn& t = *own_texts(s);
        std::vector<std::uint32_t> remap(t.offsets.size() - 1, UINT32_MAX);
        std::uint8_t* v = valid.data() + (codes - out.codes.data());
        for (std::size_t i = 0; i < p.rows; ++i) {
          if (!present(s.column, t, i)) {
            v[i] = 0;
            any_null = true;
            continue;
          }
          std::uint32_t& r = remap[t.codes[i]];
          if (r == UINT32_MAX) r = code_of(t.text(i));
          codes[i] = r;
        }
      }
      codes += p.rows;
    }
    if (!dictionary.empty()) {
      dictionary.store_into(out);
      if (any_null) out.valid = std::move(valid);
      return out;
    }
    out = TextColumn();  // nothing but nulls: plain, below
    any_null = false;
  }

  out.bytes.reserve(byte_hint);
  out.offsets.reserve(rows + 1);
  std::size_t at = 0;
  for (const auto& p : pieces) {
    const Slot& s = p.slots[k];
    for (std::size_t i = 0; i < p.rows; ++i) {
      if (s.kind == Slot::Kind::Text) {
        out.bytes += s.text;
      } else if (s.kind == Slot::Kind::Own && present(s.column, *own_texts(s), i)) {
        out.bytes += own_texts(s)->text(i);
      } else {
        valid[at + i] = 0;
        any_null = true;
      }
      out.offsets.push_back(out.bytes.size());
    }
    at += p.rows;
  }
  if (any_null) out.valid = std::move(valid);
  return out;
}

/// Column `k` of several joinable pieces as one column of `rows` rows.
Column joined(const MergedColumn& m, const std::vector<Piece>& pieces, std::size_t k, std::size_t rows) {
  Column c = shell_of(m);
  if (m.family == Family::Text) {
    c.values = Array::from_text_column(joined_texts(pieces, k, rows));
    return c;
  }
  const bool timestamps = m.family == Family::Timestamps || m.family == Family::ZonedTimestamps;
  Array out(timestamps ? DType::DateTime64ns : m.dtype, Shape{rows});
  bool masked = false;
  for (const auto& p : pieces)
    masked = masked || p.slots[k].kind != Slot::Kind::Own || !p.slots[k].column.valid.empty();
  std::vector<std::uint8_t> valid(masked ? rows : 0, 1);
  std::byte* dst = out.raw_data();
  const std::size_t width = out.itemsize();
  std::size_t at = 0;
  for (const auto& p : pieces) {
    const Slot& s = p.slots[k];
    if (s.kind == Slot::Kind::Own) {
      if (p.rows) std::memcpy(dst + at * width, s.column.values.raw_data(), p.rows * width);
      if (!s.column.valid.empty()) std::copy_n(s.column.valid.begin(), p.rows, valid.begin() + at);
    } else {
      if (timestamps)
        std::fill_n(reinterpret_cast<std::int64_t*>(dst + at * width), p.rows, kNaT);
      else
        std::memset(dst + at * width, 0, p.rows * width);
      std::fill_n(valid.begin() + at, p.rows, 0);
    }
    at += p.rows;
  }
  c.values = out;
  c.valid = std::move(valid);
  return c;
}

// ---- the output file -------------------------------------------------------------------------

class MergedParquetWriter {
 public:
  MergedParquetWriter(const fs::path& output, MergePlan& plan, const WriteParquetFilesToParquetOptions& o)
      : file_(output), plan_(plan), index_(o.index) {
    settings_.codec = pw::resolve_codec(o.compression);
    file_.write("PAR1");
    meta_.version = 2;
    meta_.created_by = pw::kCreatedBy;
    if (index_) row_numbers_ = pw::row_number_column();
  }

  /// Takes the rows of a piece: gathered with other small pieces, or written at once.
  void add(Piece piece) {
    const bool alone = !piece.joinable || piece.rows >= kGatherRows;
    if (alone || pending_rows_ + piece.rows > kRowGroupRows || pending_bytes_ + piece.bytes > kGatherBytes) flush();
    pending_rows_ += piece.rows;
    pending_bytes_ += piece.bytes;
    pending_.push_back(std::move(piece));
    if (alone) flush();
  }

  /// Writes the gathered pieces.
  void flush() {
    if (pending_.empty()) return;
    write(pending_);
    pending_.clear();
    pending_rows_ = pending_bytes_ = 0;
  }

  /// Writes the gathered rows and the footer, and puts the file in place.
  void finish() {
    flush();
    std::vector<pw::PreparedColumn> cols;
    for (auto& m : plan_.columns) {
      pw::PreparedColumn c = *m.description;
      if (m.binary) {
        c.logical = pw::Logical::None;
        c.pandas_type = "bytes";
      }
      // The pandas types of the whole column: nullable integers and booleans where any source
      // left a gap, so that column-table libraries give back integers and booleans.
      if (m.family == Family::Numbers && is_integer(m.dtype)) {
        std::string t = dtype_name(m.dtype);
        if (m.any_null) {
          t[0] = t[0] == 'u' ? 'U' : 'I';
          if (t[0] == 'U') t[1] = 'I';
        }
        c.numpy_type = t;
      } else if (m.family == Family::Booleans) {
        c.numpy_type = m.any_null ? "boolean" : "bool";
      }
      cols.push_back(std::move(c));
    }
    if (index_) cols.push_back(row_numbers_);
    pq::SchemaElement root;
    root.name = "schema";
    root.num_children = static_cast<std::int32_t>(cols.size());
    meta_.schema.push_back(root);
    for (const auto& c : cols) meta_.schema.push_back(pw::leaf_schema(c));
    meta_.key_value_metadata.push_back(
        {"pandas", pw::pandas_metadata(cols, static_cast<std::size_t>(meta_.num_rows), index_, {})});
    meta_.column_orders.assign(cols.size(), 1);  // TYPE_ORDER
    const std::string footer = pq::serialize(meta_);
    file_.write(footer);
    const auto len = static_cast<std::uint32_t>(footer.size());
    char tail[8];
    std::memcpy(tail, &len, 4);
    std::memcpy(tail + 4, "PAR1", 4);
    file_.write(std::string_view(tail, 8));
    file_.commit();
  }

 private:
  /// Writes the rows of `pieces` (one piece, or several joinable ones) as row groups.
  void write(std::vector<Piece>& pieces) {
    std::size_t rows = 0;
    for (const auto& p : pieces) rows += p.rows;
    const std::size_t short_rows = std::min(rows, kRowGroupRows);
    const std::size_t n_cols = plan_.columns.size();
    // Per merged column: its prepared rows, and whether they are all the rows (else one row
    // group's worth that every row group repeats: origin texts and nulls of a single piece).
    std::vector<pw::PreparedColumn> cols(n_cols);
    std::vector<bool> whole(n_cols, true);
    for (std::size_t k = 0; k < n_cols; ++k) {
      const MergedColumn& m = plan_.columns[k];
      bool own = false;
      const fs::path* source = &pieces.back().source;
      for (const auto& p : pieces)
        if (p.slots[k].kind == Slot::Kind::Own) {
          own = true;
          source = &p.source;
        }
      if (pieces.size() > 1) {
        cols[k] = prepared(joined(m, pieces, k, rows), rows);
      } else if (const Slot& s = pieces.front().slots[k]; s.kind == Slot::Kind::Own) {
        cols[k] = prepared(s.column, rows);
      } else {
        cols[k] = prepared(
            filled(m, short_rows, s.kind == Slot::Kind::Text ? std::optional<std::string>(s.text) : std::nullopt),
            short_rows);
        whole[k] = false;
      }
      describe(plan_.columns[k], cols[k], own, *source);
    }
    // A text column whose dictionary did not pay off in the source's last rows (too many
    // distinct values, or plain as small) is written plain for the rest of that source, rather
    // than filling and dropping a dictionary in every row group. Decided per call, so the file
    // does not depend on timing.
    const fs::path* single = pieces.size() == 1 ? &pieces.front().source : nullptr;
    if (!single || *single != plain_source_) {
      plain_.assign(n_cols, 0);
      repeated_chunks_.clear();
    }
    plain_source_ = single ? *single : fs::path();
    pw::ChunkSettings plain_settings = settings_;
    plain_settings.use_dictionary = false;
    std::vector<char> dictionary_failed(n_cols, 0);
    pieces.clear();  // the prepared columns hold what is still needed
    if (index_) cols.push_back(row_numbers_);
    whole.push_back(true);

    const std::size_t n_all = cols.size();
    const std::size_t n_groups = (rows + kRowGroupRows - 1) / kRowGroupRows;
    const std::size_t first_row = static_cast<std::size_t>(meta_.num_rows);
    // The repeated columns (origin texts, nulls) encode to the same chunk in every row group of
    // one length: encoded once per source and length, here, and copied by the tasks below.
    auto repeated_key = [&](std::size_t k, std::size_t n) { return std::make_tuple(k, n, plain_[k] != 0); };
    for (std::size_t g : {std::size_t{0}, n_groups ? n_groups - 1 : 0}) {
      if (g >= n_groups) break;
      const std::size_t n = std::min(rows, (g + 1) * kRowGroupRows) - g * kRowGroupRows;
      for (std::size_t k = 0; k < n_cols; ++k)
        if (!whole[k] && !repeated_chunks_.contains(repeated_key(k, n)))
          repeated_chunks_.emplace(repeated_key(k, n),
                                   pw::encode_chunk(cols[k], 0, n, plain_[k] ? plain_settings : settings_));
    }
    core::ordered_pipeline(
        n_groups * n_all, std::size_t{2} * std::max(1u, thread_budget()), 0,
        [&](std::size_t t) {
          const std::size_t g = t / n_all, k = t % n_all;
          const std::size_t begin = g * kRowGroupRows, end = std::min(rows, begin + kRowGroupRows);
          if (index_ && k + 1 == n_all) return pw::encode_chunk(cols[k], first_row + begin, first_row + end, settings_);
          if (!whole[k]) return repeated_chunks_.at(repeated_key(k, end - begin));
          return pw::encode_chunk(cols[k], begin, end, plain_[k] ? plain_settings : settings_);
        },
        [&](std::size_t t, pw::EncodedChunk chunk) {
          const std::size_t g = t / n_all, k = t % n_all;
          const auto start = static_cast<std::int64_t>(file_.offset());
          if (k == 0) {
            const std::size_t begin = g * kRowGroupRows;
            pq::RowGroup rg;
            rg.num_rows = static_cast<std::int64_t>(std::min(rows, begin + kRowGroupRows) - begin);
            rg.file_offset = start;
            rg.total_compressed_size = 0;
            if (meta_.row_groups.size() <= INT16_MAX) rg.ordinal = static_cast<std::int16_t>(meta_.row_groups.size());
            meta_.row_groups.push_back(std::move(rg));
          }
          pq::RowGroup& rg = meta_.row_groups.back();
          file_.write(chunk.bytes);
          rg.columns.push_back(pw::column_chunk(cols[k], chunk, start, settings_.codec));
          rg.total_byte_size += chunk.total_uncompressed_size;
          *rg.total_compressed_size += static_cast<std::int64_t>(chunk.bytes.size());
          if (k < plan_.columns.size()) {
            plan_.columns[k].any_null |= chunk.statistics.null_count > 0;
            plan_.columns[k].binary |= chunk.invalid_utf8;
            if (cols[k].physical == pw::Physical::ByteArray && !chunk.dictionary_encoded &&
                chunk.statistics.null_count < chunk.num_values)
              dictionary_failed[k] = 1;
          }
        });
    for (std::size_t k = 0; k < n_cols; ++k) plain_[k] = plain_[k] || dictionary_failed[k];
    meta_.num_rows += static_cast<std::int64_t>(rows);
  }

  /// Keeps the first description a source's own column gives (an all-null text column of the
  /// first source gives way to one with values), and refuses a physical type that differs from
  /// the one the column was written with so far.
  void describe(MergedColumn& m, const pw::PreparedColumn& c, bool from_source, const fs::path& path) {
    if (m.description && m.description->physical != c.physical)
      throw InvalidValueError("Cannot merge column " + quoted_form(m.name) + ": its values in " + path_text(path) +
                              " do not fit the column's type in " + path_text(m.first_source));
    const bool better = !m.description || (from_source && (!m.from_source || m.description->pandas_type == "empty") &&
                                           c.pandas_type != "empty");
    if (!better) return;
    m.description = c;
    m.description->values = Array();  // the schema needs no rows
    m.description->valid.clear();
    m.from_source = from_source;
  }

  core::OutputFile file_;
  std::vector<Piece> pending_;  ///< small pieces gathered for one row group
  std::size_t pending_rows_ = 0, pending_bytes_ = 0;
  std::vector<char> plain_;  ///< per merged column: written without a dictionary (see write)
  fs::path plain_source_;    ///< the source `plain_` and `repeated_chunks_` belong to
  /// Encoded repeated columns by (column, rows, plain).
  std::map<std::tuple<std::size_t, std::size_t, bool>, pw::EncodedChunk> repeated_chunks_;
  MergePlan& plan_;
  bool index_;
  pw::ChunkSettings settings_;
  pw::PreparedColumn row_numbers_;
  pq::FileMetaData meta_;
};

/// Streams the rows of one source into the output, a few row groups at a time: the next ones
/// are decoded while the last are encoded (a window of two), and a cancelled job stops between
/// them.
void stream_source(const fs::path& path, const std::vector<FrameColumn>& frame, const MergePlan& plan,
                   MergedParquetWriter& writer) {
  std::optional<core::MappedFile> file;
  std::optional<pq::RowGroupReader> reader;
  with_reader_errors(path, [&] {
    file.emplace(path);
    reader.emplace(file->bytes());
    return 0;
  });
  // Row groups up to one output row group's rows per read (at least one; one empty read for a
  // file without row groups, which still describes its columns).
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  const std::size_t groups = reader->row_groups();
  for (std::size_t g = 0; g < groups || reads.empty();) {
    std::size_t end = g, rows = 0;
    while (end < groups && (end == g || rows + reader->rows_in(end) <= kRowGroupRows)) rows += reader->rows_in(end++);
    reads.emplace_back(g, end);
    g = end;
  }
  const pq::ReadOptions read_options{.threads = 0, .done_with = [&](auto part) { file->release(part); }};
  core::ordered_pipeline(
      reads.size(), 2, 0,
      [&](std::size_t r) {
        return with_reader_errors(
            path, [&] { return table_of(reader->read(reads[r].first, reads[r].second, read_options)); });
      },
      [&](std::size_t r, ColumnTable table) {
        if (r) core::check_cancelled();
        // The frame again, over the rows read (the same columns as its footer gave).
        std::vector<FrameColumn> own = frame;
        for (auto& f : own)
          if (f.own && !(f.own = table.find(f.name)))
            throw InvalidValueError("Cannot read Parquet file " + path_text(path) + ": column " +
                                    quoted_form(f.name) + " of its footer is missing from its table");
        writer.add(piece_of(table, own, path, plan));
      });
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------

fs::path write_parquet_files_to_parquet(const std::vector<PathLike>& paths, const PathLike& output,
                                        const WriteParquetFilesToParquetOptions& o) {
  for (const auto& p : paths) _as_path(p);
  if (paths.empty()) throw InvalidValueError("No Parquet files to write (empty list).");
  validate_parquet_write_options({.engine = o.engine, .compression = o.compression});
  const fs::path out = merge::with_extension(output, {".pq", ".parquet"}, ".parquet");
  std::error_code ec;
  if (!o.overwrite && fs::exists(fs::symlink_status(out, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(out));
  if (out.has_parent_path()) fs::create_directories(out.parent_path());

  // Footers first: every source's columns, the union and its types, and every conflict.
  merge::SourceProgress progress(paths.size(), out);
  MergePlan plan;
  std::vector<ColumnTable> shells;
  shells.reserve(paths.size());
  std::vector<std::vector<FrameColumn>> frames;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& p = paths[i];
    progress.guard(i, p, [&] {
      core::check_cancelled();
      if (!fs::is_regular_file(p)) throw NotFoundError("Parquet file not found: " + path_text(p));
      shells.push_back(read_source_schema(p));
      frames.push_back(frame_of(shells.back(), p, o));
      add_to_plan(plan, frames.back(), p);
    });
  }

  // Then the rows, one source at a time.
  MergedParquetWriter writer(out, plan, o);
  for (std::size_t i = 0; i < paths.size(); ++i)
    progress.run(i, paths[i], [&] { stream_source(paths[i], frames[i], plan, writer); });
  writer.finish();
  return out;
}

fs::path merge_parquet_directory_to_parquet(const PathLike& source_directory, const PathLike& destination,
                                            const MergeParquetDirectoryToParquetOptions& o, std::ostream& out) {
  const fs::path src = merge::checked_source_directory(source_directory);
  const fs::path output = merge::folder_merge_output(destination, src, {".pq", ".parquet"}, "parquet", ".parquet");
  std::vector<fs::path> listed =
      merge::without_output(_iter_parquet_paths(src, {.pattern = o.pattern, .recursive = o.recursive}), output);
  if (listed.empty())
    throw NotFoundError("No Parquet files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  if (o.verbose) {
    out << "Source Parquet directory : " << path_text(src) << '\n';
    out << "Destination Parquet file : " << path_text(output) << '\n';
    out << "Files to merge           : " << listed.size() << '\n';
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::string count = "?";
      try {
        count = std::to_string(read_source_schema(listed[i]).columns.size());
      } catch (const std::exception&) {}
      out << "  [" << i + 1 << '/' << listed.size() << "] " << listed[i].filename().string() << " (" << count
          << " variables)\n";
    }
  }
  std::vector<PathLike> paths(listed.begin(), listed.end());
  const fs::path written = write_parquet_files_to_parquet(paths, output,
                                                          {.columns = o.columns,
                                                           .add_source_columns = o.add_source_columns,
                                                           .overwrite = o.overwrite,
                                                           .engine = o.engine,
                                                           .compression = o.compression});
  if (o.verbose) out << "Saved combined Parquet file: " << path_text(written) << '\n';
  return written;
}

}  // namespace Tavelin_Halvern
