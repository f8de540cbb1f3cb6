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

#include "hdf5/h5_handles.hpp"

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

/// libhdf5 1.10 allocates (and zeroes) each variable-length element's claimed size before it
/// looks at the heap object the element names, and copies that object whatever its size: a
/// damaged descriptor claims gigabytes, or names an object past the collection's table. Before
/// `dataset` is read, every variable-length descriptor in its stored elements (contiguous, compact,
/// or chunked under deflate, shuffle and Fletcher-32) must name an existing object of exactly the
/// claimed size, and all of them together may claim no more than the file could hold. Data
/// stored another way (other filters, attributes in dense storage) is left to libhdf5.
/// Hdf5Error naming the dataset for a descriptor that fails.
void check_variable_length_elements(const Dataset& dataset);
/// The same for an attribute, whose data sits in its object's header.
void check_variable_length_elements(const Attribute& attribute);
/// The same for every dataset and attribute of a file (and its global heaps), before libhdf5
/// copies objects out of it: a copy converts variable-length data as a read does.
void check_variable_length_data(const File& file);

/// libhdf5 follows the free list of an old-style group's local heap (the heap of its member
/// names) without looking for a cycle: a damaged list makes it allocate forever. Checked before
/// the group is listed or searched; Hdf5Error naming the group for a list that never ends.
void guard_local_heap(hid_t group);

}  // namespace Tavelin_Halvern::h5
