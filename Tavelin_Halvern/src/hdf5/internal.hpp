#pragma once
// The table layout's and the walker's operations on open HDF5 objects.

#include <string>

#include "Tavelin_Halvern/hdf5.hpp"
#include "hdf5/h5.hpp"

namespace Tavelin_Halvern {

/// The message of a file without the group "variables".
extern const char* const kHdf5LayoutError;

/// Reads one variable dataset back into a vector (timestamps, texts, numbers, booleans).
Array _restore_h5_array(const h5::Dataset& dataset);
/// Variable name (its "original_name", else the member name) -> member name in "variables",
/// in the group's name order; a later member with the same name wins.
OrderedMap<std::string> _hdf5_variable_datasets(const h5::File& file);
/// One dataset loaded by the walker's rules (timestamps, stored texts, raw contents).
Value _load_hdf5_dataset_value(const h5::Dataset& dataset);

/// Not-found for a missing path, is-a-directory for a folder.
std::filesystem::path _check_hdf5_file_path(const PathLike& path);

}  // namespace Tavelin_Halvern
