#include "mat/record_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <queue>
#include <string_view>
#include <vector>

namespace Tavelin_Halvern::mat {

namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kBlockTokens = 1u << 16;  // tokens per block: its codes follow the data

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The length symbol (0..28 for 257..285) of each match length 3..258.
constexpr std::array<std::uint8_t, 259> kLengthSymbol = [] {
  std::array<std::uint8_t, 259> t{};
  for (unsigned k = 0; k < 29; ++k)
    for (unsigned l = kLengthBase[k]; l <= (k == 28 ? 258u : kLengthBase[k + 1] - 1u); ++l)
      t[l] = static_cast<std::uint8_t>(k);
  return t;
}();

inline unsigned distance_symbol(std::uint32_t d) {  // d in 1..32768
  const std::uint32_t v = d - 1;
  if (v < 4) return v;
  const unsigned top = static_cast<unsigned>(std::bit_width(v)) - 1;
  return 2 * top + ((v >> (top - 1)) & 1u);
}
inline unsigned distance_extra(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

/// Bits to bytes, least significant first, 32 at a time.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint64_t bits, unsigned n) {  // n <= 32
    acc_ |= bits << used_;
    used_ += n;
    if (used_ >= 32) {
      const auto word = static_cast<std::uint32_t>(acc_);
      std::memcpy(out_ + at_, &word, 4);  // little-endian hosts, as the MAT writer
      at_ += 4;
      acc_ >>= 32;
      used_ -= 32;
    }
  }
  /// Pads to a byte boundary with zero bits and returns the bytes written.
  std::size_t finish() {
    for (; used_ > 0; used_ = used_ > 8 ? used_ - 8 : 0, acc_ >>= 8) out_[at_++] = static_cast<std::uint8_t>(acc_);
    return at_;
  }

 private:
  std::uint8_t* out_;
  std::size_t at_ = 0;
  std::uint64_t acc_ = 0;
  unsigned used_ = 0;
};

/// Code lengths of a Huffman code for `freq`, none longer than `limit`. At least two symbols
/// get a code (zero counts are raised first), so every code is complete, as all decoders accept.
template <std::size_t N>
std::array<std::uint8_t, N> code_lengths(std::array<std::uint32_t, N> freq, unsigned limit) {
  for (std::size_t s = 0, used = static_cast<std::size_t>(std::count_if(freq.begin(), freq.end(),
                                                                         [](std::uint32_t f) { return f > 0; }));
       used < 2; ++s)
    if (!freq[s]) freq[s] = 1, ++used;
  // The tree: leaves 0..N-1, inner nodes after them; a node's depth from its parent's.
  std::array<int, 2 * N> parent{};
  using Node = std::pair<std::uint64_t, int>;
  std::priority_queue<Node, std::vector<Node>, std::greater<>> q;
  for (std::size_t s = 0; s < N; ++s)
    if (freq[s]) q.push({freq[s], static_cast<int>(s)});
  int next = static_cast<int>(N);
  while (q.size() > 1) {
    const Node a = q.top();
    q.pop();
    const Node b = q.top();
    q.pop();
    parent[static_cast<std::size_t>(a.second)] = parent[static_cast<std::size_t>(b.second)] = next;
    q.push({a.first + b.first, next++});
  }
  const int root = next - 1;
  std::array<unsigned, 2 * N> depth{};
  for (int v = root - 1; v >= 0; --v)  // parents come after their children
    if (v >= static_cast<int>(N) || freq[static_cast<std::size_t>(v)])
      depth[static_cast<std::size_t>(v)] = depth[static_cast<std::size_t>(parent[static_cast<std::size_t>(v)])] + 1;
  // Lengths per count; the deepest moved up until none exceeds the limit (each step keeps the
  // code complete), then given out again, the shortest to the most frequent.
  std::vector<unsigned> count(2 * N + 1, 0);
  unsigned longest = 0;
  for (std::size_t s = 0; s < N; ++s)
    if (freq[s]) ++count[depth[s]], longest = std::max(longest, depth[s]);
  for (unsigned i = longest; i > limit; --i)
    while (count[i] > 0) {
      unsigned j = i - 2;
      while (count[j] == 0) --j;
      count[i] -= 2;
      count[i - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  std::vector<std::size_t> order;
  for (std::size_t s = 0; s < N; ++s)
    if (freq[s]) order.push_back(s);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return freq[a] > freq[b]; });
  std::array<std::uint8_t, N> lengths{};
  std::size_t k = 0;
  for (unsigned len = 1; len <= limit; ++len)
    for (unsigned c = 0; c < count[len]; ++c) lengths[order[k++]] = static_cast<std::uint8_t>(len);
  return lengths;
}

/// Canonical codes for the lengths, bit-reversed for writing.
template <std::size_t N>
std::array<std::uint16_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
  unsigned count[16] = {}, next[16] = {};
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  for (unsigned len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::array<std::uint16_t, N> codes{};
  for (std::size_t s = 0; s < N; ++s) {
    const unsigned len = lengths[s];
    if (!len) continue;
    const unsigned c = next[len]++;
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((c >> i) & 1u) << (len - 1 - i);
    codes[s] = static_cast<std::uint16_t>(r);
  }
  return codes;
}

// A token: a literal byte, or a match as kMatch | length << 15 | (distance - 1).
constexpr std::uint32_t kMatch = 1u << 31;

/// One block with its own Huffman codes.
void write_block(BitWriter& w, const std::vector<std::uint32_t>& tokens, bool final) {
  std::array<std::uint32_t, 286> lit_freq{};
  std::array<std::uint32_t, 30> dist_freq{};
  for (const std::uint32_t t : tokens) {
    if (!(t & kMatch)) {
      ++lit_freq[t];
      continue;
    }
    ++lit_freq[257 + kLengthSymbol[(t >> 15) & 0x1FF]];
    ++dist_freq[distance_symbol((t & 0x7FFF) + 1)];
  }
  lit_freq[256] = 1;
  const auto lit_len = code_lengths(lit_freq, 15);
  const auto dist_len = code_lengths(dist_freq, 15);
  const auto lit_code = canonical_codes(lit_len);
  const auto dist_code = canonical_codes(dist_len);
  unsigned hlit = 286, hdist = 30;
  while (hlit > 257 && !lit_len[hlit - 1]) --hlit;
  while (hdist > 1 && !dist_len[hdist - 1]) --hdist;
  // The code lengths, run-length coded: (symbol, extra bits value).
  std::vector<std::uint8_t> all(lit_len.begin(), lit_len.begin() + hlit);
  all.insert(all.end(), dist_len.begin(), dist_len.begin() + hdist);
  std::vector<std::pair<std::uint8_t, std::uint8_t>> runs;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    std::size_t n = j - i;
    if (all[i] == 0) {
      for (; n >= 11; n -= std::min<std::size_t>(n, 138)) runs.push_back({18, static_cast<std::uint8_t>(std::min<std::size_t>(n, 138) - 11)});
      if (n >= 3) runs.push_back({17, static_cast<std::uint8_t>(n - 3)}), n = 0;
      for (; n > 0; --n) runs.push_back({0, 0});
    } else {
      runs.push_back({all[i], 0});
      --n;
      for (; n >= 3; n -= std::min<std::size_t>(n, 6)) runs.push_back({16, static_cast<std::uint8_t>(std::min<std::size_t>(n, 6) - 3)});
      for (; n > 0; --n) runs.push_back({all[i], 0});
    }
    i = j;
  }
  std::array<std::uint32_t, 19> cl_freq{};
  for (const auto& r : runs) ++cl_freq[r.first];
  const auto cl_len = code_lengths(cl_freq, 7);
  const auto cl_code = canonical_codes(cl_len);
  unsigned hclen = 19;
  while (hclen > 4 && !cl_len[kCodeLengthOrder[hclen - 1]]) --hclen;

  w.put(final ? 1u : 0u, 1);
  w.put(2, 2);  // dynamic codes
  w.put(hlit - 257, 5);
  w.put(hdist - 1, 5);
  w.put(hclen - 4, 4);
  for (unsigned i = 0; i < hclen; ++i) w.put(cl_len[kCodeLengthOrder[i]], 3);
  for (const auto& [sym, extra] : runs) {
    w.put(cl_code[sym], cl_len[sym]);
    if (sym == 16) w.put(extra, 2);
    if (sym == 17) w.put(extra, 3);
    if (sym == 18) w.put(extra, 7);
  }
  for (const std::uint32_t t : tokens) {
    if (!(t & kMatch)) {
      w.put(lit_code[t], lit_len[t]);
      continue;
    }
    const unsigned len = (t >> 15) & 0x1FF, k = kLengthSymbol[len];
    w.put(lit_code[257 + k] | (len - kLengthBase[k]) << lit_len[257 + k], lit_len[257 + k] + kLengthExtra[k]);
    const std::uint32_t d = (t & 0x7FFF) + 1;
    const unsigned ds = distance_symbol(d);
    w.put(dist_code[ds] | (d - kDistanceBase[ds]) << dist_len[ds], dist_len[ds] + distance_extra(ds));
  }
  w.put(lit_code[256], lit_len[256]);
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A record's hash: the records of one column differ mostly in their last bytes (a cell's value
// or text), so a few words there and the length do, without reading every byte.
inline std::size_t record_hash(const std::uint8_t* p, std::size_t len) {
  if (len < 16) return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), len));
  std::uint64_t h = len * 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t v : {load64(p + len - 8), load64(p + len - 16), load64(p + len / 2 - 4)}) {
    h ^= v;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

// Bytes a and b have in common at their start, up to n.
inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    if (const std::uint64_t x = load64(a + k) ^ load64(b + k)) return k + static_cast<std::size_t>(std::countr_zero(x)) / 8;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

std::size_t deflate_records(std::span<const std::uint8_t> src, std::span<const std::size_t> starts, bool final,
                            std::uint8_t* out, double max_literal_share) {
  const std::size_t n = src.size();
  const auto budget = static_cast<std::size_t>(static_cast<double>(n) * max_literal_share);
  BitWriter w(out);
  // The latest records by hash, as (hash, start, length), four to a bucket so that two records
  // that share a bucket do not keep replacing each other.
  struct Seen {
    std::size_t hash = 0, start = 0, len = 0;
  };
  constexpr std::size_t kBuckets = 1024, kWays = 4;
  std::vector<Seen> seen(kBuckets * kWays);
  std::vector<std::uint32_t> tokens;
  tokens.reserve(kBlockTokens + 1024);
  std::size_t literals = 0;
  auto put_literals = [&](std::size_t from, std::size_t to) {
    literals += to - from;
    for (std::size_t i = from; i < to; ++i) tokens.push_back(src[i]);
  };
  auto put_match = [&](std::size_t distance, std::size_t len) {
    for (std::size_t left = len; left > 0;) {
      // Pieces of at most 258 bytes, none shorter than 3.
      const std::size_t take = left <= 258 ? left : left - 258 >= 3 ? 258 : left - 3;
      tokens.push_back(kMatch | static_cast<std::uint32_t>(take) << 15 | static_cast<std::uint32_t>(distance - 1));
      left -= take;
    }
  };
  std::size_t prev = 0, prev_len = 0;  // the record before
  for (std::size_t r = 0, from = 0; from < n; ++r) {
    std::size_t to = n;
    while (r < starts.size() && starts[r] <= from) ++r;
    if (r < starts.size()) to = starts[r];
    const std::size_t len = to - from;
    if (len >= 3) {
      const std::uint8_t* rec = src.data() + from;
      const std::size_t h = record_hash(rec, len);
      Seen* bucket = &seen[(h % kBuckets) * kWays];
      Seen* s = bucket;  // the match, else the oldest entry, which the record replaces
      bool found = false;
      for (std::size_t k = 0; k < kWays && !found; ++k) {
        found = bucket[k].hash == h && bucket[k].len == len && from - bucket[k].start <= kWindow &&
                std::memcmp(src.data() + bucket[k].start, rec, len) == 0;
        if (found || bucket[k].start < s->start) s = &bucket[k];
      }
      if (found) {
        put_match(from - s->start, len);
      } else {
        // A new record mostly begins as the one before (a cell's header): that much is a match.
        const std::size_t same = common_prefix(src.data() + prev, rec, std::min(len, prev_len));
        if (same >= 8 && from - prev <= kWindow) {
          put_match(from - prev, same);
          put_literals(from + same, to);
        } else {
          put_literals(from, to);
        }
      }
      *s = {h, from, len};
    } else {
      put_literals(from, to);
    }
    if (literals > budget) return 0;
    if (tokens.size() >= kBlockTokens) {
      write_block(w, tokens, false);
      tokens.clear();
    }
    prev = from;
    prev_len = len;
    from = to;
  }
  write_block(w, tokens, final);
  if (final) return w.finish();
  w.put(0, 3);  // an empty stored block: the stream goes on at the next byte
  std::size_t at = w.finish();
  static const std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(out + at, kEmptyStored, 4);
  return at + 4;
}

}  // namespace Tavelin_Halvern::mat
