#pragma once
// Pieces shared by the MAT reader units.

#include <string>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern::mat {

/// A one-element value as a plain Python-like scalar: integers as int64 (uint64 beyond its
/// range stays uint64), floats as float64, complex as complex128, booleans as bool.
Scalar plain_scalar(const Scalar& s);

/// A scalar as a 0-d array of its own element type.
Array scalar_to_array(const Scalar& s);

/// Nests row-major values of `shape` into sequences, one per row of the first dimension.
Value nest_rows(const std::vector<Value>& values, const Shape& shape);

/// Texts (rows of a char array) as the reader yields them: one text when `outer` holds one
/// row, else a fixed-width text array of `width` characters with the squeezed `outer` shape.
Value texts_to_value(const std::vector<std::u32string>& texts, const std::vector<std::size_t>& outer,
                     std::size_t width);

/// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

/// Deepest nesting of cells and structs the classic reader follows.
inline constexpr int kMaxClassicDepth = 128;

}  // namespace Tavelin_Halvern::mat
