#pragma once
// MATLAB keeps arrays in column-major order, the value model in row-major order. These
// reorder n-dimensional data between the two; two dimensions go through a cache-blocked
// transpose, because large matrices are the common case.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern::mat {

/// src: column-major elements of `shape`; dst: the same elements row-major.
template <class T>
void to_rowmajor(const T* src, T* dst, const Shape& shape) {
  std::size_t total = 1;
  for (auto d : shape) total *= d;
  if (total == 0) return;
  if (shape.size() <= 1) {
    for (std::size_t i = 0; i < total; ++i) dst[i] = src[i];
    return;
  }
  if (shape.size() == 2) {
    const std::size_t m = shape[0], n = shape[1];
    constexpr std::size_t B = 32;
    for (std::size_t i0 = 0; i0 < m; i0 += B) {
      const std::size_t i1 = i0 + B < m ? i0 + B : m;
      for (std::size_t j0 = 0; j0 < n; j0 += B) {
        const std::size_t j1 = j0 + B < n ? j0 + B : n;
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0; j < j1; ++j) dst[i * n + j] = src[i + j * m];
      }
    }
    return;
  }
  // General case: walk dst in row-major order, keep the column-major source offset.
  const std::size_t k = shape.size();
  std::vector<std::size_t> stride(k), idx(k, 0);
  std::size_t s = 1;
  for (std::size_t d = 0; d < k; ++d) {
    stride[d] = s;
    s *= shape[d];
  }
  std::size_t off = 0;
  for (std::size_t out = 0; out < total; ++out) {
    dst[out] = src[off];
    for (std::size_t d = k; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        off += stride[d];
        break;
      }
      off -= stride[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
}

/// src: row-major elements of `shape`; dst: the same elements column-major.
template <class T>
void to_colmajor(const T* src, T* dst, const Shape& shape) {
  Shape reversed(shape.rbegin(), shape.rend());
  to_rowmajor(src, dst, reversed);
}

/// Calls `go` with a value of the plain word type of `itemsize` bytes (1, 2, 4, 8 or 16);
/// false for any other width.
template <class F>
bool with_word_type(std::size_t itemsize, F&& go) {
  struct B16 {
    std::uint64_t a, b;
  };
  switch (itemsize) {
    case 1: go(std::uint8_t{}); return true;
    case 2: go(std::uint16_t{}); return true;
    case 4: go(std::uint32_t{}); return true;
    case 8: go(std::uint64_t{}); return true;
    case 16: go(B16{}); return true;
    default: return false;
  }
}

/// An n x n matrix of `itemsize`-byte elements transposed where it lies, tile by tile: a large
/// square matrix then needs no second buffer (for square shapes, column-major to row-major and
/// back are the same swap). Returns false for an element size it does not handle.
inline bool transpose_square_in_place(std::byte* p, std::size_t n, std::size_t itemsize) {
  auto go = [&](auto tag) {
    using T = decltype(tag);
    T* a = reinterpret_cast<T*>(p);
    constexpr std::size_t B = 32;
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
      const std::size_t i1 = i0 + B < n ? i0 + B : n;
      for (std::size_t j0 = i0; j0 < n; j0 += B) {
        const std::size_t j1 = j0 + B < n ? j0 + B : n;
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0 == i0 ? i + 1 : j0; j < j1; ++j) std::swap(a[i * n + j], a[j * n + i]);
      }
    }
  };
  return with_word_type(itemsize, go);
}

/// Byte-level reorder by element size (1, 2, 4, 8, 16 bytes, anything else element-wise).
inline void reorder_bytes(const std::byte* src, std::byte* dst, const Shape& shape, std::size_t itemsize, bool to_row) {
  auto go = [&](auto tag) {
    using T = decltype(tag);
    if (to_row)
      to_rowmajor(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), shape);
    else
      to_colmajor(reinterpret_cast<const T*>(src), reinterpret_cast<T*>(dst), shape);
  };
  if (with_word_type(itemsize, go)) return;
  // Other widths (fixed-width texts): reorder an index, then copy.
  std::size_t total = 1;
  for (auto d : shape) total *= d;
  std::vector<std::size_t> ids(total), perm(total);
  for (std::size_t i = 0; i < total; ++i) ids[i] = i;
  if (to_row)
    to_rowmajor(ids.data(), perm.data(), shape);
  else
    to_colmajor(ids.data(), perm.data(), shape);
  for (std::size_t i = 0; i < total; ++i) std::memcpy(dst + i * itemsize, src + perm[i] * itemsize, itemsize);
}

}  // namespace Tavelin_Halvern::mat
