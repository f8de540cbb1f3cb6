#include "parquet/file_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/byte_reader.hpp"
#include "core/mapped_file.hpp"
#include "core/threads.hpp"
#include "parquet/column_reader.hpp"
#include "parquet/error.hpp"
#include "parquet/logical.hpp"
#include "parquet/nested.hpp"
#include "parquet/schema.hpp"

namespace Tavelin_Halvern::parquet {

namespace {

// Bytes the decoded table may take for a file of a given size. Rows cost nothing to store when
// they are nulls or repeats, so a tiny hostile file could otherwise demand any allocation.
std::size_t decode_budget(std::size_t file_size) {
  return std::max(std::size_t{256} << 20, file_size > (SIZE_MAX >> 10) ? SIZE_MAX : file_size << 9);
}

struct Field {
  const SchemaNode* node = nullptr;
  std::vector<const SchemaNode*> leaves;
  bool flat = false;
  bool text = false;  ///< a flat text column, read compact
  LeafType type;      ///< flat fields
};

void collect_leaves(const SchemaNode& n, std::vector<const SchemaNode*>& out) {
  if (n.leaf_index >= 0) out.push_back(&n);
  for (const auto& c : n.children) collect_leaves(c, out);
}

/// parquet-mr before 1.2.9 left the dictionary page's header out of a column chunk's size, so
/// the last page of such a chunk runs up to that header's size past the declared end; other
/// readers allow for it (up to 100 bytes) on the evidence of the writer's name and version.
bool writer_leaves_out_dictionary_header(const std::optional<std::string>& created_by) {
  if (!created_by) return false;
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(created_by->c_str(), "parquet-mr version %d.%d.%d", &major, &minor, &patch) != 3) return false;
  return major < 1 || (major == 1 && (minor < 2 || (minor == 2 && patch < 9)));
}
constexpr std::size_t kMaxDictionaryHeader = 100;

std::span<const std::uint8_t> chunk_bytes(std::span<const std::uint8_t> file, std::size_t data_end,
                                          const ColumnChunk& c, const std::string& name,
                                          bool dictionary_header_left_out) {
  if (c.file_path) fail("column '" + name + "' is stored in another file");
  if (c.encrypted) fail("encrypted columns are not supported");
  if (!c.meta_data) fail("column '" + name + "' has no metadata");
  const ColumnMetaData& m = *c.meta_data;
  std::int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
    start = *m.dictionary_page_offset;
  if (start < 4 || static_cast<std::uint64_t>(start) >= data_end)
    fail("column '" + name + "' starts at byte " + std::to_string(start) + ", outside the file's data (bytes 4 to " +
         std::to_string(data_end) + ")");
  auto s = static_cast<std::size_t>(start);
  std::size_t end = data_end;
  std::uint64_t size = m.total_compressed_size > 0 ? static_cast<std::uint64_t>(m.total_compressed_size) : 0;
  if (size && dictionary_header_left_out && m.dictionary_page_offset) size += kMaxDictionaryHeader;
  if (size && size < data_end - s) end = s + static_cast<std::size_t>(size);
  return file.subspan(s, end - s);
}

}  // namespace

FileMetaData read_footer(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "PAR1", 4) != 0) {
    if (file.size() >= 4 && std::memcmp(file.data(), "PARE", 4) == 0) fail("encrypted Parquet files are not supported");
    fail("not a Parquet file (magic bytes not found)");
  }
  const std::uint8_t* tail = file.data() + file.size() - 8;
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) {
    if (std::memcmp(tail + 4, "PARE", 4) == 0) fail("encrypted Parquet files are not supported");
    fail("the file ends without its footer (truncated or not Parquet)");
  }
  std::uint32_t len;
  std::memcpy(&len, tail, 4);
  if (len > file.size() - 12) fail("footer length " + std::to_string(len) + " beyond the file");
  FileMetaData meta = decode_file_metadata(file.subspan(file.size() - 8 - len, len));
  if (meta.encrypted) fail("encrypted Parquet files are not supported");
  return meta;
}

struct RowGroupReader::State {
  std::span<const std::uint8_t> file;
  FileMetaData meta;
  std::unique_ptr<Schema> schema;
  std::vector<Field> fields;
  std::vector<std::size_t> row_start;  ///< first row of each row group
  std::size_t total_rows = 0, data_end = 0, budget = 0, max_entries = 0;
};

RowGroupReader::RowGroupReader(std::span<const std::uint8_t> file) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.file = file;
  s.meta = read_footer(file);
  std::uint32_t footer_len;
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  s.data_end = file.size() - 8 - footer_len;

  s.schema = build_schema(s.meta.schema);
  const std::size_t n_leaves = s.schema->leaves.size();

  // ---- fields and their column types ----
  for (const auto& top : s.schema->root.children) {
    Field f;
    f.node = &top;
    collect_leaves(top, f.leaves);
    f.flat = top.leaf_index >= 0 && top.repetition != Repetition::REPEATED;
    if (f.flat) {
      f.type = classify_leaf(top);
      f.text = is_text_leaf(f.type);
    } else
      for (const auto* l : f.leaves) classify_leaf(*l);  // unknown types fail here, not mid-decode
    s.fields.push_back(std::move(f));
  }

  // ---- row groups: counts and the decode budget ----
  // The whole file's rows are checked even when only some row groups are read, so that a file
  // refused whole is refused piece by piece too.
  for (const auto& g : s.meta.row_groups) {
    if (g.num_rows < 0) fail("negative row count in a row group");
    if (g.columns.size() != n_leaves)
      fail("a row group has " + std::to_string(g.columns.size()) + " columns, the schema " + std::to_string(n_leaves));
    s.row_start.push_back(s.total_rows);
    s.total_rows = checked_add(s.total_rows, static_cast<std::size_t>(g.num_rows));
  }
  std::size_t row_bytes = 0;
  for (const auto& f : s.fields)
    row_bytes += (f.flat && f.type.dtype != DType::Object ? dtype_size(f.type.dtype) : sizeof(Value)) + 1;
  s.budget = decode_budget(file.size());
  if (row_bytes && s.total_rows > s.budget / row_bytes)
    fail("row count " + std::to_string(s.total_rows) + " is implausible for a file of " + std::to_string(file.size()) +
         " bytes");
  // A nested entry costs its two levels and, when present, a generic value.
  s.max_entries = s.budget / (sizeof(Value) + 8);
}

RowGroupReader::~RowGroupReader() = default;

const FileMetaData& RowGroupReader::metadata() const { return s_->meta; }

std::size_t RowGroupReader::row_groups() const { return s_->meta.row_groups.size(); }

std::size_t RowGroupReader::rows_in(std::size_t group) const {
  return static_cast<std::size_t>(s_->meta.row_groups.at(group).num_rows);
}

StoredTable RowGroupReader::read(std::size_t first_group, std::size_t end_group, const ReadOptions& options) const {
  const State& s = *s_;
  const auto& file = s.file;
  const auto& fields = s.fields;
  const std::size_t data_end = s.data_end, budget = s.budget, max_entries = s.max_entries;
  const bool short_dictionary_chunks = writer_leaves_out_dictionary_header(s.meta.created_by);
  end_group = std::min(end_group, s.meta.row_groups.size());
  first_group = std::min(first_group, end_group);
  const std::size_t first_row = first_group < s.row_start.size() ? s.row_start[first_group] : s.total_rows;
  const std::size_t total_rows = (end_group < s.row_start.size() ? s.row_start[end_group] : s.total_rows) - first_row;

  // ---- output columns ----
  StoredTable out;
  out.n_rows = total_rows;
  out.first_row = first_row;
  out.key_value_metadata = s.meta.key_value_metadata;
  for (const auto& f : fields) {
    Column c;
    c.name = f.node->name;
    // The element buffers are allocated by the first tasks below, on the worker threads.
    if (f.flat) {
      c.kind = f.type.kind;
      c.unit_ns = f.type.unit_ns;
      c.timezone = f.type.timezone;
      c.type_name = f.type.type_name;
    } else {
      c.kind = ColumnKind::Other;
      c.type_name = "object";
    }
    out.nullable.push_back(f.node->repetition != Repetition::REQUIRED);
    out.columns.push_back(std::move(c));
  }

  // ---- decode, spread over the cores ----
  // Tasks: first one allocation per column (constructing a large generic column costs as much
  // as decoding a numeric one, so it runs beside the decoding), then one task per
  // (field, row group), column by column so that the first columns can start at once. Tasks
  // start in index order, so a column's allocation has always started before its decoding; when
  // several tasks fail, the lowest index is reported (the first column, then the first row group),
  // as when one thread reads the file.
  const std::size_t n_fields = fields.size(), n_groups = end_group - first_group;
  const std::size_t n_tasks = n_fields + n_groups * n_fields;
  std::atomic<std::size_t> dictionary_bytes{0};
  enum : std::uint8_t { Pending, Allocated, Failed };
  std::unique_ptr<std::atomic<std::uint8_t>[]> allocated(new std::atomic<std::uint8_t>[n_fields]);
  // Text columns: one compact piece per row group, joined once every group is read.
  std::vector<std::vector<TextChunk>> text_pieces(n_fields);
  for (std::size_t i = 0; i < n_fields; ++i)
    if (fields[i].text) text_pieces[i].resize(n_groups);
  // A text column whose every chunk says it is dictionary-encoded has its codes decoded straight
  // into one buffer for the column, which the join rewrites in place: no codes per row group to
  // be copied again (nor their fresh pages).
  std::vector<std::vector<std::uint32_t>> text_codes(n_fields);
  auto coded_throughout = [&](const Field& f) {
    for (std::size_t g = first_group; g < end_group; ++g) {
      const RowGroup& rg = s.meta.row_groups[g];
      if (rg.num_rows == 0) continue;
      const auto& m = rg.columns[static_cast<std::size_t>(f.node->leaf_index)].meta_data;
      if (!m || std::none_of(m->encodings.begin(), m->encodings.end(), [](Encoding e) {
            return e == Encoding::PLAIN_DICTIONARY || e == Encoding::RLE_DICTIONARY;
          }))
        return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < n_fields; ++i) allocated[i] = Pending;
  std::unique_ptr<std::once_flag[]> mask_made(new std::once_flag[n_fields]);
  auto allocate = [&](std::size_t fi) {
    // The column's decoding tasks wait for this one: wake them on every way out.
    struct Publish {
      std::atomic<std::uint8_t>& state;
      std::uint8_t value = Failed;
      ~Publish() {
        state.store(value, std::memory_order_release);
        state.notify_all();
      }
    } publish{allocated[fi]};
    const Field& f = fields[fi];
    Column& c = out.columns[fi];
    if (!f.text) c.values = Array(f.flat ? f.type.dtype : DType::Object, Shape{total_rows});
    if (f.text && coded_throughout(f)) text_codes[fi].resize(total_rows);
    publish.value = Allocated;
  };
  auto run_task = [&](std::size_t t) {
    if (t < n_fields) return allocate(t);
    t -= n_fields;
    std::size_t fi = t / n_groups, g = t % n_groups;
    allocated[fi].wait(Pending, std::memory_order_acquire);
    // A failed allocation is reported by its own task, which comes first.
    if (allocated[fi].load(std::memory_order_acquire) != Allocated) return;
    // A cancelled read stops between column chunks (never before an allocation, which later
    // tasks wait for).
    core::check_cancelled();
    const RowGroup& rg = s.meta.row_groups[first_group + g];
    const Field& f = fields[fi];
    Column& col = out.columns[fi];
    const auto rows = static_cast<std::size_t>(rg.num_rows);
    // An empty row group has nothing to read; some writers give its chunks no pages and offset 0.
    if (rows == 0) return;
    const std::size_t at = s.row_start[first_group + g] - first_row;
    if (f.flat) {
      const ColumnChunk& cc = rg.columns[static_cast<std::size_t>(f.node->leaf_index)];
      ChunkInput in{chunk_bytes(file, data_end, cc, f.node->name, short_dictionary_chunks),
                    cc.meta_data->codec,
                    f.node,
                    &f.type,
                    rows,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(cc.meta_data->num_values, 0)),
                    budget,
                    &dictionary_bytes};
      // An optional column's mask exists only once a chunk holds a null (an empty mask reads
      // as all present): most optional columns have none, and their masks would add a byte a
      // row to the peak.
      std::vector<std::uint8_t> chunk_valid;
      if (f.node->repetition == Repetition::OPTIONAL) chunk_valid.assign(rows, 1);
      std::uint8_t* valid = chunk_valid.empty() ? nullptr : chunk_valid.data();
      if (f.text) {
        TextChunk& piece = text_pieces[fi][g];
        if (!text_codes[fi].empty()) piece.codes_out = text_codes[fi].data() + at;
        if (rows) read_text_chunk(in, piece, valid);
      } else {
        void* dst = col.values.dtype() == DType::Object
                        ? static_cast<void*>(col.values.objects() + at)
                        : static_cast<void*>(col.values.raw_data() + at * col.values.itemsize());
        if (rows) read_flat_chunk(in, dst, valid);
      }
      if (options.done_with) options.done_with(in.bytes);
      if (std::find(chunk_valid.begin(), chunk_valid.end(), std::uint8_t{0}) != chunk_valid.end()) {
        std::call_once(mask_made[fi], [&] { col.valid.assign(total_rows, 1); });
        std::memcpy(col.valid.data() + at, chunk_valid.data(), rows);
      }
      return;
    }
    std::vector<LeafType> types;
    for (const auto* l : f.leaves) types.push_back(classify_leaf(*l));
    std::vector<LeafStream> streams(f.leaves.size());
    std::size_t used = 0;
    for (std::size_t i = 0; i < f.leaves.size(); ++i) {
      const ColumnChunk& cc = rg.columns[static_cast<std::size_t>(f.leaves[i]->leaf_index)];
      ChunkInput in{chunk_bytes(file, data_end, cc, f.leaves[i]->name, short_dictionary_chunks),
                    cc.meta_data->codec,
                    f.leaves[i],
                    &types[i],
                    rows,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(cc.meta_data->num_values, 0)),
                    budget,
                    &dictionary_bytes};
      if (rows) read_leaf_stream(in, streams[i], max_entries - used);
      if (options.done_with) options.done_with(in.bytes);
      used += streams[i].def.size();
    }
    auto values = assemble_field(*f.node, f.leaves, streams, rows);
    Value* dst = col.values.objects() + at;
    for (std::size_t r = 0; r < rows; ++r) dst[r] = std::move(values[r]);
  };
  const unsigned threads = options.threads ? options.threads : thread_budget();
  core::parallel_for(n_tasks, run_task, std::min(threads, 16u));
  for (std::size_t fi = 0; fi < n_fields; ++fi) {
    if (!fields[fi].text) continue;
    Column& c = out.columns[fi];
    try {
      c.values = Array::from_text_column(join_text_chunks(text_pieces[fi], c.valid, budget, text_codes[fi]));
    } catch (const std::invalid_argument& e) {
      fail("column '" + c.name + "': " + e.what());
    }
    text_pieces[fi] = {};
    text_codes[fi] = {};
  }
  return out;
}

StoredTable read_stored_table(std::span<const std::uint8_t> file, const ReadOptions& options) {
  RowGroupReader reader(file);
  return reader.read(0, reader.row_groups(), options);
}

StoredTable read_stored_file(const std::filesystem::path& path, unsigned threads) {
  const std::string name = path_text(path);
  try {
    std::optional<core::MappedFile> file;
    try {
      file.emplace(path);
    } catch (const RuntimeError&) {
      throw NotFoundError("Cannot open file: " + name);
    }
    return read_stored_table(file->bytes(), {.threads = threads, .done_with = [&](auto part) { file->release(part); }});
  } catch (const FormatError& e) {
    throw InvalidValueError("Cannot read Parquet file " + name + ": " + e.what());
  } catch (const TruncatedError& e) {
    throw InvalidValueError("Cannot read Parquet file " + name + ": data ends early (" + e.what() + ")");
  } catch (const std::bad_alloc&) {
    throw RuntimeError("Cannot read Parquet file " + name + ": out of memory");
  }
}

}  // namespace Tavelin_Halvern::parquet
