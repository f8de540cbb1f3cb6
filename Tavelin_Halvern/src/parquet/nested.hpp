#pragma once
// Record assembly: the rows of a nested top-level field (STRUCT, LIST, MAP, repeated fields)
// as generic values, from the levels and values of its leaves.

#include <vector>

#include "parquet/column_reader.hpp"

namespace Tavelin_Halvern::parquet {

/// One value per row: structs as struct maps (fields in schema order), lists as sequences,
/// maps as sequences of [key, value] pairs, nulls as absent. `streams[i]` belongs to
/// `leaves[i]`; both are the leaves under `field` in schema order.
std::vector<Value> assemble_field(const SchemaNode& field, const std::vector<const SchemaNode*>& leaves,
                                  std::vector<LeafStream>& streams, std::size_t rows);

}  // namespace Tavelin_Halvern::parquet
