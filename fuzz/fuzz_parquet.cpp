// The Parquet reader on arbitrary bytes: footer, schema, pages, codecs, encodings, nested
// assembly and the "pandas" metadata. Any input must end in a value or a clean error.
#include <cstdint>
#include <exception>

#include "fuzz_support.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "core/byte_reader.hpp"
#include "parquet/error.hpp"
#include "parquet/file_reader.hpp"
#include "parquet/pandas_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pq = Tavelin_Halvern::parquet;
  try {
    pq::ReadOptions options;
    options.threads = 1;
    auto stored = pq::read_stored_table({data, size}, options);
    auto table = pq::build_column_table(std::move(stored));
    for (const auto& c : table.columns) (void)Tavelin_Halvern::_series_to_vector(c);
  } catch (const pq::FormatError&) {
  } catch (const Tavelin_Halvern::TruncatedError&) {
  } catch (const Tavelin_Halvern::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  return 0;
}
