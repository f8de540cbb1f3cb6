// Our side of the Parquet writing benchmark: builds the table in memory, then times
// write_parquet_table alone. Prints seconds and the peak memory of the write over the size
// of the table in memory (resident set growth, read from /proc).
//
//   bench_parquet_write OUT.parquet [ROWS] [CODEC]
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

namespace th = Tavelin_Halvern;

namespace {
/// VmRSS and VmHWM in kB.
std::pair<long, long> memory_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long rss = 0, hwm = 0;
  while (in >> key) {
    if (key == "VmRSS:")
      in >> rss;
    else if (key == "VmHWM:")
      in >> hwm;
    else
      in.ignore(1 << 12, '\n');
  }
  return {rss, hwm};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_parquet_write OUT.parquet [ROWS] [CODEC]\n";
    return 2;
  }
  const std::size_t n = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  const std::string codec = argc > 3 ? argv[3] : "snappy";
  const long base = memory_kb().first;

  // The same table as the DuckDB side builds (bench_duckdb.js).
  std::vector<std::int64_t> a(n);
  std::vector<double> b(n), c(n);
  std::vector<th::Value> s(n);
  std::string labels[100];
  for (int k = 0; k < 100; ++k) labels[k] = "item_" + std::to_string(k);
  for (std::size_t i = 0; i < n; ++i) {
    const auto ii = static_cast<std::int64_t>(i);
    a[i] = ii;
    b[i] = static_cast<double>((ii * 1103515245 + 12345) % 2147483648) / 2147483648.0;
    c[i] = static_cast<double>(ii % 1000) * 0.25;
    s[i] = th::Value(labels[(ii * 37) % 100]);
  }
  th::VariableMap cols;
  cols.insert_or_assign("a", th::Array::from_vector(a));
  cols.insert_or_assign("b", th::Array::from_vector(b));
  cols.insert_or_assign("c", th::Array::from_vector(c));
  cols.insert_or_assign("s", th::Array::from_values(std::move(s)));
  a = {};
  b = {};
  c = {};
  const long data = memory_kb().first - base;

  th::ParquetWriteOptions o;
  o.compression = codec;
  const auto t0 = std::chrono::steady_clock::now();
  th::write_parquet_table({"a", "b", "c", "s"}, cols, argv[1], o);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = memory_kb().second - base;
  std::cout << "ours_write_s=" << secs << " data_mb=" << data / 1024 << " peak_mb=" << peak / 1024
            << " peak_over_data=" << static_cast<double>(peak) / static_cast<double>(data) << "\n";
  return 0;
}
