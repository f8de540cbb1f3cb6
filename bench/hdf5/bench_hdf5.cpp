// Our side of the HDF5 benchmark (run.py drives it next to h5py):
//   bench_hdf5 gen DIR ROWS      writes the 8 input columns as raw little-endian files
//   bench_hdf5 write DIR OUT     writes them as a table-layout file (gzip 4), prints seconds
//   bench_hdf5 read OUT          reads the file back, prints seconds
//   bench_hdf5 zlib DIR          zlib level 4 over the same 1 MiB chunks on every core (the bound)
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "core/threads.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

namespace {
const char* kNames[8] = {"f0", "f1", "f2", "f3", "i0", "i1", "i2", "i3"};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Processor time of the whole process (every thread), for a machine shared with other work.
double cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Measurement-like columns: smooth signals with noise, counters and small-range integers.
void gen(const fs::path& dir, std::size_t rows) {
  fs::create_directories(dir);
  std::uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int c = 0; c < 8; ++c) {
    std::ofstream out(dir / (std::string(kNames[c]) + ".bin"), std::ios::binary);
    for (std::size_t i = 0; i < rows; ++i) {
      if (c < 4) {
        double v =
            std::sin(static_cast<double>(i) * 1e-4 * (c + 1)) * 1000.0 + static_cast<double>(next() % 1000) / 997.0;
        out.write(reinterpret_cast<const char*>(&v), 8);
      } else {
        std::int64_t v = c == 4   ? static_cast<std::int64_t>(i)
                         : c == 5 ? static_cast<std::int64_t>(i / 1000)
                         : c == 6 ? static_cast<std::int64_t>(next() % 4096) - 2048
                                  : static_cast<std::int64_t>(next() % 100000);
        out.write(reinterpret_cast<const char*>(&v), 8);
      }
    }
  }
}

ParquetDataFile load(const fs::path& dir) {
  ParquetDataFile rec;
  rec.path = dir / "bench.parquet";
  for (int c = 0; c < 8; ++c) {
    std::string bytes = read_file_bytes(dir / (std::string(kNames[c]) + ".bin"));
    Array a(c < 4 ? DType::Float64 : DType::Int64, Shape{bytes.size() / 8});
    std::memcpy(a.raw_data(), bytes.data(), bytes.size());
    rec.variables.insert_or_assign(kNames[c], a);
    rec.variable_names.push_back(kNames[c]);
  }
  return rec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_hdf5 gen DIR ROWS | write DIR OUT | read OUT | zlib DIR\n";
    return 2;
  }
  std::string mode = argv[1];
  try {
    if (mode == "gen") {
      gen(argv[2], std::stoull(argv[3]));
    } else if (mode == "write") {
      ParquetDataFile rec = load(argv[2]);
      double t0 = now(), c0 = cpu();
      write_parquet_to_hdf5(rec, {.output = fs::path(argv[3]), .compression = "gzip", .compression_opts = 4});
      std::printf("%.4f %.4f\n", now() - t0, cpu() - c0);
    } else if (mode == "read") {
      double t0 = now(), c0 = cpu();
      ParquetDataFile rec = read_hdf5_file(argv[2], {.register_ = false});
      double t = now() - t0, c = cpu() - c0;
      double check = 0;
      for (const auto& [n, a] : rec.variables) check += a.as_double(a.size() - 1);
      std::printf("%.4f %.4f %g\n", t, c, check);
    } else if (mode == "zlib") {
      ParquetDataFile rec = load(argv[2]);
      double t0 = now(), c0 = cpu();
      for (const auto& [n, a] : rec.variables) {
        std::size_t chunk = h5::chunk_length(a.size(), 8) * 8;
        std::size_t nchunks = (a.nbytes() + chunk - 1) / chunk;
        core::parallel_for(
            nchunks,
            [&](std::size_t k) {
              std::size_t len = std::min(chunk, a.nbytes() - k * chunk);
              std::vector<unsigned char> out(compressBound(len));
              uLongf olen = out.size();
              compress2(out.data(), &olen, reinterpret_cast<const unsigned char*>(a.raw_data()) + k * chunk, len, 4);
            },
            h5::kChunkThreads);
      }
      std::printf("%.4f %.4f\n", now() - t0, cpu() - c0);
    }
  } catch (const std::exception& e) {
    std::cerr << failure_line(e) << "\n";
    return 1;
  }
  return 0;
}
