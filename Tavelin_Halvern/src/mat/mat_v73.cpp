// The v7.3 (HDF5-based) MAT decoder.

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern {

MatFile _load_v73_mat(const PathLike& path) {
  throw RuntimeError("Reading v7.3 MAT files is not available yet: " + path_text(path));
}

}  // namespace Tavelin_Halvern
