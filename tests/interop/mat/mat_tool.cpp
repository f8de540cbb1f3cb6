// Test driver for the MAT interop tests:
//   mat_tool dump FILE        prints what our reader yields, as JSON (variables and meta)
//   mat_tool write DIR        writes our sample files (compressed and not, level 5 and v7.3) into DIR
//   mat_tool rewrite SRC DEST VERSION   reads SRC and writes its variables to DEST as MAT VERSION
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;
using json = nlohmann::ordered_json;

namespace {

// JSON has no literal for NaN or the infinities, so they become strings and the dump stays
// parseable. Finite values pass through unchanged: -2.0 stays -2.0, while NAN becomes "nan".
json num(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return x;
}

// The JSON form follows the dtype. Booleans print as true or false, and both float widths are
// widened through to_double. Complex values become a two-element [real, imag] array, unsigned
// widths go through u64, and every other dtype goes through i64.
json scalar_json(const Scalar& s) {
  switch (s.dtype) {
    case DType::Bool: return s.b;
    case DType::Float64:
    case DType::Float32: return num(s.to_double());
    case DType::Complex64:
    case DType::Complex128: {
      auto z = s.to_complex();
      return json::array({num(z.real()), num(z.imag())});
    }
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    // Reading UInt64 from u64 prints UINT64_MAX as 18446744073709551615 rather than the value the
    // i64 field would give.
    case DType::UInt64: return s.u64;
    default: return s.i64;
  }
}

// Declared here because array_json and to_json call each other for object arrays nested inside
// values.
json to_json(const Value& v);

// Writes a single flat data list of a.size() entries beside the shape, so whoever reads the dump
// must apply the shape. Object elements recurse through to_json, unicode elements become strings,
// and all others go through scalar_json.
json array_json(const Array& a) {
  json data = json::array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.dtype() == DType::Object)
      data.push_back(to_json(a.objects()[i]));
    else if (a.dtype() == DType::Unicode)
      data.push_back(a.text_at(i));
    else
      data.push_back(scalar_json(a.element(i).scalar()));
  }
  return json{{"array", a.dtype_name()}, {"shape", a.shape()}, {"data", data}};
}

// Each value gets a single tag key: map, list, text, bytes, absent, other or array. Scalar is the
// fall-through, so these tests must all come first, because the last branch calls v.scalar()
// without checking for a scalar.
json to_json(const Value& v) {
  if (v.is_map()) {
    json m = json::array();
    // Map entries are written as [key, value] pairs inside an array, which keeps the reader's
    // entry order in the dump.
    for (const auto& [k, x] : v.map()) m.push_back(json::array({k, to_json(x)}));
    return json{{"map", m}};
  }
  if (v.is_sequence()) {
    json l = json::array();
    for (const auto& x : v.sequence()) l.push_back(to_json(x));
    return json{{"list", l}};
  }
  if (v.is_text()) return json{{"text", v.text()}};
  if (v.is_bytes()) return json{{"bytes", v.bytes().data}};
  if (v.is_absent()) return json{{"absent", true}};
  if (v.is_other()) return json{{"other", v.other().kind}};
  if (v.is_array()) return array_json(v.array());
  const Scalar& s = v.scalar();
  // Bool is tested first, so every dtype that is neither complex nor floating is labelled "int",
  // signed or unsigned.
  const char* kind = s.dtype == DType::Bool ? "bool"
                     : is_complex(s.dtype)  ? "complex"
                     : is_floating(s.dtype) ? "float"
                                            : "int";
  return json{{"scalar", kind}, {"value", scalar_json(s)}};
}

template <class T>
Array vec(std::vector<T> v) {
  return Array::from_vector(v);
}

// Builds the variables that the write command stores: every integer width at its limits, a float
// NaN, complex values of both widths, scalars, UTF-8 and empty text, an empty array, a unicode
// array, a nested cell, a nested struct and a 3-D array.
StructMap samples() {
  StructMap m;
  m.insert_or_assign("vec", Value(vec<double>({1.5, -2.0, 3.25, NAN})));
  Array mat(DType::Float64, Shape{2, 3});
  // Fills the 2x3 buffer in storage order with 0.5, 1.5 … 5.5.
  for (int i = 0; i < 6; ++i) mat.data<double>()[i] = i + 0.5;
  m.insert_or_assign("mat", Value(mat));
  m.insert_or_assign("f32", Value(vec<float>({0.1f, 2.5f})));
  m.insert_or_assign("i8", Value(vec<std::int8_t>({-128, 0, 127})));
  m.insert_or_assign("u8", Value(vec<std::uint8_t>({0, 255})));
  m.insert_or_assign("i16", Value(vec<std::int16_t>({-32768, 32767})));
  m.insert_or_assign("u16", Value(vec<std::uint16_t>({0, 65535})));
  m.insert_or_assign("i32", Value(vec<std::int32_t>({INT32_MIN, INT32_MAX})));
  m.insert_or_assign("u32", Value(vec<std::uint32_t>({0, UINT32_MAX})));
  m.insert_or_assign("i64", Value(vec<std::int64_t>({INT64_MIN, INT64_MAX})));
  m.insert_or_assign("u64", Value(vec<std::uint64_t>({0, UINT64_MAX})));
  m.insert_or_assign("logical", Value(vec<bool>({true, false, true})));
  m.insert_or_assign("cplx", Value(vec<std::complex<double>>({{1, 2}, {-3, 0.5}})));
  m.insert_or_assign("cplx64", Value(vec<std::complex<float>>({{1, 2}, {3, 4}})));
  m.insert_or_assign("one", Value(Array::scalar<std::int64_t>(7)));
  m.insert_or_assign("flag", Value(Array::scalar<bool>(true)));
  m.insert_or_assign("text", Value(std::string("héllo wörld")));
  m.insert_or_assign("empty_text", Value(std::string()));
  m.insert_or_assign("empty", Value(Array()));
  // The last constructor argument, 5, equals the length of the longest entry set below, "cdefg".
  Array rows(DType::Unicode, Shape{3}, 5);
  rows.set_text(0, "ab");
  rows.set_text(1, "cdefg");
  rows.set_text(2, "h");
  m.insert_or_assign("rows", Value(rows));
  // A cell holding a vector, a text and a nested cell, so the writer has to recurse through object
  // arrays.
  m.insert_or_assign("cell",
                     Value(Array::from_values({Value(vec<double>({1, 2, 3})), Value(std::string("x")),
                                               Value(Array::from_values({Value(1.0), Value(std::string("in"))}))})));
  StructMap inner{{"deep", Value(vec<double>({9, 8}))}, {"name", Value(std::string("leaf"))}};
  StructMap outer{
      {"a", Value(Array::scalar<double>(1.0))}, {"inner", Value(inner)}, {"c", Value(Array::from_texts({"p", "q"}))}};
  m.insert_or_assign("st", Value(outer));
  // A 2x3x4 array holding 0..23 in storage order, to check that a rank-3 shape round-trips.
  Array cube(DType::Int32, Shape{2, 3, 4});
  for (int i = 0; i < 24; ++i) cube.data<std::int32_t>()[i] = i;
  m.insert_or_assign("cube", Value(cube));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // Three arguments serve dump and write, five serve rewrite, and any other count exits with
  // status 2 before anything is read.
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: mat_tool dump FILE | write DIR | rewrite SRC DEST VERSION\n";
    return 2;
  }
  std::string cmd = argv[1];
  try {
    if (cmd == "dump") {
      MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
      json out{{"format", mf.format}, {"variables", to_json(Value(mf.variables))}, {"meta", to_json(Value(mf.meta))}};
      std::cout << out.dump() << "\n";
      return 0;
    }
    if (cmd == "write") {
      std::filesystem::path dir = argv[2];
      // The same samples go out four ways: compressed and plain, in the default format and in 7.3.
      // samples() is rebuilt for each call.
      write_mat_file(dir / "ours_compressed.mat", samples(), {.do_compression = true});
      write_mat_file(dir / "ours_plain.mat", samples(), {.do_compression = false});
      write_mat_file(dir / "ours_v73.mat", samples(), {.do_compression = true, .mat_version = "7.3"});
      write_mat_file(dir / "ours_v73_plain.mat", samples(), {.do_compression = false, .mat_version = "7.3"});
      return 0;
    }
    if (cmd == "rewrite" && argc == 5) {
      MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
      StructMap vars;
      // Each variable passes through _to_mat_compatible under its source name before it is
      // written.
      for (const auto& [name, value] : mf.variables) vars.insert_or_assign(name, _to_mat_compatible(value));
      // Only mat_version is set here, so compression keeps the options' default.
      write_mat_file(argv[3], vars, {.mat_version = argv[4]});
      return 0;
    }
  } catch (const std::exception& e) {
    // Any std::exception becomes one line on stderr and exit status 1, which is distinct from the
    // usage status 2.
    std::cerr << failure_line(e) << "\n";
    return 1;
  }
  // Reached for an unknown command, or for rewrite given only three arguments.
  return 2;
}
