#pragma once
// The MAT writer's entry for writers that hold a matrix as separate columns (the conversions'
// "data" matrix): MATLAB stores a matrix column-major, which is the columns one after another,
// so the matrix is written straight from them and never exists as one array.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Tavelin_Halvern/mat.hpp"

namespace Tavelin_Halvern::mat {

/// A rows × cols matrix of a numeric or boolean `dtype`, given column by column; or, for
/// dtype Object, a cell matrix whose column j holds the elements of the vector `cells(j)`.
struct ColumnMatrix {
  DType dtype = DType::Float64;
  std::size_t rows = 0, cols = 0;
  std::function<Array(std::size_t j)> cells;
  /// Column j as `rows` contiguous values of `dtype` when it is held so (written without a
  /// copy), else nullptr.
  std::function<const void*(std::size_t j)> stored;
  /// Writes values [first, first + n) of column j as `dtype` to dst (columns without `stored`).
  std::function<void(std::size_t j, std::size_t first, std::size_t n, void* dst)> fill;
};

/// One variable: a value as `write_mat_file` takes it, or a matrix by columns.
struct MatVariable {
  std::string name;
  std::variant<Value, ColumnMatrix> value;
};

/// MATLAB dimensions of an array, as both writers store them: 0-d as 1×1, one dimension N as N×1
/// (0×0 when empty).
std::vector<std::size_t> matlab_dims(const Shape& shape);

/// The MATLAB class (mx…) and stored data type (mi…) of a numeric or boolean dtype: logicals as
/// uint8, complex as the class of its parts, datetimes as int64; false for other dtypes.
bool class_of(DType t, std::uint32_t& cls, std::uint32_t& mi);

/// `write_mat_file` over a list of variables. A ColumnMatrix is stored exactly as its row-major
/// rows × cols Array would be.
void write_mat_variables(const PathLike& path, const std::vector<MatVariable>& variables,
                         const WriteMatOptions& options);

/// The v7.3 writer (mat73_writer.cpp): the same variables as an HDF5 file behind MATLAB's 512-byte
/// header block, one dataset or group per variable.
void write_mat73_variables(const PathLike& path, const std::vector<MatVariable>& variables,
                           const WriteMatOptions& options);

/// The level-5 limit "auto" switches at: the largest element, in bytes, that a variable may make
/// (4 GiB - 1, the element's 32-bit size). Lowered by tests, which then need no 4 GiB of data;
/// returns the previous limit.
std::size_t set_level5_element_limit(std::size_t bytes);
std::size_t level5_element_limit();

/// Checks a `mat_version` option; InvalidValueError for anything but "5", "7.3" and "auto".
void check_mat_version(const std::string& version);

}  // namespace Tavelin_Halvern::mat
