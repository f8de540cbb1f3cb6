// Times read_csv_file on one file: prints the median wall time of N runs in seconds.
//   bench_csv_read FILE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_csv_read FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> times;
  std::size_t rows = 0, cols = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto rec = Tavelin_Halvern::read_csv_file(argv[1], {.register_ = false});
    auto t1 = std::chrono::steady_clock::now();
    rows = rec.n_samples();
    cols = rec.n_variables();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.4f %zu %zu\n", times[times.size() / 2], rows, cols);
  return 0;
}
