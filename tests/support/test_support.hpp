#pragma once
// What the unit tests share: a temporary folder per test, the failure line of a call, and
// compact text columns built from a list of texts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::test {

/// A fresh folder for the running test ({tmp}/th_{pid}_{suite}.{test}), removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = std::filesystem::temp_directory_path() /
           ("th_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "." + info->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Writes `bytes` to path/rel, making its folders, and returns the file's path.
  std::filesystem::path file(const std::string& rel, const std::string& bytes = "") const {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << bytes;
    return path / rel;
  }
};

/// "Kind: message" of what `f` throws (the CLI's failure line), or "(no error)".
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return failure_line(e);
  }
  return "(no error)";
}

/// Texts as a generic vector holds them (nullopt: an absent element).
using Texts = std::vector<std::optional<std::string>>;

/// The plain compact column of `texts`: one buffer, offsets, and a validity mask when any is
/// absent (absent elements reading as NaN with `absent_is_nan`).
inline TextColumn plain_text_column(const Texts& texts, bool absent_is_nan = false) {
  TextColumn c;
  c.absent_is_nan = absent_is_nan;
  bool any_absent = false;
  for (const auto& t : texts) {
    any_absent |= !t;
    if (t) c.bytes += *t;
    c.offsets.push_back(c.bytes.size());
  }
  if (any_absent)
    for (const auto& t : texts) c.valid.push_back(t ? 1 : 0);
  return c;
}

}  // namespace Tavelin_Halvern::test
