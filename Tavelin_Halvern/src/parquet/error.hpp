#pragma once
// The one error the engine throws for a malformed file. read_stored_file, the engine's entry
// point, turns it (and the byte reader's TruncatedError) into the library's error naming the file.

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
