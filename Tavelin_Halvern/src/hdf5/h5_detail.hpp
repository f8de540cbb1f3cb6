#pragma once
// Helpers the layer's units share on raw identifiers; not for use outside src/hdf5/h5_*.cpp.

#include <string>
#include <vector>

#include "hdf5/h5.hpp"

namespace Tavelin_Halvern::h5::detail {

/// The path HDF5 gives any identifier (an attribute: the object it hangs on), "" when none.
std::string name_of(hid_t obj);
/// A creation list of class `cls` that stores link and attribute names marked as UTF-8, as
/// h5py and other writers mark theirs.
PropList utf8_names(hid_t cls);
/// The elements of a text-like array (Unicode, Object, Bytes) as texts.
std::vector<std::string> texts_of(const Array& a);

}  // namespace Tavelin_Halvern::h5::detail
