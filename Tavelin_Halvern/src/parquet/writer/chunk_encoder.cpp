// One column chunk: the rows of one column in one row group, as a dictionary page (text that
// pays for it) and data pages v1 of about `data_page_bytes` each, every page compressed on its
// own. Statistics (min/max in the column's sort order, null count) come out on the way.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "Tavelin_Halvern/errors.hpp"
#include "core/utf8.hpp"
#include "parquet/compression/codec.hpp"
#include "parquet/encoding/dictionary.hpp"
#include "parquet/encoding/encoding.hpp"
#include "parquet/encoding/rle_bitpacked.hpp"
#include "parquet/thrift/metadata.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern::parquet_writer {

namespace pq = Tavelin_Halvern::parquet;

namespace {

// Bounds of byte-array statistics longer than this are left out rather than truncated, so
// every bound written is exact.
constexpr std::size_t kMaxStatisticsBytes = 1024;
// Pages hold at least this many rows, however small `data_page_bytes` is set.
constexpr std::size_t kMinPageRows = 64;

/// Buffers a worker thread reuses from chunk to chunk, so that page buffers are not allocated
/// (and faulted in) afresh for every chunk.
struct Scratch {
  std::string body;
  std::string compressed;
  std::vector<std::uint32_t> levels;
};

/// Builds pages in a reusable body buffer, compresses them and appends them with their
/// headers to the chunk.
class PageSink {
 public:
  PageSink(EncodedChunk& chunk, Codec codec, std::size_t expected_bytes)
      : chunk_(chunk),
        codec_(pq::codec_for(static_cast<pq::CompressionCodec>(codec))),
        compress_(codec != Codec::Uncompressed),
        scratch_(thread_scratch()) {
    chunk_.bytes.reserve(expected_bytes);
  }

  /// The page being built.
  std::string& body() { return scratch_.body; }

  /// Appends the definition levels of rows [p, q) to the body, with the 4-byte length prefix
  /// of data pages v1; `defined(i)` tells whether row i holds a value.
  template <class Defined>
  void levels(std::size_t p, std::size_t q, Defined defined) {
    auto& lv = scratch_.levels;
    lv.resize(q - p);
    for (std::size_t i = p; i < q; ++i) lv[i - p] = defined(i) ? 1u : 0u;
    pq::encode_levels_v1(lv.data(), lv.size(), 1, scratch_.body);
  }

  void add(pq::PageHeader header, const std::string& body) {
    header.uncompressed_page_size = to_i32(body.size());
    const std::string* payload = &body;
    if (compress_) {
      scratch_.compressed.clear();
      codec_.compress({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, scratch_.compressed,
                      std::nullopt);
      payload = &scratch_.compressed;
    }
    header.compressed_page_size = to_i32(payload->size());
    const std::string head = pq::serialize(header);
    chunk_.total_uncompressed_size += static_cast<std::int64_t>(head.size() + body.size());
    chunk_.bytes += head;
    chunk_.bytes += *payload;
  }

  /// The chunk's dictionary page (PLAIN entries in `body`); data pages follow it.
  void add_dictionary(std::size_t entries, const std::string& body) {
    pq::PageHeader h;
    h.type = pq::PageType::DICTIONARY_PAGE;
    pq::DictionaryPageHeader d;
    d.num_values = to_i32(entries);
    d.encoding = pq::Encoding::PLAIN;
    h.dictionary_page_header = d;
    chunk_.dictionary_page_offset = 0;
    add(h, body);
    ++chunk_.dictionary_pages;
    chunk_.data_page_offset = static_cast<std::int64_t>(chunk_.bytes.size());
    chunk_.dictionary_encoded = true;
  }

  static std::int32_t to_i32(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw RuntimeError("Parquet page larger than 2 GiB");
    return static_cast<std::int32_t>(n);
  }

 private:
  static Scratch& thread_scratch() {
    thread_local Scratch s;
    return s;
  }
  EncodedChunk& chunk_;
  const pq::Codec& codec_;
  bool compress_;
  Scratch& scratch_;
};

/// Room for a chunk: its values before compression plus page headers; memory reserved and
/// never touched is not resident, so a generous guess costs nothing.
std::size_t expected_chunk_bytes(const PreparedColumn& col, std::size_t rows) {
  return static_cast<std::size_t>(col.bytes_per_row * static_cast<double>(rows) * 1.02) + 4096;
}

pq::PageHeader data_page_header(std::size_t rows, pq::Encoding encoding) {
  pq::PageHeader h;
  h.type = pq::PageType::DATA_PAGE;
  pq::DataPageHeader d;
  d.num_values = PageSink::to_i32(rows);
  d.encoding = encoding;
  d.definition_level_encoding = pq::Encoding::RLE;
  d.repetition_level_encoding = pq::Encoding::RLE;
  h.data_page_header = d;
  return h;
}

// ---- fixed-width values ---------------------------------------------------------------------

template <class T>
struct Bounds {
  bool any = false;
  T lo{}, hi{};
  void add(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return;
    }
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  }
};

template <class D>
std::string le_bytes(D v) {
  std::string s(sizeof(D), '\0');
  std::memcpy(s.data(), &v, sizeof(D));
  return s;
}

/// Source element type S stored as physical type D (int8 -> INT32, uint32 -> INT32 bits, ...).
template <class S, class D>
void encode_fixed(const PreparedColumn& col, std::size_t begin, std::size_t end, const ChunkSettings& settings,
                  EncodedChunk& chunk) {
  const S* src = col.values.data<S>();
  const std::uint8_t* valid = col.valid.empty() ? nullptr : col.valid.data();
  const bool nat = col.nat_is_null;
  auto defined = [&](std::size_t i) {
    if (valid && !valid[i]) return false;
    if constexpr (std::is_same_v<S, std::int64_t>) {
      if (nat && src[i] == kNaT) return false;
    }
    return true;
  };
  const bool may_be_null = valid || nat;

  PageSink sink(chunk, settings.codec, expected_chunk_bytes(col, end - begin));
  std::string& body = sink.body();
  Bounds<S> bounds;
  const std::size_t page_rows = std::max(kMinPageRows, settings.data_page_bytes / sizeof(D));
  for (std::size_t p = begin; p < end; p += std::min(page_rows, end - p)) {
    const std::size_t q = std::min(end, p + page_rows);
    body.clear();
    sink.levels(p, q, defined);
    const std::size_t at = body.size();
    if (!may_be_null && std::is_same_v<S, D>) {
      body.append(reinterpret_cast<const char*>(src + p), (q - p) * sizeof(D));
      for (std::size_t i = p; i < q; ++i) bounds.add(src[i]);
    } else {
      body.resize(at + (q - p) * sizeof(D));
      char* dst = body.data() + at;
      std::size_t k = 0;
      for (std::size_t i = p; i < q; ++i) {
        if (!defined(i)) {
          ++chunk.statistics.null_count;
          continue;
        }
        const D v = static_cast<D>(src[i]);
        std::memcpy(dst + k * sizeof(D), &v, sizeof(D));
        ++k;
        bounds.add(src[i]);
      }
      body.resize(at + k * sizeof(D));
    }
    sink.add(data_page_header(q - p, pq::Encoding::PLAIN), body);
    ++chunk.data_pages;
  }
  chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE)};
  if (bounds.any) {
    S lo = bounds.lo, hi = bounds.hi;
    if constexpr (std::is_floating_point_v<S>) {
      // A zero bound is written as -0 (min) and +0 (max), so that readers comparing with
      // either sign of zero never skip a page wrongly.
      if (lo == 0) lo = -S(0);
      if (hi == 0) hi = S(0);
    }
    chunk.statistics.min_value = le_bytes(static_cast<D>(lo));
    chunk.statistics.max_value = le_bytes(static_cast<D>(hi));
  }
}

void encode_row_numbers(std::size_t begin, std::size_t end, const ChunkSettings& settings, EncodedChunk& chunk) {
  PageSink sink(chunk, settings.codec, (end - begin) * 8 + 4096);
  std::string& body = sink.body();
  const std::size_t page_rows = std::max(kMinPageRows, settings.data_page_bytes / 8);
  for (std::size_t p = begin; p < end; p += std::min(page_rows, end - p)) {
    const std::size_t q = std::min(end, p + page_rows);
    body.clear();
    sink.levels(p, q, [](std::size_t) { return true; });
    for (std::size_t i = p; i < q; ++i) {
      const auto v = static_cast<std::int64_t>(i);
      body.append(reinterpret_cast<const char*>(&v), 8);
    }
    sink.add(data_page_header(q - p, pq::Encoding::PLAIN), body);
    ++chunk.data_pages;
  }
  chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE)};
  if (end > begin) {
    chunk.statistics.min_value = le_bytes(static_cast<std::int64_t>(begin));
    chunk.statistics.max_value = le_bytes(static_cast<std::int64_t>(end - 1));
  }
}

// Every row holds one float64: a dictionary of that one value, and data pages of zero-width
// indices, so a column of any length costs a few bytes per page.
void encode_constant(const PreparedColumn& col, std::size_t begin, std::size_t end, const ChunkSettings& settings,
                     EncodedChunk& chunk) {
  double v = col.values.data<double>()[0];
  PageSink sink(chunk, settings.codec, 4096 + (end - begin) / 256);
  std::string& body = sink.body();
  body.assign(reinterpret_cast<const char*>(&v), sizeof v);
  sink.add_dictionary(1, body);
  constexpr std::size_t page_rows = std::size_t{1} << 20;
  const std::vector<std::uint32_t> zeros(std::min(page_rows, end - begin), 0);
  for (std::size_t p = begin; p < end; p += std::min(page_rows, end - p)) {
    const std::size_t q = std::min(end, p + page_rows);
    body.clear();
    sink.levels(p, q, [](std::size_t) { return true; });
    pq::encode_dictionary_indices(zeros.data(), q - p, 1, body);
    sink.add(data_page_header(q - p, pq::Encoding::RLE_DICTIONARY), body);
    ++chunk.data_pages;
  }
  chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE),
                     static_cast<std::int32_t>(pq::Encoding::RLE_DICTIONARY)};
  if (end > begin && !std::isnan(v)) {
    if (v == 0) v = 0.0;  // statistics of zero: -0 as min, +0 as max (see encode_fixed)
    chunk.statistics.min_value = le_bytes(v == 0 ? -0.0 : v);
    chunk.statistics.max_value = le_bytes(v);
  }
}

void encode_bool(const PreparedColumn& col, std::size_t begin, std::size_t end, const ChunkSettings& settings,
                 EncodedChunk& chunk) {
  const bool* src = col.values.data<bool>();
  const std::uint8_t* valid = col.valid.empty() ? nullptr : col.valid.data();
  auto defined = [&](std::size_t i) { return !valid || valid[i]; };
  PageSink sink(chunk, settings.codec, expected_chunk_bytes(col, end - begin));
  std::string& body = sink.body();
  bool any_false = false, any_true = false;
  const std::size_t page_rows = std::max(kMinPageRows, settings.data_page_bytes * 8);
  for (std::size_t p = begin; p < end; p += std::min(page_rows, end - p)) {
    const std::size_t q = std::min(end, p + page_rows);
    body.clear();
    sink.levels(p, q, defined);
    const std::size_t at = body.size();
    body.append((q - p + 7) / 8, '\0');
    std::size_t k = 0;
    for (std::size_t i = p; i < q; ++i) {
      if (!defined(i)) {
        ++chunk.statistics.null_count;
        continue;
      }
      if (src[i]) {
        body[at + k / 8] = static_cast<char>(body[at + k / 8] | (1 << (k % 8)));
        any_true = true;
      } else {
        any_false = true;
      }
      ++k;
    }
    body.resize(at + (k + 7) / 8);
    sink.add(data_page_header(q - p, pq::Encoding::PLAIN), body);
    ++chunk.data_pages;
  }
  chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE)};
  if (any_false || any_true) {
    chunk.statistics.min_value = std::string(1, any_false ? '\0' : '\1');
    chunk.statistics.max_value = std::string(1, any_true ? '\1' : '\0');
  }
}

// ---- byte arrays ----------------------------------------------------------------------------

/// The rows of a byte-array column: row i's value as a view, or none for a null. Object
/// vectors are read in place; fixed-width text and byte strings are converted into an arena
/// first, as the chunk's rows need them.
class ByteRows {
 public:
  ByteRows(const PreparedColumn& col, std::size_t begin, std::size_t end)
      : col_(col), valid_(col.valid.empty() ? nullptr : col.valid.data()) {
    if (col.source == Source::ObjectText && (texts_ = col.values.text_column())) return;
    if (col.source == Source::ObjectText || col.source == Source::ObjectBytes) {
      objects_ = col.values.objects();
      return;
    }
    begin_ = begin;
    ends_.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (!valid_ || valid_[i])
        arena_ += col.source == Source::UnicodeText ? col.values.text_at(i) : col.values.bytes_at(i);
      ends_.push_back(arena_.size());
    }
  }

  /// A dictionary-encoded compact text column behind the rows, or nullptr.
  const TextColumn* coded() const { return texts_ && texts_->dictionary_encoded() ? texts_ : nullptr; }
  /// For a compact text column: whether row i holds a value.
  bool present(std::size_t i) const { return (!valid_ || valid_[i]) && texts_->is_present(i); }

  /// False for a null; refuses a value of another kind than the column's.
  bool get(std::size_t i, std::string_view& out) const {
    if (valid_ && !valid_[i]) return false;
    if (texts_) {
      if (!texts_->is_present(i)) return false;
      out = texts_->text(i);
      return true;
    }
    if (!objects_) {
      const std::size_t k = i - begin_;
      const std::size_t start = k ? ends_[k - 1] : 0;
      out = std::string_view(arena_).substr(start, ends_[k] - start);
      return true;
    }
    const Value& v = objects_[i];
    if (col_.source == Source::ObjectText ? v.is_text() : v.is_bytes()) {
      out = col_.source == Source::ObjectText ? std::string_view(v.text()) : std::string_view(v.bytes().data);
      return true;
    }
    if (v.is_absent() || v.is_nan()) return false;
    refuse_object_column(col_);
  }

 private:
  const PreparedColumn& col_;
  const std::uint8_t* valid_;
  const Value* objects_ = nullptr;
  const TextColumn* texts_ = nullptr;  ///< a compact text column, read in place
  std::size_t begin_ = 0;
  std::string arena_;
  std::vector<std::size_t> ends_;
};

/// Insertion-ordered set of byte strings with open addressing; the index of each value is its
/// dictionary index.
class Dictionary {
 public:
  explicit Dictionary(std::size_t byte_limit) : limit_(byte_limit) { slots_.assign(1024, 0); }

  /// The index of `v`, adding it; false when the dictionary would pass its byte limit.
  bool insert(std::string_view v, std::uint32_t& index) {
    const std::size_t h = std::hash<std::string_view>{}(v);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint32_t e = slots_[s];
      if (e == 0) break;
      if (hashes_[e - 1] == h && entries_[e - 1] == v) {
        index = e - 1;
        return true;
      }
    }
    bytes_ += 4 + v.size();
    if (bytes_ > limit_) return false;
    entries_.push_back(v);
    hashes_.push_back(h);
    index = static_cast<std::uint32_t>(entries_.size() - 1);
    if (entries_.size() * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
    } else {
      for (std::size_t s = h & mask;; s = (s + 1) & mask)
        if (slots_[s] == 0) {
          slots_[s] = index + 1;
          break;
        }
    }
    return true;
  }

  const std::vector<std::string_view>& entries() const { return entries_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e)
      for (std::size_t s = hashes_[e] & mask;; s = (s + 1) & mask)
        if (slots_[s] == 0) {
          slots_[s] = static_cast<std::uint32_t>(e + 1);
          break;
        }
  }

  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::vector<std::uint32_t> slots_;  ///< entry index + 1; 0 = free
  std::vector<std::string_view> entries_;
  std::vector<std::size_t> hashes_;
};

void byte_bounds(const std::vector<std::string_view>& values, ChunkStatistics& stats) {
  if (values.empty()) return;
  std::string_view lo = values[0], hi = values[0];
  // string_view compares bytes as unsigned, the order of UTF-8 and byte-string columns.
  for (auto v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (lo.size() <= kMaxStatisticsBytes && hi.size() <= kMaxStatisticsBytes) {
    stats.min_value = std::string(lo);
    stats.max_value = std::string(hi);
  }
}

void encode_byte_array(const PreparedColumn& col, std::size_t begin, std::size_t end, const ChunkSettings& settings,
                       EncodedChunk& chunk) {
  const ByteRows rows(col, begin, end);
  const std::size_t n = end - begin;
  std::vector<std::uint8_t> defined(n, 0);
  std::size_t present = 0, plain_bytes = 0;

  // Dictionary first, in one pass over the rows: kept when it stays within its limit and the
  // dictionary page plus the packed indices come out smaller than the plain values.
  std::vector<std::uint32_t> indices;
  Dictionary dict(settings.dictionary_page_bytes);
  bool use_dict = settings.use_dictionary;
  const TextColumn* coded = rows.coded();
  // A source dictionary much larger than the chunk would cost more to map than the rows do.
  if (coded && coded->offsets.size() - 1 > 4 * n + 1024) coded = nullptr;
  if (use_dict && coded) {
    // The source's codes mapped to the chunk's dictionary, each entry looked up once: the same
    // entries in the same order (first appearance) as looking up every row's text.
    constexpr std::uint32_t kUnseen = UINT32_MAX;
    std::vector<std::uint32_t> remap(coded->offsets.size() - 1, kUnseen);
    indices.reserve(n);
    for (std::size_t i = begin; i < end; ++i) {
      if (!rows.present(i)) continue;
      defined[i - begin] = 1;
      const std::uint32_t code = coded->codes[i];
      plain_bytes += 4 + (coded->offsets[code + 1] - coded->offsets[code]);
      std::uint32_t index = remap[code];
      if (index == kUnseen) {
        if (!dict.insert(coded->text(i), index)) {
          use_dict = false;
          break;
        }
        remap[code] = index;
      }
      indices.push_back(index);
    }
    present = indices.size();
  } else if (use_dict) {
    indices.reserve(n);
    std::string_view v;
    for (std::size_t i = begin; i < end; ++i) {
      if (!rows.get(i, v)) continue;
      defined[i - begin] = 1;
      plain_bytes += 4 + v.size();
      std::uint32_t index;
      if (!dict.insert(v, index)) {
        use_dict = false;
        break;
      }
      indices.push_back(index);
    }
    present = indices.size();
  }
  if (use_dict) {
    const int width = static_cast<int>(std::bit_width(dict.entries().size() > 1 ? dict.entries().size() - 1 : 0));
    const std::size_t index_bytes = (present * static_cast<std::size_t>(width) + 7) / 8;
    use_dict = present > 0 && dict.bytes() + index_bytes < plain_bytes;
  }
  std::vector<std::string_view> values;
  if (!use_dict) {
    indices = {};
    values.reserve(n);
    std::string_view v;
    for (std::size_t i = begin; i < end; ++i) {
      defined[i - begin] = rows.get(i, v);
      if (defined[i - begin]) values.push_back(v);
    }
    present = values.size();
  }
  chunk.statistics.null_count = static_cast<std::int64_t>(n - present);
  const auto& distinct = use_dict ? dict.entries() : values;
  byte_bounds(distinct, chunk.statistics);
  if (col.logical == Logical::String)
    for (auto v : distinct)
      if (utf8::first_invalid(v)) {
        chunk.invalid_utf8 = true;
        break;
      }
  auto is_defined = [&](std::size_t i) { return defined[i - begin] != 0; };

  PageSink sink(chunk, settings.codec,
                use_dict ? dict.bytes() + present + 4096 : plain_bytes + (end - begin) / 8 + 4096);
  std::string& body = sink.body();
  if (use_dict) {
    const auto& entries = dict.entries();
    pq::EncodeSource src;
    src.type = pq::Type::BYTE_ARRAY;
    src.count = entries.size();
    src.bytes = entries.data();
    body.clear();
    pq::encode_plain(src, body);
    sink.add_dictionary(entries.size(), body);

    const int width = std::max(1, static_cast<int>(std::bit_width(entries.size() > 1 ? entries.size() - 1 : 0)));
    const std::size_t page_rows =
        std::max(kMinPageRows, settings.data_page_bytes * 8 / static_cast<std::size_t>(width));
    std::size_t k = 0;  // next index
    for (std::size_t p = begin; p < end; p += std::min(page_rows, end - p)) {
      const std::size_t q = std::min(end, p + page_rows);
      body.clear();
      sink.levels(p, q, is_defined);
      std::size_t count = 0;
      for (std::size_t i = p; i < q; ++i) count += defined[i - begin];
      pq::encode_dictionary_indices(indices.data() + k, count, entries.size(), body);
      k += count;
      sink.add(data_page_header(q - p, pq::Encoding::RLE_DICTIONARY), body);
      ++chunk.data_pages;
    }
    chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE),
                       static_cast<std::int32_t>(pq::Encoding::RLE_DICTIONARY)};
    return;
  }

  std::size_t k = 0;
  for (std::size_t p = begin; p < end;) {
    // Rows up to about `data_page_bytes` of values per page.
    std::size_t q = p, bytes = 0, count = 0;
    while (q < end && (bytes < settings.data_page_bytes || q == p)) {
      if (defined[q - begin]) {
        bytes += 4 + values[k + count].size();
        ++count;
      }
      ++q;
    }
    body.clear();
    sink.levels(p, q, is_defined);
    pq::EncodeSource src;
    src.type = pq::Type::BYTE_ARRAY;
    src.count = count;
    src.bytes = values.data() + k;
    pq::encode_plain(src, body);
    k += count;
    sink.add(data_page_header(q - p, pq::Encoding::PLAIN), body);
    ++chunk.data_pages;
    p = q;
  }
  chunk.encodings = {static_cast<std::int32_t>(pq::Encoding::PLAIN), static_cast<std::int32_t>(pq::Encoding::RLE)};
}

}  // namespace

EncodedChunk encode_chunk(const PreparedColumn& column, std::size_t begin, std::size_t end,
                          const ChunkSettings& settings) {
  EncodedChunk chunk;
  chunk.num_values = static_cast<std::int64_t>(end - begin);
  if (column.source == Source::RowNumber) {
    encode_row_numbers(begin, end, settings, chunk);
    return chunk;
  }
  if (column.source == Source::Constant) {
    encode_constant(column, begin, end, settings, chunk);
    return chunk;
  }
  switch (column.physical) {
    case Physical::ByteArray: encode_byte_array(column, begin, end, settings, chunk); return chunk;
    case Physical::Boolean: encode_bool(column, begin, end, settings, chunk); return chunk;
    default: break;
  }
  switch (column.values.dtype()) {
    case DType::Float64: encode_fixed<double, double>(column, begin, end, settings, chunk); break;
    case DType::Float32: encode_fixed<float, float>(column, begin, end, settings, chunk); break;
    case DType::Int8: encode_fixed<std::int8_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::Int16: encode_fixed<std::int16_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::Int32: encode_fixed<std::int32_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::Int64:
    case DType::DateTime64ns: encode_fixed<std::int64_t, std::int64_t>(column, begin, end, settings, chunk); break;
    case DType::UInt8: encode_fixed<std::uint8_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::UInt16: encode_fixed<std::uint16_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::UInt32: encode_fixed<std::uint32_t, std::int32_t>(column, begin, end, settings, chunk); break;
    case DType::UInt64: encode_fixed<std::uint64_t, std::int64_t>(column, begin, end, settings, chunk); break;
    default: throw std::logic_error("encode_chunk: unexpected element type " + column.values.dtype_name());
  }
  return chunk;
}

}  // namespace Tavelin_Halvern::parquet_writer
