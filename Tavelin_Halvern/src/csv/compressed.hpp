#pragma once
// Text files compressed whole (gzip, zstd, bzip2): recognised by their signature, whatever the
// file is called, and inflated in memory before the text is read.

#include <filesystem>
#include <string>
#include <string_view>

namespace Tavelin_Halvern::csv_detail {

enum class Compression { None, Gzip, Zstd, Bzip2 };

/// The compression whose signature `bytes` begins with.
Compression compression_of(std::string_view bytes);

/// The whole content of a compressed file (every concatenated stream). InvalidValueError naming
/// `path` when the data is damaged or cut short.
std::string inflate_file(std::string_view bytes, Compression c, const std::filesystem::path& path);

}  // namespace Tavelin_Halvern::csv_detail
