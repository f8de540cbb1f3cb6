/*
 * Decodes the pages of one column chunk into column storage: fixed-width or generic values for
 * flat leaves, dictionary codes or plain texts for text leaves, and level streams plus dense
 * values for repeated leaves. Each reader pulls pages from a PageReader capped at the rows or
 * entries still wanted, installs any dictionary page it meets, and spreads present values to their
 * rows by definition level. ValueDecoder does the per-page value work for the flat and stream
 * readers. The text path keeps its own dictionary so it can hand out codes instead of repeating
 * texts. Repeated dictionary bytes count against in.budget_bytes, through the shared
 * in.dictionary_bytes counter when one is given, and join_text_chunks merges the per-chunk text
 * pieces into one column.
 */
#include "parquet/column_reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "core/utf8.hpp"

#include "parquet/encoding/dictionary.hpp"
#include "parquet/page_reader.hpp"

namespace Tavelin_Halvern::parquet {

namespace {

bool is_dictionary_encoding(Encoding e) { return e == Encoding::PLAIN_DICTIONARY || e == Encoding::RLE_DICTIONARY; }

/// Turns stored values of one leaf into output elements of type OutT, from PLAIN, the other
/// value encodings or a dictionary.
template <class OutT>
class ValueDecoder {
 public:
  // Keeps a reference to the leaf type, so the LeafType must outlive the decoder; dictionary_bytes
  // may be null, and decode then skips the repeated-bytes check.
  ValueDecoder(const LeafType& t, const ChunkInput& in)
      : t_(t), budget_(in.budget_bytes), dictionary_bytes_(in.dictionary_bytes) {}

  void set_dictionary(const Page& page) {
    std::size_t n = page.num_entries;
    // Empty byte arrays take four bytes each but a whole value once converted.
    if (n > budget_ / sizeof(Store)) fail("dictionary of " + std::to_string(n) + " values is implausibly large");
    // Bounds the entry count by what the page could hold: a byte array needs at least its four
    // length bytes, so 40 value bytes admit at most 10 entries; fixed-width values admit size /
    // width, and BOOLEAN pages also admit eight per byte.
    if (t_.physical == Type::BYTE_ARRAY) {
      if (n > page.values.size() / 4) fail("dictionary holds more values than its page");
    } else if (n > page.values.size() / t_.width + (t_.physical == Type::BOOLEAN ? page.values.size() * 8 : 0)) {
      fail("dictionary holds more values than its page");
    }
    std::vector<std::uint8_t> phys;
    ByteArrays bytes;
    // Dictionary entries are always decoded as PLAIN into scratch and then converted, so dict_
    // holds finished output elements that decode copies by index.
    decode_physical(Encoding::PLAIN, page.values, n, phys, bytes);
    dict_.assign(n, Store{});
    convert(phys.data(), bytes, n, reinterpret_cast<OutT*>(dict_.data()));
    has_dict_ = true;
    // For generic values, heap_ keeps each entry's text or byte length so decode can charge
    // repeated payload without reinspecting values; other kinds count zero.
    if constexpr (std::is_same_v<OutT, Value>) {
      heap_.assign(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const Value& v = dict_[i];
        if (v.is_text())
          heap_[i] = v.text().size();
        else if (v.is_bytes())
          heap_[i] = v.bytes().data.size();
      }
    }
  }

  /// `k` dense values of a data page into dst.
  void decode(const Page& page, std::size_t k, OutT* dst) {
    if (is_dictionary_encoding(page.encoding)) {
      if (!has_dict_) fail("dictionary-encoded page without a dictionary");
      // Returns before touching idx_ or the index decoder when a page has no present values, as on
      // an all-null page.
      if (k == 0) return;
      idx_.resize(k);
      DictionaryIndexDecoder(page.values, dict_.size()).get(idx_.data(), k);
      if constexpr (std::is_same_v<OutT, Value>) {
        // fetch_add returns the total before this page, so with 90 already counted, a budget of
        // 100 and a page summing 20, 90 + 20 > 100 fails.
        if (dictionary_bytes_) {
          std::size_t sum = 0;
          for (std::size_t i = 0; i < k; ++i) sum += heap_[idx_[i]];
          if (dictionary_bytes_->fetch_add(sum) + sum > budget_)
            fail("dictionary values repeat into an implausible size");
        }
      }
      const Store* d = dict_.data();
      // For bool outputs each uint8_t entry converts to bool on assignment.
      for (std::size_t i = 0; i < k; ++i) dst[i] = d[idx_[i]];
      return;
    }
    // Same-layout values are written straight into dst with no scratch copy.
    if (direct()) {
      decode_values(page.encoding, page.values, k,
                    {t_.physical, t_.type_length, reinterpret_cast<std::uint8_t*>(dst), nullptr});
      return;
    }
    // Scratch buffers are reused across pages; clearing keeps their capacity.
    phys_.clear();
    bytes_.clear();
    decode_physical(page.encoding, page.values, k, phys_, bytes_);
    convert(phys_.data(), bytes_, k, dst);
  }

 private:
  // Stored bytes that are already the output element's bytes.
  bool direct() const {
    if constexpr (std::is_same_v<OutT, Value>) {
      return false;
    } else {
      // INT96 timestamps, half floats and any width differing from the output element need
      // conversion, so only same-width numbers qualify.
      if (t_.int96 || t_.form == ObjectForm::Float16 || sizeof(OutT) != t_.width) return false;
      return true;
    }
  }

  void decode_physical(Encoding enc, std::span<const std::uint8_t> data, std::size_t k, std::vector<std::uint8_t>& phys,
                       ByteArrays& bytes) {
    if (t_.physical == Type::BYTE_ARRAY) {
      decode_values(enc, data, k, {t_.physical, t_.type_length, nullptr, &bytes});
      // A short byte-array decode would leave later rows without values, so the count must match
      // exactly.
      if (bytes.size() != k) fail("byte array page holds fewer values than announced");
      return;
    }
    // k is bounded by the page's entries, which the caller bounds by the rows to decode.
    phys.resize(checked_mul(k, t_.width));
    decode_values(enc, data, k, {t_.physical, t_.type_length, phys.data(), nullptr});
  }

  void convert(const std::uint8_t* phys, const ByteArrays& bytes, std::size_t k, OutT* dst) {
    if constexpr (std::is_same_v<OutT, Value>) {
      for (std::size_t i = 0; i < k; ++i) {
        // Byte arrays use their decoded slice; fixed types view width bytes at offset i * width.
        std::string_view raw = t_.physical == Type::BYTE_ARRAY
                                   ? bytes.at(i)
                                   : std::string_view(reinterpret_cast<const char*>(phys + i * t_.width), t_.width);
        dst[i] = value_of(t_, raw);
      }
    } else {
      // INT96 values take 12 bytes each and are converted to nanoseconds, but only for int64
      // outputs, the element visit_out_type picks for timestamps.
      if (t_.int96) {
        if constexpr (std::is_same_v<OutT, std::int64_t>)
          for (std::size_t i = 0; i < k; ++i) dst[i] = int96_to_ns(phys + i * 12);
        return;
      }
      // Goes through value_of and its Scalar when the stored form differs from the output: half
      // floats, INT32 storage, or a width mismatch such as INT32 into int8_t. Floats take
      // to_double, bool the b field, unsigned outputs u64 and signed ones i64, narrowed by
      // static_cast.
      if (t_.form == ObjectForm::Float16 || t_.physical == Type::INT32 || sizeof(OutT) != t_.width) {
        for (std::size_t i = 0; i < k; ++i) {
          Value v = value_of(t_, std::string_view(reinterpret_cast<const char*>(phys + i * t_.width), t_.width));
          const Scalar& s = v.scalar();
          if constexpr (std::is_floating_point_v<OutT>)
            dst[i] = static_cast<OutT>(s.to_double());
          else if constexpr (std::is_same_v<OutT, bool>)
            dst[i] = s.b;
          else if constexpr (std::is_unsigned_v<OutT>)
            dst[i] = static_cast<OutT>(s.u64);
          else
            dst[i] = static_cast<OutT>(s.i64);
        }
        return;
      }
      // Only same-width fixed values reach here, so the stored bytes are the output bytes.
      std::memcpy(static_cast<void*>(dst), phys, k * sizeof(OutT));
    }
  }

  // std::vector<bool> has no element storage to write into.
  using Store = std::conditional_t<std::is_same_v<OutT, bool>, std::uint8_t, OutT>;
  const LeafType& t_;
  std::size_t budget_;
  // Counter of repeated dictionary bytes; it is shared between decoders and may be null.
  std::atomic<std::size_t>* dictionary_bytes_;
  std::vector<Store> dict_;
  std::vector<std::size_t> heap_;  ///< bytes each dictionary value carries
  bool has_dict_ = false;
  // Per-page scratch for indices, fixed-width bytes and byte-array values.
  std::vector<std::uint32_t> idx_;
  std::vector<std::uint8_t> phys_;
  ByteArrays bytes_;
};

// Fill for null rows: NaN for floating outputs, the value-initialized element otherwise; int64
// timestamps get kNaT from the caller instead.
template <class OutT>
OutT null_value() {
  if constexpr (std::is_floating_point_v<OutT>)
    return std::numeric_limits<OutT>::quiet_NaN();
  else
    return OutT{};
}

// Fills out[0, in.rows) for a leaf without repetition (the page reader gets a maximum repetition
// level of 0), and, when valid is given and the leaf is optional, valid[row] with 1 for present
// rows.
template <class OutT>
void read_flat_typed(const ChunkInput& in, OutT* out, std::uint8_t* valid) {
  const SchemaNode& leaf = *in.leaf;
  const int max_def = leaf.def_level;
  const bool timestamp = in.type->kind == ColumnKind::Timestamp;
  PageReader pages(in.bytes, in.codec, 0, max_def);
  ValueDecoder<OutT> dec(*in.type, in);
  Page page;
  std::size_t row = 0;
  while (row < in.rows) {
    // Caps each page at the rows still missing, so no page writes past out + in.rows.
    pages.limit_entries(in.rows - row);
    // Running out of pages ends the loop; the count check below then reports the short chunk.
    if (!pages.next(page)) break;
    if (page.header.type == PageType::DICTIONARY_PAGE) {
      dec.set_dictionary(page);
      continue;
    }
    std::size_t n = page.num_entries;
    OutT* slot = out + row;
    // A required leaf has a value for every entry, and valid is left untouched.
    if (max_def == 0) {
      dec.decode(page, n, slot);
    } else {
      const std::uint32_t* def = page.def.data();
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) k += def[i] == static_cast<std::uint32_t>(max_def);
      // Decodes the k present values densely into the first k slots of this page's rows.
      dec.decode(page, k, slot);
      if (k < n) {
        // Spread the dense values to their rows from the back, so nothing is overwritten early.
        std::size_t j = k;
        // E.g. n = 4 with levels present, null, present, present and dense a, b, c: i = 3 takes c,
        // i = 2 takes b, i = 1 gets the null fill, and i = 0 already holds a, giving a, null, b,
        // c.
        for (std::size_t i = n; i-- > 0;) {
          if (def[i] == static_cast<std::uint32_t>(max_def)) {
            if (i != j - 1) slot[i] = std::move(slot[j - 1]);
            --j;
          } else {
            // Null int64 rows become kNaT in timestamp columns and 0 otherwise.
            if constexpr (std::is_same_v<OutT, std::int64_t>)
              slot[i] = timestamp ? kNaT : 0;
            else
              slot[i] = null_value<OutT>();
          }
        }
      }
      if (valid)
        for (std::size_t i = 0; i < n; ++i) valid[row + i] = def[i] == static_cast<std::uint32_t>(max_def);
    }
    row += n;
  }
  // Fails when pages ran out before every row of the chunk was filled.
  if (row != in.rows)
    fail("column '" + leaf.name + "' holds " + std::to_string(row) + " of the " + std::to_string(in.rows) +
         " rows of its row group");
}

// Calls f with a value-initialized tag of the output element type: Object comes first, then any
// Timestamp kind reads as int64 whatever its dtype, then the dtype decides; unlisted dtypes fail.
template <class F>
decltype(auto) visit_out_type(const LeafType& t, F&& f) {
  if (t.dtype == DType::Object) return f(Value{});
  if (t.kind == ColumnKind::Timestamp) return f(std::int64_t{});
  switch (t.dtype) {
    case DType::Bool: return f(bool{});
    case DType::Int8: return f(std::int8_t{});
    case DType::Int16: return f(std::int16_t{});
    case DType::Int32: return f(std::int32_t{});
    case DType::Int64: return f(std::int64_t{});
    case DType::UInt8: return f(std::uint8_t{});
    case DType::UInt16: return f(std::uint16_t{});
    case DType::UInt32: return f(std::uint32_t{});
    case DType::UInt64: return f(std::uint64_t{});
    case DType::Float32: return f(float{});
    case DType::Float64: return f(double{});
    default: fail("unsupported column element type");
  }
}

// Appends one text as the generic reading would hold it (invalid UTF-8 replaced).
void append_text(TextColumn& c, std::string_view raw) {
  // Valid text is appended as is, otherwise its replaced copy, whose length may differ; the offset
  // pushed after follows the bytes actually stored.
  if (!utf8::first_invalid(raw))
    c.bytes.append(raw);
  else
    c.bytes += utf8::replace_invalid(raw);
  c.offsets.push_back(c.bytes.size());
}

// A coded piece written out plain: its dictionary's bytes repeat, so they count against the
// budget shared by the file's chunks. Null rows (0 in `valid`, one byte per row of the piece, or
// nullptr when there are none) name no entry and become empty texts.
void expand_codes(TextChunk& piece, const std::uint8_t* valid, std::size_t budget, std::atomic<std::size_t>* expanded) {
  // Plain pieces are returned unchanged.
  if (!piece.coded) return;
  TextColumn& c = piece.texts;
  const std::size_t n = c.codes.size();
  // Null rows yield 0 before any code is read, so they never index the dictionary, which may be
  // empty.
  auto length = [&](std::size_t i) -> std::size_t {
    if (valid && !valid[i]) return 0;
    const auto k = c.codes[i];
    return c.offsets[k + 1] - c.offsets[k];
  };
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += length(i);
  // Charges the whole expansion at once: against the shared counter (previous total plus sum) when
  // given, otherwise sum alone against the budget.
  if (expanded ? expanded->fetch_add(sum) + sum > budget : sum > budget)
    fail("dictionary values repeat into an implausible size");
  TextColumn plain;
  plain.bytes.reserve(sum);
  plain.offsets.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Zero-length rows take offset 0, so their code is never used to index offsets.
    plain.bytes.append(c.bytes, length(i) ? c.offsets[c.codes[i]] : 0, length(i));
    plain.offsets.push_back(plain.bytes.size());
  }
  // The plain column replaces texts, codes and dictionary together.
  piece.texts = std::move(plain);
  piece.coded = false;
}

}  // namespace

// Decides whether a leaf takes the text path: generic object dtype, Text form and BYTE_ARRAY
// storage are all required.
bool is_text_leaf(const LeafType& t) {
  return t.dtype == DType::Object && t.form == ObjectForm::Text && t.physical == Type::BYTE_ARRAY;
}

// Reads a text leaf's chunk into out, keeping dictionary codes when the chunk starts
// dictionary-encoded and switching to plain texts at the first page that cannot reuse them. Codes
// go to out.codes_out + row when that is set, otherwise into out.texts.codes; valid bytes are
// written only for optional leaves.
void read_text_chunk(const ChunkInput& in, TextChunk& out, std::uint8_t* valid) {
  const SchemaNode& leaf = *in.leaf;
  const auto max_def = static_cast<std::uint32_t>(leaf.def_level);
  PageReader pages(in.bytes, in.codec, 0, leaf.def_level);
  TextColumn dictionary;
  bool has_dict = false;
  TextColumn& c = out.texts;
  ByteArrays values;
  std::vector<std::uint32_t> idx;
  Page page;
  std::size_t row = 0;
  while (row < in.rows) {
    pages.limit_entries(in.rows - row);
    if (!pages.next(page)) break;
    if (page.header.type == PageType::DICTIONARY_PAGE) {
      const std::size_t n = page.num_entries;
      // Each byte array needs at least four length bytes, which bounds the entry count by the page
      // size.
      if (n > page.values.size() / 4) fail("dictionary holds more values than its page");
      values.clear();
      decode_values(Encoding::PLAIN, page.values, n, {Type::BYTE_ARRAY, 0, nullptr, &values});
      if (values.size() != n) fail("byte array page holds fewer values than announced");
      // The dictionary is rebuilt with invalid UTF-8 replaced, so later appends of its texts need
      // no check.
      dictionary = TextColumn{};
      dictionary.offsets.reserve(n + 1);
      for (std::size_t i = 0; i < n; ++i) append_text(dictionary, values.at(i));
      has_dict = true;
      // Pages before a new dictionary keep theirs: from here on the chunk is plain.
      if (row > 0 && out.coded) {
        out.own_codes(row);
        // expand_codes reads the piece's own codes, so own_codes must run first.
        expand_codes(out, valid, in.budget_bytes, in.dictionary_bytes);
      }
      continue;
    }
    const std::size_t n = page.num_entries;
    const std::uint32_t* def = max_def ? page.def.data() : nullptr;
    std::size_t k = n;
    if (def) {
      k = 0;
      for (std::size_t i = 0; i < n; ++i) k += def[i] == max_def;
    }
    if (is_dictionary_encoding(page.encoding)) {
      if (!has_dict) fail("dictionary-encoded page without a dictionary");
      // Only the chunk's first page can start coded output: the copied dictionary becomes the
      // piece's texts, and the codes index it.
      if (row == 0) {
        out.coded = true;
        c = dictionary;
        // Internal codes are reserved for every row so the per-page appends do not reallocate.
        if (!out.codes_out) c.codes.reserve(in.rows);
      }
      // The page holds at most the rows left (the page reader's limit): its codes stay inside
      // this piece's place in `codes_out`.
      if (out.coded && k == n) {  // no nulls: the codes decode in place
        std::uint32_t* dst = out.codes_out ? out.codes_out + row : nullptr;
        if (!dst) {
          const std::size_t at = c.codes.size();
          c.codes.resize(at + n);
          dst = c.codes.data() + at;
        }
        if (n) DictionaryIndexDecoder(page.values, dictionary.offsets.size() - 1).get(dst, n);
      } else if (out.coded) {
        idx.resize(k);
        if (k) DictionaryIndexDecoder(page.values, dictionary.offsets.size() - 1).get(idx.data(), k);
        std::size_t j = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // Null rows take code 0 as a placeholder; the valid bytes, not the code, mark them null.
          const std::uint32_t code = !def || def[i] == max_def ? idx[j++] : 0;
          if (out.codes_out)
            out.codes_out[row + i] = code;
          else
            c.codes.push_back(code);
        }
      } else {
        // Rows were already written plain, so this page's texts are copied out of the dictionary,
        // first charged against the shared budget when a counter is given.
        idx.resize(k);
        if (k) DictionaryIndexDecoder(page.values, dictionary.offsets.size() - 1).get(idx.data(), k);
        std::size_t j = 0, sum = 0;
        for (std::size_t i = 0; i < k; ++i) sum += dictionary.offsets[idx[i] + 1] - dictionary.offsets[idx[i]];
        if (in.dictionary_bytes && in.dictionary_bytes->fetch_add(sum) + sum > in.budget_bytes)
          fail("dictionary values repeat into an implausible size");
        for (std::size_t i = 0; i < n; ++i) {
          // Null rows repeat the previous offset, which makes them empty texts.
          if (!def || def[i] == max_def) c.bytes.append(dictionary.text(idx[j++]));
          c.offsets.push_back(c.bytes.size());
        }
      }
    } else {
      // A non-dictionary page ends coded output: the rows so far are expanded to plain before this
      // page's texts follow them.
      if (out.coded) {
        out.own_codes(row);
        expand_codes(out, valid, in.budget_bytes, in.dictionary_bytes);
      }
      values.clear();
      // Only the k present values are stored; null rows have none.
      decode_values(page.encoding, page.values, k, {Type::BYTE_ARRAY, 0, nullptr, &values});
      if (values.size() != k) fail("byte array page holds fewer values than announced");
      std::size_t j = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!def || def[i] == max_def)
          append_text(c, values.at(j++));
        else
          c.offsets.push_back(c.bytes.size());
      }
    }
    // valid is written only when definition levels exist.
    if (valid && def)
      for (std::size_t i = 0; i < n; ++i) valid[row + i] = def[i] == max_def;
    row += n;
  }
  if (row != in.rows)
    fail("column '" + leaf.name + "' holds " + std::to_string(row) + " of the " + std::to_string(in.rows) +
         " rows of its row group");
  out.rows = row;
  // A coded chunk whose rows are all null may have an empty dictionary: code 0 names nothing.
  if (out.coded && c.offsets.size() < 2) {
    out.own_codes(row);
    // Passed no shared counter, so only the local budget bounds this expansion.
    expand_codes(out, valid, in.budget_bytes, nullptr);
  }
}

// Joins per-chunk pieces into one column: coded over one merged dictionary when every non-empty
// piece is coded, otherwise expanded and concatenated plain. A non-empty codes buffer that every
// non-empty piece writes into externally is rewritten in place and moved into the result;
// otherwise it is released.
TextColumn join_text_chunks(std::vector<TextChunk>& pieces, const std::vector<std::uint8_t>& valid,
                            std::size_t budget_bytes, std::vector<std::uint32_t>& codes) {
  TextColumn out;
  bool coded = true, in_place = !codes.empty();
  for (auto& p : pieces) {
    // Empty pieces never stop the result from being coded or in place.
    coded &= p.coded || p.size() == 0;
    in_place &= p.external() || p.size() == 0;
  }
  std::size_t non_empty = 0;
  for (auto& p : pieces) non_empty += p.size() != 0;
  // With no rows in any piece, the result is plain and empty.
  if (coded && non_empty == 0) coded = false;
  if (!coded || !in_place) {
    // Each piece's codes in the piece itself, as the joins below take them.
    for (auto& p : pieces) p.own_codes(p.rows);
    // Swapping with an empty vector frees the buffer's capacity, not only its contents.
    std::vector<std::uint32_t>().swap(codes);
    in_place = false;
  }
  // A single coded piece already has a dictionary and codes that need no remapping.
  if (coded && non_empty == 1) {
    for (auto& p : pieces)
      if (p.size()) out = std::move(p.texts);
    if (in_place) out.codes = std::move(codes);  // the other pieces hold no rows
  } else if (coded) {
    // One dictionary for every piece: each distinct text once, in order of first appearance.
    // The keys view the pieces' own bytes, which live until the end.
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::uint32_t> remap;
    std::size_t rows = 0;
    for (const auto& p : pieces) rows += p.size();
    if (!in_place) out.codes.reserve(rows);  // grown by doubling, the codes would briefly be held three times
    for (auto& p : pieces) {
      TextColumn& t = p.texts;
      if (!p.size()) continue;
      remap.assign(t.offsets.size() - 1, 0);
      for (std::size_t k = 0; k + 1 < t.offsets.size(); ++k) {
        const std::string_view text = std::string_view(t.bytes).substr(t.offsets[k], t.offsets[k + 1] - t.offsets[k]);
        // A new text gets the next code, index.size() before insertion: dictionaries x, y then y,
        // z merge to x, y, z, and the second piece's remap is 1, 2.
        auto [it, added] = index.try_emplace(text, static_cast<std::uint32_t>(index.size()));
        if (added) {
          out.bytes.append(text);
          out.offsets.push_back(out.bytes.size());
        }
        remap[k] = it->second;
      }
      if (in_place) {
        std::uint32_t* c = p.codes_out;
        // Rewrites this piece's p.rows codes in the shared buffer through the remap.
        for (std::size_t i = 0; i < p.rows; ++i) c[i] = remap[c[i]];
        continue;
      }
      const std::size_t at = out.codes.size();
      out.codes.resize(at + t.codes.size());
      std::uint32_t* dst = out.codes.data() + at;
      for (std::size_t i = 0; i < t.codes.size(); ++i) dst[i] = remap[t.codes[i]];
      std::vector<std::uint32_t>().swap(t.codes);  // the piece's dictionary stays: the keys view it
    }
    if (in_place) out.codes = std::move(codes);
  } else {
    std::size_t at = 0;
    for (auto& p : pieces) {
      // Advances the valid slice by each piece's rows, so each expand_codes sees only its own
      // rows.
      const std::size_t rows = p.texts.size();
      expand_codes(p, valid.empty() ? nullptr : valid.data() + at, budget_bytes, nullptr);
      at += rows;
    }
    if (pieces.size() == 1) {
      out = std::move(pieces[0].texts);
    } else {
      for (auto& p : pieces) {
        const std::uint64_t base = out.bytes.size();
        out.bytes += p.texts.bytes;
        // Skips each piece's leading offset and shifts the rest by the bytes already joined: a
        // second piece with offsets 0, 3, 5 after 10 bytes adds 13 and 15.
        for (std::size_t k = 1; k < p.texts.offsets.size(); ++k) out.offsets.push_back(base + p.texts.offsets[k]);
        p.texts = TextColumn{};
      }
    }
  }
  // valid is kept only when some row is null; an all-valid column leaves out.valid empty.
  for (auto v : valid)
    if (!v) {
      out.valid = valid;
      break;
    }
  return out;
}

// out must point to in.rows elements of the type visit_out_type picks, e.g. int64_t for any
// timestamp column.
void read_flat_chunk(const ChunkInput& in, void* out, std::uint8_t* valid) {
  visit_out_type(*in.type, [&](auto tag) {
    using T = decltype(tag);
    read_flat_typed<T>(in, static_cast<T*>(out), valid);
  });
}

// Appends one definition and one repetition level per entry to out, and the present values
// densely, for leaves at any nesting depth.
void read_leaf_stream(const ChunkInput& in, LeafStream& out, std::size_t max_entries) {
  const SchemaNode& leaf = *in.leaf;
  const int max_def = leaf.def_level, max_rep = leaf.rep_level;
  PageReader pages(in.bytes, in.codec, max_rep, max_def);
  ValueDecoder<Value> dec(*in.type, in);
  Page page;
  std::size_t rows = 0, entries = 0;
  for (;;) {
    // Stops once both the chunk's entry count and its row count are reached.
    if (entries >= in.num_values && rows >= in.rows) break;
    // Caps entries so out.def, counting what it already held, grows to at most max_entries.
    pages.limit_entries(max_entries - out.def.size());
    if (!pages.next(page)) break;
    if (page.header.type == PageType::DICTIONARY_PAGE) {
      dec.set_dictionary(page);
      continue;
    }
    std::size_t n = page.num_entries;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t d = max_def ? page.def[i] : 0;
      std::uint32_t r = max_rep ? page.rep[i] : 0;
      if (d > static_cast<std::uint32_t>(max_def) || r > static_cast<std::uint32_t>(max_rep))
        fail("level beyond its maximum");
      // Only the stream's very first entry is checked: a nonzero repetition level there would
      // continue a row outside the stream.
      if (i == 0 && out.def.empty() && r != 0) fail("first value of a column chunk continues a row");
      k += d == static_cast<std::uint32_t>(max_def);
      // Each entry with repetition level 0 starts a new row.
      rows += r == 0;
      out.def.push_back(d);
      out.rep.push_back(r);
    }
    std::size_t at = out.values.size();
    out.values.resize(at + k);
    dec.decode(page, k, out.values.data() + at);
    entries += n;
  }
  // Fails when the levels read start a different number of rows than the row group announces.
  if (rows != in.rows)
    fail("column '" + leaf.name + "' holds " + std::to_string(rows) + " of the " + std::to_string(in.rows) +
         " rows of its row group");
}

}  // namespace Tavelin_Halvern::parquet
