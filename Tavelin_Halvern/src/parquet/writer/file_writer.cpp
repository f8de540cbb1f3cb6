// The file: "PAR1", the column chunks row group by row group, the footer, "PAR1".
//
// Column chunks are encoded and compressed on the thread budget, one chunk per task, and copied
// into the file in order by the calling thread. At most a few finished chunks wait for their
// turn, so memory stays near the table itself plus one chunk per thread.
#include <algorithm>
#include <cstring>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/output_file.hpp"
#include "core/threads.hpp"
#include "parquet/thrift/metadata.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern::parquet_writer {

namespace pq = Tavelin_Halvern::parquet;

// ---- schema ---------------------------------------------------------------------------------

pq::SchemaElement leaf_schema(const PreparedColumn& c) {
  // Builds the schema leaf for one column, deriving the physical type, the new-style logical type
  // and, where one exists, the legacy converted type from the prepared column.
  pq::SchemaElement e;
  e.type = static_cast<pq::Type>(c.physical);
  // Every column is OPTIONAL, as column-table libraries write them, so that a later write
  // of the same columns with nulls has the same schema.
  e.repetition_type = pq::Repetition::OPTIONAL;
  e.name = c.name;
  pq::LogicalType lt;
  switch (c.logical) {
    // Columns without a logical kind return here, so they carry neither a logical nor a converted
    // type and are plain physical values.
    case Logical::None: return e;
    case Logical::String:
      lt.kind = pq::LogicalType::STRING;
      e.converted_type = pq::ConvertedType::UTF8;
      break;
    case Logical::Int: {
      lt.kind = pq::LogicalType::INTEGER;
      lt.bit_width = static_cast<std::int8_t>(c.int_bits);
      lt.is_signed = c.int_signed;
      // Maps the bit width to an offset from INT_8 or UINT_8: 8 gives 0, 16 gives 1, 32 gives 2
      // and any other width gives 3. This relies on the standard Parquet ordering INT_8, INT_16,
      // INT_32, INT_64 (and the same for UINT). For example, unsigned 16-bit gives UINT_8 + 1,
      // which is UINT_16.
      const int step = c.int_bits == 8 ? 0 : c.int_bits == 16 ? 1 : c.int_bits == 32 ? 2 : 3;
      e.converted_type = static_cast<pq::ConvertedType>(
          (c.int_signed ? static_cast<int>(pq::ConvertedType::INT_8) : static_cast<int>(pq::ConvertedType::UINT_8)) +
          step);
      break;
    }
    case Logical::Timestamp:
      lt.kind = pq::LogicalType::TIMESTAMP;
      lt.is_adjusted_to_utc = c.timestamp_utc;
      // Only 1 ns maps to NANOS and only 1000 ns to MICROS; every other unit, such as the 1000000
      // of milliseconds, falls through to MILLIS.
      lt.unit = c.timestamp_unit_ns == 1      ? pq::TimeUnit::NANOS
                : c.timestamp_unit_ns == 1000 ? pq::TimeUnit::MICROS
                                              : pq::TimeUnit::MILLIS;
      // The legacy annotations mean UTC-adjusted millis/micros; nothing else gets one.
      if (c.timestamp_utc && lt.unit == pq::TimeUnit::MILLIS) e.converted_type = pq::ConvertedType::TIMESTAMP_MILLIS;
      if (c.timestamp_utc && lt.unit == pq::TimeUnit::MICROS) e.converted_type = pq::ConvertedType::TIMESTAMP_MICROS;
      break;
  }
  // Only reached for String, Int and Timestamp, so the logical type is set exactly when a logical
  // kind exists.
  e.logical_type = lt;
  return e;
}

namespace {

// ---- row groups -----------------------------------------------------------------------------

std::vector<std::size_t> row_group_starts(const std::vector<PreparedColumn>& cols, std::size_t n_rows,
                                          const ParquetWriteOptions& options) {
  // Rows per group is the smaller of row_group_rows and row_group_bytes divided by the estimated
  // bytes per row, and neither is ever below 1. For example, with 16.125 bytes per row, a
  // 134217728-byte limit and 1000000 rows, the byte bound is about 8.3 million, so the row limit
  // of 1000000 wins.
  double row_bytes = 0;
  for (const auto& c : cols) row_bytes += c.bytes_per_row;
  std::size_t rows = std::max<std::size_t>(1, options.row_group_rows);
  if (row_bytes > 0) {
    const double by_bytes = static_cast<double>(options.row_group_bytes) / row_bytes;
    rows = std::min(rows, std::max<std::size_t>(1, static_cast<std::size_t>(by_bytes)));
  }
  std::vector<std::size_t> starts;
  // The closing n_rows entry makes group g span starts[g] up to starts[g+1]. With 2500 rows and
  // 1000 rows per group, the starts are 0, 1000, 2000 and 2500. With zero rows, only {0} remains
  // and there are no groups.
  for (std::size_t r = 0; r < n_rows; r += rows) starts.push_back(r);
  starts.push_back(n_rows);
  return starts;
}

}  // namespace

// The chunk's page offsets are relative to its own bytes. Adding `start`, the file offset where
// those bytes were written, makes them absolute, so the caller must pass the offset taken before
// writing the chunk.
pq::ColumnChunk column_chunk(const PreparedColumn& col, const EncodedChunk& chunk, std::int64_t start, Codec codec) {
  pq::ColumnMetaData md;
  md.type = static_cast<pq::Type>(col.physical);
  for (auto e : chunk.encodings) md.encodings.push_back(static_cast<pq::Encoding>(e));
  md.path_in_schema = {col.name};
  md.codec = static_cast<pq::CompressionCodec>(codec);
  md.num_values = chunk.num_values;
  md.total_uncompressed_size = chunk.total_uncompressed_size;
  md.total_compressed_size = static_cast<std::int64_t>(chunk.bytes.size());
  md.data_page_offset = start + chunk.data_page_offset;
  // A negative relative offset means the chunk has no dictionary page, so the field stays unset.
  if (chunk.dictionary_page_offset >= 0) md.dictionary_page_offset = start + chunk.dictionary_page_offset;
  pq::Statistics st;
  st.null_count = chunk.statistics.null_count;
  st.min_value = chunk.statistics.min_value;
  st.max_value = chunk.statistics.max_value;
  // The exactness flags are set only when a minimum exists, which means they are absent for a
  // column with no min/max, for example one that is all null.
  if (st.min_value) st.is_min_value_exact = st.is_max_value_exact = true;
  md.statistics = st;
  // A dictionary-page entry is listed only if dictionary pages were written. Data pages are
  // counted as RLE_DICTIONARY when dictionary-encoded and as PLAIN otherwise.
  if (chunk.dictionary_pages)
    md.encoding_stats.push_back(
        {pq::PageType::DICTIONARY_PAGE, pq::Encoding::PLAIN, static_cast<std::int32_t>(chunk.dictionary_pages)});
  md.encoding_stats.push_back({pq::PageType::DATA_PAGE,
                               chunk.dictionary_encoded ? pq::Encoding::RLE_DICTIONARY : pq::Encoding::PLAIN,
                               static_cast<std::int32_t>(chunk.data_pages)});
  pq::ColumnChunk cc;
  cc.file_offset = start;
  cc.meta_data = std::move(md);
  return cc;
}

namespace {

// The "pandas" key is refused because write_prepared always writes its own entry under that name,
// which would otherwise appear twice in the footer.
void check_metadata_keys(const ParquetTableMetadata& metadata) {
  for (const auto& key : metadata.keys())
    if (key == "pandas")
      throw InvalidValueError("Table metadata key " + quoted_form(key) + " is reserved for the column descriptions");
}

std::filesystem::path write_prepared(std::vector<PreparedColumn> cols, std::size_t n_rows,
                                     const std::filesystem::path& output, const ParquetWriteOptions& options,
                                     const ParquetTableMetadata& metadata) {
  // These checks run before the output file is opened, so a refused table leaves nothing behind.
  check_metadata_keys(metadata);
  // With an index, a row-number column named __index_level_0__ is appended last, so a user column
  // of that name would collide with it.
  if (options.index) {
    for (const auto& c : cols)
      if (c.name == "__index_level_0__")
        throw InvalidValueError("Duplicate column name for Parquet: " + quoted_form(c.name));
    cols.push_back(row_number_column());
  }
  ChunkSettings settings;
  settings.codec = resolve_codec(options.compression);
  settings.data_page_bytes = std::max<std::size_t>(1, options.data_page_bytes);
  settings.use_dictionary = options.use_dictionary;
  settings.dictionary_page_bytes = options.dictionary_page_bytes;
  const auto starts = row_group_starts(cols, n_rows, options);
  // A threads option of 0 means the process-wide thread budget is used.
  unsigned threads = options.threads ? options.threads : thread_budget();

  // Chunks in flight (running or waiting to be written) take memory beside the table: keep
  // them within a quarter of the table (at least 64 MiB), whatever the number of cores.
  double row_bytes = 0;
  for (const auto& c : cols) row_bytes += c.bytes_per_row;
  // The first group is the largest, so its size bounds every chunk. The per-chunk estimate is that
  // group's bytes split evenly over the columns. For example, with 10000000 rows of 40 bytes in 5
  // columns and groups of 1000000 rows, chunk_bytes is 8000000, the budget is 100000000, fits is
  // 12, and with 8 threads the window is 12.
  const double rows_per_group =
      n_rows ? static_cast<double>(std::min(n_rows, starts.size() > 1 ? starts[1] : n_rows)) : 1;
  const double chunk_bytes =
      std::max(1.0, rows_per_group * row_bytes / static_cast<double>(std::max<std::size_t>(1, cols.size())));
  const double budget = std::max(64.0 * (1 << 20), static_cast<double>(n_rows) * row_bytes / 4);
  const auto fits = static_cast<std::size_t>(std::max(1.0, budget / chunk_bytes));
  const std::size_t window = std::clamp<std::size_t>(fits, 1, std::size_t{threads} * 2);
  // Threads are capped at the window, so no more chunks are encoded at once than may be held.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, window));

  // n_groups is zero for an empty table; the file then holds only the magic and a footer with no
  // row groups.
  const std::size_t n_groups = starts.size() - 1;

  pq::FileMetaData fmd;
  fmd.version = 2;
  fmd.num_rows = static_cast<std::int64_t>(n_rows);
  fmd.created_by = kCreatedBy;
  fmd.row_groups.resize(n_groups);
  // This vector is written only by the in-order write step and read once all chunks are done.
  std::vector<std::uint8_t> binary(cols.size(), 0);  // text columns holding invalid UTF-8

  // Chunk t is row group t / n_cols, column t % n_cols.
  const std::size_t n_cols = cols.size();
  core::OutputFile file(output);
  file.write("PAR1");
  // The first callback encodes chunk t on a worker and reads only shared, unchanging inputs. The
  // second receives the chunks in order of t on the calling thread, so it alone touches fmd,
  // binary and file without locking. With no columns there are zero tasks, so the divisions by
  // n_cols never run.
  core::ordered_pipeline(
      n_groups * n_cols, window, threads,
      [&](std::size_t t) {
        const std::size_t g = t / n_cols;
        return encode_chunk(cols[t % n_cols], starts[g], starts[g + 1], settings);
      },
      [&](std::size_t t, EncodedChunk chunk) {
        // A cancelled job stops between chunks; the unfinished file goes with `file`.
        core::check_cancelled();
        const std::size_t g = t / n_cols;
        pq::RowGroup& rg = fmd.row_groups[g];
        // The offset is taken before writing, so it is where this chunk's bytes begin.
        const auto start = static_cast<std::int64_t>(file.offset());
        // The first column of each group starts that group's entry; the later columns of the group
        // only add to it. total_compressed_size is set to 0 here so that the dereference below has
        // a value.
        if (t % n_cols == 0) {
          rg.num_rows = static_cast<std::int64_t>(starts[g + 1] - starts[g]);
          rg.file_offset = start;
          rg.total_compressed_size = 0;
          // The ordinal field is 16-bit, so groups past 32767 are left without one.
          if (g <= INT16_MAX) rg.ordinal = static_cast<std::int16_t>(g);
        }
        file.write(chunk.bytes);
        rg.columns.push_back(column_chunk(cols[t % n_cols], chunk, start, settings.codec));
        if (chunk.invalid_utf8) binary[t % n_cols] = 1;
        rg.total_byte_size += chunk.total_uncompressed_size;
        *rg.total_compressed_size += static_cast<std::int64_t>(chunk.bytes.size());
      });
  // The schema and the pandas description come last: a text column found to hold invalid
  // UTF-8 is declared as byte strings.
  for (std::size_t c = 0; c < n_cols; ++c)
    if (binary[c]) {
      // Dropping the String logical kind makes leaf_schema write a plain BYTE_ARRAY without the
      // UTF8 annotation. This must run before the schema and the pandas entry are built below.
      cols[c].logical = Logical::None;
      cols[c].pandas_type = "bytes";
    }
  // The root element heads a flat schema whose leaves follow in the same order as each row group's
  // column chunks.
  pq::SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<std::int32_t>(n_cols);
  fmd.schema.push_back(root);
  for (const auto& c : cols) fmd.schema.push_back(leaf_schema(c));
  // The pandas entry comes first, then each user key with its value as JSON text;
  // check_metadata_keys has already ruled out a second "pandas" key.
  fmd.key_value_metadata.push_back({"pandas", pandas_metadata(cols, n_rows, options.index, metadata)});
  for (const auto& [key, value] : metadata) fmd.key_value_metadata.push_back({key, value_to_json(value)});
  fmd.column_orders.assign(n_cols, 1);  // TYPE_ORDER: min/max follow each type's order
  const std::string footer = pq::serialize(fmd);
  file.write(footer);
  // The footer is followed by its length in four bytes and the closing magic, so a reader can
  // locate the footer from the end of the file.
  const auto len = static_cast<std::uint32_t>(footer.size());
  std::string tail(4, '\0');
  std::memcpy(tail.data(), &len, 4);
  file.write(tail + "PAR1");
  // The file is committed only after the closing magic, so every earlier throw leaves the write
  // uncommitted.
  file.commit();
  return output;
}

// Checks the engine and codec names, and refuses an existing path unless overwrite is set. Because
// symlink_status is used, a symbolic link counts as existing even if its target is missing.
void check_output(const std::filesystem::path& output, const ParquetWriteOptions& options) {
  validate_parquet_write_options(options);
  std::error_code ec;
  if (!options.overwrite && std::filesystem::exists(std::filesystem::symlink_status(output, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(output));
}

}  // namespace

}  // namespace Tavelin_Halvern::parquet_writer

namespace Tavelin_Halvern {

// Output and options are checked before any column is prepared, so a bad codec or an existing file
// fails before any work is done. prepare_vectors fills n_rows from the columns.
std::filesystem::path write_parquet_table(const std::vector<std::string>& names, const VariableMap& columns,
                                          const std::filesystem::path& output, const ParquetWriteOptions& options,
                                          const ParquetTableMetadata& metadata) {
  parquet_writer::check_output(output, options);
  std::size_t n_rows = 0;
  auto cols = parquet_writer::prepare_vectors(names, columns, n_rows);
  return parquet_writer::write_prepared(std::move(cols), n_rows, output, options, metadata);
}

std::filesystem::path write_parquet_table(const std::vector<std::string>& names, const VariableMap& columns,
                                          const std::vector<ParquetConstantColumn>& constants,
                                          const std::filesystem::path& output, const ParquetWriteOptions& options,
                                          const ParquetTableMetadata& metadata) {
  // Names are checked across vectors and constants together, because the constants are appended
  // after the vector columns and must not repeat any of their names.
  parquet_writer::check_output(output, options);
  std::vector<std::string> all = names;
  for (const auto& c : constants) all.push_back(c.name);
  parquet_writer::check_names_unique(all);
  std::size_t n_rows = 0;
  auto cols = parquet_writer::prepare_vectors(names, columns, n_rows);
  for (const auto& c : constants) cols.push_back(parquet_writer::constant_column(c.name, c.value));
  return parquet_writer::write_prepared(std::move(cols), n_rows, output, options, metadata);
}

std::filesystem::path write_parquet_table(const ColumnTable& table, const std::filesystem::path& output,
                                          const ParquetWriteOptions& options, const ParquetTableMetadata& metadata) {
  // Here n_rows comes from the table itself, and prepare_table checks each column against it.
  parquet_writer::check_output(output, options);
  std::size_t n_rows = 0;
  auto cols = parquet_writer::prepare_table(table, n_rows);
  return parquet_writer::write_prepared(std::move(cols), n_rows, output, options, metadata);
}

}  // namespace Tavelin_Halvern
