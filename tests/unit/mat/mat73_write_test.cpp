// The v7.3 writer: the same payloads as the level-5 writer, read back through our reader; the
// file's own layout; "auto" and its limit; refused versions.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "mat/array_order.hpp"
#include "mat/mat_internal.hpp"
#include "mat/mat_write.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

template <class T>
Array vec(std::vector<T> v) {
  return Array::from_vector(v);
}

// Builds an array of the given dtype and shape and sets element i, in flat storage order, to f(i).
// T must be the element type that dtype stores, since data<T>() is written directly. For example,
// Shape{3, 4} with i * 1.5 gives 0, 1.5, …, 16.5.
template <class T>
Array filled(DType dtype, Shape shape, T (*f)(std::size_t)) {
  Array a(dtype, shape);
  for (std::size_t i = 0; i < a.size(); ++i) a.data<T>()[i] = f(i);
  return a;
}

// Every read in these tests goes through this helper, with registration off and no store key.
MatFile read(const fs::path& p) { return read_mat_file(p, {.register_ = false, .store_key = std::nullopt}); }

// Both scalars are first reduced with mat::plain_scalar, and their dtypes must match. Values are
// then compared as complex doubles. 64-bit integers are also compared as raw integers, because
// doubles lose precision above 2^53: INT64_MAX and INT64_MAX - 1 map to the same double.
bool same_scalar(const Scalar& a, const Scalar& b) {
  const Scalar x = mat::plain_scalar(a), y = mat::plain_scalar(b);
  if (x.dtype != y.dtype) return false;
  const auto zx = x.to_complex(), zy = y.to_complex();
  // NaN never equals itself, so two NaNs count as the same here. This test alone treats -0.0 and
  // 0.0 as equal; the array path below compares bytes instead.
  auto same = [](double p, double q) { return (std::isnan(p) && std::isnan(q)) || p == q; };
  return same(zx.real(), zy.real()) && same(zx.imag(), zy.imag()) && (x.dtype != DType::UInt64 || x.u64 == y.u64) &&
         (x.dtype != DType::Int64 || x.i64 == y.i64);
}

// Whether a value read from the v7.3 file agrees with the same payload read from the level-5 file.
// The v7.3 decoding rules differ in form only: one element is an array without dimensions where
// the level-5 reader gives a plain scalar; a cell is a sequence in MATLAB's column-major order; a
// char matrix is its characters in that order; an empty array is its list of dimensions.
::testing::AssertionResult agree(const Value& l5, const Value& v73, const std::string& at) {
  // Each failure names the path reached so far, such as "st.inner.deep" or "cell{2}[1]", and shows
  // both values.
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << at << ": " << why << " (level 5: " << value_form(l5)
                                         << ", v7.3: " << value_form(v73) << ")";
  };
  // Only a one-element, non-cell array can stand for a level-5 scalar, so a one-element cell
  // holding the same number does not pass.
  if (l5.is_scalar()) {
    if (v73.is_array() && v73.array().size() == 1 && v73.array().dtype() != DType::Object &&
        same_scalar(l5.scalar(), v73.array().element(0).scalar()))
      return ::testing::AssertionSuccess();
    return fail("scalar differs");
  }
  if (l5.is_text()) return v73.is_text() && v73.text() == l5.text() ? ::testing::AssertionSuccess() : fail("text");
  // Keys must match as keys() returns them, and values are then paired by position. Each key
  // extends the path with "." and its name.
  if (l5.is_map()) {
    if (!v73.is_map() || v73.map().keys() != l5.map().keys()) return fail("fields differ");
    for (std::size_t i = 0; i < l5.map().size(); ++i)
      if (auto r = agree(l5.map().value_at(i), v73.map().value_at(i), at + "." + l5.map().key_at(i)); !r) return r;
    return ::testing::AssertionSuccess();
  }
  // Sequences must have equal length and are compared item by item, adding "[i]" to the path.
  if (l5.is_sequence()) {
    if (!v73.is_sequence() || v73.sequence().size() != l5.sequence().size()) return fail("sequence length");
    for (std::size_t i = 0; i < l5.sequence().size(); ++i)
      if (auto r = agree(l5.sequence()[i], v73.sequence()[i], at + "[" + std::to_string(i) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (!l5.is_array()) return fail("unexpected kind");
  const Array& a = l5.array();
  // Any zero dimension is enough; the rest of the dimension list is not checked.
  if (a.size() == 0) {  // the dimension list, one of them zero; of a char array, no text
    if (v73.is_text() && v73.text().empty()) return ::testing::AssertionSuccess();
    if (!v73.is_array() || v73.array().dtype() != DType::UInt64) return fail("empty array");
    const Array& d = v73.array();
    for (std::size_t i = 0; i < d.size(); ++i)
      if (d.data<std::uint64_t>()[i] == 0) return ::testing::AssertionSuccess();
    return fail("empty array without a zero dimension");
  }
  // ids holds the row-major flat indices. For two or more dimensions, to_colmajor rearranges them
  // into column-major order, so a 2×3 array gives order 0, 3, 1, 4, 2, 5. One-dimensional arrays
  // keep their order.
  std::vector<std::size_t> order(a.size()), ids(a.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  if (a.ndim() >= 2)
    mat::to_colmajor(ids.data(), order.data(), a.shape());
  else
    order = ids;
  // The i-th item of the v7.3 sequence is checked against the level-5 element at order[i], and the
  // path gains "{i}".
  if (a.dtype() == DType::Object) {
    if (!v73.is_sequence() || v73.sequence().size() != a.size()) return fail("cell");
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = agree(a.element(order[i]), v73.sequence()[i], at + "{" + std::to_string(i) + "}"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.dtype() == DType::Unicode) {  // rows of a char matrix: the characters column by column
    std::u32string chars;
    // Each row is w char32_t values padded with zeros, and the zeros are skipped. Rows "ab", "cdé"
    // and "fghi" of width 4 read "acf", "bdg", "éh", "i", giving "acfbdgéhi".
    const char32_t* p = a.data<char32_t>();
    const std::size_t rows = a.size(), w = a.width();
    for (std::size_t c = 0; c < w; ++c)
      for (std::size_t r = 0; r < rows; ++r)
        if (p[r * w + c]) chars.push_back(p[r * w + c]);
    // The collected characters go into a one-element Unicode array so that text_at(0) turns them
    // into the same text form that v73.text() returns.
    Array t(DType::Unicode, Shape{1}, chars.size());
    std::copy(chars.begin(), chars.end(), t.data<char32_t>());
    return v73.is_text() && v73.text() == t.text_at(0) ? ::testing::AssertionSuccess() : fail("char matrix");
  }
  if (!v73.is_array()) return fail("not an array");
  const Array& b = v73.array();
  // The shape must equal the level-5 shape, so the reader must undo the stored dimension reversal.
  // After that, memcmp checks values bit for bit, including NaN and -0.0.
  if (b.dtype() != a.dtype() || b.shape() != a.shape()) return fail("dtype or shape");
  if (std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) != 0) return fail("values");
  return ::testing::AssertionSuccess();
}

// Every class the writer stores, small and large (large ones are chunked and deflated, matrices
// gathered from their rows, vectors taken as runs of their buffers).
StructMap every_class() {
  // Variables are inserted in the order the first test expects variable_names() to return them.
  // The values include each integer type's extremes, NaN, -0.0, 1e300, multi-byte UTF-8 text and
  // empty text.
  StructMap m;
  m.insert_or_assign("d", Value(vec<double>({1.5, NAN, -0.0, 1e300})));
  m.insert_or_assign("f", Value(vec<float>({0.1f, -2.f})));
  m.insert_or_assign("i8", Value(vec<std::int8_t>({-128, 0, 127})));
  m.insert_or_assign("u8", Value(vec<std::uint8_t>({0, 255})));
  m.insert_or_assign("i16", Value(vec<std::int16_t>({-32768, 32767})));
  m.insert_or_assign("u16", Value(vec<std::uint16_t>({0, 65535})));
  m.insert_or_assign("i32", Value(vec<std::int32_t>({INT32_MIN, INT32_MAX})));
  m.insert_or_assign("u32", Value(vec<std::uint32_t>({0, UINT32_MAX})));
  m.insert_or_assign("i64", Value(vec<std::int64_t>({INT64_MIN, INT64_MAX})));
  m.insert_or_assign("u64", Value(vec<std::uint64_t>({0, UINT64_MAX})));
  m.insert_or_assign("logical", Value(vec<bool>({true, false, true})));
  m.insert_or_assign("when", Value(Array::datetime_vector({0, 1'000'000'000})));
  m.insert_or_assign("z", Value(vec<std::complex<double>>({{1, -2}, {0, 3}})));
  m.insert_or_assign("z64", Value(vec<std::complex<float>>({{1, 2}, {-3, 4}})));
  m.insert_or_assign("z1", Value(Scalar::of(std::complex<double>(0.5, -1))));
  m.insert_or_assign("one", Value(Array::scalar<std::int16_t>(-5)));
  m.insert_or_assign("x", Value(2.5));
  m.insert_or_assign("flag", Value(Array::scalar<bool>(true)));
  m.insert_or_assign("text", Value(std::string("hello")));
  m.insert_or_assign("utf", Value(std::string("grüße 🙂 ∑")));
  m.insert_or_assign("no_text", Value(std::string()));
  // Three char rows of width 4: "fghi" fills the width and the shorter rows are zero-padded. "cdé"
  // checks a non-ASCII character inside a matrix.
  Array rows(DType::Unicode, Shape{3}, 4);
  rows.set_text(0, "ab");
  rows.set_text(1, "cdé");
  rows.set_text(2, "fghi");
  m.insert_or_assign("rows", Value(rows));
  // The default empty Array and a 0×3 int32 array are both read back from v7.3 as dimension lists.
  m.insert_or_assign("empty", Value(Array()));
  m.insert_or_assign("empty_i32", Value(Array(DType::Int32, Shape{0, 3})));
  m.insert_or_assign("m", Value(filled<double>(DType::Float64, Shape{3, 4}, [](std::size_t i) { return i * 1.5; })));
  // i - 12 spans -12 to 11 over the 24 elements, so negative int16 values land across all three
  // dimensions.
  m.insert_or_assign("cube", Value(filled<std::int16_t>(DType::Int16, Shape{2, 3, 4}, [](std::size_t i) {
                       return static_cast<std::int16_t>(i - 12);
                     })));
  // The large entries hold 300001, 52073 (301×173), 25830 (21×30×41), 70000 and 16770 (129×130)
  // elements.
  m.insert_or_assign("big_vector", Value(filled<double>(DType::Float64, Shape{300'001},
                                                        [](std::size_t i) { return std::sin(i * 0.001); })));
  m.insert_or_assign("big_matrix",
                     Value(filled<double>(DType::Float64, Shape{301, 173}, [](std::size_t i) { return i * 0.25; })));
  m.insert_or_assign("big_cube", Value(filled<std::int32_t>(DType::Int32, Shape{21, 30, 41}, [](std::size_t i) {
                       return static_cast<std::int32_t>(i * 7);
                     })));
  m.insert_or_assign("big_logical",
                     Value(filled<bool>(DType::Bool, Shape{70'000}, [](std::size_t i) { return i % 3 == 0; })));
  m.insert_or_assign("big_z", Value(filled<std::complex<double>>(DType::Complex128, Shape{129, 130}, [](std::size_t i) {
                       return std::complex<double>(i, -double(i));
                     })));
  m.insert_or_assign("cell",
                     Value(Array::from_values({Value(std::string("a")), Value(vec<double>({1, 2})),
                                               Value(Array::from_values({Value(1.0), Value(std::string("in"))}))})));
  // Even positions hold the number i and odd positions hold its text. A cell read in the wrong
  // order therefore pairs a number with text and fails.
  Array grid(DType::Object, Shape{2, 3});
  for (std::size_t i = 0; i < 6; ++i)
    grid.objects()[i] = i % 2 ? Value(std::to_string(i)) : Value(static_cast<double>(i));
  m.insert_or_assign("cell_2d", Value(grid));
  // Also covered: a one-element cell, a zero-length cell, and a text array with an empty entry.
  m.insert_or_assign("cell_one", Value(Array::from_values({Value(vec<std::int8_t>({4, 5}))})));
  m.insert_or_assign("cell_empty", Value(Array(DType::Object, Shape{0})));
  m.insert_or_assign("names", Value(Array::from_texts({"alpha", "β", ""})));
  // The same leaf struct appears once on its own and twice inside a cell, inside a struct.
  StructMap leaf{{"deep", Value(vec<double>({9, 8}))}, {"name", Value(std::string("leaf"))}};
  m.insert_or_assign("st", Value(StructMap{{"a", Value(Array::scalar<double>(1.0))},
                                           {"inner", Value(leaf)},
                                           {"c", Value(Array::from_texts({"p", "q"}))},
                                           {"structs", Value(Array::from_values({Value(leaf), Value(leaf)}))},
                                           {"e", Value(Array())}}));
  return m;
}

// set_level5_element_limit returns the previous limit, and the destructor puts it back. An ASSERT
// that leaves a test early still restores the limit.
struct LimitGuard {
  std::size_t previous;
  explicit LimitGuard(std::size_t bytes) : previous(mat::set_level5_element_limit(bytes)) {}
  ~LimitGuard() { mat::set_level5_element_limit(previous); }
};

// The string is pre-filled with n NULs, so if the file is shorter than n bytes the tail stays
// '\0'.
std::string head_of(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

}  // namespace

TEST(MatV73Writer, EveryClassReadsBackAsTheLevel5FileOfTheSamePayload) {
  TempDir tmp;
  const StructMap vars = every_class();
  // Both variants reuse the same two paths, so the second pass overwrites the first pass's files.
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    write_mat_file(tmp.path / "l5.mat", vars, {.do_compression = compress});
    write_mat_file(tmp.path / "v73.mat", vars, {.do_compression = compress, .mat_version = "7.3"});
    const MatFile l5 = read(tmp.path / "l5.mat"), v73 = read(tmp.path / "v73.mat");
    EXPECT_EQ(l5.format, "classic");
    EXPECT_EQ(v73.format, "v7.3");
    // ASSERT stops the test here, so the at() calls below never look up a name that is absent.
    ASSERT_EQ(v73.variable_names(), vars.keys());  // in the order written
    for (const auto& name : vars.keys()) EXPECT_TRUE(agree(l5.variables.at(name), v73.variables.at(name), name));
    // The file itself has a "#refs#" link, as the layout test shows, but the reader must not list
    // it as a variable.
    EXPECT_FALSE(v73.variables.contains("#refs#"));
  }
}

TEST(MatV73Writer, MatrixByColumnsIsTheSameDatasetAsTheLevel5Element) {
  // Columns held in their type (taken without a copy), converted on demand, and cells made from
  // columns; long enough that chunks cut columns.
  TempDir tmp;
  // The matrices are built three ways: stored returns a pointer to a whole column, fill writes a
  // requested run, and cells returns one cell's value.
  const std::size_t rows = 150'000;
  std::vector<Array> cols{filled<double>(DType::Float64, Shape{rows}, [](std::size_t i) { return i * 0.5; }),
                          filled<double>(DType::Float64, Shape{rows}, [](std::size_t i) { return -double(i); })};
  mat::ColumnMatrix held{.dtype = DType::Float64, .rows = rows, .cols = 2};
  // The lambda captures cols by reference and hands out its buffers, so cols must outlive both
  // writes.
  held.stored = [&](std::size_t j) -> const void* { return cols[j].raw_data(); };
  mat::ColumnMatrix made{.dtype = DType::Int32, .rows = rows, .cols = 3};
  // Writes n values of column j starting at row first. Each value encodes its position as j * 1000
  // + row, so column 2, row 5 holds 2005, and a run copied to the wrong offset shows as a value
  // mismatch.
  made.fill = [](std::size_t j, std::size_t first, std::size_t n, void* dst) {
    for (std::size_t i = 0; i < n; ++i)
      static_cast<std::int32_t*>(dst)[i] = static_cast<std::int32_t>(j * 1000 + first + i);
  };
  mat::ColumnMatrix cells{.dtype = DType::Object, .rows = 3, .cols = 2};
  // Column 0 is a double vector and column 1 a text array, three rows each.
  cells.cells = [](std::size_t j) { return j ? Array::from_texts({"x", "yy", "é"}) : vec<double>({1, 2, 3}); };
  const std::vector<mat::MatVariable> vars{{"held", held}, {"made", made}, {"cells", cells}};
  // The same variable list goes to both versions, producing v5.mat and v7.3.mat.
  for (const char* version : {"5", "7.3"})
    mat::write_mat_variables(tmp.path / (std::string("v") + version + ".mat"), vars, {.mat_version = version});
  const MatFile l5 = read(tmp.path / "v5.mat"), v73 = read(tmp.path / "v7.3.mat");
  EXPECT_EQ(v73.format, "v7.3");
  for (const char* name : {"held", "made", "cells"})
    EXPECT_TRUE(agree(l5.variables.at(name), v73.variables.at(name), name));
}

TEST(MatV73Writer, HeaderBlockAndMatlabLayout) {
  TempDir tmp;
  const fs::path p = tmp.path / "layout.mat";
  StructMap vars{
      {"m", Value(filled<double>(DType::Float64, Shape{2, 3}, [](std::size_t i) { return double(i); }))},
      {"s", Value(std::string("hi"))},
      {"e", Value(Array(DType::Float64, Shape{0, 3}))},
      {"c", Value(Array::from_values({Value(1.0), Value(std::string("x"))}))},
      {"big", Value(filled<double>(DType::Float64, Shape{100'000}, [](std::size_t i) { return double(i % 7); }))}};
  write_mat_file(p, vars, {.mat_version = "7.3"});
  // 520 bytes covers the 512-byte block before the HDF5 data plus the 8-byte HDF5 signature.
  const std::string head = head_of(p, 520);
  // rfind(…, 0) == 0 checks the header text as a prefix.
  EXPECT_EQ(head.rfind("MATLAB 7.3 MAT-file, Platform: posix, Created on: ", 0), 0u);
  EXPECT_NE(head.substr(0, 116).find(" HDF5 schema 1.00 ."), std::string::npos);
  EXPECT_EQ(head.substr(0, 116).find('\0'), std::string::npos);  // padded with blanks
  // Offset 124 holds the level-5 header's version and endian-indicator fields.
  EXPECT_EQ(head.substr(124, 4), std::string("\x00\x02IM", 4));
  // The HDF5 signature sits at offset 512, after the MAT header block.
  EXPECT_EQ(head.substr(512, 8), std::string("\x89HDF\r\n\x1a\n", 8));
  EXPECT_TRUE(_is_v73_mat(p));

  // The file is opened with the HDF5 library directly, so the layout is checked without our
  // reader.
  hid_t f = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  // The attribute must be a fixed-length string; all H5Tget_size bytes are read.
  auto attr_text = [&](const char* obj, const char* name) {
    hid_t a = H5Aopen_by_name(f, obj, name, H5P_DEFAULT, H5P_DEFAULT);
    hid_t t = H5Aget_type(a);
    EXPECT_EQ(H5Tget_class(t), H5T_STRING);
    EXPECT_FALSE(H5Tis_variable_str(t));
    std::string s(H5Tget_size(t), '\0');
    H5Aread(a, t, s.data());
    H5Tclose(t);
    H5Aclose(a);
    return s;
  };
  // The stored attribute type must equal want, and the value is then read converted to long long.
  auto attr_int = [&](const char* obj, const char* name, hid_t want) {
    hid_t a = H5Aopen_by_name(f, obj, name, H5P_DEFAULT, H5P_DEFAULT);
    hid_t t = H5Aget_type(a);
    EXPECT_TRUE(H5Tequal(t, want) > 0) << obj << " " << name;
    long long v = 0;
    H5Aread(a, H5T_NATIVE_LLONG, &v);
    H5Tclose(t);
    H5Aclose(a);
    return v;
  };
  // Dimensions are returned in HDF5 order, which reverses MATLAB's.
  auto dims_of = [&](const char* obj) {
    hid_t d = H5Dopen2(f, obj, H5P_DEFAULT);
    hid_t s = H5Dget_space(d);
    std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(s)));
    H5Sget_simple_extent_dims(s, dims.data(), nullptr);
    H5Sclose(s);
    H5Dclose(d);
    return dims;
  };
  EXPECT_EQ(attr_text("m", "MATLAB_class"), "double");
  EXPECT_EQ(dims_of("m"), (std::vector<hsize_t>{3, 2}));  // MATLAB's 2×3, reversed
  EXPECT_EQ(attr_text("s", "MATLAB_class"), "char");
  EXPECT_EQ(attr_int("s", "MATLAB_int_decode", H5T_NATIVE_INT32), 2);
  // By the same reversal, "hi" is MATLAB's 1×2 char row, and MATLAB_int_decode is 2.
  EXPECT_EQ(dims_of("s"), (std::vector<hsize_t>{2, 1}));
  EXPECT_EQ(attr_int("e", "MATLAB_empty", H5T_NATIVE_UINT8), 1);
  // The empty 0×3 array is stored as a two-element dataset holding its dimensions, flagged with
  // MATLAB_empty = 1.
  EXPECT_EQ(dims_of("e"), (std::vector<hsize_t>{2}));  // holds [0 3]
  EXPECT_EQ(attr_text("c", "MATLAB_class"), "cell");
  // The two-element cell is a 1×2 dataset of object references, which is MATLAB's 2×1.
  EXPECT_EQ(dims_of("c"), (std::vector<hsize_t>{1, 2}));
  // The "#refs#" link exists in the file even though the reader hides it.
  EXPECT_GT(H5Lexists(f, "#refs#", H5P_DEFAULT), 0);
  {
    hid_t d = H5Dopen2(f, "c", H5P_DEFAULT);
    hid_t t = H5Dget_type(d);
    EXPECT_TRUE(H5Tequal(t, H5T_STD_REF_OBJ) > 0);
    H5Tclose(t);
    H5Dclose(d);
  }
  // "m" holds 6 doubles and has no filter; "big" holds 100000 doubles and has exactly one filter.
  for (const char* name : {"m", "big"}) {  // small data contiguous, large data chunked and deflated
    hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
    hid_t pl = H5Dget_create_plist(d);
    const bool big = std::string(name) == "big";
    EXPECT_EQ(H5Pget_layout(pl), big ? H5D_CHUNKED : H5D_CONTIGUOUS) << name;
    EXPECT_EQ(H5Pget_nfilters(pl), big ? 1 : 0) << name;
    H5Pclose(pl);
    H5Dclose(d);
  }
  H5Fclose(f);
}

TEST(MatV73Writer, AutoSwitchesToV73JustPastTheLevel5Limit) {
  TempDir tmp;
  // The element of a double vector "x" of n values: flags 16 + dimensions 16 + name 8 + data 8 + 8n.
  const std::size_t n = 1000, element = 48 + 8 * n;
  StructMap vars{{"small", Value(vec<double>({1, 2}))},
                 {"x", Value(filled<double>(DType::Float64, Shape{n}, [](std::size_t i) { return double(i); }))}};
  const fs::path p = tmp.path / "auto.mat";
  struct Case {
    std::size_t limit;
    const char* version;
    const char* format;  // nullptr: refused
  };
  // At exactly "element" bytes the variable still fits level 5, so the limit is inclusive. One
  // byte less makes "auto" switch to v7.3 and "5" refuse. Version "7.3" ignores the limit.
  for (Case c : {Case{element, "auto", "classic"}, Case{element - 1, "auto", "v7.3"}, Case{element, "5", "classic"},
                 Case{element - 1, "5", nullptr}, Case{element * 10, "7.3", "v7.3"}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.version);
    // Removing the file first means that a refused write is checked against a path that is really
    // absent.
    fs::remove(p);
    // The guard is scoped to one iteration, so each case sets its own limit and then restores it.
    LimitGuard guard(c.limit);
    if (!c.format) {
      // A refused write must throw this message and leave no file behind.
      EXPECT_EQ(message_of([&] { write_mat_file(p, vars, {.mat_version = c.version}); }),
                "InvalidValueError: Variable too large for a MAT file element (over 4 GiB)");
      EXPECT_FALSE(fs::exists(p));
      continue;
    }
    write_mat_file(p, vars, {.mat_version = c.version});
    const MatFile mf = read(p);
    EXPECT_EQ(mf.format, c.format);
    EXPECT_EQ(mf.variable_names(), vars.keys());
  }
  // A matrix beyond the limit is found before the level-5 writer reorders a copy of it.
  LimitGuard guard(4096);
  StructMap big{{"m", Value(filled<double>(DType::Float64, Shape{40, 40}, [](std::size_t i) { return double(i); }))}};
  EXPECT_EQ(message_of([&] { write_mat_file(p, big, {.mat_version = "5"}); }),
            "InvalidValueError: Array too large for a MAT file element");
  // "auto" writes the same matrix as v7.3 instead of refusing it.
  write_mat_file(p, big, {.mat_version = "auto"});
  EXPECT_EQ(read(p).format, "v7.3");
}

TEST(MatV73Writer, ConversionsAndMergesTakeTheVersion) {
  TempDir tmp;
  // The CSV has a header a,b and three rows of two numbers.
  const fs::path csv = tmp.file("in/t.csv", "a,b\n1,2\n3,4\n5,6\n");
  const fs::path out = tmp.path / "out";
  convert_csv_file_to_mat(csv, out / "t73.mat", {.verbose = false, .register_ = false, .mat_version = "7.3"});
  // Without mat_version, conversion writes a level-5 ("classic") file.
  convert_csv_file_to_mat(csv, out / "t5.mat", {.verbose = false, .register_ = false});
  const MatFile a = read(out / "t73.mat"), b = read(out / "t5.mat");
  EXPECT_EQ(a.format, "v7.3");
  EXPECT_EQ(b.format, "classic");
  for (const auto& name : b.variable_names()) EXPECT_TRUE(agree(b.variables.at(name), a.variables.at(name), name));
  {
    LimitGuard guard(64);  // the "data" matrix (6 doubles and its header) is past it
    convert_csv_file_to_mat(csv, out / "auto.mat", {.verbose = false, .register_ = false, .mat_version = "auto"});
    EXPECT_EQ(read(out / "auto.mat").format, "v7.3");
  }
  // "out" now holds t73.mat, t5.mat and auto.mat. Each file is merged as a variable named after
  // its file stem, holding a map whose "mat_format" records the source's format.
  const fs::path merged =
      merge_mat_directory_to_mat(out, tmp.path / "merged.mat", {.mat_version = "7.3", .verbose = false});
  const MatFile m = read(merged);
  EXPECT_EQ(m.format, "v7.3");
  EXPECT_EQ(m.variables.at("t5").map().at("mat_format").text(), "classic");
  EXPECT_EQ(m.variables.at("t73").map().at("mat_format").text(), "v7.3");
}

TEST(MatV73Writer, UnknownVersionsAreRefusedBeforeAnythingIsRead) {
  TempDir tmp;
  const std::string want = "InvalidValueError: Unknown MAT version '7' (expected '5', '7.3' or 'auto')";
  const fs::path missing = tmp.path / "missing.csv", p = tmp.path / "x.mat";
  // The refusal comes before writing, so no file appears.
  EXPECT_EQ(message_of([&] { write_mat_file(p, {{"a", Value(1.0)}}, {.mat_version = "7"}); }), want);
  EXPECT_FALSE(fs::exists(p));
  // The input file does not exist, yet the version error is what is reported, so the version is
  // checked before any input is read. The same holds for the directory, raw-signal and merge entry
  // points below.
  EXPECT_EQ(message_of([&] { convert_csv_file_to_mat(missing, p, {.verbose = false, .mat_version = "7"}); }), want);
  EXPECT_EQ(
      message_of([&] { convert_csv_directory_to_mat(tmp.path / "none", p, {.verbose = false, .mat_version = "7"}); }),
      want);
  EXPECT_EQ(
      message_of([&] { convert_raw_signal_file_to_mat(tmp.path / "none.sig", p, {.fs = 1.0, .mat_version = "7"}); }),
      want);
  EXPECT_EQ(message_of([&] { merge_mat_directory_to_mat(tmp.path / "none", p, {.mat_version = "7"}); }), want);
  // A trailing space is not trimmed, so "7.3 " is refused and quoted as given.
  EXPECT_EQ(message_of([&] {
              write_mat_file(p, {{"a", Value(1.0)}}, {.mat_version = "7.3 "});
            }),
            "InvalidValueError: Unknown MAT version '7.3 ' (expected '5', '7.3' or 'auto')");
}

TEST(MatV73Writer, RefusalsMatchTheLevel5WriterAndLeaveNoFile) {
  TempDir tmp;
  const fs::path p = tmp.path / "bad.mat";
  struct Case {
    std::string name;
    StructMap vars;
  };
  // The cases are an absent value, a plain Sequence, a 32-character field name, and a byte string
  // inside a cell.
  const std::vector<Case> cases{
      {"absent", {{"a", Value()}}},
      {"sequence", {{"s", Value(Sequence{Value(1.0)})}}},
      {"long field", {{"st", Value(StructMap{{std::string(32, 'f'), Value(1.0)}})}}},
      {"text array in a cell", {{"c", Value(Array::from_values({Value(ByteString{"b"})}))}}},
  };
  for (const auto& c : cases) {
    // message_of returns "(no error)" when nothing throws, so the level-5 writer must reject each
    // case. The v7.3 writer must then give the same message and leave no file.
    const std::string l5 = message_of([&] { write_mat_file(p, c.vars, {.mat_version = "5"}); });
    EXPECT_NE(l5, "(no error)") << c.name;
    EXPECT_EQ(message_of([&] { write_mat_file(p, c.vars, {.mat_version = "7.3"}); }), l5) << c.name;
    EXPECT_FALSE(fs::exists(p)) << c.name;
  }
  // Deeper than the v7.3 reader follows: refused rather than written as a marker.
  Value deep(1.0);
  // Each pass wraps the value in a one-field struct "n", so 40 passes give 40 nested levels.
  for (int i = 0; i < 40; ++i) deep = Value(StructMap{{"n", deep}});
  EXPECT_EQ(message_of([&] {
              write_mat_file(p, {{"deep", deep}}, {.mat_version = "7.3"});
            }),
            "InvalidValueError: Values nested deeper than 32 levels cannot be read back from a v7.3 MAT file");
  EXPECT_FALSE(fs::exists(p));
  Value ok(1.0);
  // Exactly 32 levels are accepted and read back as 32 maps around an array.
  for (int i = 0; i < 32; ++i) ok = Value(StructMap{{"n", ok}});
  write_mat_file(p, {{"deep", ok}}, {.mat_version = "7.3"});
  const MatFile mf = read(p);
  const Value* g = &mf.variables.at("deep");
  int depth = 0;
  while (g->is_map()) g = &g->map().value_at(0), ++depth;
  EXPECT_EQ(depth, 32);
  EXPECT_TRUE(g->is_array());
}
