// The Parquet format layer: thrift compact metadata, codecs and value encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "parquet/compression/codec.hpp"
#include "parquet/encoding/bit_util.hpp"
#include "parquet/encoding/dictionary.hpp"
#include "parquet/encoding/encoding.hpp"
#include "parquet/encoding/rle_bitpacked.hpp"
#include "parquet/thrift/metadata.hpp"

using namespace Tavelin_Halvern;
using namespace Tavelin_Halvern::parquet;

namespace {
// Tests the Parquet format layer piece by piece: thrift compact metadata, the compression codecs,
// and each value and level encoding against its decoder. Most tests encode known data, decode it
// back and compare. They then feed truncated, corrupted or inconsistent bytes and expect
// FormatError rather than a read past the buffer. A few compare against fixed bytes described in
// their comments. The helpers turn a string into a byte span that only views its storage, so the
// string must outlive the span. They also build one sample FileMetaData for the thrift tests and
// decode fixed-width values into a typed vector.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Covers the less common fields in one value: a non-ASCII column name, timestamp and decimal
// logical types, an encoding number outside the enum, statistics whose min value holds a zero
// byte, a key with no value, and two identical row groups.
FileMetaData sample_metadata() {
  FileMetaData f;
  f.version = 2;
  f.num_rows = 3;
  f.created_by = "tavelin test";
  SchemaElement root;
  root.name = "schema";
  root.num_children = 2;
  SchemaElement ts;
  ts.name = "t";
  ts.type = Type::INT64;
  ts.repetition_type = Repetition::OPTIONAL;
  ts.logical_type = LogicalType{};
  ts.logical_type->kind = LogicalType::TIMESTAMP;
  ts.logical_type->unit = TimeUnit::NANOS;
  ts.logical_type->is_adjusted_to_utc = true;
  SchemaElement dec;
  dec.name = "d\xc3\xa9";
  dec.type = Type::FIXED_LEN_BYTE_ARRAY;
  dec.type_length = 16;
  dec.converted_type = ConvertedType::DECIMAL;
  dec.scale = 2;
  dec.precision = 30;
  dec.logical_type = LogicalType{};
  dec.logical_type->kind = LogicalType::DECIMAL;
  dec.logical_type->scale = 2;
  dec.logical_type->precision = 30;
  f.schema = {root, ts, dec};
  RowGroup g;
  g.num_rows = 3;
  g.total_byte_size = 100;
  for (int i = 0; i < 2; ++i) {
    ColumnChunk c;
    c.file_offset = 4 + i * 50;
    ColumnMetaData m;
    m.type = i ? Type::FIXED_LEN_BYTE_ARRAY : Type::INT64;
    // 77 is not a named Encoding; the round trip test expects it back as the raw number.
    m.encodings = {Encoding::PLAIN, Encoding::RLE, static_cast<Encoding>(77)};
    m.path_in_schema = {f.schema[static_cast<std::size_t>(i) + 1].name};
    m.codec = CompressionCodec::ZSTD;
    m.num_values = 3;
    m.data_page_offset = 4 + i * 50;
    m.dictionary_page_offset = 4;
    m.statistics = Statistics{};
    m.statistics->null_count = 1;
    m.statistics->min_value = std::string("\x00\x01", 2);
    c.meta_data = m;
    g.columns.push_back(c);
  }
  f.row_groups = {g, g};
  // One entry with a value and one without, so the round trip shows that an absent value stays
  // nullopt rather than becoming an empty string.
  f.key_value_metadata = {{"pandas", std::string("{}")}, {"empty", std::nullopt}};
  f.column_orders = {1, 1};
  return f;
}
}  // namespace

TEST(ParquetThrift, FileMetaDataRoundTrip) {
  FileMetaData f = sample_metadata();
  std::string bytes = serialize(f);
  FileMetaData g = decode_file_metadata(bytes_of(bytes));
  EXPECT_EQ(serialize(g), bytes);  // everything the encoder writes comes back
  ASSERT_EQ(g.schema.size(), 3u);
  EXPECT_EQ(g.schema[2].name, "d\xc3\xa9");
  EXPECT_EQ(g.schema[1].logical_type->kind, LogicalType::TIMESTAMP);
  EXPECT_EQ(g.schema[1].logical_type->unit, TimeUnit::NANOS);
  EXPECT_TRUE(g.schema[1].logical_type->is_adjusted_to_utc);
  EXPECT_EQ(g.schema[2].logical_type->precision, 30);
  EXPECT_EQ(static_cast<int>(g.row_groups[1].columns[0].meta_data->encodings[2]), 77);  // unknown enum kept
  EXPECT_EQ(*g.row_groups[0].columns[1].meta_data->statistics->min_value, std::string("\x00\x01", 2));
  EXPECT_FALSE(g.key_value_metadata[1].value.has_value());
  EXPECT_EQ(g.column_orders, (std::vector<std::int16_t>{1, 1}));
}

TEST(ParquetThrift, UnknownFieldsAreSkipped) {
  // A KeyValue with extra fields of every kind before and after the known ones.
  thrift::CompactWriter w;
  w.begin_struct();
  // Field ids 0x20 and 0x21 are not KeyValue fields, so the decoder must skip an i32 and then a
  // list of two structs, each with nested fields, before it reaches the key.
  w.field_i32(0x20, -5);
  w.field_list(0x21, thrift::CType::Struct, 2);
  for (int i = 0; i < 2; ++i) {
    w.begin_struct();
    w.field_binary(1, "x");
    w.field_double(2, 1.5);
    w.end_struct();
  }
  w.field_binary(1, "key");
  // Bools take separate skip paths: a bool field carries its value in the type nibble, while bool
  // list elements take a byte each.
  w.field_bool(40, true);
  w.field_list(41, thrift::CType::BoolTrue, 3);
  w.list_bool(true);
  w.list_bool(false);
  w.list_bool(true);
  // The map is written by hand: the field header, a size varint of 1, a byte giving the key and
  // value types, then one key and one value.
  w.field(42, thrift::CType::Map);
  w.varint(1);
  w.buffer().push_back(static_cast<char>(0x85));  // binary -> i32
  w.binary("k");
  w.zigzag(7);
  w.field_binary(2, "value");
  w.end_struct();
  std::string s = w.take();
  ByteReader r(s);
  thrift::CompactReader in(r);
  KeyValue kv;
  decode(in, kv);
  EXPECT_EQ(kv.key, "key");
  EXPECT_EQ(kv.value, "value");
  // The reader must stop exactly at the end of the buffer, which shows every skipped field
  // consumed its full length.
  EXPECT_EQ(r.pos(), s.size());
}

TEST(ParquetThrift, HostileBytesFailCleanly) {
  std::string good = serialize(sample_metadata());
  // Every truncation fails with FormatError (never reads past the end).
  for (std::size_t n = 0; n < good.size(); n += 7)
    EXPECT_THROW(decode_file_metadata(bytes_of(good.substr(0, n))), FormatError) << n;
  // A list claiming more elements than bytes.
  std::string huge = "\x19\xfc\xff\xff\xff\x0f";  // field 1 list, size 2^32-ish of structs
  EXPECT_THROW(decode_file_metadata(bytes_of(huge)), FormatError);
  // Deep nesting of structs inside an unknown field.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "\x1c";  // field delta 1, struct
  // Ten thousand nested structs must end in FormatError, so decoding has to stop at some depth
  // instead of recursing through all of them.
  EXPECT_THROW(decode_file_metadata(bytes_of(deep)), FormatError);
  // A required field missing.
  thrift::CompactWriter w;
  w.begin_struct();
  // A struct holding only field 1 lacks the other required FileMetaData fields.
  w.field_i32(1, 1);
  w.end_struct();
  EXPECT_THROW(decode_file_metadata(bytes_of(w.take())), FormatError);
}

// ---- codecs ----------------------------------------------------------------------------------

TEST(ParquetCodec, RoundTripAndDeclaredSizeIsEnforced) {
  std::string data;
  std::mt19937 rng(7);
  // 50 of every 97 bytes are 'a' and the rest random, so the data compresses without being
  // trivial.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i % 97 < 50 ? 'a' : rng() & 0xFF);
  for (auto id : {CompressionCodec::UNCOMPRESSED, CompressionCodec::SNAPPY, CompressionCodec::GZIP,
                  CompressionCodec::ZSTD, CompressionCodec::LZ4_RAW, CompressionCodec::LZ4, CompressionCodec::BROTLI}) {
    SCOPED_TRACE(codec_name(id));
    const Codec& c = codec_for(id);
    EXPECT_EQ(c.id(), id);
    std::string comp;
    c.compress(bytes_of(data), comp, std::nullopt);
    std::vector<std::uint8_t> out(data.size());
    c.decompress(bytes_of(comp), out);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), data.size()), 0);
    // Declared smaller than the data (a bomb) or larger: both fail, nothing written past.
    std::vector<std::uint8_t> small(data.size() / 2 + 16, 0xEE);
    EXPECT_THROW(c.decompress(bytes_of(comp), std::span<std::uint8_t>(small.data(), data.size() / 2)), FormatError);
    EXPECT_EQ(small.back(), 0xEE);
    std::vector<std::uint8_t> big(data.size() + 10);
    // An output 10 bytes too large must also throw, so decompress has to fill the output exactly.
    EXPECT_THROW(c.decompress(bytes_of(comp), big), FormatError);
    // Every third byte is flipped; UNCOMPRESSED is left out because it has no structure to break.
    if (id != CompressionCodec::UNCOMPRESSED) {
      std::string bad = comp;
      for (std::size_t i = 0; i < bad.size(); i += 3) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
      EXPECT_THROW(c.decompress(bytes_of(bad), out), FormatError);
    }
  }
  // LZO has no codec, and the error must name it and list the supported codecs.
  try {
    codec_for(CompressionCodec::LZO);
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("LZO"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("supported: UNCOMPRESSED, SNAPPY"), std::string::npos);
  }
}

// ---- encodings -------------------------------------------------------------------------------

TEST(ParquetEncoding, RleBitPackedHybridRoundTrips) {
  std::mt19937 rng(1);
  for (int width : {0, 1, 2, 3, 7, 8, 13, 20, 32}) {
    SCOPED_TRACE(width);
    // Width 0 gives mask 0, so every value is 0 and the encoding carries no value bits.
    std::uint64_t mask = width == 32 ? 0xFFFFFFFFu : (1ull << width) - 1;
    std::vector<std::uint32_t> v;
    for (int run = 0; run < 60; ++run) {
      std::uint32_t x = static_cast<std::uint32_t>(rng() & mask);
      // Every third run repeats its value 1 to 40 times, giving RLE runs; the others are single
      // values that must go into bit-packed groups.
      int len = run % 3 == 0 ? 1 + static_cast<int>(rng() % 40) : 1;
      v.insert(v.end(), static_cast<std::size_t>(len), x);
    }
    std::string enc;
    encode_rle_bitpacked(v.data(), v.size(), width, enc);
    RleBitPackedDecoder d(bytes_of(enc), width);
    std::vector<std::uint32_t> got(v.size());
    // Odd batch sizes cross run and group boundaries.
    for (std::size_t done = 0; done < v.size();) {
      std::size_t k = std::min<std::size_t>(5, v.size() - done);
      d.get_exact(got.data() + done, k, "test");
      done += k;
    }
    EXPECT_EQ(got, v);
  }
  // Known bytes: RLE run of 300 x value 5, width 3 -> header varint(600) = d8 04, value 05.
  std::vector<std::uint32_t> run(300, 5);
  std::string enc;
  encode_rle_bitpacked(run.data(), run.size(), 3, enc);
  EXPECT_EQ(enc, std::string("\xd8\x04\x05", 3));
  // Levels with length prefix; data ending early fails.
  std::string lv;
  // The v1 level form puts a byte length before the RLE data, and decode returns the bytes it
  // consumed, here the whole of lv.
  encode_levels_v1(run.data(), run.size(), 3, lv);
  std::vector<std::uint32_t> out(301);
  EXPECT_EQ(decode_levels_v1(Encoding::RLE, bytes_of(lv), 3, out.data(), 300), lv.size());
  // Asking for 301 values when only 300 were encoded must throw.
  EXPECT_THROW(decode_levels_v1(Encoding::RLE, bytes_of(lv), 3, out.data(), 301), FormatError);
  // A 5-byte cut keeps the length prefix but not the data it promises.
  EXPECT_THROW(decode_levels_v1(Encoding::RLE, bytes_of(lv.substr(0, 5)), 3, out.data(), 300), FormatError);
}

TEST(ParquetEncoding, LegacyBitPackedLevelsAreMsbFirst) {
  // From the format documentation: 0..7 with width 3 -> 00000101 00111001 01110111.
  const std::uint8_t data[] = {0x05, 0x39, 0x77};
  std::uint32_t out[8];
  // Eight 3-bit values take 24 bits, so 3 bytes are consumed.
  EXPECT_EQ(decode_bit_packed_legacy(data, 3, out, 8), 3u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], i);
  // Nine values need 27 bits, more than the 3 bytes given.
  EXPECT_THROW(decode_bit_packed_legacy(data, 3, out, 9), FormatError);
}

TEST(ParquetEncoding, DictionaryIndicesAreCheckedAgainstTheDictionary) {
  std::vector<std::uint32_t> idx = {0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 0};
  std::string enc;
  encode_dictionary_indices(idx.data(), idx.size(), 3, enc);
  EXPECT_EQ(enc[0], 2);  // bit width of the largest index
  std::vector<std::uint32_t> got(idx.size());
  // The second argument is the dictionary size; with 3 entries, indices 0..2 all pass.
  DictionaryIndexDecoder(bytes_of(enc), 3).get(got.data(), got.size());
  EXPECT_EQ(got, idx);
  // With a dictionary of 2, index 2 is out of range and must throw.
  EXPECT_THROW(DictionaryIndexDecoder(bytes_of(enc), 2).get(got.data(), got.size()), FormatError);
  // This one is rejected in the constructor itself, before any get call.
  EXPECT_THROW(DictionaryIndexDecoder(bytes_of(std::string("\x21", 1)), 3), FormatError);
}

namespace {
// Decodes n values straight into a vector of T. For FIXED_LEN_BYTE_ARRAY with char, the vector
// holds n times len bytes, and len is raised to at least 1, so a zero length still gets a buffer
// and the decoder, not this helper, reports the error.
template <class T>
std::vector<T> decode_fixed(Encoding e, Type type, const std::string& enc, std::size_t n, std::int32_t len = 0) {
  // Fixed-length byte arrays take `len` bytes a value.
  std::vector<T> out(type == Type::FIXED_LEN_BYTE_ARRAY ? n * static_cast<std::size_t>(std::max(len, 1)) : n);
  DecodeTarget t{type, len, reinterpret_cast<std::uint8_t*>(out.data()), nullptr};
  decode_values(e, bytes_of(enc), n, t);
  return out;
}
}  // namespace

TEST(ParquetEncoding, IntegerEncodingsRoundTripAtTheExtremes) {
  std::vector<std::int64_t> v64 = {0, 1, -1, INT64_MAX, INT64_MIN, 5, 5, 5, 1000000007, -42};
  // Squares up to 499 squared with alternating signs give deltas of both signs and growing bit
  // widths.
  for (int i = 0; i < 500; ++i) v64.push_back(i * i * (i % 2 ? -1 : 1));
  // INT32_MIN followed by INT32_MAX makes a first delta of 2^32 - 1, which does not fit in 32
  // bits.
  std::vector<std::int32_t> v32 = {INT32_MIN, INT32_MAX, 0, -7, 3};
  for (int i = 0; i < 300; ++i) v32.push_back(i * 77 - 1000);
  for (Encoding e : {Encoding::PLAIN, Encoding::DELTA_BINARY_PACKED, Encoding::BYTE_STREAM_SPLIT}) {
    SCOPED_TRACE(encoding_name(e));
    auto run = [&](auto& v, Type type) {
      using T = typename std::remove_reference_t<decltype(v)>::value_type;
      EncodeSource src{type, 0, v.size(), reinterpret_cast<const std::uint8_t*>(v.data()), nullptr};
      std::string enc;
      if (e == Encoding::PLAIN)
        encode_plain(src, enc);
      else if (e == Encoding::DELTA_BINARY_PACKED)
        encode_delta_binary_packed(src, enc);
      else
        encode_byte_stream_split(src, enc);
      EXPECT_EQ(decode_fixed<T>(e, type, enc, v.size()), v);
      // Fewer values than asked for is an error, never a read past the data.
      EXPECT_THROW(decode_fixed<T>(e, type, enc.substr(0, enc.size() / 2), v.size()), FormatError);
    };
    run(v64, Type::INT64);
    run(v32, Type::INT32);
  }
  // The format documentation's example: 1..5 -> block 128, 4 miniblocks, 5 values, first 1,
  // min delta 1, widths 0.
  std::string known("\x80\x01\x04\x05\x02\x02\x00\x00\x00\x00", 10);
  EXPECT_EQ(decode_fixed<std::int32_t>(Encoding::DELTA_BINARY_PACKED, Type::INT32, known, 5),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

TEST(ParquetEncoding, FloatsBooleansAndFixedLength) {
  // Negative zero and infinity have bit patterns that must come back exactly, not just compare
  // equal.
  std::vector<double> d = {1.5, -0.0, std::numeric_limits<double>::infinity(), 1e-300, 3};
  std::string enc;
  encode_byte_stream_split({Type::DOUBLE, 0, d.size(), reinterpret_cast<const std::uint8_t*>(d.data()), nullptr}, enc);
  EXPECT_EQ(enc[0], 0);  // stream 0 holds the low bytes
  EXPECT_EQ(decode_fixed<double>(Encoding::BYTE_STREAM_SPLIT, Type::DOUBLE, enc, d.size()), d);
  // Eleven booleans do not fill whole bytes, so the last byte is partly used.
  std::vector<std::uint8_t> b = {1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1};
  for (Encoding e : {Encoding::PLAIN, Encoding::RLE}) {
    std::string be;
    EncodeSource src{Type::BOOLEAN, 0, b.size(), b.data(), nullptr};
    if (e == Encoding::PLAIN)
      encode_plain(src, be);
    else
      encode_rle_boolean(src, be);
    EXPECT_EQ(decode_fixed<std::uint8_t>(e, Type::BOOLEAN, be, b.size()), b);
  }
  std::string flba = "abcdefghijkl";
  // Four values of length 3 use exactly the 12 bytes.
  const std::vector<char> four = decode_fixed<char>(Encoding::PLAIN, Type::FIXED_LEN_BYTE_ARRAY, flba, 4, 3);
  EXPECT_EQ(std::string(four.begin(), four.end()), flba);
  // Five values would need 15 bytes.
  EXPECT_THROW(decode_fixed<char>(Encoding::PLAIN, Type::FIXED_LEN_BYTE_ARRAY, flba, 5, 3), FormatError);
  // A fixed length of 0 must be rejected.
  EXPECT_THROW(decode_fixed<char>(Encoding::PLAIN, Type::FIXED_LEN_BYTE_ARRAY, flba, 1, 0), FormatError);
  // DELTA_BINARY_PACKED does not apply to DOUBLE, so decoding must throw.
  EXPECT_THROW(decode_fixed<double>(Encoding::DELTA_BINARY_PACKED, Type::DOUBLE, enc, 1), FormatError);
  EXPECT_THROW(decode_fixed<double>(static_cast<Encoding>(42), Type::DOUBLE, enc, 1), FormatError);
}

TEST(ParquetEncoding, ByteArrayEncodingsRoundTrip) {
  // Empty strings, the shared prefixes of apple, applesauce and apply, and a value with a zero
  // byte and a high byte, which shows lengths come from the encoding and not from a terminator.
  std::vector<std::string> s = {"", "apple", "applesauce", "apply", "b", std::string("\0x\xff", 3), "", "banana"};
  std::vector<std::string_view> views(s.begin(), s.end());
  EncodeSource src{Type::BYTE_ARRAY, 0, views.size(), nullptr, views.data()};
  for (Encoding e : {Encoding::PLAIN, Encoding::DELTA_LENGTH_BYTE_ARRAY, Encoding::DELTA_BYTE_ARRAY}) {
    SCOPED_TRACE(encoding_name(e));
    std::string enc;
    if (e == Encoding::PLAIN)
      encode_plain(src, enc);
    else if (e == Encoding::DELTA_LENGTH_BYTE_ARRAY)
      encode_delta_length_byte_array(src, enc);
    else
      encode_delta_byte_array(src, enc);
    ByteArrays out;
    decode_values(e, bytes_of(enc), s.size(), {Type::BYTE_ARRAY, 0, nullptr, &out});
    ASSERT_EQ(out.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(out.at(i), s[i]);
    // A fresh output, so values left over from the good decode cannot hide a failure.
    ByteArrays again;
    EXPECT_THROW(
        decode_values(e, bytes_of(enc.substr(0, enc.size() - 3)), s.size(), {Type::BYTE_ARRAY, 0, nullptr, &again}),
        FormatError);
  }
}

TEST(ParquetEncoding, DeltaByteArrayRejectsImpossiblePrefixes) {
  // Prefix lengths {0, 9} but the first value is only 1 byte long.
  std::vector<std::int32_t> pre = {0, 9};
  std::vector<std::string_view> suf = {"a", "b"};
  std::string enc;
  // DELTA_BYTE_ARRAY stores delta-packed prefix lengths followed by delta-length suffixes, so the
  // two encoders, appending in turn, build one by hand.
  encode_delta_binary_packed({Type::INT32, 0, 2, reinterpret_cast<const std::uint8_t*>(pre.data()), nullptr}, enc);
  encode_delta_length_byte_array({Type::BYTE_ARRAY, 0, 2, nullptr, suf.data()}, enc);
  ByteArrays out;
  // Value 2 claims a 9-byte prefix of the previous value, which is only 1 byte long.
  EXPECT_THROW(decode_delta_byte_array(bytes_of(enc), 2, {Type::BYTE_ARRAY, 0, nullptr, &out}), FormatError);
}
