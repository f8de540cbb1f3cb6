#pragma once
// Decodes one column chunk: straight into the column's output slots for flat columns, or into
// levels and values for the nested assembly.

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
};

/// A flat (top-level, not repeated) column: writes `rows` elements at `out`, typed as the
/// leaf's dtype (bool, integers, float, double, int64 timestamps) or `Value` for objects.
/// Nulls: NaN for floats, NaT for timestamps, absent for objects, 0 otherwise, and 0 in `valid`
/// (given for optional columns: one byte per row).
void read_flat_chunk(const ChunkInput& in, void* out, std::uint8_t* valid);

/// Levels and the non-null values of a leaf inside a nested field.
struct LeafStream {
  std::vector<std::uint32_t> def, rep;
  std::vector<Value> values;
};
/// Appends the chunk's entries; fails when they would exceed `max_entries` in total.
void read_leaf_stream(const ChunkInput& in, LeafStream& out, std::size_t max_entries);

}  // namespace Tavelin_Halvern::parquet
