// BYTE_STREAM_SPLIT: byte k of every value in stream k; the streams follow one another, each as
// long as the page holds values.
#include "parquet/encoding/encoding.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
std::size_t bss_width(Type type, std::int32_t type_length) {
  switch (type) {
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::INT32:
    case Type::INT64:
    case Type::FIXED_LEN_BYTE_ARRAY: return fixed_width(type, type_length);
    default: fail("BYTE_STREAM_SPLIT encoding for " + type_name(type) + " values");
  }
}
}  // namespace

void decode_byte_stream_split(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  std::size_t w = bss_width(out.type, out.type_length);
  std::size_t stride = data.size() / w;  // values in the page
  if (count > stride) fail("BYTE_STREAM_SPLIT data shorter than its values");
  for (std::size_t k = 0; k < w; ++k) {
    const std::uint8_t* src = data.data() + k * stride;
    std::uint8_t* dst = out.fixed + k;
    for (std::size_t i = 0; i < count; ++i) dst[i * w] = src[i];
  }
}

void encode_byte_stream_split(const EncodeSource& in, std::string& out) {
  std::size_t w = bss_width(in.type, in.type_length);
  std::size_t at = out.size();
  out.resize(at + w * in.count);
  for (std::size_t k = 0; k < w; ++k)
    for (std::size_t i = 0; i < in.count; ++i) out[at + k * in.count + i] = static_cast<char>(in.fixed[i * w + k]);
}

}  // namespace Tavelin_Halvern::parquet
