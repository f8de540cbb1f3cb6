#include "merge/h5_merge_copy.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/threads.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/heap_guard.hpp"

namespace Tavelin_Halvern::merge {

namespace {

/// Frees what HDF5 allocated for variable-length elements of a read buffer.
struct VlenBuffer {
  hid_t type, space;
  std::vector<unsigned char> bytes;
  bool filled = false;
  ~VlenBuffer() {
    if (filled && (H5Tdetect_class(type, H5T_VLEN) > 0 || H5Tis_variable_str(type) > 0)) {
#if H5_VERSION_GE(1, 12, 0)
      H5Treclaim(type, space, H5P_DEFAULT, bytes.data());
#else
      H5Dvlen_reclaim(type, space, H5P_DEFAULT, bytes.data());
#endif
    }
  }
};

bool copy_attribute(h5::Node src, h5::Node dst, const std::string& name) {
  h5::Attribute a(H5Aopen(src, name.c_str(), H5P_DEFAULT));
  if (!a.valid()) return false;
  h5::Datatype file_type(H5Aget_type(a));
  h5::Dataspace space(H5Aget_space(a));
  if (!file_type.valid() || !space.valid()) return false;
  h5::Datatype mem_type(H5Tget_native_type(file_type, H5T_DIR_DEFAULT));
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (!mem_type.valid() || n < 0) return false;
  const std::size_t size = H5Tget_size(mem_type);
  if (size == 0) return false;
  // A variable-length string is only a pointer in memory: its type is its own "vlen" class.
  VlenBuffer buffer{mem_type, space,
                    std::vector<unsigned char>(size * static_cast<std::size_t>(std::max<hssize_t>(n, 1)))};
  if (H5Aread(a, mem_type, buffer.bytes.data()) < 0) return false;
  buffer.filled = true;
  if (H5Aexists(dst, name.c_str()) > 0 && H5Adelete(dst, name.c_str()) < 0) return false;
  h5::Attribute out(H5Acreate2(dst, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT));
  return out.valid() && H5Awrite(out, mem_type, buffer.bytes.data()) >= 0;
}

}  // namespace

void copy_attributes(h5::Node src, h5::Node dst) {
  h5::ErrorStack quiet;
  for (const auto& name : h5::attribute_names(src)) copy_attribute(src, dst, name);
}

void copy_root_into(const h5::File& src, const h5::Group& dst) {
  // libhdf5 converts variable-length data as it copies, trusting the descriptors as a read does.
  h5::check_variable_length_data(src);
  copy_attributes(src, dst);
  const h5::Order order = h5::tracks_link_order(src) ? h5::Order::Creation : h5::Order::Name;
  // A large source stops between its top-level objects when the job is cancelled.
  for (const auto& member : h5::member_names(src, order)) {
    core::check_cancelled();
    h5::copy_object(src, member, dst, member);
  }
}

}  // namespace Tavelin_Halvern::merge
