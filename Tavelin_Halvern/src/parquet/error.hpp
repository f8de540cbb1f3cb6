#pragma once
// The one error the engine throws for a malformed file. The file-level reader adds the path.

#include <stdexcept>
#include <string>

namespace Tavelin_Halvern::parquet {

/// A malformed or unsupported Parquet structure; the message says what and where.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what) { throw FormatError(what); }

}  // namespace Tavelin_Halvern::parquet
