#pragma once
/// Raw binary signal files: little-endian int16 or float32 samples, nothing else.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"

namespace Tavelin_Halvern {

/// A number as the caller gave it: integral or floating (messages print it in that form).
struct Number {
  double value = 0.0;
  bool integral = false;
  Number() = default;
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Number(T v) : value(static_cast<double>(v)), integral(true) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Number(T v) : value(static_cast<double>(v)) {}
  std::string printed() const;
};

/// A sample type given as a name ("int", "float32", ...) or as an element type.
using RawDtype = std::variant<std::string, DType>;

struct RawSignalFile {
  std::filesystem::path path;
  Array signal;
  double fs = 0.0;
  std::string dtype_name;
  StructMap meta;

  std::size_t n_samples() const { return signal.size(); }
  /// 1 / fs; InvalidValueError "Sampling frequency fs must be non-zero." when fs is 0.
  double dt() const;
  /// Duration: n_samples * dt (a product, as every output writes it).
  double T() const;
  /// k * dt for every sample.
  Array time() const;
  /// Field by name: data/x/signal, fs, dt, T (exact case), time, dtype/dtype_name/type.
  Value get(const std::string& name) const;
};

struct RawReadOptions {
  Number fs;  ///< required: sampling frequency in Hz
  RawDtype dtype = std::string("int16");
  bool register_ = true;
  std::optional<std::string> store_key;
};

RawSignalFile read_raw_signal_file(const PathLike& path, const RawReadOptions& options);
/// As read_raw_signal_file, but unless the samples are registered (and so kept), they are a
/// read-only view of the mapped file rather than a copy: for conversions, which only read them
/// while the file is open. Writing into them is a fault.
RawSignalFile _read_raw_signal_for_conversion(const PathLike& path, const RawReadOptions& options);
void print_raw_signal_summary(const RawSignalFile& item, std::ostream& out = std::cout);
/// (element type, canonical name "int16" / "float32").
std::pair<DType, std::string> _normalize_raw_signal_dtype(const RawDtype& dtype);
/// ".sig" from "sig", " .SIG ", "Sig".
std::string _normalize_raw_extension(const std::string& extension);
std::vector<std::filesystem::path> _iter_raw_signal_paths(const PathLike& source, const std::string& extension = "sig",
                                                          bool recursive = false);

}  // namespace Tavelin_Halvern
