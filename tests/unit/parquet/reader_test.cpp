// The Parquet reader: operations and their messages, column types, nested values, the
// compatibility rules of older writers, and hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "parquet/compression/codec.hpp"
#include "parquet/encoding/encoding.hpp"
#include "parquet/encoding/dictionary.hpp"
#include "parquet/encoding/rle_bitpacked.hpp"
#include "parquet/logical.hpp"
#include "parquet/thrift/metadata.hpp"

namespace fs = std::filesystem;
namespace th = Tavelin_Halvern;
namespace pq = Tavelin_Halvern::parquet;

namespace {

// Every fixture path is built from this directory, which comes from the TAVELIN_TEST_DATA macro,
// so the tests do not depend on the working directory they are run from.
const fs::path kData = fs::path(TAVELIN_TEST_DATA) / "parquet";

// These are default read options with registration switched off. The read then only returns its
// record and adds nothing to DATA_VECTORS, whose contents the registration test counts exactly.
th::ReadParquetOptions no_register() {
  th::ReadParquetOptions o;
  o.register_ = false;
  return o;
}

// A scratch directory unique to this process and this instance. It is created on construction and
// removed with everything in it on destruction, so files are cleaned up even when an assertion
// ends a test early.
class TempDir {
 public:
  TempDir() {
    // The pid keeps separate test processes apart and the static counter keeps instances in one
    // process apart. For example, the second TempDir in process 1234 gets the suffix "_1234_1".
    path_ = fs::temp_directory_path() / ("tavelin_pq_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Writes the bytes verbatim; binary mode means no newline translation. The temporary stream is
  // flushed and closed at the end of the statement, before the path is returned. Writing an
  // existing name truncates and replaces it, which the loops that reuse one file name rely on.
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Reads a whole file into a string byte for byte. It is used to copy fixtures into new files and
// as the base for damaged variants.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- hand-made files: what old or unusual writers produce ------------------------------------

pq::SchemaElement group(const std::string& name, int children, std::optional<pq::Repetition> rep = std::nullopt,
                        std::optional<pq::ConvertedType> ct = std::nullopt) {
  // A non-leaf element: it has no physical type, and num_children says how many of the following
  // elements in the flattened, depth-first schema list belong directly to it.
  pq::SchemaElement e;
  e.name = name;
  e.num_children = children;
  e.repetition_type = rep;
  e.converted_type = ct;
  return e;
}
pq::SchemaElement leaf(const std::string& name, pq::Type t, pq::Repetition rep,
                       std::optional<pq::ConvertedType> ct = std::nullopt) {
  // A leaf element has a physical type and no num_children. converted_type carries the legacy
  // annotations (UTF8, LIST, MAP_KEY_VALUE) that older writers use instead of logical types.
  pq::SchemaElement e;
  e.name = name;
  e.type = t;
  e.repetition_type = rep;
  e.converted_type = ct;
  return e;
}

// One column chunk: its pages already serialized, the physical type and value count for its
// metadata, and its codec. The codec has to be the one the pages were compressed with in
// data_page, since the footer is the only place the reader learns it.
struct Chunk {
  pq::Type type;
  std::string pages;
  std::int64_t num_values;
  pq::CompressionCodec codec = pq::CompressionCodec::UNCOMPRESSED;
};

/// One row group; chunks in leaf order. `adjust` may change the footer before it is written.
std::string make_file(const std::vector<pq::SchemaElement>& schema, const std::vector<Chunk>& chunks,
                      std::int64_t rows, const std::function<void(pq::FileMetaData&)>& adjust = {}) {
  // The file opens with the magic, so the first chunk starts at byte 4.
  std::string out = "PAR1";
  pq::RowGroup g;
  g.num_rows = rows;
  for (const auto& c : chunks) {
    pq::ColumnChunk cc;
    // Chunks are laid back to back and each offset is the output size so far. For example, the
    // first chunk is at 4; if its pages take 30 bytes, the second is at 34.
    cc.file_offset = static_cast<std::int64_t>(out.size());
    pq::ColumnMetaData m;
    m.type = c.type;
    m.encodings = {pq::Encoding::PLAIN};
    m.path_in_schema = {"x"};
    m.codec = c.codec;
    m.num_values = c.num_values;
    // Both totals are set to the stored byte length, page headers included. A test that needs a
    // declared size different from the real one changes it in `adjust`.
    m.total_compressed_size = m.total_uncompressed_size = static_cast<std::int64_t>(c.pages.size());
    // No dictionary_page_offset is set, so a dictionary page placed first in `pages` lies at
    // data_page_offset. Tests that want the separate dictionary offset set it in `adjust`.
    m.data_page_offset = cc.file_offset;
    cc.meta_data = m;
    g.columns.push_back(cc);
    out += c.pages;
  }
  pq::FileMetaData f;
  f.schema = schema;
  f.num_rows = rows;
  f.row_groups = {g};
  // `adjust` runs after the single row group is built and before serialization. It can split row
  // groups, shrink sizes, move offsets or set created_by, and its changes are what gets written.
  if (adjust) adjust(f);
  std::string footer = pq::serialize(f);
  out += footer;
  // The trailer is the footer length as 4 bytes in host order (little-endian, as Parquet wants, on
  // little-endian hosts), then the closing magic. The last 8 bytes are therefore the length, then
  // "PAR1".
  auto len = static_cast<std::uint32_t>(footer.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  return out + "PAR1";
}

/// A data page v1: `levels` already encoded (with their length prefixes), then `values`.
std::string data_page(std::int32_t n, pq::Encoding enc, const std::string& levels, const std::string& values,
                      pq::CompressionCodec codec = pq::CompressionCodec::UNCOMPRESSED,
                      pq::Encoding level_enc = pq::Encoding::RLE) {
  // In a version-1 page the whole body, levels included, is compressed as one stream. That is why
  // the levels are joined to the values before compression.
  std::string raw = levels + values, body;
  pq::codec_for(codec).compress({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, body, std::nullopt);
  pq::PageHeader h;
  h.type = pq::PageType::DATA_PAGE;
  // The uncompressed size is the raw levels-plus-values length. The compressed size is the number
  // of body bytes after the header, which is what locates the next page.
  h.uncompressed_page_size = static_cast<std::int32_t>(raw.size());
  h.compressed_page_size = static_cast<std::int32_t>(body.size());
  // The positional fields are the value count (nulls and empty lists included), the value
  // encoding, then the definition and repetition level encodings. Both level encodings take
  // level_enc, which is BIT_PACKED only in the legacy test.
  h.data_page_header = pq::DataPageHeader{n, enc, level_enc, level_enc, std::nullopt};
  return pq::serialize(h) + body;
}

// A plain-encoded dictionary of n entries whose body is stored raw with equal sizes. It therefore
// belongs only in chunks whose codec is UNCOMPRESSED.
std::string dict_page(std::int32_t n, const std::string& values) {
  pq::PageHeader h;
  h.type = pq::PageType::DICTIONARY_PAGE;
  h.uncompressed_page_size = h.compressed_page_size = static_cast<std::int32_t>(values.size());
  h.dictionary_page_header = pq::DictionaryPageHeader{n, pq::Encoding::PLAIN, std::nullopt};
  return pq::serialize(h) + values;
}

// Encodes version-1 levels at a bit width chosen from the highest level: 1 bit up to 1, 2 bits up
// to 3, otherwise 3. For example, a maximum definition level of 2 gives width 2.
std::string levels(const std::vector<std::uint32_t>& v, int max_level) {
  std::string out;
  pq::encode_levels_v1(v.data(), v.size(), max_level <= 1 ? 1 : (max_level <= 3 ? 2 : 3), out);
  return out;
}

// PLAIN INT32 values are the vector's bytes in host order, 4 per value; for example, two values
// give an 8-byte string.
std::string plain_i32(const std::vector<std::int32_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 4};
}

// PLAIN INT64 values are 8 host-order bytes per value. A null takes no bytes, so the vector holds
// only the defined values.
std::string int64s(const std::vector<std::int64_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 8};
}

// value_form renders in Python repr style ('None', quoted text, True/False, lists in brackets),
// which every expected form below uses.
std::string json_of(const th::Value& v) { return th::value_form(v); }

// Runs f and returns the exception's text, or "no error" if f returns normally. A test can then
// search the message without naming an exception type; exceptions not derived from std::exception
// still propagate.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// ---- operations --------------------------------------------------------------------------------

TEST(ParquetReader, ReadSelectsColumnsInRequestOrderAndFillsMeta) {
  th::ReadParquetOptions o = no_register();
  // The request order differs from file order ('id' comes first in the file, as the error listing
  // below shows), so the result order proves columns follow the request.
  o.columns = std::vector<std::string>{"s", "id", "f32"};
  auto rec = th::read_parquet_file(kData / "types_v1_snappy.parquet", o);
  EXPECT_EQ(rec.variable_names, (std::vector<std::string>{"s", "id", "f32"}));
  EXPECT_EQ(rec.n_samples(), 20u);
  // The meta describes the selection: n_columns counts only the 3 requested columns, while n_rows
  // is the file's 20. The dtypes keep the column-level type, float32 for f32.
  EXPECT_EQ(th::value_form(rec.meta.at("n_rows")), "20");
  EXPECT_EQ(th::value_form(rec.meta.at("n_columns")), "3");
  EXPECT_EQ(th::map_form(rec.meta.at("dtypes").map()), "{'s': 'object', 'id': 'int64', 'f32': 'float32'}");
  EXPECT_EQ(rec.get("f32").dtype_name(), "float64");  // narrower floats widen in the vector

  // Two unknown names surround a known one. The error lists only the unknown names, in request
  // order, followed by all of the file's columns in file order; the valid 'id' does not let the
  // read go through.
  o.columns = std::vector<std::string>{"zz", "id", "yy"};
  try {
    th::read_parquet_file(kData / "types_v1_snappy.parquet", o);
    // FAIL() runs only when nothing is thrown. Only MissingKeyError is caught, so any other
    // exception type fails the test as uncaught.
    FAIL();
  } catch (const th::MissingKeyError& e) {
    EXPECT_STREQ(
        e.what(),
        "Requested columns not in file: ['zz', 'yy']. Available: ['id', 'i8', 'i32n', 'f32', 'f64', 'b', 'bn', "
        "'s', 'd', 'ts', 'tz', 'dec', 'u64']");
  }
}

TEST(ParquetReader, RegistersUnderTheStemOrTheStoreKey) {
  // Starting from an empty registry makes the key list below exactly what this test adds.
  th::clear_data_vectors();
  // Default options register the read under the file's stem, "pandas_ts_index".
  auto rec = th::read_parquet_file(kData / "pandas_ts_index.parquet");
  ASSERT_NE(th::DATA_VECTORS.find("pandas_ts_index"), nullptr);
  // The variable is also reachable by its own name, and the registered array shares its buffer
  // with the returned record instead of holding a separate copy.
  EXPECT_TRUE(th::get_data_vector("x").array().shares_buffer_with(rec.get("x")));
  th::ReadParquetOptions o;
  // An empty store key is used as given: the key "" appears beside the stem, so empty is not
  // treated as unset.
  o.store_key = "";
  th::read_parquet_file(kData / "pandas_ts_index.parquet", o);
  // Keys come back in the order they were registered.
  EXPECT_EQ(th::DATA_VECTORS.keys(), (std::vector<std::string>{"pandas_ts_index", ""}));
  // A failed read registers nothing.
  TempDir dir;
  // This plain text has no magic, so the read throws InvalidValueError. The registry still holds
  // its 2 entries afterwards.
  auto bad = dir.write("bad.parquet", "not parquet at all");
  EXPECT_THROW(th::read_parquet_file(bad), th::InvalidValueError);
  EXPECT_EQ(th::DATA_VECTORS.size(), 2u);
  // Clearing leaves the registry empty for later tests.
  th::clear_data_vectors();
}

TEST(ParquetReader, PathChecksAndFolderLoading) {
  TempDir dir;
  try {
    // A directory passed where a file is expected raises IsADirectoryError, and the message
    // carries the path as path_text formats it.
    th::read_parquet_file(dir.path());
    FAIL();
  } catch (const th::IsADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected a Parquet file, got a directory: " + th::path_text(dir.path()));
  }
  // Listing variables applies the same directory check as reading.
  EXPECT_THROW(th::list_parquet_variables(dir.path()), th::IsADirectoryError);
  EXPECT_THROW(th::read_parquet_file(dir.path() / "missing.parquet"), th::NotFoundError);
  {  // A file that exists but cannot be opened (a link to itself) is named in a not-found error.
    const fs::path loop = dir.path() / "loop.parquet";
    // The link's target is its own relative name, so it resolves back to itself inside the scratch
    // directory. The directory entry exists, but opening it cannot succeed.
    fs::create_symlink(loop.filename(), loop);
    try {
      // ADD_FAILURE lets the test continue on a missing error, so the link is still removed before
      // the folder tests below.
      th::_read_dataframe(loop);
      ADD_FAILURE() << "no error";
    } catch (const th::NotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file: " + th::path_text(loop));
    }
    // The link must go before load_parquet_files, whose default '*.parquet' pattern would
    // otherwise match loop.parquet.
    fs::remove(loop);
  }
  try {
    // An empty folder is not an empty result: load_parquet_files raises NotFoundError naming the
    // pattern and the folder.
    th::load_parquet_files(dir.path());
    FAIL();
  } catch (const th::NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No Parquet files matching '*.parquet' under " + th::path_text(dir.path()));
  }
  std::string bytes = slurp(kData / "pandas_ts_index.parquet");
  // b.parquet is written before a.parquet, yet recs[0] is a.parquet, so the matched files come
  // back sorted by name.
  dir.write("b.parquet", bytes);
  dir.write("a.parquet", bytes);
  dir.write("c.pq", bytes);
  th::LoadParquetFilesOptions lo;
  lo.register_ = false;
  auto recs = th::load_parquet_files(dir.path(), lo);
  ASSERT_EQ(recs.size(), 2u);  // the .pq file is not matched by the default pattern
  EXPECT_EQ(recs[0].path.filename(), "a.parquet");
  EXPECT_EQ(th::_iter_parquet_paths(dir.path() / "c.pq").size(), 1u);  // a file is taken whatever the pattern
  th::IterParquetPathsOptions io;
  // With a custom pattern, only c.pq matches in the same folder.
  io.pattern = "*.pq";
  EXPECT_EQ(th::_iter_parquet_paths(dir.path(), io).size(), 1u);
}

// ---- column types and values -------------------------------------------------------------------

TEST(ParquetReader, ColumnTypesFollowTheTableRules) {
  // The version-2 zstd fixture holds the same columns as the version-1 snappy one, so one table of
  // expected types covers a second page format and codec.
  auto rec = th::read_parquet_file(kData / "types_v2_zstd.parquet", no_register());
  const auto& dt = rec.meta.at("dtypes").map();
  // "vector" is the dtype of the array in the record; "column" is the dtype reported in
  // meta["dtypes"]. They differ where the record widens or drops detail: float32 becomes float64,
  // and the UTC zone appears only in the column type.
  struct Case {
    const char* name;
    const char* vector;
    const char* column;
  } cases[] = {
      {"id", "int64", "int64"},
      {"i8", "int8", "int8"},
      {"i32n", "float64", "float64"},
      {"f32", "float64", "float32"},
      {"b", "bool", "bool"},
      {"bn", "object", "object"},
      {"s", "object", "object"},
      {"d", "object", "object"},
      {"ts", "datetime64[ns]", "datetime64[ns]"},
      {"tz", "datetime64[ns]", "datetime64[ns, UTC]"},
      {"dec", "object", "object"},
      {"u64", "uint64", "uint64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rec.get(c.name).dtype_name(), c.vector);
    EXPECT_EQ(dt.at(c.name).text(), c.column);
  }
  // An integer column with nulls becomes float64, with NaN where a value is null and the other
  // integers kept as floats.
  EXPECT_TRUE(std::isnan(rec.get("i32n").data<double>()[0]));
  EXPECT_EQ(rec.get("i32n").data<double>()[1], 1.0);
  // A nullable bool column becomes objects: None for a null, False or True otherwise.
  EXPECT_EQ(json_of(rec.get("bn").objects()[0]), "None");
  EXPECT_EQ(json_of(rec.get("bn").objects()[1]), "False");
  // A null text value is an absent Value, not an empty string.
  EXPECT_TRUE(rec.get("s").objects()[0].is_absent());
  EXPECT_EQ(rec.get("s").objects()[1].text(), "name_1");
  // 31 % 20 is 11, so this checks row 11 of the 20 rows.
  EXPECT_EQ(rec.get("d").objects()[31 % 20].text(), "2024-01-12");
  EXPECT_EQ(rec.get("dec").objects()[3].text(), "3.75");
  // Timestamps are int64 nanoseconds since the epoch; the zoned column keeps the UTC instant in
  // the same form.
  EXPECT_EQ(rec.get("ts").data<std::int64_t>()[1], 1704110401000000000);
  EXPECT_EQ(rec.get("tz").data<std::int64_t>()[1], 1704070800000000000);
  EXPECT_EQ(rec.get("u64").data<std::uint64_t>()[19], 57000000000u);
  // Infinity in a double column is kept as is, not turned into NaN.
  EXPECT_TRUE(std::isinf(rec.get("f64").data<double>()[3]));
}

// Decimals as text for every storage: 4 and 8 bytes (the machine-integer path, its extremes
// included), and fixed-length byte strings of up to 8, 16 and more bytes, signs and scales.
TEST(ParquetReader, DecimalsAsTextForEveryStorage) {
  // Copies the low n bytes of the int64 in memory order. On a little-endian host, for values that
  // fit in n bytes, this is the n-byte little-endian two's complement that INT32 and INT64
  // decimals store; for example, le(-5, 4) is four bytes for -5.
  auto le = [](std::int64_t v, std::size_t n) {
    std::string s(n, '\0');
    std::memcpy(s.data(), &v, n);
    return s;
  };
  // Builds the byte string exactly as listed. FIXED_LEN_BYTE_ARRAY decimals are big-endian two's
  // complement, so the first byte carries the sign.
  auto be = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  // Worked cases: 1230 at scale 2 gives "12.30" with its trailing zero kept; -5 at scale 3 gives
  // "-0.005" with leading zeros; 7 at scale -3 uses exponent form, "7E+3". The byte strings of 9,
  // 16 and 17 bytes go past 64 bits, beyond the machine-integer path.
  struct Case {
    pq::Type physical;
    std::string raw;
    std::int32_t scale;
    const char* text;
  } cases[] = {
      {pq::Type::INT32, le(1230, 4), 2, "12.30"},
      {pq::Type::INT32, le(-5, 4), 3, "-0.005"},
      {pq::Type::INT32, le(0, 4), 2, "0.00"},
      {pq::Type::INT32, le(INT32_MIN, 4), 0, "-2147483648"},
      {pq::Type::INT64, le(INT64_MIN, 8), 4, "-922337203685477.5808"},
      {pq::Type::INT64, le(INT64_MAX, 8), 0, "9223372036854775807"},
      {pq::Type::INT64, le(7, 8), -3, "7E+3"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0xff, 0x85}), 1, "-12.3"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0x80, 0, 0, 0, 0, 0, 0, 0}), 0, "-9223372036854775808"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0, 0x80, 0, 0, 0, 0, 0, 0, 0}), 0, "9223372036854775808"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 2,
       "-92233720368547758.09"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, std::string(16, '\xff'), 5, "-0.00001"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0x4b, 0x3b, 0x4c, 0xa8, 0x5a, 0x86, 0xc4, 0x7a, 0x09, 0x8a, 0x22, 0x3f, 0xff, 0xff,
                                           0xff, 0xff}),
       0, "99999999999999999999999999999999999999"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, be({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 3,
       "-170141183460469231731687303715884105.728"},
      {pq::Type::FIXED_LEN_BYTE_ARRAY, std::string(1, '\0') + std::string(16, '\xff'), 0, "340282366920938463463374607431768211455"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A LeafType is built by hand, so value_of converts one raw value without any file, page or
    // footer around it.
    pq::LeafType t;
    t.physical = c.physical;
    t.form = pq::ObjectForm::Decimal;
    t.scale = c.scale;
    EXPECT_EQ(pq::value_of(t, c.raw).text(), c.text);
  }
}

TEST(ParquetReader, NestedColumnsBecomeGenericValues) {
  auto rec = th::read_parquet_file(kData / "nested.parquet", no_register());
  // A null list reads as None and an empty list as [], so the two stay distinguishable; null
  // elements inside a list are kept as None.
  const th::Value* l = rec.get("l").objects();
  EXPECT_EQ(json_of(l[0]), "None");
  EXPECT_EQ(json_of(l[1]), "[]");
  EXPECT_EQ(json_of(l[2]), "[2, None]");
  const th::Value* st = rec.get("st").objects();
  // A struct becomes a map of its fields in schema order, and a null field is kept as None rather
  // than dropped.
  EXPECT_EQ(json_of(st[0]), "{'a': 0, 'b': None}");
  EXPECT_EQ(json_of(st[1]), "{'a': 1, 'b': 'x1'}");
  // A map becomes a list of [key, value] pairs, not a dict.
  EXPECT_EQ(json_of(rec.get("m").objects()[3]), "[['k', 3]]");
  EXPECT_EQ(json_of(rec.get("deep").objects()[5]), "[{'p': 5, 'q': [5, 5]}]");
}

TEST(ParquetReader, PandasTimestampIndexBecomesTheFirstVariable) {
  // Listing variables puts the stored pandas index first, under its own name "timestamp", ahead of
  // the data column.
  EXPECT_EQ(th::list_parquet_variables(kData / "pandas_ts_index.parquet"),
            (std::vector<std::string>{"timestamp", "x"}));
  auto rec = th::read_parquet_file(kData / "pandas_ts_index.parquet", no_register());
  // The index reads as int64 nanoseconds since the epoch, like the other timestamp columns.
  EXPECT_EQ(rec.get("timestamp").data<std::int64_t>()[1], 1714521660000000000);
}

TEST(ParquetReader, OlderWritersLayoutsAndEncodings) {
  using R = pq::Repetition;
  using T = pq::Type;
  TempDir dir;
  // Two-level list of a repeated leaf, a list of structs under a repeated group named "array",
  // an unannotated repeated field, a legacy MAP_KEY_VALUE map, and a plain struct holding an
  // unannotated repeated group (the older nested layout). Rows: 3.
  std::vector<pq::SchemaElement> schema = {
      group("schema", 5),
      group("a", 1, R::OPTIONAL, pq::ConvertedType::LIST),
      leaf("array", T::INT32, R::REPEATED),
      group("b", 1, R::OPTIONAL, pq::ConvertedType::LIST),
      group("array", 2, R::REPEATED),
      leaf("x", T::INT32, R::REQUIRED),
      leaf("y", T::INT32, R::REQUIRED),
      leaf("r", T::INT32, R::REPEATED),
      group("m", 1, R::OPTIONAL, pq::ConvertedType::MAP_KEY_VALUE),
      group("map", 2, R::REPEATED),
      leaf("key", T::BYTE_ARRAY, R::REQUIRED, pq::ConvertedType::UTF8),
      leaf("value", T::INT32, R::OPTIONAL),
      group("s", 1, R::OPTIONAL),
      group("item", 1, R::REPEATED),
      leaf("x", T::INT32, R::OPTIONAL),
  };
  // The page's value count is the number of level entries, which counts nulls and empty lists.
  // Each level stream's width comes from its maximum level.
  auto page = [&](std::vector<std::uint32_t> rep, std::vector<std::uint32_t> def, int max_rep, int max_def,
                  std::string values) {
    return data_page(static_cast<std::int32_t>(def.size()), pq::Encoding::PLAIN,
                     levels(rep, max_rep) + levels(def, max_def), values);
  };
  // PLAIN BYTE_ARRAY values are a 4-byte length followed by the bytes; both keys are 2 bytes long,
  // so n stays 2.
  std::string kv_keys;
  for (const char* k : {"k1", "k2"}) {
    std::uint32_t n = 2;
    kv_keys.append(reinterpret_cast<const char*>(&n), 4);
    kv_keys += k;
  }
  // Worked trace for 'a' (maximum definition 2: a is optional, array is repeated). Row 0:
  // repetition 0 and definition 2 give 1, then repetition 1 continues the list with 2. Row 1:
  // definition 0 means a is null. Row 2: definition 1 means a is present with no element. Only
  // entries at definition 2 carry values. For 'r', a repeated top-level field, definition 0 reads
  // as an empty list, not None.
  std::vector<Chunk> chunks = {
      {T::INT32, page({0, 1, 0, 0}, {2, 2, 0, 1}, 1, 2, plain_i32({1, 2})), 4},  // [1, 2], None, []
      {T::INT32, page({0, 0, 0}, {2, 1, 0}, 1, 2, plain_i32({1})), 3},           // [{x: 1, y: 10}], [], None
      {T::INT32, page({0, 0, 0}, {2, 1, 0}, 1, 2, plain_i32({10})), 3},
      {T::INT32, page({0, 1, 0, 0}, {1, 1, 0, 1}, 1, 1, plain_i32({7, 8, 9})), 4},  // [7, 8], [], [9]
      {T::BYTE_ARRAY, page({0, 1, 0, 0}, {2, 2, 0, 1}, 1, 2, kv_keys), 4},          // [[k1, 5], [k2, None]], None, []
      {T::INT32, page({0, 1, 0, 0}, {3, 2, 0, 1}, 1, 3, plain_i32({5})), 4},
      {T::INT32, page({0, 1, 0, 0}, {3, 2, 0, 1}, 1, 3, plain_i32({4})), 4},  // {item: [{x: 4}, {x: None}]}, None, {item: []}
  };
  auto path = dir.write("legacy.parquet", make_file(schema, chunks, 3));
  auto rec = th::read_parquet_file(path, no_register());
  // Reads row i of a nested column in the same repr form as the expectations.
  auto row = [&](const char* col, int i) { return json_of(rec.get(col).objects()[i]); };
  EXPECT_EQ(row("a", 0), "[1, 2]");
  EXPECT_EQ(row("a", 1), "None");
  EXPECT_EQ(row("a", 2), "[]");
  EXPECT_EQ(row("b", 0), "[{'x': 1, 'y': 10}]");
  EXPECT_EQ(row("b", 1), "[]");
  EXPECT_EQ(row("b", 2), "None");
  EXPECT_EQ(row("r", 0), "[7, 8]");
  EXPECT_EQ(row("r", 1), "[]");
  EXPECT_EQ(row("r", 2), "[9]");
  EXPECT_EQ(row("m", 0), "[['k1', 5], ['k2', None]]");
  EXPECT_EQ(row("m", 1), "None");
  EXPECT_EQ(row("m", 2), "[]");
  EXPECT_EQ(row("s", 0), "{'item': [{'x': 4}, {'x': None}]}");
  EXPECT_EQ(row("s", 1), "None");
  EXPECT_EQ(row("s", 2), "{'item': []}");

  // INT96 timestamps (with a dictionary), BIT_PACKED definition levels, DELTA_BYTE_ARRAY text,
  // and the Hadoop-framed LZ4 codec.
  std::string int96(24, '\0');
  // INT96 holds 8 bytes of nanoseconds within the day, then a 4-byte Julian day, both in host
  // order here. The two entries share the one-hour time and fall on consecutive days.
  std::int64_t nanos = 3600LL * 1000000000;
  std::uint32_t julian = 2440589;  // 1970-01-02
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&int96[static_cast<std::size_t>(i) * 12], &nanos, 8);
    std::memcpy(&int96[static_cast<std::size_t>(i) * 12 + 8], &julian, 4);
    julian += 1;
  }
  // The codes pick entry 1, then 0, then 1. Row 0 is therefore the later day (2 days plus 1 hour
  // after the epoch) and row 1 the earlier (1 day plus 1 hour), as checked below.
  std::vector<std::uint32_t> idx = {1, 0, 1};
  std::string indices;
  pq::encode_dictionary_indices(idx.data(), idx.size(), 2, indices);
  // Each word shares a prefix with the one before it ("apple" then "applesauce"), so the delta
  // encoding stores suffixes that build on earlier values.
  std::vector<std::string_view> words = {"apple", "applesauce", "banana"};
  std::string dba;
  pq::encode_delta_byte_array({T::BYTE_ARRAY, 0, 3, nullptr, words.data()}, dba);
  const std::uint8_t bitpacked_defs[] = {0xB0};  // 1, 0, 1, 1 most significant bit first
  std::vector<pq::SchemaElement> schema2 = {group("schema", 3), leaf("t", T::INT96, R::REQUIRED),
                                            leaf("s", T::BYTE_ARRAY, R::REQUIRED, pq::ConvertedType::UTF8),
                                            leaf("v", T::INT64, R::OPTIONAL)};
  // The dictionary chunk is uncompressed, so its raw dictionary page fits. The LZ4 chunk sets the
  // codec both on its page and in its metadata. The INT64 chunk's levels use BIT_PACKED, so its
  // page carries no length prefix for them.
  std::vector<Chunk> chunks2 = {
      {T::INT96, dict_page(2, int96) + data_page(3, pq::Encoding::PLAIN_DICTIONARY, "", indices), 3},
      {T::BYTE_ARRAY, data_page(3, pq::Encoding::DELTA_BYTE_ARRAY, "", dba, pq::CompressionCodec::LZ4), 3,
       pq::CompressionCodec::LZ4},
      {T::INT64,
       data_page(3, pq::Encoding::PLAIN, std::string(reinterpret_cast<const char*>(bitpacked_defs), 1), int64s({-5, 6}),
                 pq::CompressionCodec::UNCOMPRESSED, pq::Encoding::BIT_PACKED),
       3},
  };
  auto path2 = dir.write("old.parquet", make_file(schema2, chunks2, 3));
  auto rec2 = th::read_parquet_file(path2, no_register());
  EXPECT_EQ(rec2.get("t").dtype_name(), "datetime64[ns]");
  EXPECT_EQ(rec2.get("t").data<std::int64_t>()[0], 2 * 86400000000000LL + 3600000000000LL);
  EXPECT_EQ(rec2.get("t").data<std::int64_t>()[1], 86400000000000LL + 3600000000000LL);
  EXPECT_EQ(rec2.get("s").objects()[1].text(), "applesauce");
  EXPECT_EQ(rec2.get("s").objects()[2].text(), "banana");
  // v is optional, so its nulls turn it into float64. The two stored values -5 and 6 fill the
  // defined rows 0 and 2, and row 1 becomes NaN.
  EXPECT_EQ(rec2.get("v").dtype_name(), "float64");
  EXPECT_EQ(rec2.get("v").data<double>()[0], -5.0);
  EXPECT_TRUE(std::isnan(rec2.get("v").data<double>()[1]));
  EXPECT_EQ(rec2.get("v").data<double>()[2], 6.0);
}

// ---- hostile files -----------------------------------------------------------------------------

TEST(ParquetReader, BadFilesFailWithAnErrorNamingTheFile) {
  using T = pq::Type;
  using R = pq::Repetition;
  TempDir dir;
  std::string good = slurp(kData / "types_v1_snappy.parquet");
  std::vector<pq::SchemaElement> one = {group("schema", 1), leaf("v", T::INT64, R::REQUIRED)};
  // One INT64 column whose row count and value count are both `rows`. An empty schema argument
  // means the default one-leaf schema.
  auto file_with = [&](const std::string& pages, std::int64_t rows,
                       pq::CompressionCodec codec = pq::CompressionCodec::UNCOMPRESSED,
                       std::vector<pq::SchemaElement> schema = {}) {
    return make_file(schema.empty() ? one : schema, {{T::INT64, pages, rows, codec}}, rows);
  };
  // A snappy page that claims far more than it can inflate to, and one that inflates to more
  // than it claims.
  std::string zeros(1 << 20, '\0'), snappy_body;
  pq::codec_for(pq::CompressionCodec::SNAPPY)
      .compress({reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size()}, snappy_body, std::nullopt);
  // The page header declares an uncompressed size for the 1 MiB of zeros. 300 << 20 (300 MiB) is
  // rejected as implausible before inflating; 64 is smaller than the real output, so snappy itself
  // fails.
  auto bomb_page = [&](std::int32_t declared) {
    pq::PageHeader h;
    h.type = pq::PageType::DATA_PAGE;
    h.uncompressed_page_size = declared;
    h.compressed_page_size = static_cast<std::int32_t>(snappy_body.size());
    h.data_page_header = pq::DataPageHeader{8, pq::Encoding::PLAIN, pq::Encoding::RLE, pq::Encoding::RLE, std::nullopt};
    return pq::serialize(h) + snappy_body;
  };
  // The codes are encoded for a dictionary of 6, so 5 fits the bit width, but the dictionary page
  // written with them holds only 2 entries.
  std::vector<std::uint32_t> idx = {0, 5};
  std::string bad_idx;
  pq::encode_dictionary_indices(idx.data(), idx.size(), 6, bad_idx);
  // Overwrites the 4-byte footer length just before the closing magic. A length of 0xFFFFFFF0
  // exceeds the file itself; 40 points into bytes that do not start a footer, so parsing
  // FileMetaData fails.
  auto with_footer_len = [&](std::uint32_t len) {
    std::string s = good;
    std::memcpy(&s[s.size() - 8], &len, 4);
    return s;
  };
  // 99 is outside the physical types, so the reader's error names the raw number.
  pq::SchemaElement unknown_type = leaf("v", static_cast<T>(99), R::REQUIRED);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"text.parquet", "time,value\n1,2\n", "not a Parquet file"},
      {"empty.parquet", "", "not a Parquet file"},
      {"cut.parquet", good.substr(0, good.size() / 2), "footer"},
      {"footer_len.parquet", with_footer_len(0xFFFFFFF0u), "footer length"},
      {"footer_garbage.parquet", with_footer_len(40), "FileMetaData"},
      {"bomb.parquet", file_with(bomb_page(300 << 20), 8, pq::CompressionCodec::SNAPPY), "implausible size"},
      {"bomb_small.parquet", file_with(bomb_page(64), 8, pq::CompressionCodec::SNAPPY), "snappy"},
      {"rows.parquet", file_with(data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 1000000000000000LL),
       "implausible"},
      {"few_values.parquet", file_with(data_page(2, pq::Encoding::PLAIN, "", int64s({1})), 2), "run past"},
      {"missing_rows.parquet", file_with(data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 3),
       "holds 1 of the 3 rows"},
      {"encoding.parquet", file_with(data_page(1, static_cast<pq::Encoding>(42), "", int64s({1})), 1), "encoding <42>"},
      {"codec.parquet", file_with(data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 1, pq::CompressionCodec::LZO),
       "LZO"},
      {"type.parquet",
       file_with(data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 1, pq::CompressionCodec::UNCOMPRESSED,
                 {group("schema", 1), unknown_type}),
       "physical type <99>"},
      // Index 5 in a dictionary of 2 entries.
      {"dict_index.parquet",
       file_with(dict_page(2, int64s({1, 2})) + data_page(2, pq::Encoding::RLE_DICTIONARY, "", bad_idx), 2),
       "beyond the dictionary"},
      {"children.parquet",
       file_with("", 0, pq::CompressionCodec::UNCOMPRESSED, {group("schema", 5), leaf("v", T::INT64, R::REQUIRED)}),
       "more children"},
      {"grandchildren.parquet",
       file_with("", 0, pq::CompressionCodec::UNCOMPRESSED,
                 {group("schema", 2), group("g", 1, R::OPTIONAL), leaf("v", T::INT64, R::REQUIRED)}),
       "end inside a group"},
      // Both columns are damaged: the first one's fault is reported, whichever thread meets its own first.
      {"two_bad.parquet",
       make_file({group("schema", 2), leaf("a", T::INT64, R::REQUIRED), leaf("b", T::INT64, R::REQUIRED)},
                 {{T::INT64, data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 1},
                  {T::INT64, data_page(1, pq::Encoding::PLAIN, "", int64s({1})), 1, pq::CompressionCodec::LZO}},
                 3),
       "column 'a' holds 1 of the 3 rows"},
  };
  // Every case must throw InvalidValueError. Its text must contain the prefix with the file's path
  // and the case's reason; any other exception type escapes the catch and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.write(c.name, c.bytes);
    try {
      th::read_parquet_file(p, no_register());
      ADD_FAILURE() << "no error";
    } catch (const th::InvalidValueError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("Cannot read Parquet file " + th::path_text(p) + ": "), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
  }
}

TEST(ParquetReader, DamagedCopiesOfRealFilesNeverCrash) {
  TempDir dir;
  // The fixed seed makes each run damage the same bytes in the same way, so a failure can be
  // reproduced.
  std::mt19937 rng(42);
  for (const char* name : {"types_v1_snappy.parquet", "types_v2_zstd.parquet", "nested.parquet"}) {
    std::string good = slurp(kData / name);
    // Each round replaces 1 to 4 random bytes with random values. Any th::Error is accepted; only
    // a crash or an exception outside th::Error fails the test.
    for (int round = 0; round < 60; ++round) {
      std::string bad = good;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
      // Every round overwrites the same file name, so the scratch folder holds one damaged file at
      // a time.
      auto p = dir.write("damaged.parquet", bad);
      try {
        th::read_parquet_file(p, no_register());
      } catch (const th::Error&) {}
    }
  }
}

// ---- command line ------------------------------------------------------------------------------

TEST(ParquetReader, CommandLineSummaryAndFailure) {
  auto run = [](const std::string& args, int& status) {
    // Stderr is merged into stdout, so an error message is captured along with normal output.
    std::string cmd = std::string(TAVELIN_CLI) + " read " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    status = WEXITSTATUS(pclose(p));
    return out;
  };
  int status = -1;
  std::string out = run((kData / "pandas_ts_index.parquet").string(), status);
  EXPECT_EQ(status, 0);
  // The summary gives counts, then shape and dtype per variable. min, max and nan counts appear
  // only for the float column, not for the timestamp.
  EXPECT_EQ(out, "File: " + th::path_text(kData / "pandas_ts_index.parquet") +
                     "\n  samples   : 4\n  variables : 2\n  names     :\n"
                     "    - timestamp: shape=(4,), dtype=datetime64[ns]\n"
                     "    - x: shape=(4,), dtype=float64, min=0.0, max=4.5, nan=0\n");
  TempDir dir;
  // The bytes start and end with the magic but have no valid footer between them. A file given
  // directly is read whatever its extension.
  auto bad = dir.write("bad.pq", "PAR1 nothing PAR1");
  out = run(bad.string(), status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("InvalidValueError: Cannot read Parquet file " + th::path_text(bad)), std::string::npos) << out;
}

TEST(ParquetReader, VersionTwoPagesOfOnlyNullsHaveNothingToInflate) {
  // A version-2 page whose values are all null: its data section after the levels is empty
  // (some writers) or a compressed empty stream (others). Both hold no values.
  using T = pq::Type;
  TempDir dir;
  for (auto codec : {pq::CompressionCodec::SNAPPY, pq::CompressionCodec::ZSTD, pq::CompressionCodec::GZIP}) {
    for (bool empty_section : {true, false}) {
      std::string defs;
      // Three definition levels of 0 make every row null. Version-2 levels carry no length prefix,
      // because their byte length goes in the header, so they are encoded with plain RLE at width
      // 1.
      const std::vector<std::uint32_t> zeros(3, 0);
      pq::encode_rle_bitpacked(zeros.data(), zeros.size(), 1, defs);
      std::string section;
      // Compressing empty input gives the codec's own framing for an empty stream: the "compressed
      // empty stream" case.
      if (!empty_section) pq::codec_for(codec).compress({}, section, std::nullopt);
      pq::PageHeader h;
      h.type = pq::PageType::DATA_PAGE_V2;
      // Version-2 levels are stored outside the compressed section. The uncompressed size
      // therefore counts only the levels, since no values exist, while the compressed size counts
      // the levels plus whatever section follows.
      h.uncompressed_page_size = static_cast<std::int32_t>(defs.size());
      h.compressed_page_size = static_cast<std::int32_t>(defs.size() + section.size());
      pq::DataPageHeaderV2 v2;
      v2.num_values = v2.num_nulls = v2.num_rows = 3;
      v2.definition_levels_byte_length = static_cast<std::int32_t>(defs.size());
      h.data_page_header_v2 = v2;
      const std::string page = pq::serialize(h) + defs + section;
      auto path = dir.write("nulls.parquet",
                            make_file({group("schema", 1), leaf("x", T::INT64, pq::Repetition::OPTIONAL)},
                                      {{T::INT64, page, 3, codec}}, 3));
      auto rec = th::read_parquet_file(path, no_register());
      const auto& x = rec.get("x");
      // The message prints the codec number and the flag, so a failure names the combination that
      // failed.
      ASSERT_EQ(x.size(), 3u) << int(codec) << empty_section;
      for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(x.data<double>()[i]));
    }
  }
}

TEST(ParquetReader, FootersOfOlderAndNewerWritersReadAsTheyMeant) {
  using T = pq::Type;
  TempDir dir;
  const std::vector<pq::SchemaElement> schema = {group("schema", 1), leaf("v", T::INT64, pq::Repetition::REQUIRED)};
  std::vector<std::uint32_t> idx = {1, 0, 1};
  std::string indices;
  pq::encode_dictionary_indices(idx.data(), idx.size(), 2, indices);
  const std::string dict = dict_page(2, int64s({7, 9}));
  // The dictionary holds 7 and 9, and the codes 1, 0, 1 give the rows 9, 7, 9.
  const std::string pages = dict + data_page(3, pq::Encoding::RLE_DICTIONARY, "", indices);

  // parquet-mr before 1.2.9 left the dictionary page's header out of the chunk's size: read on
  // that writer's evidence, refused from any other writer.
  const std::size_t header = dict.size() - 16;  // the dictionary's values are 16 bytes
  auto short_chunk = [&](const char* created_by) {
    // The dictionary offset takes the chunk start and the data page offset moves past the
    // dictionary page. The declared total shrinks by the header length, so the chunk's stated end
    // falls short of its real end by exactly that header.
    return make_file(schema, {{T::INT64, pages, 3}}, 3, [&](pq::FileMetaData& f) {
      f.created_by = created_by;
      auto& m = *f.row_groups[0].columns[0].meta_data;
      m.dictionary_page_offset = m.data_page_offset;
      m.data_page_offset += static_cast<std::int64_t>(dict.size());
      m.total_compressed_size -= static_cast<std::int64_t>(header);
    });
  };
  // The created_by string names an old writer version, so the short chunk is accepted and both 9s
  // read back.
  auto old_file = dir.write("old_mr.parquet", short_chunk("parquet-mr version 1.2.8 (build 1)"));
  const auto old_rec = th::read_parquet_file(old_file, no_register());
  EXPECT_EQ(old_rec.get("v").data<std::int64_t>()[0], 9);
  EXPECT_EQ(old_rec.get("v").data<std::int64_t>()[2], 9);
  // The same bytes with a newer version string must be refused.
  auto new_file = dir.write("new_mr.parquet", short_chunk("parquet-mr version 1.12.3 (build 2)"));
  const std::string refused = message_of([&] { th::read_parquet_file(new_file, no_register()); });
  // The chunk's declared end cuts its data page.
  EXPECT_TRUE(refused.find("bad page header") != std::string::npos ||
              refused.find("runs past its column chunk") != std::string::npos)
      << refused;

  // An empty row group whose chunks have no pages and offset 0 (recent Arrow C++ writes this).
  auto empty_group = dir.write("empty_group.parquet",
                               make_file(schema, {{T::INT64, data_page(2, pq::Encoding::PLAIN, "", int64s({4, 5})), 2}},
                                         2, [](pq::FileMetaData& f) {
                                           // The real group is copied, then emptied: 0 rows,
                                           // offsets 0, sizes 0. It is appended after the real
                                           // group, so the read takes its 2 rows from the first
                                           // group alone.
                                           pq::RowGroup g = f.row_groups[0];
                                           g.num_rows = 0;
                                           auto& m = *g.columns[0].meta_data;
                                           m.data_page_offset = 0;
                                           m.num_values = m.total_compressed_size = m.total_uncompressed_size = 0;
                                           g.columns[0].file_offset = 0;
                                           f.row_groups.push_back(g);
                                         }));
  const auto rec = th::read_parquet_file(empty_group, no_register());
  EXPECT_EQ(rec.n_samples(), 2u);
  EXPECT_EQ(rec.get("v").data<std::int64_t>()[1], 5);
  // A chunk of a non-empty row group that starts outside the file names its offset.
  auto outside = dir.write("outside.parquet", make_file(schema, {{T::INT64, pages, 3}}, 3, [](pq::FileMetaData& f) {
                             // 1 << 30 is 1073741824, far past this small file, and the message
                             // names that byte.
                             f.row_groups[0].columns[0].meta_data->data_page_offset = 1 << 30;
                           }));
  EXPECT_NE(message_of([&] { th::read_parquet_file(outside, no_register()); })
                .find("column 'v' starts at byte 1073741824, outside the file's data"),
            std::string::npos);
}

TEST(ParquetReader, TextColumnsStayCompactThroughDictionariesAndFallbacks) {
  using T = pq::Type;
  using R = pq::Repetition;
  using E = pq::Encoding;
  TempDir dir;
  // PLAIN BYTE_ARRAY values: a 4-byte length in host order, then the bytes.
  auto texts = [](std::vector<std::string> v) {
    std::string out;
    for (const auto& t : v) {
      auto n = static_cast<std::uint32_t>(t.size());
      out.append(reinterpret_cast<const char*>(&n), 4);
      out += t;
    }
    return out;
  };
  auto indices = [](std::vector<std::uint32_t> v, std::size_t dict) {
    std::string out;
    pq::encode_dictionary_indices(v.data(), v.size(), dict, out);
    return out;
  };
  const std::vector<pq::SchemaElement> schema = {group("schema", 1),
                                                 leaf("s", T::BYTE_ARRAY, R::OPTIONAL, pq::ConvertedType::UTF8)};
  // Declared dictionary-encoded in the footer, a column's codes are decoded into one buffer for
  // the whole column; declared plain, into each chunk's own. Every case is read both ways.
  bool declared = false;
  // When the flag is set, the footer lists RLE_DICTIONARY among the chunk's encodings. The flag is
  // read when make_file runs, so it must be set before the case table is built.
  auto declare = [&](pq::FileMetaData& f) {
    if (declared)
      for (auto& g : f.row_groups)
        for (auto& c : g.columns) c.meta_data->encodings = {E::PLAIN, E::RLE, E::RLE_DICTIONARY};
  };
  auto file = [&](const std::string& pages, std::int64_t rows) {
    return make_file(schema, {{T::BYTE_ARRAY, pages, rows}}, rows, declare);
  };
  // Two row groups with their own dictionaries (one chunk each): the codes of the second are
  // rewritten to the joined dictionary.
  auto two_groups = [&](const std::string& first, std::int64_t rows1, const std::string& second, std::int64_t rows2) {
    // One group is built with two chunks and then split in two. The second chunk moves into its
    // own group of rows2 rows, the first group keeps only its first column, and the declared
    // encodings are applied last.
    return make_file(schema, {{T::BYTE_ARRAY, first, rows1}, {T::BYTE_ARRAY, second, rows2}}, rows1 + rows2,
                     [&](pq::FileMetaData& f) {
                       pq::RowGroup g2 = f.row_groups[0];
                       g2.columns = {g2.columns[1]};
                       g2.num_rows = rows2;
                       f.row_groups[0].columns.resize(1);
                       f.row_groups[0].num_rows = rows1;
                       f.row_groups.push_back(g2);
                       declare(f);
                     });
  };
  const std::string dict = dict_page(3, texts({"a", "", "Gr\xC3\xBC\xC3\x9F\x65"}));
  // Rows 0-3 coded (row 1 null), rows 4-5 plain after a writer's fallback (row 5 null, invalid
  // UTF-8 replaced as the generic reading does).
  const std::string coded = data_page(4, E::RLE_DICTIONARY, levels({1, 0, 1, 1}, 1), indices({2, 1, 0}, 3));
  // Two rows: one value, then a null. The 0xFF byte is not valid UTF-8 and reads back as U+FFFD.
  const std::string plain = data_page(2, E::PLAIN, levels({1, 0}, 1), texts({"x\xFFy"}));
  for (const bool d : {false, true}) {
    SCOPED_TRACE(d ? "declared dictionary-encoded" : "declared plain");
    // This is set before the cases are built, because `file` and `two_groups` read it through
    // `declare` while building.
    declared = d;
    struct Case {
      const char* name;
      std::string bytes;
      std::int64_t rows;
      bool dictionary_encoded;
      const char* form;
    } cases[] = {
        {"coded.parquet", file(dict + coded, 4), 4, true, "['Grüße', None, '', 'a']"},
        {"fallback.parquet", file(dict + coded + plain, 6), 6, false, "['Grüße', None, '', 'a', 'x\uFFFDy', None]"},
        {"all_null.parquet", file(dict_page(0, "") + data_page(2, E::RLE_DICTIONARY, levels({0, 0}, 1), ""), 2), 2, false,
         "[None, None]"},
        {"two_groups.parquet",
         two_groups(dict + coded, 4,
                    dict_page(2, texts({"z", "a"})) +
                        data_page(3, E::RLE_DICTIONARY, levels({1, 1, 0}, 1), indices({0, 1}, 2)),
                    3),
         7, true, "['Grüße', None, '', 'a', 'z', 'a', None]"},
        {"second_falls_back.parquet", two_groups(dict + coded, 4, dict + coded + plain, 6), 10, false,
         "['Grüße', None, '', 'a', 'Grüße', None, '', 'a', 'x\uFFFDy', None]"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto rec = th::read_parquet_file(dir.write(c.name, c.bytes), no_register());
      const th::Array& s = rec.variables.at("s");
      // A text column keeps its strings in a compact text column rather than generic objects.
      ASSERT_NE(s.text_column(), nullptr);
      EXPECT_EQ(s.text_column()->dictionary_encoded(), c.dictionary_encoded);
      th::Sequence elements;
      // element(i) rebuilds each value, so the form compares contents whether the storage is coded
      // or plain.
      for (std::size_t i = 0; i < s.size(); ++i) elements.push_back(s.element(i));
      EXPECT_EQ(json_of(th::Value(elements)), c.form);
    }
    // Hostile dictionaries: a code beyond a text dictionary, a text running past its page.
    const std::pair<std::string, const char*> bad[] = {
        {file(dict + data_page(2, E::RLE_DICTIONARY, levels({1, 1}, 1), indices({0, 5}, 6)), 2), "beyond the dictionary"},
        {file(dict_page(2, texts({"a"}) + std::string("\x40\0\0\0b", 5)) +
                  data_page(1, E::RLE_DICTIONARY, levels({1}, 1), indices({0}, 2)),
              1),
         ""},
    };
    for (const auto& [bytes, reason] : bad) {
      // Each bad case overwrites the same file name in turn.
      auto p = dir.write("bad.parquet", bytes);
      try {
        th::read_parquet_file(p, no_register());
        ADD_FAILURE() << "no error";
      } catch (const th::InvalidValueError& e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      }
    }
  }
}
