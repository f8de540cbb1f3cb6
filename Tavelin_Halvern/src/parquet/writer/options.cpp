// Codec and engine names of the Parquet writer.
#include <algorithm>
#include <cctype>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern::parquet_writer {

namespace {
// Pairs each lowercase name a caller may give with the codec written.
struct CodecName {
  const char* name;
  Codec codec;
};
// "lz4" writes LZ4_RAW, the unframed block format that current readers expect; the older
// Hadoop-framed LZ4 is read but never written.
constexpr CodecName kCodecs[] = {{"snappy", Codec::Snappy}, {"gzip", Codec::Gzip},     {"zstd", Codec::Zstd},
                                 {"lz4", Codec::Lz4Raw},    {"brotli", Codec::Brotli}, {"none", Codec::Uncompressed}};

std::string lower(std::string s) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

Codec resolve_codec(const std::optional<std::string>& compression) {
  // A missing compression option means no compression. Matching ignores case, so "ZSTD" gives
  // Zstd, and an unknown name is refused with all six accepted names listed.
  if (!compression) return Codec::Uncompressed;
  const std::string name = lower(*compression);
  for (const auto& c : kCodecs)
    if (name == c.name) return c.codec;
  std::vector<std::string> accepted;
  for (const auto& c : kCodecs) accepted.emplace_back(c.name);
  throw InvalidValueError("Unsupported Parquet compression " + quoted_form(*compression) +
                          ". Accepted: " + list_form(accepted));
}

void check_engine(const std::string& engine) {
  // Unlike codec names, engine names are compared exactly, so case matters.
  if (engine == "auto" || engine == PARQUET_ENGINE_NAME) return;
  throw InvalidValueError("Unsupported Parquet engine " + quoted_form(engine) +
                          ". Accepted: " + list_form({"auto", PARQUET_ENGINE_NAME}));
}

}  // namespace Tavelin_Halvern::parquet_writer

namespace Tavelin_Halvern {
void validate_parquet_write_options(const ParquetWriteOptions& options) {
  parquet_writer::check_engine(options.engine);
  // The resolved codec is discarded; the call is made only so that a bad name throws.
  parquet_writer::resolve_codec(options.compression);
}
}  // namespace Tavelin_Halvern
