// The deprecated LZ4 codec id: Hadoop's block framing (big-endian uncompressed and compressed
// sizes before each raw LZ4 block). Some writers put an LZ4 frame or a bare block under the
// same id, so those are accepted as fall-backs when the framing does not fit.
#include <lz4.h>
#include <lz4frame.h>

#include <climits>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool try_hadoop(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t ip = 0, op = 0;
  while (ip < in.size()) {
    if (in.size() - ip < 8) return false;
    std::uint32_t raw = be32(in.data() + ip), comp = be32(in.data() + ip + 4);
    ip += 8;
    if (comp > in.size() - ip || raw > out.size() - op || comp > INT_MAX || raw > INT_MAX) return false;
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + ip), reinterpret_cast<char*>(out.data() + op),
                                static_cast<int>(comp), static_cast<int>(raw));
    if (n < 0 || static_cast<std::uint32_t>(n) != raw) return false;
    ip += comp;
    op += raw;
  }
  return op == out.size();
}

bool try_frame(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
  std::size_t ip = 0, op = 0;
  bool ok = false;
  for (;;) {
    std::size_t src = in.size() - ip, dst = out.size() - op;
    std::size_t rc = LZ4F_decompress(ctx, out.data() + op, &dst, in.data() + ip, &src, nullptr);
    if (LZ4F_isError(rc)) break;
    ip += src;
    op += dst;
    if (rc == 0) {
      ok = op == out.size();
      break;
    }
    if (src == 0 && dst == 0) break;  // no progress: truncated input or output full
  }
  LZ4F_freeDecompressionContext(ctx);
  return ok;
}

class Lz4Hadoop final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::LZ4; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int> level) const override {
    std::string block;
    lz4_raw_codec().compress(in, block, level);
    auto put = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
    };
    put(static_cast<std::uint32_t>(in.size()));
    put(static_cast<std::uint32_t>(block.size()));
    out += block;
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    if (try_hadoop(in, out) || try_frame(in, out)) return;
    lz4_raw_codec().decompress(in, out);
  }
};
}  // namespace

const Codec& lz4_hadoop_codec() {
  static const Lz4Hadoop c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
