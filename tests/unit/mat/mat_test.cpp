/*
 * Tests the MAT-file reader and writer. It covers round trips through write_mat_file and
 * mat::write_mat_variables back through read_mat_file, fixtures from other writers (big-endian
 * classic, level 4 and HDF5-based v7.3), lookup, formatting and summary operations, the writer's
 * refusals and cancellation, and truncated or corrupted input. The anonymous-namespace helpers
 * build level-5 files byte by byte, so tests can hand exact, often broken, layouts to
 * _load_classic_mat_bytes through read_bytes. The deflate helpers are checked directly by
 * raw-inflating their output with zlib. Tests that read with registration on call
 * clear_data_vectors, so the shared registry does not carry into later tests.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "mat/deflate_pipeline.hpp"
#include "mat/record_deflate.hpp"
#include "mat/mat_write.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

// Folder of fixture files: the TAVELIN_TEST_DATA macro's path plus "mat".
const fs::path kData = fs::path(TAVELIN_TEST_DATA) / "mat";

// Writes the string as-is in binary mode, replacing any existing file; the temporary stream
// flushes and closes at the end of the statement.
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

template <class T>
Array vec(std::vector<T> v) {
  // Lets test tables write vec<double>({...}) inline; the element type of the vector picks the
  // Array's dtype.
  return Array::from_vector(v);
}

// ---- a little level-5 builder for hand-made (and broken) files -------------------------------

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Pads with zero bytes to the next multiple of 8, as level-5 elements are aligned: a 12-byte
// string gets (8 - 4) % 8 = 4 bytes, a 16-byte one gets (8 - 0) % 8 = 0.
std::string pad8(std::string s) { return s + std::string((8 - s.size() % 8) % 8, '\0'); }
// A level-5 element is a 4-byte type, a 4-byte count of the unpadded data, the data, then padding.
// For example, element(5, four bytes) is 8 + 4 = 12 bytes, padded to 16. u32 copies the value's
// bytes in host order.
std::string element(std::uint32_t type, const std::string& data) { return pad8(u32(type) + u32(data.size()) + data); }
// Builds the 128-byte level-5 header: 116 bytes of text padded with blanks, 8 zero bytes for the
// subsystem offset, the two version bytes, then the two-byte endian mark.
std::string header() {
  std::string h = "MATLAB 5.0 MAT-file, hand made";
  // resize also truncates longer text, so the version bytes always land at offset 124.
  h.resize(116, ' ');
  return h + std::string(8, '\0') + std::string("\x00\x01", 2) + "IM";
}
// Dimensions element of type 5 (miINT32), one 32-bit word per dimension. A negative value keeps
// its two's-complement bits, which the negative-dimension case relies on.
std::string dims(std::vector<std::int32_t> d) {
  std::string s;
  for (auto x : d) s += u32(static_cast<std::uint32_t>(x));
  return element(5, s);
}
// An array element; `name_type` is the name's data type (miINT8, or miUTF8 as newer MATLAB writes
// non-ASCII names), `flags` the bits above the class byte.
std::string matrix(std::uint32_t cls, std::vector<std::int32_t> d, const std::string& name, const std::string& body,
                   std::uint32_t name_type = 1, std::uint32_t flags = 0) {
  // Array flags form a type-6 (miUINT32) element of two words: the class OR'd with the flag bits,
  // then zero. Dimensions, name and body follow. Every part is already padded, so the content size
  // is a multiple of 8.
  std::string content = element(6, u32(cls | flags) + u32(0)) + dims(d) + element(name_type, name) + body;
  // Wraps the content in a type-14 (miMATRIX) tag whose size counts the content alone, with no
  // further padding.
  return u32(14) + u32(content.size()) + content;
}
// The field-name part of a struct: the name length, then the names padded to it.
std::string field_names(std::vector<std::string> names, std::uint32_t type = 1) {
  std::string all;
  for (auto n : names) {
    // Each name is cut or NUL-padded to exactly 32 bytes to match the declared length. A name of
    // 32 bytes or more keeps no terminating NUL.
    n.resize(32, '\0');
    all += n;
  }
  // The length element is miINT32 holding 32; the names follow as one element of `type` (1 for
  // miINT8, 16 for miUTF8).
  return element(5, u32(32)) + element(type, all);
}
std::string doubles(std::vector<double> v) {
  // A miDOUBLE (type 9) element of the doubles' host-order bytes, 8 per value.
  return element(9, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8));
}
std::string zlib(const std::string& s) {
  // compress() uses zlib's default level and writes the zlib header and Adler-32 trailer.
  // compressBound gives room for the worst case, and n comes back as the real size, so out is
  // trimmed to it. The return code is not checked.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}
// A zlib stream of s that holds all of its data but stops at a byte boundary (a sync flush):
// no final block, no checksum.
std::string zlib_unfinished(const std::string& s) {
  z_stream zs{};
  // Z_SYNC_FLUSH ends the output with an empty stored block on a byte boundary. No Z_FINISH
  // follows, so the stream never gets a final block or its Adler-32 trailer. The 64 spare bytes
  // leave room for the flush marker beyond compressBound.
  deflateInit(&zs, 6);
  std::string out(compressBound(s.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_SYNC_FLUSH);
  // avail_out is what deflate left unused, so this keeps exactly the bytes produced.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}
std::string compressed(const std::string& el) {
  std::string z = zlib(el);
  // A miCOMPRESSED (type 15) element: the tag, then the zlib stream with no padding after it.
  return u32(15) + u32(z.size()) + z;
}

MatFile read_bytes(const std::string& bytes) {
  // The name "x.mat" is only used in messages; the hostile tests expect it in every error text.
  return _load_classic_mat_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "x.mat");
}

}  // namespace

// ---- round trips through our writer and reader ------------------------------------------------

TEST(MatRoundTrip, EveryStoredKindComesBackAsTheReaderYieldsIt) {
  TempDir tmp;
  Array m(DType::Float64, Shape{2, 3});
  for (int i = 0; i < 6; ++i) m.data<double>()[i] = i;
  Array cube(DType::Int16, Shape{2, 3, 4});
  for (int i = 0; i < 24; ++i) cube.data<std::int16_t>()[i] = static_cast<std::int16_t>(i - 12);
  // Square matrices are reordered in their own bytes (tiles of 32, so 37 has partial tiles).
  Array sq(DType::Float64, Shape{37, 37});
  for (int i = 0; i < 37 * 37; ++i) sq.data<double>()[i] = i;
  Array zsq(DType::Complex128, Shape{33, 33});
  // The imaginary part is the negated real part, so a swapped or dropped half shows up in the byte
  // comparison below.
  for (int i = 0; i < 33 * 33; ++i) zsq.data<std::complex<double>>()[i] = {double(i), -double(i)};
  // Width 3: "cdé" fills all three characters, while "ab" leaves one, which comes back as a blank.
  Array rows(DType::Unicode, Shape{2}, 3);
  rows.set_text(0, "ab");
  rows.set_text(1, "cdé");
  StructMap inner{{"leaf", Value(vec<double>({1, 2}))}};
  StructMap vars{
      {"d", Value(vec<double>({1.5, NAN, -0.0}))},
      {"f", Value(vec<float>({0.1f, 2.f}))},
      {"u64", Value(vec<std::uint64_t>({0, UINT64_MAX}))},
      {"i8", Value(vec<std::int8_t>({-128, 127}))},
      {"m", Value(m)},
      {"cube", Value(cube)},
      {"sq", Value(sq)},
      {"zsq", Value(zsq)},
      {"z", Value(vec<std::complex<double>>({{1, -2}, {0, 3}}))},
      {"b", Value(vec<bool>({true, false}))},
      {"text", Value(std::string("grüße 🙂"))},
      {"rows", Value(rows)},
      {"empty", Value(Array())},
      {"one", Value(Array::scalar<std::int64_t>(-5))},
      {"cell", Value(Array::from_values({Value(std::string("a")), Value(vec<double>({1, 2}))}))},
      {"st", Value(StructMap{{"x", Value(Array::scalar<double>(2.5))}, {"inner", Value(inner)}})},
  };
  // Both modes write to the same path, each run overwriting the file of the previous one.
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    fs::path p = tmp.path / "rt.mat";
    write_mat_file(p, vars, {.do_compression = compress});
    MatFile mf = read_mat_file(p, {.register_ = false, .store_key = std::nullopt});
    // Names come back in vars.keys() order, so the insertion order of the StructMap is the order
    // of the file's variables.
    ASSERT_EQ(mf.variable_names(), vars.keys());
    const auto& v = mf.variables;
    auto d = v.at("d").array();
    EXPECT_EQ(d.shape(), Shape{3});
    EXPECT_EQ(d.data<double>()[0], 1.5);
    EXPECT_TRUE(std::isnan(d.data<double>()[1]));
    // signbit tells -0.0 from 0.0, which an equality check cannot.
    EXPECT_TRUE(std::signbit(d.data<double>()[2]));
    EXPECT_EQ(v.at("f").array().dtype(), DType::Float32);
    EXPECT_EQ(v.at("u64").array().data<std::uint64_t>()[1], UINT64_MAX);
    EXPECT_EQ(v.at("i8").array().data<std::int8_t>()[0], -128);
    const Array& mm = v.at("m").array();
    EXPECT_EQ(mm.shape(), (Shape{2, 3}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(mm.data<double>()[i], i);
    // Raw bytes are compared because 37 = 32 + 5 and 33 = 32 + 1 leave partial tiles at the edges.
    // A tile put back in the wrong place then shows as a byte difference.
    for (const char* name : {"sq", "zsq"}) {
      const Array& got = v.at(name).array();
      const Array& want = vars.at(name).array();
      EXPECT_EQ(got.shape(), want.shape()) << name;
      EXPECT_EQ(std::memcmp(got.raw_data(), want.raw_data(), want.nbytes()), 0) << name;
    }
    const Array& cc = v.at("cube").array();
    EXPECT_EQ(cc.shape(), (Shape{2, 3, 4}));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(cc.data<std::int16_t>()[i], i - 12);
    EXPECT_EQ(v.at("z").array().data<std::complex<double>>()[0], std::complex<double>(1, -2));
    EXPECT_EQ(v.at("b").array().dtype(), DType::UInt8);  // logical data arrives as stored
    EXPECT_EQ(v.at("text").text(), "grüße 🙂");
    const Array& rr = v.at("rows").array();
    // The dtype name keeps the width 3 the array was built with.
    EXPECT_EQ(rr.dtype_name(), "<U3");
    EXPECT_EQ(rr.text_at(0), "ab ");  // padded with blanks
    EXPECT_EQ(rr.text_at(1), "cdé");
    // A default-constructed Array comes back as an empty float64 array.
    EXPECT_EQ(v.at("empty").array().dtype(), DType::Float64);
    EXPECT_EQ(v.at("empty").array().size(), 0u);
    EXPECT_EQ(v.at("one").scalar().i64, -5);
    const Array& cell = v.at("cell").array();
    EXPECT_EQ(cell.objects()[0].text(), "a");
    EXPECT_EQ(cell.objects()[1].array().size(), 2u);
    EXPECT_EQ(v.at("st").map().at("x").scalar().f64, 2.5);
    EXPECT_EQ(v.at("st").map().at("inner").map().at("leaf").array().data<double>()[1], 2.0);
    EXPECT_EQ(mf.meta.at("__version__").text(), "1.0");
  }
}

TEST(MatRoundTrip, LargeVariablesCompressInPiecesAndReadBackInParallel) {
  TempDir tmp;
  // Several MiB per variable: the writer splits each stream into pieces, the reader takes two
  // variables at a time.
  std::vector<double> a(1'200'000), b(600'000);
  // a is 1,200,000 doubles (9,600,000 bytes), b is 600,000 doubles (4,800,000 bytes) repeating
  // every 977 values, and m is 1,200,000 floats (4,800,000 bytes).
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i) * 0.001);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(i % 977);
  Array m(DType::Float32, Shape{1000, 1200});
  for (std::size_t i = 0; i < m.size(); ++i) m.data<float>()[i] = static_cast<float>(i);
  StructMap vars{{"a", Value(vec(a))}, {"b", Value(vec(b))}, {"m", Value(m)}};
  fs::path p = tmp.path / "big.mat";
  // Whole variables per core, and pieces of one variable on both cores.
  for (std::size_t whole : {std::size_t{64} << 20, std::size_t{0}}) {
    write_mat_file(p, vars, {.whole_element_limit = whole});
    MatFile mf = read_mat_file(p, {.register_ = false, .store_key = std::nullopt});
    // Each variable is compared byte for byte, for example 1,200,000 × 8 bytes for a.
    EXPECT_EQ(std::memcmp(mf.variables.at("a").array().raw_data(), a.data(), a.size() * 8), 0);
    EXPECT_EQ(std::memcmp(mf.variables.at("b").array().raw_data(), b.data(), b.size() * 8), 0);
    EXPECT_EQ(std::memcmp(mf.variables.at("m").array().raw_data(), m.raw_data(), m.nbytes()), 0);
  }
}

TEST(MatRoundTrip, PiecesOfEveryKindJoinIntoOneStream) {
  TempDir tmp;
  // Data whose character changes every 4 KiB: at higher levels libdeflate cuts such a piece into
  // several blocks, which the writer then deflates in halves. Sizes that are no multiple of a
  // piece, so the last piece of each variable is short.
  std::mt19937 rng(3);
  // mixed is 3,000,001 bytes in 4096-byte runs: even-numbered runs hold only 'a', 'b' and 'c',
  // odd-numbered ones random bytes (rng() truncated to a byte).
  std::vector<std::uint8_t> mixed(3'000'001);
  for (std::size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = static_cast<std::uint8_t>((i / 4096) % 2 ? rng() : 'a' + rng() % 3);
  // 700,003 doubles, which is 5,600,024 bytes.
  std::vector<double> smooth(700'003);
  for (std::size_t i = 0; i < smooth.size(); ++i) smooth[i] = std::sin(static_cast<double>(i) * 0.01);
  StructMap vars{
      {"mixed", Value(vec(mixed))}, {"smooth", Value(vec(smooth))}, {"small", Value(vec(std::vector<double>{1, 2}))}};
  fs::path p = tmp.path / "pieces.mat";
  // Each level writes with whole_element_limit 0, so no variable is kept whole. The small
  // two-value variable must still read back after the two large ones.
  for (int level : {1, 5, 9}) {
    write_mat_file(p, vars, {.compression_level = level, .whole_element_limit = 0});
    MatFile mf = read_mat_file(p, {.register_ = false, .store_key = std::nullopt});
    EXPECT_EQ(std::memcmp(mf.variables.at("mixed").array().raw_data(), mixed.data(), mixed.size()), 0) << level;
    EXPECT_EQ(std::memcmp(mf.variables.at("smooth").array().raw_data(), smooth.data(), smooth.size() * 8), 0) << level;
    EXPECT_EQ(mf.variables.at("small").array().data<double>()[1], 2.0);
  }
}

TEST(MatWriter, MatrixByColumnsIsTheStackedMatrix) {
  // A matrix given by its columns (held in its type or converted on demand) is the same element
  // as the row-major Array of it: byte for byte uncompressed, value for value compressed.
  TempDir tmp;
  // Reads the whole file and drops its first 116 bytes, the header text with the creation time, so
  // two files written moments apart can compare equal.
  auto file_bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(116);  // after the text with the creation time
  };
  struct Case {
    DType dtype;
    std::size_t rows;
  };
  // The cases cover large and tiny float64 matrices, int64, bool with many rows and with one, and
  // a float64 matrix with no rows.
  for (const Case c : {Case{DType::Float64, 100'003}, Case{DType::Float64, 3}, Case{DType::Int64, 70'001},
                       Case{DType::Bool, 9'000}, Case{DType::Bool, 1}, Case{DType::Float64, 0}}) {
    // Columns: one in the matrix type, one converted (int64 or float64 values, bools as 0/1).
    std::vector<Array> columns;
    // b takes another type: int64 under a float64 matrix, bool under an int64 one. The next line
    // makes both columns bool for a bool matrix, so that case uses stored columns only.
    Array a = Array::uninitialized(c.dtype, Shape{c.rows}),
          b = Array::uninitialized(c.dtype == DType::Int64 ? DType::Bool : DType::Int64, Shape{c.rows});
    if (c.dtype == DType::Bool) b = Array::uninitialized(DType::Bool, Shape{c.rows});
    for (std::size_t i = 0; i < c.rows; ++i) {
      if (c.dtype == DType::Float64) a.data<double>()[i] = static_cast<double>(i) * 0.5;
      if (c.dtype == DType::Int64) a.data<std::int64_t>()[i] = -static_cast<std::int64_t>(i);
      if (c.dtype == DType::Bool) a.data<bool>()[i] = i % 3 == 0;
      if (b.dtype() == DType::Int64)
        b.data<std::int64_t>()[i] = static_cast<std::int64_t>(i * 7);
      else
        b.data<bool>()[i] = i % 2 == 0;
    }
    // Columns 0 and 2 are the same array a, so the matrix reads a, b, a.
    columns = {a, b, a};
    // The expected row-major matrix: element (i, j) sits at byte (i * 3 + j) * itemsize. For
    // float64, row 2, column 1 is at (2 * 3 + 1) * 8 = 56.
    Array stacked(c.dtype, Shape{c.rows, 3});
    const std::size_t isz = stacked.itemsize();
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        const Array& v = columns[j];
        std::byte* dst = stacked.raw_data() + (i * 3 + j) * isz;
        // Same type: copy the bytes. Otherwise convert through as_double, truncating to int64 for
        // an int64 matrix, so bools become 0 or 1.
        if (v.dtype() == c.dtype)
          std::memcpy(dst, v.raw_data() + i * isz, isz);
        else if (c.dtype == DType::Float64)
          *reinterpret_cast<double*>(dst) = v.as_double(i);
        else
          *reinterpret_cast<std::int64_t*>(dst) = static_cast<std::int64_t>(v.as_double(i));
      }
    mat::ColumnMatrix m;
    m.dtype = c.dtype;
    m.rows = c.rows;
    m.cols = 3;
    // stored gives the writer a column's bytes when the column already has the matrix type;
    // nullptr makes it ask for the values through fill.
    m.stored = [&](std::size_t j) -> const void* {
      return columns[j].dtype() == c.dtype ? columns[j].raw_data() : nullptr;
    };
    // fill writes n values of column j, starting at row `first`, into dst. It converts exactly as
    // the expected matrix above does, so both files must hold the same numbers.
    m.fill = [&](std::size_t j, std::size_t first, std::size_t n, void* dst) {
      for (std::size_t i = 0; i < n; ++i) {
        if (c.dtype == DType::Float64)
          static_cast<double*>(dst)[i] = columns[j].as_double(first + i);
        else
          static_cast<std::int64_t*>(dst)[i] = static_cast<std::int64_t>(columns[j].as_double(first + i));
      }
    };
    const std::string label = dtype_name(c.dtype) + " x " + std::to_string(c.rows);
    fs::path by_columns = tmp.path / "c.mat", by_array = tmp.path / "a.mat";
    // "x" before and "y" after the column matrix check that the matrix does not disturb the
    // elements around it.
    mat::write_mat_variables(by_columns, {{"x", Value(1.0)}, {"m", m}, {"y", Value("after")}},
                             {.do_compression = false});
    write_mat_file(by_array, StructMap{{"x", Value(1.0)}, {"m", Value(stacked)}, {"y", Value("after")}},
                   {.do_compression = false});
    // Uncompressed, the two files must be identical byte for byte after the header text.
    EXPECT_EQ(file_bytes(by_columns), file_bytes(by_array)) << label;
    // Compressed, only values are compared, through value_form: once with whole elements (16 MiB
    // limit), once forced into pieces.
    for (std::size_t whole : {std::size_t{16} << 20, std::size_t{0}}) {
      mat::write_mat_variables(by_columns, {{"x", Value(1.0)}, {"m", m}, {"y", Value("after")}},
                               {.whole_element_limit = whole});
      MatFile back = read_mat_file(by_columns, {.register_ = false, .store_key = std::nullopt});
      MatFile want = read_mat_file(by_array, {.register_ = false, .store_key = std::nullopt});
      EXPECT_EQ(value_form(back.variables.at("m")), value_form(want.variables.at("m"))) << label;
      EXPECT_EQ(back.variables.at("y").text(), "after");
    }
  }
}

// ---- files from other writers -------------------------------------------------------------------

TEST(MatFixtures, BigEndianClassicFiles) {
  // register_ false keeps these reads out of the data-vector registry.
  MatFile v5 = read_mat_file(kData / "big_endian_v5.mat", {.register_ = false, .store_key = std::nullopt});
  const Array& x = v5.variables.at("x").array();
  EXPECT_EQ(x.data<double>()[0], 1.5);
  EXPECT_EQ(x.data<double>()[1], -2.0);
  const Array& i = v5.variables.at("i").array();
  EXPECT_EQ(i.shape(), (Shape{2, 2}));
  EXPECT_EQ(i.data<std::int32_t>()[1], 2);
  EXPECT_EQ(v5.variables.at("s").text(), "big");
  // A complex scalar is read through to_complex, the real part 1 and the imaginary part 2.
  EXPECT_EQ(v5.variables.at("z").scalar().to_complex(), std::complex<double>(1, 2));
  EXPECT_EQ(v5.variables.at("st").map().at("a").scalar().i64, 7);
  EXPECT_EQ(v5.variables.at("c").array().objects()[0].text(), "one");

  MatFile v4 = read_mat_file(kData / "big_endian_v4.mat", {.register_ = false, .store_key = std::nullopt});
  const Array& m = v4.variables.at("m").array();
  EXPECT_EQ(m.shape(), (Shape{2, 2}));
  EXPECT_EQ(m.data<double>()[1], 2.0);
  EXPECT_EQ(v4.variables.at("t").text(), "hey");
  // Reading this level-4 fixture yields no metadata entries at all.
  EXPECT_TRUE(v4.meta.empty());
}

TEST(MatV73, GenuineLibmatioFileWithItsHeaderBlock) {
  fs::path p = kData / "matio_v73.mat";
  EXPECT_TRUE(_is_v73_mat(p));
  MatFile mf = read_mat_file(p, {.register_ = false, .store_key = std::nullopt});
  EXPECT_EQ(mf.format, "v7.3");
  const Array& m = mf.variables.at("m").array();
  EXPECT_EQ(m.shape(), (Shape{2, 3}));
  // The 2×3 matrix in row-major order: rows [1, 3, 5] and [2, 4, 6].
  EXPECT_EQ((std::vector<double>(m.data<double>(), m.data<double>() + 6)), (std::vector<double>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(mf.variables.at("s").text(), "hello");
  EXPECT_EQ(mf.variables.at("cm").text(), "adbecf");  // column-major codes, interleaved rows
  EXPECT_EQ(mf.variables.at("st").map().at("name").text(), "xy");
  const Sequence& c = mf.variables.at("c").sequence();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].text(), "txt");
  EXPECT_EQ(c[2].array().ndim(), 0u);  // a one-element cell is its element
  // scalar_parameters picks the scalar variables out by name; k is 0.25 as a double.
  EXPECT_EQ(mf.scalar_parameters().at("k").f64, 0.25);
  EXPECT_EQ(mf.variables.at("sa").map().at("p").sequence().size(), 2u);
}

TEST(MatV73, MatlabLayoutWrittenWithH5py) {
  // Registration is on here under the key "v73", which get_data_vector("one", "v73") then finds.
  // clear_data_vectors at the end removes it again.
  MatFile mf = read_mat_file(kData / "h5py_v73.mat", {.register_ = true, .store_key = "v73"});
  const auto& v = mf.variables;
  EXPECT_EQ(v.at("x").array().shape(), (Shape{2, 3}));
  EXPECT_EQ(v.at("x").array().data<double>()[1], 2.0);  // transposed back: [[0 2 4] [1 3 5]]
  EXPECT_EQ(v.at("one").array().ndim(), 0u);
  EXPECT_EQ(mf.scalar_parameters().at("one").f64, 4.5);
  EXPECT_EQ(get_data_vector("one", "v73").array().data<double>()[0], 4.5);
  EXPECT_EQ(v.at("hello").text(), "hello");
  EXPECT_EQ(v.at("cm").text(), "adbecf");
  EXPECT_EQ(v.at("fixed").text(), "fixed");
  EXPECT_EQ(v.at("empty").array().dtype(), DType::UInt64);
  const Sequence& c = v.at("c").sequence();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].array().shape(), Shape{3});
  EXPECT_EQ(c[1].sequence()[0].text(), "in");  // a cell of cells
  EXPECT_EQ(c[2].text(), "z");
  EXPECT_EQ(v.at("c1").array().data<double>()[0], 9.0);
  EXPECT_TRUE(v.at("with_null").sequence()[0].is_absent());
  EXPECT_EQ(v.at("s").map().at("t").text(), "ok");
  const Sequence& p = v.at("sa").map().at("p").sequence();
  EXPECT_EQ(p[1].text(), "twenty");
  // A chain deeper than 32 levels ends in the marker text, and so does a reference cycle.
  const Value* g = &v.at("deep");
  int depth = 0;
  while (g->is_map()) g = &g->map().value_at(0), ++depth;
  // Following the first field of each struct level reaches 33 levels, then the marker text.
  EXPECT_EQ(depth, 33);
  EXPECT_EQ(g->text(), "<max recursion depth>");
  // Searches sequences recursively for the marker. It is held in a std::function so the lambda can
  // call itself.
  std::function<bool(const Value&)> has_marker = [&](const Value& x) {
    if (x.is_text()) return x.text() == "<max recursion depth>";
    if (x.is_sequence())
      for (const auto& y : x.sequence())
        if (has_marker(y)) return true;
    return false;
  };
  EXPECT_TRUE(has_marker(v.at("cyclic")));
  EXPECT_EQ(mf.meta.at("#subsystem#").text(), "internal group with keys=['MCOS']");
  // The reference group is kept out of variables.
  EXPECT_FALSE(v.contains("#refs#"));
  EXPECT_EQ(mf.meta.at("__v73__").scalar().b, true);
  clear_data_vectors();
}

TEST(MatV73, SignatureAtZeroOrAfterAUserBlock) {
  TempDir tmp;
  // The eight-byte HDF5 file signature.
  const std::string sig("\x89HDF\r\n\x1a\n", 8);
  struct Case {
    std::size_t offset;
    std::size_t size;
    bool v73;
  };
  // The signature counts at 0, 512 and 1024 but not at 256. A 7-byte file has no room for it, and
  // at 2048 in a 2052-byte file only part of it fits.
  for (Case c : {Case{0, 64, true}, Case{512, 600, true}, Case{1024, 2000, true}, Case{256, 600, false},
                 Case{0, 7, false}, Case{2048, 2052, false}}) {
    std::string bytes(c.size, 'x');
    // Skipped only for the 7-byte file, which stays all 'x'. Elsewhere the signature starts at
    // min(offset, size) with length min(8, size - start). At 2048 in 2052 bytes that is 4 bytes,
    // so only the signature's first half ends the file.
    if (c.offset + 8 <= c.size || c.size >= 8)
      bytes.replace(std::min(c.offset, c.size), std::min<std::size_t>(8, c.size - std::min(c.offset, c.size)),
                    sig.substr(0, std::min<std::size_t>(8, c.size - std::min(c.offset, c.size))));
    write_bytes(tmp.path / "f.mat", bytes);
    EXPECT_EQ(_is_v73_mat(tmp.path / "f.mat"), c.v73) << c.offset << " " << c.size;
  }
}

// ---- the record's operations ----------------------------------------------------------------

TEST(MatOperations, PathChecksLookupMessagesAndRegistry) {
  TempDir tmp;
  // A folder is refused as "Not a file" before any extension check.
  EXPECT_EQ(message_of([&] { read_mat_file(tmp.path); }), "NotFoundError: Not a file: " + tmp.path.string());
  write_bytes(tmp.path / "a.txt", "x");
  // The extension check; "R.MAT" below shows the extension is accepted in upper case too.
  EXPECT_EQ(message_of([&] { read_mat_file(tmp.path / "a.txt"); }),
            "InvalidValueError: Expected a .mat file, got: " + (tmp.path / "a.txt").string());
  StructMap s{{"a", Value(vec<double>({1, 2}))}};
  write_mat_file(tmp.path / "R.MAT",
                 {{"s", Value(StructMap{{"a", Value(vec<double>({1, 2}))}})}, {"k", Value(Array::scalar<double>(3))}});
  // Clears the registry first, so the key list below holds only this file's entry.
  clear_data_vectors();
  // With default options, the file's variables are registered under its stem, "R".
  MatFile mf = read_mat_file(tmp.path / "R.MAT");  // upper-case extension accepted
  EXPECT_EQ(DATA_VECTORS.keys(), std::vector<std::string>{"R"});
  EXPECT_EQ(get_data_vector("k").array().ndim(), 0u);
  EXPECT_THROW(get_data_vector("s"), MissingKeyError);  // struct maps are not registered
  // The message lists the available variables in file order.
  EXPECT_EQ(message_of([&] { mf.get("x"); }), "MissingKeyError: Variable 'x' not found. Available: ['s', 'k']");
  // Dotted paths go through struct fields. "s.a" is an array, so asking it for field "b" is a type
  // error, while a missing field names the whole path "s.q".
  EXPECT_EQ(message_of([&] { mf.get("s.a.b"); }),
            "WrongTypeError: Cannot resolve field 'b' on non-struct value of type array");
  EXPECT_EQ(message_of([&] { mf.get("s.q"); }),
            "MissingKeyError: Field 'q' not found in struct 's.q'. Available fields: ['a']");
  // get_mat_variable reads the file and resolves the dotted path in one call.
  EXPECT_EQ(get_mat_variable("s.a", tmp.path / "R.MAT").array().size(), 2u);
  clear_data_vectors();

  EXPECT_EQ(message_of([&] { load_mat_files(tmp.path / "none"); }),
            "NotFoundError: Path not found: " + (tmp.path / "none").string());
  fs::create_directories(tmp.path / "empty");
  EXPECT_EQ(message_of([&] { load_mat_files(tmp.path / "empty"); }),
            "NotFoundError: No files matching '*.mat' under " + (tmp.path / "empty").string());
  EXPECT_EQ(message_of([&] { find_mat_files(tmp.path / "a.txt"); }),
            "NotADirectoryError: Not a folder: " + (tmp.path / "a.txt").string());
  // With the pattern "*.MAT", exactly R.MAT is found in the folder, which also holds a.txt and the
  // empty subfolder.
  EXPECT_EQ(load_mat_files(tmp.path, {.pattern = "*.MAT"}).size(), 1u);
}

TEST(MatOperations, FormatterLines) {
  Array nine(DType::Float64, Shape{9});
  for (int i = 0; i < 9; ++i) nine.data<double>()[i] = i + 1;
  // min and max skip the NaN: 0.5 and 1234567, the latter shown as 1.23457e+06, while the element
  // list prints it in full.
  Array big = vec<double>({1, 0.5, 1234567, NAN});
  StructMap thirteen;
  for (int i = 0; i < 13; ++i) thirteen.insert_or_assign("f" + std::to_string(i), Value(1.0));
  struct Case {
    Value v;
    std::string line;
  };
  // 100 characters show as 77 plus "...", 80 characters inside the quotes. An 80-character text is
  // shown whole, lists stop after 8 values and field lists after 12 names. A float32 is listed at
  // double precision, and the invalid byte of the byte string becomes the UTF-8 replacement
  // character.
  std::vector<Case> cases{
      {Value(std::string(100, 'a')), "'" + std::string(77, 'a') + "...'"},
      {Value(std::string(80, 'b')), "'" + std::string(80, 'b') + "'"},
      {Value(nine), "array shape=(9,) dtype=float64 min=1 max=9 [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, ...]"},
      {Value(big), "array shape=(4,) dtype=float64 min=0.5 max=1.23457e+06 [1.0, 0.5, 1234567.0, nan]"},
      {Value(vec<double>({NAN, NAN})), "array shape=(2,) dtype=float64 min=nan max=nan [nan, nan]"},
      {Value(vec<bool>({true, false})), "array shape=(2,) dtype=bool [True, False]"},
      {Value(vec<float>({0.1f, 1.f})), "array shape=(2,) dtype=float32 min=0.1 max=1 [0.10000000149011612, 1.0]"},
      {Value(Array::scalar<std::int32_t>(5)), "array shape=() dtype=int32 value=5"},
      {Value(Array()), "array shape=(0,) dtype=float64 (empty)"},
      {Value(thirteen), "struct/dict with 13 field(s): {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, ...}"},
      {Value(Sequence{Value(1.0), Value(2.0)}), "list length=2"},
      {Value(Scalar::of(std::complex<double>(1, 2))), "(1+2j)"},
      {Value(ByteString{"b\xff"}), "'b\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_mat_value(c.v), c.line);
}

TEST(MatOperations, SummarySortsParametersAndListsOtherMetadata) {
  MatFile mf;
  // The doubled slash is collapsed in the "File" line.
  mf.path = "dir//f.mat";
  mf.format = "v7.3";
  mf.variables.insert_or_assign("b", Value(2.0));
  mf.variables.insert_or_assign("A", Value(Array::scalar<std::uint8_t>(1)));
  mf.variables.insert_or_assign("c", Value(true));
  mf.variables.insert_or_assign("w", Value(vec<double>({1, 2})));
  mf.variables.insert_or_assign("t", Value(std::string("txt")));
  // __v73__ is left out of "Other metadata", while #refs# is listed there, quoted.
  mf.meta.insert_or_assign("__v73__", Value(true));
  mf.meta.insert_or_assign("#refs#", Value(std::string("internal group with keys=['a']")));
  std::ostringstream out;
  print_mat_summary(mf, {.include_header = false}, out);
  const std::string eq(72, '='), dash(72, '-');
  // Scalars come out as A, b, c although they were inserted as b, A, c: the uint8 prints as 1, the
  // double as 2.0, the bool as True. The rule lines are 72 characters.
  EXPECT_EQ(out.str(),
            eq + "\nFile   : dir/f.mat\nFormat : v7.3\nVars   : 5\n" + dash +
                "\nScalar / parameter variables\n  A: 1\n  b: 2.0\n  c: True\n" + dash +
                "\nArray / waveform variables\n  w: array shape=(2,) dtype=float64 min=1 max=2 [1.0, 2.0]\n" + dash +
                "\nOther variables (structs, cells, strings, ...)\n  t: 'txt'\n" + dash +
                "\nOther metadata\n  #refs#: \"internal group with keys=['a']\"\n" + eq + "\n");
  // A record with no variables still prints each section, with "(none)" under it.
  MatFile none;
  none.format = "classic";
  std::ostringstream out2;
  print_mat_summary(none, {}, out2);
  EXPECT_NE(out2.str().find("Scalar / parameter variables\n  (none)\n"), std::string::npos);
}

TEST(MatOperations, CliReadPrintsTheSummary) {
  // TAVELIN_CLI is the path of the command-line program; its "read" output goes to stdout and is
  // captured through popen.
  std::string cmd = std::string(TAVELIN_CLI) + " read " + (kData / "big_endian_v5.mat").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the command's exit status, zero on success.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("Format : classic"), std::string::npos);
  EXPECT_NE(out.find("  s: 'big'"), std::string::npos);
}

// ---- writer rules ----------------------------------------------------------------------------

TEST(MatWriter, SafeNamesAndConversion) {
  // Characters other than letters, digits and underscore become "_". A leading digit gets "v_", an
  // empty name becomes "unnamed", and non-ASCII letters as in "ação" stay.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"Temp (C)", "Temp__C_"},
                                                                         {"1st", "v_1st"},
                                                                         {"", "unnamed"},
                                                                         {"a-b", "a_b"},
                                                                         {" x", "_x"},
                                                                         {"9", "v_9"},
                                                                         {"ação", "ação"}})
    EXPECT_EQ(_safe_mat_name(in), out);
  // "a b" and "a-b" both become "a_b"; the later field, 2.0, is the one kept.
  Value m = _to_mat_compatible(Value(StructMap{{"a b", Value(1.0)}, {"a-b", Value(2.0)}}));
  ASSERT_EQ(m.map().keys(), std::vector<std::string>{"a_b"});
  EXPECT_EQ(m.map().at("a_b").array().data<double>()[0], 2.0);
  // A sequence of two arrays becomes a one-dimensional object (cell) array of two elements.
  Value seq = _to_mat_compatible(Value(Sequence{Value(vec<double>({1, 2, 3})), Value(vec<double>({4, 5, 6}))}));
  EXPECT_EQ(seq.array().dtype(), DType::Object);
  EXPECT_EQ(seq.array().shape(), Shape{2});
  EXPECT_EQ(_to_mat_compatible(Value(std::int64_t{3})).array().dtype(), DType::Int64);
  // An absent value becomes empty text, and an invalid byte becomes the replacement character.
  EXPECT_EQ(_to_mat_compatible(Value(Absent{})).text(), "");
  EXPECT_EQ(_to_mat_compatible(Value(ByteString{"\xff"})).text(), "\xEF\xBF\xBD");
}

TEST(MatWriter, LongFieldNamesFailWithoutLeavingAFile) {
  TempDir tmp;
  fs::path p = tmp.path / "x.mat";
  write_bytes(p, "earlier");
  // A 32-character field name is one over the 31-character limit.
  StructMap vars{{"s", Value(StructMap{{std::string(32, 'f'), Value(1.0)}})}};
  EXPECT_EQ(message_of([&] { write_mat_file(p, vars); }),
            "InvalidValueError: Field names are restricted to 31 characters");
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
  // A single entry in the folder: no temporary file is left beside the untouched earlier file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
  StructMap ok{{"s", Value(StructMap{{std::string(31, 'f'), Value(1.0)}})}};
  write_mat_file(p, ok);
  EXPECT_TRUE(read_mat_file(p, {.register_ = false, .store_key = std::nullopt})
                  .variables.at("s")
                  .map()
                  .contains(std::string(31, 'f')));
}

namespace {

// A value nested `levels` deep: structs (field "s") or cells (2×1, the value and 0) around 1.0.
Value nested(int levels, bool cells) {
  Value v(1.0);
  // Each pass wraps the previous value, so nested(n, …) has n containers above the 1.0 and
  // nested(0, …) is the 1.0 itself.
  for (int i = 0; i < levels; ++i) v = cells ? Value(Array::from_values({v, Value(0.0)})) : Value(StructMap{{"s", v}});
  return v;
}

// `bytes` of address space that reads as zeros and is never touched: an array that claims a
// size past the format's limits without the memory (the writer refuses before it reads data).
std::shared_ptr<const void> untouched_mapping(std::size_t bytes) {
  // Read-only, anonymous and MAP_NORESERVE, so it takes address space only; its pages read as
  // zeros and use memory only when touched.
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // nullptr makes the caller's ASSERT_TRUE fail instead of running without the mapping.
  if (p == MAP_FAILED) return nullptr;
  // The shared_ptr owns the mapping; its deleter unmaps the same length once the last array over
  // it is gone.
  return std::shared_ptr<const void>(p, [bytes](const void* q) { munmap(const_cast<void*>(q), bytes); });
}

}  // namespace

TEST(MatWriter, RefusalsNameTheFaultAndLeaveNoFile) {
  // Every value the writer cannot store fails before anything is written: an earlier file at the
  // target stays byte for byte, and no file (nor a temporary one) appears where there was none.
  // Float64 elements keep every dimension within int32 while the bytes pass 4 GiB.
  const std::size_t big = (std::size_t{1} << 32) + 8;  // one element past 4 GiB
  // big is 4,294,967,304 bytes, one float64 past 4 GiB.
  auto mapping = untouched_mapping(big);
  ASSERT_TRUE(mapping);
  auto* base = static_cast<std::byte*>(const_cast<void*>(mapping.get()));
  // 2^29 + 1 = 536,870,913 float64 values make one data element 8 bytes past 4 GiB, with its only
  // dimension well within int32.
  const Array over_4gib = Array::over(DType::Float64, Shape{big / 8}, mapping, base);
  // big / 16 + 8 = 268,435,464 values, or 2,147,483,712 bytes each. Two of them in one struct put
  // the variable past 4 GiB while each field's data stays under.
  const Array over_2gib = Array::over(DType::Float64, Shape{big / 16 + 8}, mapping, base);

  // A complex matrix given by columns with neither stored nor fill set; it must be refused by its
  // type before any data is asked for.
  mat::ColumnMatrix complex_columns{.dtype = DType::Complex128, .rows = 2, .cols = 1};
  // 2^29 float64 rows are exactly 4,294,967,296 bytes, one more than a 32-bit size can hold.
  mat::ColumnMatrix huge_columns{.dtype = DType::Float64, .rows = std::size_t{1} << 29, .cols = 1};
  // Any call to fill fails the test, proving the size is refused before data is produced.
  huge_columns.fill = [](std::size_t, std::size_t, std::size_t, void*) { ADD_FAILURE() << "data read"; };

  struct Case {
    const char* what;
    std::vector<mat::MatVariable> vars;
    std::string message;
  };
  const std::string store = "InvalidValueError: Cannot store ";
  // In "the second variable fails", the valid first variable must not be written either. Each
  // message is compared in full.
  const std::vector<Case> cases{
      {"field name of 32 characters",
       {{"s", Value(StructMap{{"ok", Value(1.0)}, {std::string(32, 'f'), Value(1.0)}})}},
       "InvalidValueError: Field names are restricted to 31 characters"},
      {"field name of 16 two-byte characters",  // the limit is on the name's bytes
       {{"s", Value(StructMap{{"\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7"
                               "\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7",
                               Value(1.0)}})}},
       "InvalidValueError: Field names are restricted to 31 characters"},
      {"long field name in a cell",
       {{"c", Value(Array::from_values({Value(StructMap{{std::string(40, 'g'), Value(2.0)}})}))}},
       "InvalidValueError: Field names are restricted to 31 characters"},
      {"absent", {{"a", Value(Absent{})}}, store + "an absent value in a MAT file (variable 'a')"},
      {"byte string", {{"b", Value(ByteString{"\x01\x02"})}}, store + "a byte string in a MAT file (variable 'b')"},
      {"sequence", {{"q", Value(Sequence{Value(1.0)})}}, store + "a sequence in a MAT file (variable 'q')"},
      {"other value",
       {{"h", Value(Other{"function_handle", "@sin", nullptr})}},
       store + "a value of kind function_handle in a MAT file (variable 'h')"},
      {"the second variable fails",
       {{"fine", Value(1.0)}, {"z", Value(Absent{})}},
       store + "an absent value in a MAT file (variable 'z')"},
      {"complex matrix by columns",
       {{"m", complex_columns}},
       store + "a matrix of complex128 in a MAT file (variable 'm')"},
      {"dimension past int32",
       {{"d", Value(Array(DType::Float64, Shape{0, std::size_t{3'000'000'000}}))}},
       "InvalidValueError: Array dimension too large for a MAT file: 3000000000"},
      {"data element past 4 GiB",
       {{"x", Value(over_4gib)}},
       "InvalidValueError: Array too large for a MAT file element"},
      {"matrix by columns past 4 GiB",
       {{"m", huge_columns}},
       "InvalidValueError: Array too large for a MAT file element"},
      {"variable past 4 GiB",
       {{"s", Value(StructMap{{"a", Value(over_2gib)}, {"b", Value(over_2gib)}})}},
       "InvalidValueError: Variable too large for a MAT file element (over 4 GiB)"},
      {"structs nested too deep",
       {{"n", nested(129, false)}},
       "InvalidValueError: Values nested deeper than 128 levels"},
      {"cells nested too deep", {{"n", nested(129, true)}}, "InvalidValueError: Values nested deeper than 128 levels"},
  };
  TempDir tmp;
  const fs::path p = tmp.path / "x.mat";
  // Each case runs four ways: with and without an earlier file at the target, and with and without
  // compression.
  for (const auto& c : cases)
    for (bool earlier : {true, false})
      for (bool compress : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (earlier ? ", earlier file" : "") + (compress ? ", compressed" : ""));
        // Every run starts from a known state; removing a missing file is no error.
        fs::remove(p);
        if (earlier) write_bytes(p, "earlier");
        EXPECT_EQ(message_of([&] { mat::write_mat_variables(p, c.vars, {.do_compression = compress}); }), c.message);
        if (earlier) {
          std::ifstream in(p, std::ios::binary);
          EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
        } else {
          EXPECT_FALSE(fs::exists(p));
        }
        // Counting folder entries also catches a stray temporary file under another name.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), earlier ? 1 : 0);
      }
}

TEST(MatWriter, DeepestNestingItWritesReadsBack) {
  // The writer's nesting limit is the reader's: whatever it writes, the reader reads.
  TempDir tmp;
  const fs::path p = tmp.path / "deep.mat";
  for (bool cells : {false, true}) {
    // 128 levels is the writer's limit, and the reader must accept the same depth.
    write_mat_file(p, StructMap{{"n", nested(128, cells)}});
    Value v = read_mat_file(p, {.register_ = false, .store_key = std::nullopt}).variables.at("n");
    int levels = 0;
    // For cells it descends while the value is an object array, taking element 0 (element 1 is the
    // 0.0 filler); for structs it goes through field "s".
    while (cells ? v.is_array() && v.array().dtype() == DType::Object : v.is_map()) {
      Value inner = cells ? v.array().objects()[0] : v.map().at("s");  // a copy: v is replaced
      v = inner;
      ++levels;
    }
    EXPECT_EQ(levels, 128) << (cells ? "cells" : "structs");
    EXPECT_EQ(value_form(v), "1.0");
  }
}

TEST(MatWriter, CancelledWriteStopsBetweenPiecesLeavingNoFile) {
  // The job is cancelled while its data is produced (by the third of four 8 MB columns), after
  // the first pieces are written: the write stops, the earlier file stays as it was, and no
  // temporary file is left; without an earlier file, no file at all.
  TempDir tmp;
  const fs::path p = tmp.path / "x.mat";
  for (const char* version : {"5", "7.3"})
    for (bool compress : {true, false})
      for (bool earlier : {true, false}) {
        if (earlier) write_bytes(p, "earlier");
        CancelToken token;
        mat::ColumnMatrix m;
        // 1,000,000 rows of 8 bytes make 8 MB per column. fill cancels the token when asked for
        // column 2, after columns 0 and 1 have produced data.
        m.rows = 1'000'000;
        m.cols = 4;
        m.fill = [&](std::size_t j, std::size_t first, std::size_t n, void* dst) {
          if (j == 2) token.cancel();
          for (std::size_t i = 0; i < n; ++i) static_cast<double*>(dst)[i] = static_cast<double>(first + i);
        };
        // JobScope makes `token` the cancel token of the current job for this scope; cancelling it
        // makes the write throw Cancelled.
        JobScope scope({.observer = nullptr, .cancel = &token});
        // whole_element_limit 0 forces pieces, so some are written before the cancel. This runs
        // for both format versions, "5" and "7.3".
        EXPECT_THROW(mat::write_mat_variables(
                         p, {{"m", m}}, {.do_compression = compress, .whole_element_limit = 0, .mat_version = version}),
                     Cancelled);
        const std::string label =
            std::string(version) + (compress ? " compressed" : " plain") + (earlier ? ", over a file" : "");
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), earlier ? 1 : 0) << label;
        if (earlier) {
          std::ifstream in(p);
          EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier") << label;
        }
        // Clears the target before the next combination.
        fs::remove(p);
      }
}

TEST(MatWriter, ResolveOutputPath) {
  TempDir tmp;
  // A path with a .MAT extension is used as-is, and its missing parent folder is created.
  EXPECT_EQ(_resolve_mat_output_path(tmp.path / "out/merged.MAT"), tmp.path / "out/merged.MAT");
  EXPECT_TRUE(fs::is_directory(tmp.path / "out"));
  // A path without an extension is taken as a folder, created, and given "combined.mat"; a second
  // argument replaces that default name.
  EXPECT_EQ(_resolve_mat_output_path(tmp.path / "out/results"), tmp.path / "out/results/combined.mat");
  EXPECT_TRUE(fs::is_directory(tmp.path / "out/results"));
  EXPECT_EQ(_resolve_mat_output_path(tmp.path / "r2", "m.mat"), tmp.path / "r2/m.mat");
}

// ---- names ---------------------------------------------------------------------------------

TEST(MatNames, NamesAreDecodedAsTheirTagSays) {
  // "größe" and "Ω" in UTF-8; tagged miINT8 the same bytes are Latin-1 characters.
  const std::string gross =
                        "gr\xc3\xb6\xc3\x9f"
                        "e",
                    omega = "\xce\xa9";
  // A 1×1 double with an empty name, used below as each struct field's value.
  const std::string scalar = matrix(6, {1, 1}, "", doubles({2}));
  struct Case {
    std::string what;
    std::uint32_t name_type;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"miUTF8", 16, gross},
                                         {"miINT8", 1,
                                          "gr\xc3\x83\xc2\xb6\xc3\x83\xc2\x9f"
                                          "e"}}) {
    // A struct with fields omega and "a"; the two scalars that follow are their values.
    const std::string body = field_names({omega, "a"}, c.name_type) + scalar + scalar;
    // Two variables, a double named gross and a struct named "s" + gross, with the names and field
    // names tagged c.name_type.
    MatFile mf = read_bytes(header() + matrix(6, {1, 1}, gross, doubles({1}), c.name_type) +
                            matrix(2, {1, 1}, "s" + gross, body, c.name_type));
    ASSERT_EQ(mf.variable_names(), (std::vector<std::string>{c.expected, "s" + c.expected})) << c.what;
    const auto& fields = mf.variables.at("s" + c.expected).map();
    // Under miINT8, each byte of omega is taken as one Latin-1 character and re-encoded as UTF-8,
    // giving four bytes.
    EXPECT_EQ(fields.keys().front(), c.name_type == 16 ? omega : std::string("\xc3\x8e\xc2\xa9")) << c.what;
  }
  // Bytes that are not UTF-8 under a miUTF8 tag are replaced, never passed on.
  MatFile bad = read_bytes(header() + matrix(6, {1, 1}, "v\xff", doubles({1}), 16));
  // The 0xff byte under a miUTF8 tag becomes the replacement character's three bytes in the
  // variable name.
  EXPECT_EQ(bad.variable_names(), std::vector<std::string>{"v\xef\xbf\xbd"});
}

// ---- sparse matrices -------------------------------------------------------------------------

std::string int32s(std::vector<std::int32_t> v) {
  // A miINT32 (type 5) element of the values' host-order bytes, 4 per value.
  return element(5, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

TEST(MatSparse, LogicalDataOfOneBytePerValueReadsAsOtherSparseMatrices) {
  // 3x2, true at (0,0), (2,0), (1,1): row indices, column starts, then the stored values.
  const std::string index = int32s({0, 2, 1}) + int32s({0, 2, 3});
  struct Case {
    std::string what;
    std::string data;
  };
  for (const Case& c : std::vector<Case>{{"miDOUBLE tag, one byte each (MATLAB)", element(9, "\x01\x01\x01")},
                                         {"miUINT8", element(2, "\x01\x01\x01")},
                                         {"miDOUBLE, eight bytes each", doubles({1, 1, 1})}}) {
    // Class 5 is the sparse class, and 0x200 is the flag bit marking it logical. Row indices {0,
    // 2, 1} with column starts {0, 2, 3} put rows 0 and 2 in column 0 and row 1 in column 1.
    MatFile mf = read_bytes(header() + matrix(5, {3, 2}, "L", index + c.data, 1, 0x200));
    const Value& v = mf.variables.at("L");
    ASSERT_TRUE(v.is_other()) << c.what;
    EXPECT_EQ(v.other().kind, "sparse");
    EXPECT_EQ(v.other().description,
              "<3x2 sparse matrix of type 'bool' with 3 stored elements in Compressed Sparse Column format>")
        << c.what;
    // The sparse value keeps its parts in a payload map, here read as "data" and "indices".
    const auto& payload = v.other().payload->map();
    const Array& data = payload.at("data").array();
    ASSERT_EQ(data.dtype(), DType::Bool) << c.what;
    ASSERT_EQ(data.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(data.data<bool>()[k]) << c.what;
    const Array& indices = payload.at("indices").array();
    EXPECT_EQ(std::vector<std::int64_t>(indices.data<std::int64_t>(), indices.data<std::int64_t>() + 3),
              (std::vector<std::int64_t>{0, 2, 1}));
  }
  // A numeric sparse matrix whose data is short is refused, the message saying what is where.
  std::string msg = message_of([&] {
    // Without the logical flag, the same 3 bytes under miDOUBLE fall short of 3 × 8 = 24.
    read_bytes(header() + matrix(5, {3, 2}, "S", index + element(9, "\x01\x01\x01")));
  });
  EXPECT_NE(msg.find("variable 'S': sparse data holds 3 bytes of miDOUBLE, its stored values need 24 (3 values of 8 "
                     "bytes)"),
            std::string::npos)
      << msg;
}

// ---- hostile input --------------------------------------------------------------------------

TEST(MatHostile, HandMadeFilesReadAndBrokenOnesFailNamingTheFile) {
  // A well-formed one-variable file reads, both plain and wrapped in a compressed element.
  const std::string good = header() + matrix(6, {1, 3}, "v", doubles({1, 2, 3}));
  EXPECT_EQ(read_bytes(good).variables.at("v").array().size(), 3u);
  EXPECT_EQ(
      read_bytes(header() + compressed(matrix(6, {1, 3}, "v", doubles({1, 2, 3})))).variables.at("v").array().size(),
      3u);

  // A 1×1 double wrapped in 200 cells (class 1), the outermost named "c"; this is far past the
  // 128-level limit.
  std::string deep = matrix(6, {1, 1}, "", doubles({1}));
  for (int i = 0; i < 200; ++i) deep = matrix(1, {1, 1}, i == 199 ? "c" : "", deep);
  // A miMATRIX tag claiming 4,294,967,280 bytes with only 64 zero bytes behind it; compressed, the
  // claim surfaces only after inflating.
  std::string bomb_tag = u32(14) + u32(0xFFFFFFF0u) + std::string(64, '\0');
  std::string short_stream = zlib(matrix(6, {1, 3}, "v", doubles({1, 2, 3})));
  // Half of a valid zlib stream, cut in the middle of its data.
  short_stream.resize(short_stream.size() / 2);
  // Field "inner.gain" declares 1×3 but holds one double, so the error must name the path through
  // both structs.
  const std::string nested_short =
      matrix(2, {1, 1}, "s",
             field_names({"ok", "inner"}) + matrix(6, {1, 1}, "", doubles({1})) +
                 matrix(2, {1, 1}, "", field_names({"gain"}) + matrix(6, {1, 3}, "", doubles({1}))));
  // Streams that cover every byte the element declares but are not whole.
  auto as_element = [](const std::string& z) { return u32(15) + u32(z.size()) + z; };
  const std::string v3 = matrix(6, {1, 3}, "v", doubles({1, 2, 3}));
  // no_checksum drops the 4-byte Adler-32 trailer; bad_checksum flips the lowest bit of the
  // trailer's last byte.
  std::string no_checksum = zlib(v3), bad_checksum = zlib(v3);
  no_checksum.resize(no_checksum.size() - 4);
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // Dimension cases: four dimensions of 2,147,483,647 whose product overflows, 1000 × 1000 × 8 =
  // 8,000,000 bytes against 8, and 10^10 cells. The level-4 cases give five 32-bit words (type,
  // rows, columns, imaginary flag, name length) and then the name: one claims a name of
  // 2,147,483,647 bytes with 2 present, the other 100000 × 100000 × 8 = 80,000,000,000 bytes of
  // data.
  std::vector<Case> cases{
      {"empty file", "", "appears to be empty"},
      {"header only, cut", header().substr(0, 100), "shorter than the 128-byte"},
      {"tag past the end", header() + u32(14) + u32(1000) + "abc", "claims 1000 bytes"},
      {"dims overflow", header() + matrix(6, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, "v", doubles({1})),
       "size overflow"},
      {"dims beyond the data", header() + matrix(6, {1000, 1000}, "v", doubles({1})), "the dimensions need 8000000"},
      {"cell beyond the data", header() + matrix(1, {100000, 100000}, "c", ""), "exceeds its element"},
      {"negative dimension", header() + matrix(6, {-1, 2}, "v", doubles({1})), "negative dimension"},
      {"unknown class", header() + matrix(42, {1, 1}, "v", doubles({1})), "unknown array class 42"},
      {"unknown data type", header() + matrix(6, {1, 1}, "v", element(11, std::string(8, 'x'))),
       "unsupported data type 11"},
      {"not a matrix", header() + element(9, std::string(8, 'x')), "Expecting miMATRIX type here, got 9"},
      {"deflate bomb", header() + compressed(bomb_tag), "claims 4294967280 bytes"},
      {"stream ends early", header() + u32(15) + u32(short_stream.size()) + short_stream, "compressed data"},
      {"stream without its last block", header() + as_element(zlib_unfinished(v3)),
       "compressed data ends before its end marker and checksum"},
      {"stream without its checksum", header() + as_element(no_checksum),
       "compressed data ends before its end marker and checksum"},
      {"wrong checksum", header() + as_element(bad_checksum), "invalid compressed data: incorrect data check"},
      {"deep nesting", header() + deep, "nested deeper than 128"},
      {"short data names the variable", header() + matrix(6, {1, 3}, "v", doubles({1})),
       "variable 'v': real part holds 8 bytes of miDOUBLE, the dimensions need 24 (3 values of 8 bytes)"},
      {"short data names the field", header() + nested_short,
       "variable 's', field 'inner.gain': real part holds 8 bytes"},
      {"bad text names the field",
       header() + matrix(2, {1, 1}, "s", field_names({"t"}) + matrix(4, {1, 2}, "", element(9, std::string(8, 'x')))),
       "variable 's', field 't': unsupported data type 9 for char data"},
      {"bad byte-order mark", header().substr(0, 126) + "XX", "no level-5 byte-order mark"},
      {"level-4 name past the end", u32(0) + u32(1) + u32(1) + u32(0) + u32(0x7fffffff) + "ab",
       "needed 2147483647 bytes"},
      {"level-4 data past the end", u32(0) + u32(100000) + u32(100000) + u32(0) + u32(2) + std::string("v\0", 2),
       "needed 80000000000 bytes"},
  };
  // A level-4 text matrix holding a number no character code can be: read, not undefined.
  const std::string text4 = u32(1) + u32(1) + u32(3) + u32(0) + u32(2) + std::string("t\0", 2);
  // The first two codes read as "hi"; -3.1e231 lies outside any character range, and only the read
  // not failing and the prefix are checked.
  double codes[3] = {104, 105, -3.1e231};
  const std::string t =
      read_bytes(text4 + std::string(reinterpret_cast<const char*>(codes), 24)).variables.at("t").text();
  EXPECT_EQ(t.substr(0, 2), "hi");
  for (const auto& c : cases) {
    std::string msg = message_of([&] { read_bytes(c.bytes); });
    // rfind with position 0 is a prefix test: every failure must begin with the reader's common
    // message naming x.mat.
    EXPECT_EQ(msg.rfind("InvalidValueError: Cannot read MAT file x.mat: ", 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(MatHostile, EveryTruncationOfRealFilesFailsCleanly) {
  TempDir tmp;
  StructMap vars{{"v", Value(vec<double>({1, 2, 3}))},
                 {"s", Value(StructMap{{"a", Value(std::string("x"))},
                                       {"c", Value(Array::from_values({Value(1.0), Value(2.0)}))}})}};
  for (bool compress : {true, false}) {
    write_mat_file(tmp.path / "t.mat", vars, {.do_compression = compress});
    std::ifstream in(tmp.path / "t.mat", std::ios::binary);
    std::string full((std::istreambuf_iterator<char>(in)), {});
    // The unbroken file's variables, the reference for the byte-flip checks below.
    const std::string whole = map_form(read_bytes(full).variables);
    // Where the file's variables end: a cut there is a shorter file of whole variables, which
    // reads as the variables before it. Any other cut must fail.
    std::vector<std::size_t> ends{128};
    // Walks the top-level tags after the 128-byte header: the size word sits 4 bytes into each
    // tag, so the next element starts 8 + n bytes later. With two variables, ends holds the header
    // end, the first variable's end and the file size.
    for (std::size_t at = 128; at + 8 <= full.size();) {
      std::uint32_t n;
      std::memcpy(&n, full.data() + at + 4, 4);
      at += 8 + n;
      ends.push_back(at);
    }
    ASSERT_EQ(ends.back(), full.size());
    // One boundary for the bare header plus one per variable.
    ASSERT_EQ(ends.size(), vars.size() + 1);
    // Every prefix, from 0 bytes up, is read. A prefix that reads must end on a boundary and hold
    // that many variables; an exception other than InvalidValueError escapes and fails the test.
    for (std::size_t n = 0; n < full.size(); ++n) {
      try {
        MatFile mf = read_bytes(full.substr(0, n));
        const auto k = std::find(ends.begin(), ends.end(), n);
        ASSERT_NE(k, ends.end()) << "a file cut at " << n << " of " << full.size() << " read (compressed " << compress
                                 << ")";
        EXPECT_EQ(mf.variables.size(), static_cast<std::size_t>(k - ends.begin()));
      } catch (const InvalidValueError&) {}
    }
    // Flipping bytes anywhere never crashes either; in a compressed file the zlib checksum
    // guards the data, so a flip there fails or leaves every value as it was.
    for (std::size_t i = 128; i < full.size(); ++i) {
      // XOR 0x5A flips four bits of one byte at a time, for every byte after the header.
      std::string bad = full;
      bad[i] = static_cast<char>(bad[i] ^ 0x5A);
      try {
        MatFile mf = read_bytes(bad);
        // Only compressed files must keep every value, since only there a checksum covers the
        // data.
        if (compress) {
          EXPECT_EQ(map_form(mf.variables), whole) << "byte " << i << " flipped";
        }
      } catch (const InvalidValueError&) {}
    }
  }
  // A tag claiming 99 bytes with nothing after it; the message from read_mat_file must include the
  // file's name.
  write_bytes(tmp.path / "bad.mat", header() + u32(14) + u32(99));
  EXPECT_NE(message_of([&] { read_mat_file(tmp.path / "bad.mat"); }).find("bad.mat"), std::string::npos);
}

// Pieces of one large variable are joined by placing a stored block right where each piece's
// deflate block ends; that end is read from the block's end-of-block code. Checked against
// inflating both layouts, over blocks zlib writes (an encoder other than the writer's) from
// data of several kinds, sizes and levels.
TEST(MatWriter, DeflateBlockEndIsFoundFromItsEndOfBlockCode) {
  // Raw-inflates s with the tail appended (windowBits -15, no zlib header) and succeeds only if
  // the stream ends and the output equals `expected` exactly.
  auto inflates = [](std::vector<unsigned char> s, std::initializer_list<unsigned char> tail,
                     const std::string& expected) {
    s.insert(s.end(), tail);
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(expected.size() + 64, '\0');
    z.next_in = s.data();
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END && out == expected;
  };
  std::mt19937 rng(7);
  // blocks counts the streams tested, decided those where end_leaves_three_bits gave an answer.
  std::size_t decided = 0, blocks = 0;
  for (int kind = 0; kind < 4; ++kind) {
    for (std::size_t n : {200u, 1500u, 9000u, 30000u}) {
      std::string data;
      for (std::size_t i = 0; data.size() < n; ++i) {
        switch (kind) {
          case 0: data += "label_" + std::to_string(rng() % 100) + ","; break;  // text
          case 1: {                                                             // doubles
            const double v = std::sin(static_cast<double>(i)) * 1000;
            data.append(reinterpret_cast<const char*>(&v), 8);
            break;
          }
          // A fixed 16-byte pattern repeated verbatim, so the data is highly repetitive.
          case 2: data += std::string("\x0e\0\0\0\x38\0\0\0\x06\0\0\0\x08\0\0\0", 16); break;  // cell headers
          default: data += static_cast<char>('a' + rng() % 3); break;
        }
      }
      data.resize(n);
      for (int level = 1; level <= 9; ++level) {
        std::vector<unsigned char> s(compressBound(n) + 64);
        z_stream z{};
        // Raw deflate (no header or trailer) at the given level, with memory level 8 and the
        // default strategy.
        deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(n);
        z.next_out = s.data();
        z.avail_out = static_cast<uInt>(s.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        s.resize(s.size() - z.avail_out);
        deflateEnd(&z);
        // Bit 0 of the first byte is BFINAL and bits 1–2 are BTYPE, where 2 means dynamic Huffman.
        // A first block that is final is the stream's only block.
        if (!(s[0] & 1) || ((s[0] >> 1) & 3) != 2) continue;  // one dynamic block only
        ++blocks;
        // Clearing BFINAL lets further blocks follow the dynamic one.
        s[0] &= 0xFE;
        // The first tail is a stored block's LEN/NLEN (00 00 FF FF) followed by 03 00, an empty
        // final fixed block. It inflates only if the zero bits after the end-of-block code can
        // hold the stored block's three header bits. The second tail supplies those bits in an
        // extra zero byte, so exactly one of the two must inflate.
        const bool room = inflates(s, {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, data);
        ASSERT_NE(room, inflates(s, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, data));
        // end_leaves_three_bits may decline with an empty optional; whenever it answers, the
        // answer must agree with zlib.
        if (const auto found = mat::end_leaves_three_bits(s)) {
          ++decided;
          EXPECT_EQ(*found, room) << "kind " << kind << ", " << n << " bytes, level " << level;
        }
      }
    }
  }
  // 4 kinds × 4 sizes × 9 levels = 144 streams: at least 41 must be single dynamic blocks, and
  // more than half of those must be decided.
  EXPECT_GT(blocks, 40u);
  EXPECT_GT(decided, blocks / 2);
}

// Records that repeat are written as references to their last occurrence, others as a reference
// to what they share at their start with the record before plus literals. Checked by inflating
// with zlib: records of many lengths (over 258 bytes a record takes several references, the last
// one never shorter than 3), repeats beyond the 32 KiB window, number cells (a shared header and
// 8 bytes of their own), and a piece that is not the stream's last followed by one that ends it.
TEST(MatWriter, RepeatedRecordsDeflateAsReferencesThatZlibInflates) {
  std::mt19937 rng(11);
  // Mostly bytes 0..39, with about one in seven drawn from the whole byte range.
  auto random_text = [&](std::size_t n) {
    std::string t(n, '\0');
    for (auto& ch : t) ch = static_cast<char>(rng() % 7 ? rng() % 40 : rng());
    return t;
  };
  // Writes the records in two pieces and inflates them as one stream; returns the deflated size.
  auto round_trip = [](const std::string& data, const std::vector<std::size_t>& starts, double share) {
    // Cuts at the middle record's start: the first piece takes the starts before it, the second
    // the rest, shifted back by `cut` so they count from its own data.
    const std::size_t cut = starts[starts.size() / 2];
    std::vector<std::size_t> first(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2));
    std::vector<std::size_t> second;
    for (std::size_t i = starts.size() / 2; i < starts.size(); ++i) second.push_back(starts[i] - cut);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> out(mat::deflate_records_bound(data.size()));
    // The first piece is marked not last, the second last. The second's output goes right after
    // the first's a bytes, so the two must join into one valid stream.
    const std::size_t a = mat::deflate_records({bytes, cut}, first, false, out.data(), share);
    const std::size_t b = mat::deflate_records({bytes + cut, data.size() - cut}, second, true, out.data() + a, share);
    // deflate_records returns 0 when it declines; the round trip then returns 0 and checks nothing
    // more.
    if (!a || !b) return std::size_t{0};
    z_stream z{};
    inflateInit2(&z, -15);
    std::string back(data.size() + 64, '\0');
    z.next_in = out.data();
    z.avail_in = static_cast<uInt>(a + b);
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = static_cast<uInt>(back.size());
    const int rc = inflate(&z, Z_FINISH);
    // All input consumed means the stream ends exactly at a + b, with no stray bytes between or
    // after the pieces.
    const bool all_read = z.avail_in == 0;
    back.resize(back.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_TRUE(all_read);
    EXPECT_TRUE(back == data);
    return a + b;
  };
  struct Case {
    std::size_t distinct, min_len, max_len, count;
  };
  // 3 kinds of 259..780 bytes each need several references, and 1 kind of exactly 3 bytes (rng() %
  // 1 is 0) gives the shortest record. The 40 kinds of 255..262 bytes sit around the 258-byte
  // reference length.
  for (const Case c : {Case{8, 50, 90, 20000}, Case{3, 259, 780, 3000}, Case{600, 80, 120, 5000},
                       Case{1, 3, 3, 10000}, Case{40, 255, 262, 4000}}) {
    SCOPED_TRACE(std::to_string(c.distinct) + " kinds of " + std::to_string(c.min_len) + ".." +
                 std::to_string(c.max_len) + " bytes");
    std::vector<std::string> kinds(c.distinct);
    for (auto& k : kinds) k = random_text(c.min_len + rng() % (c.max_len - c.min_len + 1));
    std::string data;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < c.count; ++i) {
      starts.push_back(data.size());
      data += kinds[rng() % c.distinct];
    }
    const std::size_t size = round_trip(data, starts, 1.0);
    // Few kinds of 50 bytes or more must deflate to under a tenth of their size.
    if (c.distinct <= 40 && c.min_len >= 50) {
      EXPECT_LT(size, data.size() / 10);
    }
  }
  {  // number cells: one header, eight bytes of their own
    // A 56-byte shared header plus 8 bytes makes 64-byte records; 30,000 of them are 1,920,000
    // bytes and must deflate, with share 0.25, to under 480,000.
    const std::string head = random_text(56);
    std::string data;
    std::vector<std::size_t> starts;
    for (int i = 0; i < 30000; ++i) {
      starts.push_back(data.size());
      const double v = std::sin(i * 0.37) * 1e3;
      data += head + std::string(reinterpret_cast<const char*>(&v), 8);
    }
    const std::size_t size = round_trip(data, starts, 0.25);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, data.size() / 4);
  }
  // Records that share little are left to a general compressor.
  std::string unique;
  std::vector<std::size_t> starts;
  // Every record differs ("cell number i of many"), sharing little with the one before.
  for (int i = 0; i < 2000; ++i) {
    starts.push_back(unique.size());
    unique += "cell number " + std::to_string(i) + " of many";
  }
  std::vector<std::uint8_t> out(mat::deflate_records_bound(unique.size()));
  // With the default share, such records are declined and deflate_records returns 0.
  EXPECT_EQ(mat::deflate_records({reinterpret_cast<const std::uint8_t*>(unique.data()), unique.size()}, starts, true,
                                 out.data()),
            0u);
}

// A column of a few labels becomes a cell array of references, whole or in pieces, and reads back
// cell for cell: absent elements, empty and non-ASCII texts, texts of several hundred characters.
TEST(MatRoundTrip, RepeatingTextColumnsReadBackCellForCell) {
  TempDir tmp;
  const std::vector<std::string> labels = {"baseline", "stim_on", "", "Δt 5 µs", std::string(300, 'x'), "rest"};
  TextColumn col;
  col.absent_is_nan = true;  // as the CSV reader's missing texts; an absent value has no MAT form
  const std::size_t n = 400'000;
  // One validity flag per row, 1 for present.
  col.valid.assign(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The label index (i * 7 + i / 13) % 6 drifts every 13 rows; for example, i = 13 gives (91 +
    // 1) % 6 = 2, the empty label.
    const std::string& t = labels[(i * 7 + i / 13) % labels.size()];
    col.bytes += t;
    // offsets records where each text ends in bytes.
    col.offsets.push_back(col.bytes.size());
    // Rows 5, 1006, 2007 and so on are absent.
    if (i % 1001 == 5) col.valid[i] = 0;
  }
  const Array column = Array::from_text_column(col);
  fs::path p = tmp.path / "labels.mat";
  // Written once as a whole element and once in pieces.
  for (std::size_t whole : {std::size_t{64} << 20, std::size_t{0}}) {
    write_mat_file(p, StructMap{{"event", Value(column)}}, {.whole_element_limit = whole});
    // 400,000 labels, some of 300 characters, must fit under 4 MiB.
    EXPECT_LT(fs::file_size(p), std::size_t{4} << 20);
    MatFile mf = read_mat_file(p, {.register_ = false, .store_key = std::nullopt});
    const Array& back = mf.variables.at("event").array();
    ASSERT_EQ(back.size(), n);
    // The stride 1 + i % 17 samples rows at varying gaps, not at one fixed period.
    for (std::size_t i = 0; i < n; i += 1 + i % 17) {
      const Value& v = back.objects()[i];
      if (!col.is_present(i)) {
        // Absent rows come back as NaN because absent_is_nan is set.
        EXPECT_TRUE(v.is_nan()) << i;
      } else if (col.text(i).empty()) {  // a 0×0 char array, read as an empty array
        ASSERT_TRUE(v.is_array()) << i;
        EXPECT_EQ(v.array().size(), 0u) << i;
      } else {
        ASSERT_TRUE(v.is_text()) << i;
        EXPECT_EQ(v.text(), col.text(i)) << i;
      }
    }
  }
}
