// Fuzz target for the CSV reader: the first byte picks the options, the rest is the file.
// Library errors are the expected outcome for bad input; anything else (a crash, a foreign
// exception, a sanitizer report) is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "csv/csv_text.hpp"
#include "csv/table_reader.hpp"

namespace th = Tavelin_Halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::string path = "/tmp/tavelin_fuzz_csv_" + std::to_string(::getpid()) + ".csv";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  static const char* const delimiters[] = {"auto", ",", ";", "\t", "\\s+", "|", "\xc2\xa7", " "};
  static const char* const encodings[] = {"utf-8", "latin-1", "ascii", "utf-16"};
  th::CsvReadOptions o;
  o.delimiter = delimiters[pick & 7];
  o.has_header = (pick >> 3) % 3 == 0 ? th::CsvHeaderOption() : th::CsvHeaderOption((pick >> 3) % 3 == 1);
  o.encoding = encodings[(pick >> 5) & 3];
  o.register_ = false;
  try {
    th::CsvDataFile f = th::read_csv_file(path, o);
    std::ostringstream sink;
    th::print_csv_summary(f, {}, sink);
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  // The chunked reader on tiny chunks, so that every boundary case is reached.
  try {
    th::csv_detail::SourceText src(path, "utf-8");
    th::csv_detail::DelimitedOptions d;
    d.delimiter = (pick & 1) ? "," : "\\s+";
    d.header = pick & 2;
    d.threads = 3;
    d.min_chunk_bytes = 1;
    th::csv_detail::read_delimited(src, path, d);
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  std::remove(path.c_str());
  (void)th::_csv_token_is_numeric(body);
  try {
    (void)th::_split_csv_line(body, delimiters[pick & 7]);
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  return 0;
}
