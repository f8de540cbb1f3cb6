/*
 * Tests reading headerless binary sample files at a given sample rate: int16 and float32 decoding,
 * the metadata and derived timing, optional registration into the global DATA_VECTORS registry,
 * the text summary, input checks with their exact messages, and listing files in a folder by
 * extension. Tests that register clear the registry first and last, because it is shared global
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {}  // namespace

TEST(RawSignal, ReadsSamplesTimingAndRegisters) {
  TempDir d;
  clear_data_vectors();
  // Six bytes make three two-byte int16 samples; the asserts show the first and last decode as
  // -32767 and 32767.
  auto p = d.file("run.sig", std::string("\x01\x80\x02\x00\xff\x7f", 6));
  RawSignalFile r = read_raw_signal_file(p, {.fs = 10});
  ASSERT_EQ(r.n_samples(), 3u);
  EXPECT_EQ(r.signal.data<std::int16_t>()[0], -32767);
  EXPECT_EQ(r.signal.data<std::int16_t>()[2], 32767);
  EXPECT_EQ(r.fs, 10.0);
  // 3 samples times dt 0.1 leaves a rounding bit, while the stored T of 3 / 10 rounds to exactly
  // 0.3.
  EXPECT_EQ(format_float(r.T()), "0.30000000000000004");        // a product
  EXPECT_EQ(format_float(r.meta.at("T").scalar().f64), "0.3");  // a quotient
  EXPECT_EQ(r.meta.keys(), (std::vector<std::string>{"n_samples", "n_bytes", "dtype", "fs", "dt", "T", "byteorder"}));
  const RegistryEntry* e = DATA_VECTORS.find("run");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->keys(), (std::vector<std::string>{"signal", "fs", "dt", "T"}));
  // The registry entry holds the same buffer as the returned signal, not a separate copy.
  EXPECT_TRUE(e->at("signal").array().shares_buffer_with(r.signal));
  EXPECT_EQ(e->at("T").array().ndim(), 0u);

  // Field lookup resolves "Fs" and "DATA" to fs and signal, and "time" to a derived axis where
  // sample 2 sits at 2 * 0.1 = 0.2.
  EXPECT_EQ(r.get("Fs").scalar().f64, 10.0);
  EXPECT_EQ(r.get("DATA").array().size(), 3u);
  EXPECT_EQ(r.get("time").array().data<double>()[2], 0.2);
  EXPECT_EQ(message_of([&] { r.get("t"); }),
            "MissingKeyError: Unknown raw-signal field 't'. Available: signal, fs, dt, T, time, dtype");

  std::ostringstream out;
  // With register_ false this read stays out of the registry; at fs 1024, dt = 1/1024 and T =
  // 3/1024 print exactly.
  print_raw_signal_summary(read_raw_signal_file(p, {.fs = 1024, .register_ = false}), out);
  EXPECT_EQ(out.str(), "File      : " + p.string() +
                           "\n  dtype   : int16\n  samples : 3\n  fs      : 1024.0 Hz\n  dt      : 0.0009765625 s\n"
                           "  T       : 0.0029296875 s\n  signal  : shape=(3,), dtype=int16, min=-32767, max=32767\n");
  // Cleared again so registrations do not leak into later tests.
  clear_data_vectors();
}

TEST(RawSignal, Float32AndEmpty) {
  TempDir d;
  float v[] = {1.5f, -0.1f};
  auto p = d.file("f.bin", std::string(reinterpret_cast<char*>(v), 8));
  // The dtype text is trimmed and case-folded, so " Float " selects float32.
  auto r = read_raw_signal_file(p, {.fs = 2.0, .dtype = std::string(" Float "), .register_ = false});
  EXPECT_EQ(r.dtype_name, "float32");
  std::ostringstream out;
  print_raw_signal_summary(r, out);
  EXPECT_NE(out.str().find("dtype=float32, min=-0.1, max=1.5\n"), std::string::npos);

  // A zero-byte file gives zero samples and T 0, and the summary then omits min and max.
  auto empty = read_raw_signal_file(d.file("e.sig", ""), {.fs = 100, .register_ = false});
  EXPECT_EQ(empty.T(), 0.0);
  std::ostringstream eo;
  print_raw_signal_summary(empty, eo);
  EXPECT_NE(eo.str().find("  signal  : shape=(0,), dtype=int16\n"), std::string::npos);
}

// Case order mirrors check order: a missing path fails even with bad fs and dtype, a directory
// fails next, and fs is checked before dtype, dtype before file size.
TEST(RawSignal, ErrorsInOrder) {
  TempDir d;
  auto odd = d.file("odd.sig", "abc");
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { read_raw_signal_file(d.path / "none.sig", {.fs = -1, .dtype = std::string("x")}); },
       "NotFoundError: Path not found: " + (d.path / "none.sig").string()},
      {[&] { read_raw_signal_file(d.path, {.fs = 1}); },
       "NotFoundError: Raw signal file not found: " + d.path.string()},
      {[&] { read_raw_signal_file(odd, {.fs = 0, .dtype = std::string("double")}); },
       "InvalidValueError: fs must be positive, got 0"},
      {[&] { read_raw_signal_file(odd, {.fs = -1.5}); }, "InvalidValueError: fs must be positive, got -1.5"},
      {[&] { read_raw_signal_file(odd, {.fs = std::nan("")}); }, "InvalidValueError: fs must be positive, got nan"},
      {[&] { read_raw_signal_file(odd, {.fs = 1, .dtype = std::string("double")}); },
       "InvalidValueError: Unsupported raw-signal dtype 'double'. Use int/int16 (fixed-point) or float/float32 "
       "(floating-point)."},
      {[&] { read_raw_signal_file(odd, {.fs = 1, .dtype = DType::Float64}); },
       "InvalidValueError: Unsupported canonical dtype name: float64"},
      {[&] { read_raw_signal_file(odd, {.fs = 1}); },
       "InvalidValueError: File size (3 bytes) is not a multiple of int16 sample size (2 bytes): " + odd.string()},
      {[&] { _normalize_raw_extension("  "); },
       "InvalidValueError: Raw-signal extension must be non-empty (e.g. 'sig')."},
  };
  for (auto& c : cases) EXPECT_EQ(message_of(c.call), c.message);
  EXPECT_EQ(_normalize_raw_signal_dtype(std::string("np.float32")).second, "float32");
  EXPECT_EQ(_normalize_raw_signal_dtype(std::string("fixed-point")).second, "int16");
  EXPECT_EQ(_normalize_raw_extension(" .SIG "), ".sig");
}

// Listing is non-recursive unless asked, matches the extension case-insensitively and sorts by
// filename.
TEST(RawSignal, FolderListingByExtension) {
  TempDir d;
  d.file("b.SIG", "");
  d.file("a.sig", "");
  d.file("c.Sig", "");
  d.file("x.tar.sig", "");
  d.file("sub/d.sig", "");
  std::vector<std::string> names;
  for (auto& p : _iter_raw_signal_paths(d.path, "SIG")) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.sig", "b.SIG", "x.tar.sig"}));
  // Recursion adds sub/d.sig, giving four matches.
  EXPECT_EQ(_iter_raw_signal_paths(d.path, "sig", true).size(), 4u);
  EXPECT_TRUE(_iter_raw_signal_paths(d.path, "tar.sig").empty());  // only the last extension counts
  auto notes = d.file("notes.txt", "");
  // A file path given directly is returned as its own one-item list, whatever its extension.
  EXPECT_EQ(_iter_raw_signal_paths(notes).size(), 1u);
}
