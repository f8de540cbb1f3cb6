#pragma once
/// Memory before a read: what the process may still use, and what a file decodes to, so a caller
/// can stop before a read that cannot fit instead of being killed halfway.

#include <cstdint>
#include <optional>

#include "Tavelin_Halvern/paths.hpp"

namespace Tavelin_Halvern {

/// Bytes this process may still take: the smallest of the system's available memory
/// (MemAvailable), its cgroup's limit less its use (v2 memory.max up the hierarchy, or v1
/// memory.limit_in_bytes) and the environment variable TAVELIN_MEMORY (bytes, or with a K, M or
/// G suffix). Absent when none of them can be read.
std::optional<std::uint64_t> available_memory();

/// About how many bytes reading `path` decodes to, from the file's own metadata: the column chunks'
/// sizes of a Parquet footer, the dataset shapes and types of an HDF5 (or MAT 7.3) file, the
/// content size a gzip or zstd stream records, otherwise the file's size (so a compressed MAT or
/// bzip2 file is underestimated). Absent when the file cannot be looked at.
std::optional<std::uint64_t> decoded_size(const PathLike& path);

/// What reading `path` one row group at a time holds at once: the largest row group of a Parquet
/// file decoded; `decoded_size` for every other file.
std::optional<std::uint64_t> decoded_row_group_size(const PathLike& path);

}  // namespace Tavelin_Halvern
