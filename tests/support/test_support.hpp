#pragma once
// What the unit tests share: a temporary folder per test and the failure line of a call.

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace Tavelin_Halvern::test
