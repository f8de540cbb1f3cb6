/*
 * Splits one column chunk into pages. next() decodes the header at pos_ and moves pos_ past the
 * page body. For a data page it then splits the body into repetition levels, definition levels and
 * the encoded values. decompress() inflates into buf_, which is reused across pages, so each
 * page's spans hold only until the next call. limit_entries must be set before next() for its
 * bound to apply.
 */
#include "parquet/page_reader.hpp"

#include "core/byte_reader.hpp"
#include "parquet/compression/codec.hpp"
#include "parquet/encoding/bit_util.hpp"
#include "parquet/encoding/rle_bitpacked.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
// A page that claims to inflate far beyond what its codec can reach is refused before any
// allocation: the declared size is bounded by the compressed size.
constexpr std::size_t kMaxPageBytes = std::size_t{256} << 20;
// The declared size may be at most 32768 times the compressed size plus 16 MiB, and never over 256
// MiB. For example, a 100-byte body may claim about 3.2 MB plus the slack.
constexpr std::size_t kMaxRatio = 32768;
constexpr std::size_t kRatioSlack = std::size_t{16} << 20;
}  // namespace

int level_bit_width(int max_level) { return bits::bit_width(static_cast<std::uint64_t>(max_level)); }

PageReader::PageReader(std::span<const std::uint8_t> chunk, CompressionCodec codec, int max_rep, int max_def)
    : chunk_(chunk), codec_(codec_for(codec)), max_rep_(max_rep), max_def_(max_def) {}

std::span<const std::uint8_t> PageReader::decompress(std::span<const std::uint8_t> in, std::size_t declared) {
  // Nothing to inflate: writers leave the section empty (a version-2 page whose values are all
  // null) or hold a compressed empty stream; either way there are no bytes.
  if (declared == 0) return {};
  // An uncompressed body is returned as the same span, with no copy, so its length must equal the
  // declared size exactly.
  if (codec_.id() == CompressionCodec::UNCOMPRESSED) {
    if (in.size() != declared) fail("uncompressed page size does not match its data");
    return in;
  }
  // This is checked before buf_ grows, so an absurd header fails without allocating.
  if (declared > kMaxPageBytes || declared > in.size() * kMaxRatio + kRatioSlack)
    fail("page declares an implausible size of " + std::to_string(declared) + " bytes");
  // buf_ only grows: a smaller page reuses the larger buffer, which overwrites the previous page's
  // values.
  if (cap_ < declared) {
    buf_.reset(new std::uint8_t[declared]);
    cap_ = declared;
  }
  std::span<std::uint8_t> out(buf_.get(), declared);
  codec_.decompress(in, out);
  return out;
}

bool PageReader::next(Page& page) {
  for (;;) {
    if (pos_ >= chunk_.size()) return false;
    ByteReader r(chunk_);
    r.seek(pos_);
    try {
      page.header = decode_page_header(r);
    } catch (const FormatError& e) {
      fail(std::string("bad page header: ") + e.what());
    }
    const PageHeader& h = page.header;
    auto comp = static_cast<std::size_t>(h.compressed_page_size);
    auto uncomp = static_cast<std::size_t>(h.uncompressed_page_size);
    if (comp > r.remaining()) fail("page runs past its column chunk");
    std::span<const std::uint8_t> body = chunk_.subspan(r.pos(), comp);
    // pos_ moves past the body before the page kind is handled, so a skipped kind (the default
    // case) continues at the next header.
    pos_ = r.pos() + comp;
    page.rep.clear();
    page.def.clear();

    switch (h.type) {
      case PageType::DICTIONARY_PAGE: {
        if (!h.dictionary_page_header) fail("dictionary page without its header");
        const auto& d = *h.dictionary_page_header;
        if (d.num_values < 0) fail("negative dictionary size");
        if (d.encoding != Encoding::PLAIN && d.encoding != Encoding::PLAIN_DICTIONARY)
          fail("unsupported dictionary encoding " + encoding_name(d.encoding));
        page.num_entries = static_cast<std::size_t>(d.num_values);
        // Dictionary pages are reported as PLAIN whether they are stored as PLAIN or
        // PLAIN_DICTIONARY, since both hold plain-encoded dictionary values.
        page.encoding = Encoding::PLAIN;
        page.values = decompress(body, uncomp);
        return true;
      }
      case PageType::DATA_PAGE: {
        if (!h.data_page_header) fail("data page without its header");
        const auto& d = *h.data_page_header;
        if (d.num_values < 0) fail("negative value count in a data page");
        page.num_entries = static_cast<std::size_t>(d.num_values);
        if (page.num_entries > entry_limit_) fail("data page holds more values than its column chunk");
        page.encoding = d.encoding;
        auto data = decompress(body, uncomp);
        // In a version-1 page the levels sit inside the decompressed data. decode_levels_v1
        // returns the bytes it consumed, so at advances over the repetition levels, then the
        // definition levels, and what remains is the values.
        std::size_t at = 0;
        if (max_rep_ > 0) {
          page.rep.resize(page.num_entries);
          at += decode_levels_v1(d.repetition_level_encoding, data, level_bit_width(max_rep_), page.rep.data(),
                                 page.num_entries);
        }
        if (max_def_ > 0) {
          page.def.resize(page.num_entries);
          at += decode_levels_v1(d.definition_level_encoding, data.subspan(at), level_bit_width(max_def_),
                                 page.def.data(), page.num_entries);
        }
        page.values = data.subspan(at);
        return true;
      }
      case PageType::DATA_PAGE_V2: {
        if (!h.data_page_header_v2) fail("data page v2 without its header");
        const auto& d = *h.data_page_header_v2;
        if (d.num_values < 0 || d.definition_levels_byte_length < 0 || d.repetition_levels_byte_length < 0)
          fail("negative sizes in a data page v2");
        page.num_entries = static_cast<std::size_t>(d.num_values);
        if (page.num_entries > entry_limit_) fail("data page holds more values than its column chunk");
        page.encoding = d.encoding;
        auto rl = static_cast<std::size_t>(d.repetition_levels_byte_length);
        auto dl = static_cast<std::size_t>(d.definition_levels_byte_length);
        // Bounding rl + dl by both sizes keeps the later uncomp - rl - dl from wrapping below
        // zero.
        if (rl + dl > comp || rl + dl > uncomp) fail("level sizes run past the page");
        // Levels of v2 pages are never compressed and carry no length prefix.
        if (max_rep_ > 0) {
          page.rep.resize(page.num_entries);
          RleBitPackedDecoder(body.subspan(0, rl), level_bit_width(max_rep_))
              .get_exact(page.rep.data(), page.num_entries, "repetition levels");
        }
        if (max_def_ > 0) {
          page.def.resize(page.num_entries);
          RleBitPackedDecoder(body.subspan(rl, dl), level_bit_width(max_def_))
              .get_exact(page.def.data(), page.num_entries, "definition levels");
        }
        auto rest = body.subspan(rl + dl);
        // is_compressed applies only to the values section; the level bytes were read straight
        // from the body above.
        if (d.is_compressed) {
          page.values = decompress(rest, uncomp - rl - dl);
        } else {
          if (rest.size() != uncomp - rl - dl) fail("uncompressed page size does not match its data");
          page.values = rest;
        }
        return true;
      }
      default: continue;  // index pages and page kinds this build does not know carry no values
    }
  }
}

}  // namespace Tavelin_Halvern::parquet
