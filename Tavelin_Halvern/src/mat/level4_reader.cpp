// Level-4 MAT files: a sequence of matrices, each a 20-byte header (type, rows, columns,
// imaginary flag, name length), its name and its data, in the byte order of the writer.

#include "Tavelin_Halvern/printed.hpp"
#include "mat/classic.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern::mat {

// Reads matrices one after another until the input is used up. Each header's five words are
// swapped when the first word shows that the file's byte order differs from this machine's, and a
// fault inside a matrix's data is rethrown with the variable's name.
MatFile read_level4(const Input& in, const std::string& display) {
  MatFile mf;
  mf.path = display;
  mf.format = "classic";
  std::uint8_t first[4];
  in.read_at(0, first, 4);
  std::int32_t mopt0;
  std::memcpy(&mopt0, first, 4);
  // A type read in this machine's order lies between 0 and 4999, so any other value means every
  // word is swapped. Example on a little-endian machine: type 10 written big-endian reads as
  // 167772160, far past 5000, so headers and values are swapped.
  const bool big = !(mopt0 == 0 || (mopt0 > 0 && mopt0 <= 5000));
  auto src = in.open(0, in.size());
  Cursor c(*src, in.size());
  while (c.left() > 0) {
    std::int32_t h[5];
    c.read(h, sizeof h);
    if (big)
      for (auto& x : h) x = byteswap_value(x);
    const std::int32_t mopt = h[0], mrows = h[1], ncols = h[2], imagf = h[3], namlen = h[4];
    if (mopt < 0 || mopt > 4999) throw Bad("bad level-4 matrix type " + std::to_string(mopt));
    // These are the type's four decimal digits. Example: 51 gives M=0, O=0, P=5 (uint8 data) and
    // T=1 (text).
    const int M = mopt / 1000, O = mopt / 100 % 10, P = mopt / 10 % 10, T = mopt % 10;
    if (M > 1) throw Bad("VAX and Cray number formats are not supported");
    if (O != 0) throw Bad("O in MOPT integer should be 0, wrong format?");
    // P indexes the six entries of kP, and T selects numeric (0), text (1) or sparse (2), so any
    // larger digit is rejected.
    if (P > 5 || T > 2) throw Bad("bad level-4 matrix type " + std::to_string(mopt));
    if (mrows < 0 || ncols < 0 || namlen < 1) throw Bad("bad level-4 matrix header");
    c.need(static_cast<std::size_t>(namlen));
    std::string name(static_cast<std::size_t>(namlen), '\0');
    c.read(name.data(), name.size());
    auto nb = name.find_first_not_of('\0');
    // Leading and trailing NUL bytes are dropped, so "ab\0" becomes "ab" and a name made only of
    // NULs becomes empty.
    name = nb == std::string::npos ? std::string() : name.substr(nb, name.find_last_not_of('\0') - nb + 1);
    name = latin1_to_utf8(name);

    static const DType kP[] = {DType::Float64, DType::Float32, DType::Int32, DType::Int16, DType::UInt16, DType::UInt8};
    const DType dt = kP[P];
    const std::vector<std::size_t> dims{static_cast<std::size_t>(mrows), static_cast<std::size_t>(ncols)};
    const std::size_t numel = product(dims);
    // Reads one part (real or imaginary) as a flat array of numel values of the type's width,
    // swapping bytes when the file is swapped; the callers apply the two-dimensional shape
    // afterwards.
    auto read_part = [&] {
      const std::size_t w = dtype_size(dt);
      c.need(checked_mul(numel, w));
      Array a(dt, Shape{numel});
      c.read(a.raw_data(), numel * w);
      if (big && w > 1) swap_in_place(a.raw_data(), numel, w);
      return a;
    };
    Value value;
    // A fault in the data names the variable it was found in.
    try {
      Array re = read_part();
      if (T == 1) {  // text: each element a character code
        // The imaginary part of text is read and dropped, so the cursor still ends at the next
        // matrix.
        if (imagf == 1) read_part();
        std::vector<std::uint32_t> codes(numel);
        for (std::size_t i = 0; i < numel; ++i) {
          // The low byte of the number, as numpy's cast gives it; NaN and numbers beyond the
          // 64-bit range (which no writer stores as text) read as code 0.
          const double d = re.as_double(i);
          // Example: 65.0 gives 65; 321.0 becomes int64 321, whose low byte is 65; -1.0 gives 255.
          codes[i] = d > -9.2e18 && d < 9.2e18 ? static_cast<std::uint8_t>(static_cast<std::int64_t>(d)) : 0;
        }
        value = chars_to_value(codes, dims, false);
      } else if (T == 2) {  // sparse: rows of (i, j, re[, im]), the last row the dimensions
        if (imagf == 1) read_part();
        // The stored matrix is column-major: column 0 holds the 1-based row indices, column 1 the
        // column indices, column 2 the real values and column 3 any imaginary ones, and its last
        // row holds m and n.
        if (mrows < 1 || (ncols != 3 && ncols != 4)) throw Bad("bad level-4 sparse matrix");
        const std::size_t nnz = static_cast<std::size_t>(mrows) - 1, rows = static_cast<std::size_t>(mrows);
        // Example: mrows 3 and ncols 3 give nnz 2; m sits at index 2, n at index 5, and the
        // entries' real values at indices 6 and 7.
        const double m = re.as_double(nnz), n = re.as_double(rows + nnz);
        // The test is written negated so that NaN fails too; m and n must stay below 2^31.
        if (!(m >= 0 && n >= 0 && m < 2147483648.0 && n < 2147483648.0)) throw Bad("bad level-4 sparse dimensions");
        Array row(DType::Int64, Shape{nnz}), col(DType::Int64, Shape{nnz});
        Array data(ncols == 4 ? DType::Complex128 : DType::Float64, Shape{nnz});
        for (std::size_t k = 0; k < nnz; ++k) {
          const double i = re.as_double(k), j = re.as_double(rows + k);
          if (!(i >= 1 && i <= m && j >= 1 && j <= n)) throw Bad("level-4 sparse index out of range");
          // Indices become 0-based here, and a fractional index is truncated toward zero.
          row.data<std::int64_t>()[k] = static_cast<std::int64_t>(i) - 1;
          col.data<std::int64_t>()[k] = static_cast<std::int64_t>(j) - 1;
          if (ncols == 4)
            data.data<std::complex<double>>()[k] = {re.as_double(2 * rows + k), re.as_double(3 * rows + k)};
          else
            data.data<double>()[k] = re.as_double(2 * rows + k);
        }
        Array shape(DType::Int64, Shape{2});
        shape.data<std::int64_t>()[0] = static_cast<std::int64_t>(m);
        shape.data<std::int64_t>()[1] = static_cast<std::int64_t>(n);
        std::string desc = "<" + std::to_string(static_cast<std::int64_t>(m)) + "x" +
                           std::to_string(static_cast<std::int64_t>(n)) + " sparse matrix of type " +
                           quoted_form(data.dtype_name()) + " with " + std::to_string(nnz) +
                           " stored elements in COOrdinate format>";
        StructMap payload{{"shape", Value(shape)}, {"row", Value(row)}, {"col", Value(col)}, {"data", Value(data)}};
        value = Value(Other{"sparse", desc, std::make_shared<const Value>(Value(std::move(payload)))});
      } else if (imagf == 1) {
        Array im = read_part();
        value = finish_numeric(combine_complex(re, im), dims);
      } else {
        value = finish_numeric(std::move(re), dims);
      }
    } catch (const Bad& e) {
      throw Bad("variable " + quoted_form(name) + ": " + e.what());
    }
    // Names starting with "__" go to the metadata; a later matrix with the same name replaces an
    // earlier one.
    if (name.rfind("__", 0) == 0)
      mf.meta.insert_or_assign(name, std::move(value));
    else
      mf.variables.insert_or_assign(name, std::move(value));
  }
  return mf;
}

}  // namespace Tavelin_Halvern::mat
