#pragma once
// A MAT variable's element as the writer holds it: a list of pieces (bytes of its own, bytes that
// point straight into the arrays, bytes produced on demand), any byte range of which comes out
// without the element ever being joined.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace Tavelin_Halvern::mat {

/// Bytes of a piece produced on demand: fill(offset, n, dst) writes its bytes [offset, offset + n).
using Fill = std::function<void(std::size_t, std::size_t, std::uint8_t*)>;
/// Where a piece's records (units that repeat whole, such as the cells of a cell array) begin:
/// starts(offset, n, out) appends the offsets, relative to `offset`, of those that begin within
/// [offset, offset + n).
using Starts = std::function<void(std::size_t, std::size_t, std::vector<std::size_t>&)>;

struct Piece {
  const std::uint8_t* data;  // nullptr: produced by `fill`
  std::size_t size;
  const Fill* fill = nullptr;
  const Starts* starts = nullptr;
};

/// An element's pieces with their offsets: any byte range of the element on demand.
class Layout {
 public:
  explicit Layout(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size() + 1);
    std::size_t at = 0;
    for (const auto& p : pieces_) {
      starts_.push_back(at);
      at += p.size;
    }
    starts_.push_back(at);
  }
  std::size_t size() const { return starts_.back(); }
  const std::vector<Piece>& pieces() const { return pieces_; }
  /// Bytes [begin, end): a pointer into the piece that holds them all, or their copy in `scratch`.
  const std::uint8_t* bytes(std::size_t begin, std::size_t end, std::vector<std::uint8_t>& scratch) const {
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    if (k < pieces_.size() && pieces_[k].data && end <= starts_[k + 1]) return pieces_[k].data + (begin - starts_[k]);
    scratch.resize(end - begin);
    std::uint8_t* dst = scratch.data();
    for (std::size_t at = begin; at < end; ++k) {
      const Piece& p = pieces_[k];
      const std::size_t lo = at - starts_[k], n = std::min(end, starts_[k + 1]) - at;
      if (p.data)
        std::memcpy(dst, p.data + lo, n);
      else if (n)
        (*p.fill)(lo, n, dst);
      dst += n;
      at += n;
    }
    return scratch.data();
  }
  /// The record starts of bytes [begin, end), relative to begin: a piece's own records where it
  /// has them, else each piece is one record. False when no piece in the range has records.
  bool record_starts(std::size_t begin, std::size_t end, std::vector<std::size_t>& out) const {
    out.clear();
    bool any = false;
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    for (std::size_t at = begin; at < end && k < pieces_.size(); ++k) {
      const Piece& p = pieces_[k];
      const std::size_t lo = at - starts_[k], n = std::min(end, starts_[k + 1]) - at;
      if (p.starts) {
        any = true;
        const std::size_t first = out.size();
        (*p.starts)(lo, n, out);
        for (std::size_t i = first; i < out.size(); ++i) out[i] += at - begin;
      } else if (lo == 0) {
        out.push_back(at - begin);
      }
      at += n;
    }
    return any;
  }

 private:
  std::vector<Piece> pieces_;
  std::vector<std::size_t> starts_;
};

}  // namespace Tavelin_Halvern::mat
