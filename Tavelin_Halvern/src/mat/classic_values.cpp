// The values both levels of the classic MAT reader build from column-major data.

#include <algorithm>

#include "core/utf8.hpp"
#include "mat/array_order.hpp"
#include "mat/classic.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern::mat {

// Empty dims give 1. For example, {2,3,4} gives 24.
std::size_t product(const std::vector<std::size_t>& dims) {
  std::size_t n = 1;
  for (auto d : dims) n = checked_mul(n, d);
  return n;
}

// For example, {1,5,1,3} gives {5,3}, and all ones give an empty shape.
Shape squeezed(const std::vector<std::size_t>& dims) {
  Shape s;
  for (auto d : dims)
    if (d != 1) s.push_back(d);
  return s;
}

void swap_in_place(std::byte* p, std::size_t count, std::size_t width) {
  // Reverses the bytes of each of count elements of width bytes, turning big-endian into
  // little-endian or back.
  for (std::size_t i = 0; i < count; ++i, p += width) std::reverse(p, p + width);
}

Raw raw_of(Array a) {
  Raw r;
  r.dtype = a.dtype();
  r.count = a.size();
  r.owned = std::move(a);
  return r;
}

Value finish_numeric(Raw&& raw, const std::vector<std::size_t>& dims) {
  const std::size_t n = raw.count;
  // Array() is the empty float64 vector the reader yields for every empty array.
  if (n == 0) return Value(Array());
  const std::size_t w = dtype_size(raw.dtype);
  if (n == 1) {
    // The single element is copied into a one-element array so that it can be read out as a scalar
    // of its own dtype.
    Array one(raw.dtype, Shape{1});
    std::memcpy(one.raw_data(), raw.data(), w);
    return Value(plain_scalar(one.element(0).scalar()));
  }
  Shape s = squeezed(dims);
  // At most one dimension remains after squeezing, so column-major and row-major orders coincide.
  // The data is reshaped, adopted through its owner without copying, or copied from a bare view.
  if (s.size() <= 1) {
    if (!raw.view) return Value(raw.owned.reshaped(Shape{n}));
    if (raw.owner) return Value(Array::over(raw.dtype, Shape{n}, raw.owner, const_cast<std::byte*>(raw.view)));
    Array out = Array::uninitialized(raw.dtype, Shape{n});
    std::memcpy(out.raw_data(), raw.view, n * w);
    return Value(out);
  }
  // A square matrix whose bytes are the reader's own (a decoded block, or an array read for it
  // alone) is reordered where it lies: a large matrix then never exists twice.
  if (s.size() == 2 && s[0] == s[1]) {
    // Only bytes the reader may write qualify: a view with an owner, or the owned array. A view
    // without an owner yields nullptr and falls through to the copy.
    std::byte* mine = raw.owner ? const_cast<std::byte*>(raw.view) : raw.view ? nullptr : raw.owned.raw_data();
    // When the in-place transpose reports failure, the general reordering below copies instead.
    if (mine && transpose_square_in_place(mine, s[0], w))
      return Value(raw.owner ? Array::over(raw.dtype, s, raw.owner, mine) : raw.owned.reshaped(s));
  }
  Array out = Array::uninitialized(raw.dtype, s);
  reorder_bytes(raw.data(), out.raw_data(), s, w, true);
  return Value(out);
}

Value finish_numeric(Array colmajor, const std::vector<std::size_t>& dims) {
  return finish_numeric(raw_of(std::move(colmajor)), dims);
}

std::vector<Value> values_rowmajor(std::vector<Value>& colmajor, const Shape& s) {
  if (s.size() <= 1) return std::move(colmajor);
  // Indices 0..n-1 are reordered like data, so perm[i] is the column-major position of row-major
  // element i.
  std::vector<std::size_t> ids(colmajor.size()), perm(colmajor.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  to_rowmajor(ids.data(), perm.data(), s);
  std::vector<Value> out(colmajor.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::move(colmajor[perm[i]]);
  return out;
}

Value chars_to_value(const std::vector<std::uint32_t>& codes, const std::vector<std::size_t>& dims, bool utf16) {
  const std::size_t n = codes.size();
  if (n == 0) return Value(Array());
  // Column-major with the text length last means character l of text r lies at base[r] + l * rows.
  // For example, dims {3,4} give 3 texts of 4 characters, and character 1 of text 0 lies at 3.
  const std::size_t len = dims.back();
  std::vector<std::size_t> outer(dims.begin(), dims.end() - 1);
  const std::size_t rows = n / len;
  std::vector<std::size_t> ids(rows), base(rows);
  for (std::size_t i = 0; i < rows; ++i) ids[i] = i;
  // base[r] is the column-major offset, within the outer dims, of the r-th text in row-major
  // order.
  to_rowmajor(ids.data(), base.data(), outer);
  std::vector<std::u32string> texts(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    auto& t = texts[r];
    t.reserve(len);
    for (std::size_t l = 0; l < len; ++l) {
      std::uint32_t c = codes[base[r] + l * rows];
      // A high surrogate followed by a low one becomes one code point. For example, D83D then DE00
      // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (utf16 && c >= 0xD800 && c <= 0xDBFF && l + 1 < len) {
        std::uint32_t lo = codes[base[r] + (l + 1) * rows];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          t.push_back(0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
          ++l;
          continue;
        }
      }
      // Lone surrogates and values past U+10FFFF become U+FFFD.
      if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
      t.push_back(c);
    }
  }
  return texts_to_value(texts, outer, len);
}

Array combine_complex(const Array& re, const Array& im) {
  const std::size_t n = re.size();
  // Only two float32 parts make complex64; every other pair is widened through as_double into
  // complex128.
  if (re.dtype() == DType::Float32 && im.dtype() == DType::Float32) {
    Array out = Array::uninitialized(DType::Complex64, Shape{n});
    auto* o = out.data<std::complex<float>>();
    const float* r = re.data<float>();
    const float* i = im.data<float>();
    for (std::size_t k = 0; k < n; ++k) o[k] = {r[k], i[k]};
    return out;
  }
  Array out = Array::uninitialized(DType::Complex128, Shape{n});
  auto* o = out.data<std::complex<double>>();
  for (std::size_t k = 0; k < n; ++k) o[k] = {re.as_double(k), im.as_double(k)};
  return out;
}

Value texts_to_value(const std::vector<std::u32string>& texts, const std::vector<std::size_t>& outer,
                     std::size_t width) {
  Shape s = squeezed(outer);
  // A single text whose outer dims all squeeze away becomes a plain UTF-8 string with its trailing
  // NUL padding trimmed.
  if (s.empty() && texts.size() == 1) {
    std::u32string t = texts[0];
    while (!t.empty() && t.back() == 0) t.pop_back();
    std::string out;
    for (char32_t c : t) utf8::append(out, c);
    return Value(out);
  }
  // Texts whose outer dims squeeze to nothing but that number more than one become a
  // one-dimensional array. Each text is copied up to width characters.
  if (s.empty()) s = Shape{texts.size()};
  Array a(DType::Unicode, s, width);
  char32_t* p = a.data<char32_t>();
  for (std::size_t i = 0; i < texts.size(); ++i)
    std::copy(texts[i].begin(), texts[i].begin() + static_cast<std::ptrdiff_t>(std::min(width, texts[i].size())),
              p + i * width);
  return Value(a);
}

}  // namespace Tavelin_Halvern::mat
