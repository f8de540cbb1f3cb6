// Our side of the MAT benchmark (bench_mat.py runs it beside scipy.io):
//   bench_mat read FILE          read_mat_file; prints seconds and the decoded bytes
//   bench_mat write IN OUT       reads IN (untimed), write_mat_file(OUT) compressed; prints seconds
#include <chrono>
#include <iostream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;

static std::size_t decoded_bytes(const StructMap& vars) {
  std::size_t n = 0;
  for (const auto& [k, v] : vars)
    if (v.is_array()) n += v.array().nbytes();
  return n;
}

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "read" && argc == 3) {
    auto t0 = clock::now();
    MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::cout << s << " " << decoded_bytes(mf.variables) << "\n";
    return 0;
  }
  if (cmd == "write" && argc == 4) {
    MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
    auto t0 = clock::now();
    write_mat_file(argv[3], mf.variables, {.do_compression = true});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::cout << s << "\n";
    return 0;
  }
  std::cerr << "usage: bench_mat read FILE | write IN OUT\n";
  return 2;
}
