#pragma once
// The nested value layout: MAT values written without flattening (struct maps as groups, texts
// as string datasets, arrays and scalars as datasets), used by the MAT → HDF5 conversion and by
// the merge of MAT files into one HDF5 file.

#include <optional>
#include <string>

#include "Tavelin_Halvern/convert.hpp"
#include "hdf5/h5.hpp"

namespace Tavelin_Halvern {

/// The gzip level of the layout's compression settings: nullopt for none (absent settings, an
/// absent or empty filter); InvalidValueError "Unsupported HDF5 compression: '{name}' (use
/// 'gzip' or none)" for another filter. The level defaults to 4.
std::optional<int> _nested_h5_level(const std::optional<CompressionSettings>& compression_settings);

/// Writes one MAT value under `parent`: struct maps as groups ("kind" "struct"), texts as string
/// datasets, sequences as typed arrays or string datasets, scalars and arrays as datasets with
/// "original_name", "shape" and the array preparation's attributes.
void _write_mat_value_to_h5(const h5::Group& parent, const std::string& name, const Value& value,
                            const std::optional<CompressionSettings>& compression_settings = std::nullopt);

}  // namespace Tavelin_Halvern
