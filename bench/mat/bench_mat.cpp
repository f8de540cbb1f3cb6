// Our side of the MAT benchmark (bench_mat.py runs it beside scipy.io):
//   bench_mat read FILE          read_mat_file; prints seconds and the decoded bytes
//   bench_mat write IN OUT [VERSION]   reads IN (untimed), write_mat_file(OUT) compressed as MAT
//                                      VERSION (5, 7.3 or auto; default 5); prints seconds
//   bench_mat huge GIB OUT [VERSION]   writes one float64 vector of GIB GiB (default version auto:
//                                      v7.3, since it is past the level-5 limit); prints seconds,
//                                      the payload's bytes and the process's peak resident bytes
#include <sys/resource.h>

#include <chrono>
#include <cmath>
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
  if (cmd == "write" && (argc == 4 || argc == 5)) {
    MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
    auto t0 = clock::now();
    write_mat_file(argv[3], mf.variables, {.do_compression = true, .mat_version = argc == 5 ? argv[4] : "5"});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::cout << s << "\n";
    return 0;
  }
  if (cmd == "huge" && (argc == 4 || argc == 5)) {
    const auto n = static_cast<std::size_t>(std::stod(argv[2]) * (1u << 30) / 8);
    Array a = Array::uninitialized(DType::Float64, Shape{n});
    double* p = a.data<double>();
    for (std::size_t i = 0; i < n; ++i) p[i] = std::sin(static_cast<double>(i % 100000) * 0.001);  // deflates a little
    StructMap vars{{"huge", Value(a)}, {"fs", Value(1000.0)}};
    auto t0 = clock::now();
    write_mat_file(argv[3], vars, {.do_compression = true, .mat_version = argc == 5 ? argv[4] : "auto"});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::cout << s << " " << a.nbytes() << " " << static_cast<long long>(u.ru_maxrss) * 1024 << "\n";
    return 0;
  }
  std::cerr << "usage: bench_mat read FILE | write IN OUT [VERSION] | huge GIB OUT [VERSION]\n";
  return 2;
}
