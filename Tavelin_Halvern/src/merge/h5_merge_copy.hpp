#pragma once
// Copying a whole HDF5 file into a group of another: the nested merge of HDF5 files.

#include "hdf5/h5_handles.hpp"

namespace Tavelin_Halvern::merge {

/// Copies every attribute of `src` onto `dst` as stored (type, shape and bytes), replacing
/// attributes of the same names; an attribute that cannot be copied is passed over.
void copy_attributes(h5::Node src, h5::Node dst);

/// Copies the root group of the open file `src` into the group `dst`: its attributes, and every
/// member under its own name with HDF5's object copy (the whole subtree, data and attributes,
/// in their own storage).
void copy_root_into(const h5::File& src, const h5::Group& dst);

}  // namespace Tavelin_Halvern::merge
