#include "parquet/file_reader.hpp"

#include <algorithm>
#include <atomic>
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

std::span<const std::uint8_t> chunk_bytes(std::span<const std::uint8_t> file, std::size_t data_end,
                                          const ColumnChunk& c, const std::string& name) {
  if (c.file_path) fail("column '" + name + "' is stored in another file");
  if (c.encrypted) fail("encrypted columns are not supported");
  if (!c.meta_data) fail("column '" + name + "' has no metadata");
  const ColumnMetaData& m = *c.meta_data;
  std::int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
    start = *m.dictionary_page_offset;
  if (start < 4 || static_cast<std::uint64_t>(start) >= data_end) fail("column '" + name + "' starts outside the file");
  auto s = static_cast<std::size_t>(start);
  std::size_t end = data_end;
  if (m.total_compressed_size > 0 && static_cast<std::uint64_t>(m.total_compressed_size) < data_end - s)
    end = s + static_cast<std::size_t>(m.total_compressed_size);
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

StoredTable read_stored_table(std::span<const std::uint8_t> file, const ReadOptions& options) {
  FileMetaData meta = read_footer(file);
  std::uint32_t footer_len;
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  const std::size_t data_end = file.size() - 8 - footer_len;

  auto schema = build_schema(meta.schema);
  const std::size_t n_leaves = schema->leaves.size();

  // ---- fields and their column types ----
  std::vector<Field> fields;
  for (const auto& top : schema->root.children) {
    Field f;
    f.node = &top;
    collect_leaves(top, f.leaves);
    f.flat = top.leaf_index >= 0 && top.repetition != Repetition::REPEATED;
    if (f.flat) {
      f.type = classify_leaf(top);
      f.text = is_text_leaf(f.type);
    } else
      for (const auto* l : f.leaves) classify_leaf(*l);  // unknown types fail here, not mid-decode
    fields.push_back(std::move(f));
  }

  // ---- row groups: counts and the decode budget ----
  std::vector<std::size_t> row_start;
  std::size_t total_rows = 0;
  for (const auto& g : meta.row_groups) {
    if (g.num_rows < 0) fail("negative row count in a row group");
    if (g.columns.size() != n_leaves)
      fail("a row group has " + std::to_string(g.columns.size()) + " columns, the schema " + std::to_string(n_leaves));
    row_start.push_back(total_rows);
    total_rows = checked_add(total_rows, static_cast<std::size_t>(g.num_rows));
  }
  std::size_t row_bytes = 0;
  for (const auto& f : fields)
    row_bytes += (f.flat && f.type.dtype != DType::Object ? dtype_size(f.type.dtype) : sizeof(Value)) + 1;
  const std::size_t budget = decode_budget(file.size());
  if (row_bytes && total_rows > budget / row_bytes)
    fail("row count " + std::to_string(total_rows) + " is implausible for a file of " + std::to_string(file.size()) +
         " bytes");
  // A nested entry costs its two levels and, when present, a generic value.
  const std::size_t max_entries = budget / (sizeof(Value) + 8);

  // ---- output columns ----
  StoredTable out;
  out.n_rows = total_rows;
  out.key_value_metadata = std::move(meta.key_value_metadata);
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
  const std::size_t n_fields = fields.size(), n_groups = meta.row_groups.size();
  const std::size_t n_tasks = n_fields + n_groups * n_fields;
  std::atomic<std::size_t> dictionary_bytes{0};
  enum : std::uint8_t { Pending, Allocated, Failed };
  std::unique_ptr<std::atomic<std::uint8_t>[]> allocated(new std::atomic<std::uint8_t>[n_fields]);
  // Text columns: one compact piece per row group, joined once every group is read.
  std::vector<std::vector<TextChunk>> text_pieces(n_fields);
  for (std::size_t i = 0; i < n_fields; ++i)
    if (fields[i].text) text_pieces[i].resize(n_groups);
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
    publish.value = Allocated;
  };
  auto run_task = [&](std::size_t t) {
    if (t < n_fields) return allocate(t);
    t -= n_fields;
    std::size_t fi = t / n_groups, g = t % n_groups;
    allocated[fi].wait(Pending, std::memory_order_acquire);
    // A failed allocation is reported by its own task, which comes first.
    if (allocated[fi].load(std::memory_order_acquire) != Allocated) return;
    const RowGroup& rg = meta.row_groups[g];
    const Field& f = fields[fi];
    Column& col = out.columns[fi];
    const auto rows = static_cast<std::size_t>(rg.num_rows);
    const std::size_t at = row_start[g];
    if (f.flat) {
      const ColumnChunk& cc = rg.columns[static_cast<std::size_t>(f.node->leaf_index)];
      ChunkInput in{chunk_bytes(file, data_end, cc, f.node->name),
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
        if (rows) read_text_chunk(in, text_pieces[fi][g], valid);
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
      ChunkInput in{chunk_bytes(file, data_end, cc, f.leaves[i]->name),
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
      c.values = Array::from_text_column(join_text_chunks(text_pieces[fi], c.valid, budget));
    } catch (const std::invalid_argument& e) {
      fail("column '" + c.name + "': " + e.what());
    }
    text_pieces[fi] = {};
  }
  return out;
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
