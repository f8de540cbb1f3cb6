#pragma once
// The v7.3 decoder's entry for one HDF5 object (used by the MAT front and its tests).

#include "Tavelin_Halvern/value.hpp"
#include "hdf5/h5.hpp"

namespace Tavelin_Halvern {

/// Deepest level the v7.3 decoder follows; deeper objects read as "<max recursion depth>".
inline constexpr int kMaxV73Depth = 32;

/// Decodes one open HDF5 object (group, dataset, named type) of an open v7.3 file.
Value _decode_v73_object(const h5::Object& object, const h5::File& file, int depth = 0);
/// Decodes what an object reference names; a null reference yields absent.
Value _decode_v73_reference(const hobj_ref_t& ref, const h5::File& file, int depth);

}  // namespace Tavelin_Halvern
