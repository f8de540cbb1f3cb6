/*
 * Converts generic values into one typed array. value_to_array dispatches on the kind of value.
 * sequence_to_array scans every element once and picks one path: a numeric or boolean array when
 * all elements are scalars, a fixed-width text array when texts mix only with scalars, a stacked
 * array one dimension higher when every element becomes an array of one shape and plain type, and
 * otherwise an array of general values. common_type and rank_of choose the element type for the
 * numeric paths, and store writes each scalar converted to that type. The two public functions
 * call each other, so nested sequences are converted depth first.
 */
#include "convert/sequence_array.hpp"

#include <cstring>

#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern::convert {

namespace {

// The order matters: std::max over ranks picks the widest kind among the inputs.
enum Rank { kBool = 0, kUInt, kInt, kFloat, kComplex };

// The numpy-like rank of a scalar's type and whether the values can share a plain array.
Rank rank_of(DType t) {
  // The checks run bool, complex, floating, signed; whatever passes none of them ranks kUInt.
  if (t == DType::Bool) return kBool;
  if (is_complex(t)) return kComplex;
  if (is_floating(t)) return kFloat;
  if (is_signed_integer(t)) return kInt;
  return kUInt;
}

// A list whose types are all identical keeps that type, so Float32 stays Float32 and Int8 stays
// Int8. Otherwise the widest rank picks a 64-bit type: {Int8, UInt16} gives Int64, {Bool, Float32}
// gives Float64. Mixed unsigned types also give Int64, never an unsigned type. types must not be
// empty, since front() is read.
DType common_type(const std::vector<DType>& types) {
  bool all_same = true;
  for (DType t : types) all_same &= t == types.front();
  if (all_same) return types.front();
  Rank r = kBool;
  for (DType t : types) r = std::max(r, rank_of(t));
  switch (r) {
    case kBool: return DType::Bool;
    case kUInt:
    case kInt: return DType::Int64;
    case kFloat: return DType::Float64;
    default: return DType::Complex128;
  }
}

// Writes s into slot i converted to out's dtype; no bound is checked, so i must be below the
// element count. A value becomes true when to_double is nonzero, and DateTime64ns copies the raw
// i64 field.
void store(Array& out, std::size_t i, const Scalar& s) {
  switch (out.dtype()) {
    case DType::Bool: out.data<bool>()[i] = s.to_double() != 0; break;
    case DType::Complex128: out.data<std::complex<double>>()[i] = s.to_complex(); break;
    case DType::Complex64: {
      auto c = s.to_complex();
      out.data<std::complex<float>>()[i] = {static_cast<float>(c.real()), static_cast<float>(c.imag())};
      break;
    }
    case DType::Float64: out.data<double>()[i] = s.to_double(); break;
    case DType::Float32: out.data<float>()[i] = static_cast<float>(s.to_double()); break;
    case DType::DateTime64ns: out.data<std::int64_t>()[i] = s.i64; break;
    default:
      // Integral element types are written here; any other remaining type leaves the slot as it
      // was.
      visit_dtype(out.dtype(), [&](auto t) {
        using T = decltype(t);
        if constexpr (std::is_integral_v<T>) {
          // Unsigned sources read u64 and integer or datetime sources read i64, so 64-bit values
          // keep their exact bits instead of passing through a double; anything else goes through
          // to_double.
          T v = (s.dtype == DType::UInt8 || s.dtype == DType::UInt16 || s.dtype == DType::UInt32 ||
                 s.dtype == DType::UInt64)
                    ? static_cast<T>(s.u64)
                : is_integer(s.dtype) || s.dtype == DType::DateTime64ns ? static_cast<T>(s.i64)
                                                                        : static_cast<T>(s.to_double());
          reinterpret_cast<T*>(out.raw_data())[i] = v;
        }
      });
  }
}

// Copies every element into a general-value array, the fallback when no typed layout fits.
Array objects_of(const Sequence& items) {
  std::vector<Value> v(items.begin(), items.end());
  return Array::from_values(std::move(v));
}

// Each element of a mixed text column gets its string: text unchanged, a scalar through
// format_scalar, anything else through value_form.
std::string text_of(const Value& v) {
  if (v.is_text()) return v.text();
  if (v.is_scalar()) return format_scalar(v.scalar());
  return value_form(v);
}

}  // namespace

// A scalar becomes a 0-d array of its own dtype. A text becomes a 0-d Unicode array whose width is
// its decoded code point count, raised to 1 so an empty text still has a width.
Array value_to_array(const Value& v) {
  if (v.is_array()) return v.array();
  if (v.is_sequence()) return sequence_to_array(v.sequence());
  if (v.is_scalar()) {
    Array a(v.scalar().dtype, Shape{});
    store(a, 0, v.scalar());
    return a;
  }
  if (v.is_text()) {
    Array a(DType::Unicode, Shape{}, std::max<std::size_t>(1, utf8::decode(v.text()).size()));
    a.set_text(0, v.text());
    return a;
  }
  Array a(DType::Object, Shape{});
  a.objects()[0] = v;
  return a;
}

Array sequence_to_array(const Sequence& items) {
  const std::size_t n = items.size();
  // An empty sequence gives a Float64 array of shape {0}.
  if (n == 0) return Array(DType::Float64, Shape{0});
  // all_array also accepts scalars, since they become 0-d arrays and stack like any other part.
  bool all_scalar = true, any_text = false, text_or_scalar = true, all_array = true;
  for (const auto& it : items) {
    all_scalar &= it.is_scalar();
    any_text |= it.is_text();
    text_or_scalar &= it.is_text() || it.is_scalar();
    all_array &= it.is_array() || it.is_scalar();
  }
  // Example: [1 as Int64, 2.5 as Float64] gives a Float64 array holding 1.0 and 2.5.
  if (all_scalar) {
    std::vector<DType> types;
    for (const auto& it : items) types.push_back(it.scalar().dtype);
    Array out(common_type(types), Shape{n});
    for (std::size_t i = 0; i < n; ++i) store(out, i, items[i].scalar());
    return out;
  }
  // Scalars among texts become text too. The width is the longest element in code points, e.g.
  // texts of 2 and 5 code points give width 5; it starts at 1.
  if (any_text && text_or_scalar) {
    std::vector<std::string> texts;
    std::size_t width = 1;
    for (const auto& it : items) {
      texts.push_back(text_of(it));
      width = std::max(width, utf8::decode(texts.back()).size());
    }
    Array out(DType::Unicode, Shape{n}, width);
    for (std::size_t i = 0; i < n; ++i) out.set_text(i, texts[i]);
    return out;
  }
  if (all_array) {
    // Elements of one common shape and plain types stack into one more dimension.
    std::vector<Array> parts;
    // Each element is converted recursively, so nested sequences are already arrays before shapes
    // are compared.
    for (const auto& it : items) parts.push_back(value_to_array(it));
    const Shape& shape = parts.front().shape();
    std::vector<DType> types;
    bool regular = true;
    for (const auto& p : parts) {
      // A text, bytes or object part, or any part of a different shape, sends the whole sequence
      // to the object fallback.
      regular &=
          p.shape() == shape && p.dtype() != DType::Object && p.dtype() != DType::Unicode && p.dtype() != DType::Bytes;
      types.push_back(p.dtype());
    }
    if (regular) {
      // The result shape is n followed by the part shape, e.g. three parts of shape {2, 4} give
      // {3, 2, 4}.
      Shape out_shape{n};
      out_shape.insert(out_shape.end(), shape.begin(), shape.end());
      const DType t = common_type(types);
      Array out(t, out_shape);
      const std::size_t per = parts.front().size();
      for (std::size_t i = 0; i < n; ++i) {
        // Parts not already of type t are converted with astype. Each part is then copied as one
        // row-major block of per elements at offset i * per * itemsize; empty parts copy nothing.
        Array src = parts[i].dtype() == t ? parts[i] : parts[i].astype(t);
        if (per) std::memcpy(out.raw_data() + i * per * out.itemsize(), src.raw_data(), per * out.itemsize());
      }
      return out;
    }
  }
  // Reached when elements mix kinds, hold other values, or don't stack.
  return objects_of(items);
}

}  // namespace Tavelin_Halvern::convert
