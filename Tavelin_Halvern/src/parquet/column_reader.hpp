#pragma once
// Decodes one column chunk: straight into the column's output slots for flat columns, or into
// levels and values for the nested assembly.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parquet/logical.hpp"
#include "parquet/schema.hpp"

namespace Tavelin_Halvern::parquet {

struct ChunkInput {
  std::span<const std::uint8_t> bytes;  ///< the chunk's pages
  CompressionCodec codec = CompressionCodec::UNCOMPRESSED;
  const SchemaNode* leaf = nullptr;
  const LeafType* type = nullptr;
  std::size_t rows = 0;                 ///< rows of the row group
  std::uint64_t num_values = 0;         ///< level entries the metadata announces
  std::size_t budget_bytes = SIZE_MAX;  ///< bound for what one chunk may allocate (dictionaries)
  /// Bytes of text and byte strings copied out of dictionaries so far, shared by every chunk of
  /// the file and bounded by `budget_bytes`: one long dictionary value repeated in every row
  /// must not multiply into an impossible allocation.
  std::atomic<std::size_t>* dictionary_bytes = nullptr;
};

/// A flat (top-level, not repeated) column: writes `rows` elements at `out`, typed as the
/// leaf's dtype (bool, integers, float, double, int64 timestamps) or `Value` for objects.
/// Nulls: NaN for floats, NaT for timestamps, absent for objects, 0 otherwise, and 0 in `valid`
/// (given for optional columns: one byte per row).
void read_flat_chunk(const ChunkInput& in, void* out, std::uint8_t* valid);

/// Whether a flat leaf is read as a compact text column (`read_text_chunk`).
bool is_text_leaf(const LeafType& t);

/// One column chunk of a text leaf, kept compact: dictionary-encoded (the chunk's dictionary and
/// its codes) when every data page is, else plain. Null rows are empty texts (code 0 when coded)
/// and 0 in `valid` (given for optional columns: one byte per row). `validity` is not filled.
struct TextChunk {
  bool coded = false;
  TextColumn texts;
  /// When given, a coded piece's codes go here, its rows' place in codes for the whole column,
  /// and `texts` keeps only the dictionary. Cleared when the piece turns plain.
  std::uint32_t* codes_out = nullptr;
  std::size_t rows = 0;  ///< rows read
  bool external() const { return coded && codes_out; }
  std::size_t size() const { return external() ? rows : texts.size(); }
  /// Moves codes written to `codes_out` into the piece's own (its first `n` rows).
  void own_codes(std::size_t n) {
    if (external()) texts.codes.assign(codes_out, codes_out + n);
    codes_out = nullptr;
  }
};
void read_text_chunk(const ChunkInput& in, TextChunk& out, std::uint8_t* valid);

/// The pieces of one column, row group after row group, as one text column: the dictionaries
/// unified when every piece is coded, else plain. `valid` (empty or one byte per row) becomes
/// the column's validity when a row is null. `codes` is the buffer the pieces' `codes_out`
/// point into (empty when they have none): the column's codes are made in it, in place.
TextColumn join_text_chunks(std::vector<TextChunk>& pieces, const std::vector<std::uint8_t>& valid,
                            std::size_t budget_bytes, std::vector<std::uint32_t>& codes);

/// Levels and the non-null values of a leaf inside a nested field.
struct LeafStream {
  std::vector<std::uint32_t> def, rep;
  std::vector<Value> values;
};
/// Appends the chunk's entries; fails when they would exceed `max_entries` in total.
void read_leaf_stream(const ChunkInput& in, LeafStream& out, std::size_t max_entries);

}  // namespace Tavelin_Halvern::parquet
