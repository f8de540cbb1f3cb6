#pragma once
// Variable-length data live in global heap collections, which libhdf5 1.10 decodes without
// bounds: a damaged collection makes it loop forever or copy past its end. Before the first
// variable-length read from a file, every collection in it ("GCOL") is walked the way HDF5 walks
// it, through the bounds-checked byte reader; a damaged one refuses the read.

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Tavelin_Halvern::h5 {

/// The offset of the first damaged global heap collection in a file's bytes, or nullopt when
/// every collection can be walked. A collection whose declared size does not fit the file is
/// damaged too. `done_below(at)`, when given, learns that the scan will not look below offset
/// `at` again.
std::optional<std::uint64_t> damaged_global_heap(std::span<const std::uint8_t> bytes,
                                                 const std::function<void(std::size_t)>& done_below = {});

/// Checks the global heaps of the file `obj` belongs to, once per file version (name, size,
/// modification time) and thread. Hdf5Error "Unable to read variable-length data of {file}:
/// damaged global heap collection at byte {n}" for a damaged one.
void guard_global_heaps(hid_t obj);

}  // namespace Tavelin_Halvern::h5
