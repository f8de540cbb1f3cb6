// What a file's datasets hold once read, found by walking the file's own structures (the memory
// check before a read or merge): every group layout libhdf5 writes, each object counted once,
// and damaged structures that end the walk instead of looping.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Tavelin_Halvern/memory.hpp"
#include "core/mapped_file.hpp"
#include "hdf5/object_header.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;
using Tavelin_Halvern::test::TempDir;

namespace {

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::optional<std::uint64_t> walked(const fs::path& p) {
  const auto b = bytes_of(p);
  return h5::walked_decoded_size(b);
}

void dataset(hid_t at, const char* name, hid_t type, std::initializer_list<hsize_t> dims, hid_t dcpl = H5P_DEFAULT) {
  std::vector<hsize_t> d(dims);
  hid_t space = d.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr);
  hid_t set = H5Dcreate2(at, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  ASSERT_GE(set, 0) << name;
  H5Dclose(set);
  H5Sclose(space);
}

// 96 + 10 + 14 + 8 + 0 + 48 + 32 + 40 bytes once read; the soft link and the second hard link
// name objects already counted.
constexpr std::uint64_t kHolds = 96 + 10 + 14 + 8 + 0 + 48 + 32 + 40;

void make(const fs::path& p, hid_t fcpl, hid_t fapl, hid_t gcpl) {
  hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  ASSERT_GE(f, 0);
  dataset(f, "d", H5T_IEEE_F64LE, {3, 4});
  hid_t g = H5Gcreate2(f, "g", H5P_DEFAULT, gcpl, H5P_DEFAULT);
  dataset(g, "i", H5T_STD_I16LE, {5});
  hid_t fixed = H5Tcopy(H5T_C_S1);
  H5Tset_size(fixed, 7);
  dataset(g, "s", fixed, {2});
  dataset(g, "scalar", H5T_IEEE_F64LE, {});
  hid_t null_space = H5Screate(H5S_NULL);
  H5Dclose(H5Dcreate2(g, "null", H5T_IEEE_F64LE, null_space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  hid_t complex = H5Tcreate(H5T_COMPOUND, 16);
  H5Tinsert(complex, "r", 0, H5T_IEEE_F64LE);
  H5Tinsert(complex, "i", 8, H5T_IEEE_F64LE);
  dataset(f, "z", complex, {3});
  hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, H5T_VARIABLE);
  dataset(g, "text", text, {2});
  hid_t chunked = H5Pcreate(H5P_DATASET_CREATE);
  const hsize_t chunk = 4;
  H5Pset_chunk(chunked, 1, &chunk);
  H5Pset_deflate(chunked, 4);
  dataset(g, "packed", H5T_STD_U32LE, {10}, chunked);
  H5Lcreate_soft("/d", g, "soft", H5P_DEFAULT, H5P_DEFAULT);
  H5Lcreate_hard(f, "d", g, "again", H5P_DEFAULT, H5P_DEFAULT);
  for (hid_t t : {fixed, complex, text}) H5Tclose(t);
  H5Pclose(chunked);
  H5Sclose(null_space);
  H5Gclose(g);
  H5Fclose(f);
}

struct Plists {
  hid_t fcpl = H5Pcreate(H5P_FILE_CREATE), fapl = H5Pcreate(H5P_FILE_ACCESS), gcpl = H5Pcreate(H5P_GROUP_CREATE);
  ~Plists() {
    H5Pclose(fcpl);
    H5Pclose(fapl);
    H5Pclose(gcpl);
  }
};

}  // namespace

TEST(SizeWalk, EveryPlainLayoutIsWalkedToWhatItsDatasetsHold) {
  TempDir tmp;
  const struct {
    const char* name;
    std::function<void(Plists&)> set;
    std::optional<std::uint64_t> expected;  // nullopt: left to libhdf5
  } cases[] = {
      {"old-style groups", [](Plists&) {}, kHolds},
      {"links in the header", [](Plists& p) { H5Pset_link_creation_order(p.gcpl, H5P_CRT_ORDER_TRACKED); }, kHolds},
      {"latest format", [](Plists& p) { H5Pset_libver_bounds(p.fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST); }, kHolds},
      {"user block", [](Plists& p) { H5Pset_userblock(p.fcpl, 1024); }, kHolds},
      {"4-byte addresses", [](Plists& p) { H5Pset_sizes(p.fcpl, 4, 4); }, kHolds},
      {"dense links",
       [](Plists& p) {
         H5Pset_link_creation_order(p.gcpl, H5P_CRT_ORDER_TRACKED);
         H5Pset_link_phase_change(p.gcpl, 0, 0);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path / (std::string(c.name) + ".h5");
    {
      Plists lists;
      c.set(lists);
      make(p, lists.fcpl, lists.fapl, lists.gcpl);
    }
    EXPECT_EQ(walked(p), c.expected);
    // Where the walk gives up, libhdf5 is asked instead.
    EXPECT_TRUE(decoded_size(p).has_value());
  }
}

TEST(SizeWalk, DamagedStructuresEndTheWalk) {
  TempDir tmp;
  const fs::path sound = tmp.path / "sound.h5";
  {
    Plists lists;
    make(sound, lists.fcpl, lists.fapl, lists.gcpl);
  }
  const auto bytes = bytes_of(sound);
  // The root's object header, from the superblock's root entry (version 0, 8-byte addresses).
  std::uint64_t root = 0;
  std::memcpy(&root, bytes.data() + 64, 8);
  // Every member entry of every symbol node names the root: a group that holds itself.
  auto cycle = bytes;
  for (std::size_t at = 0; at + 8 < cycle.size(); ++at) {
    if (std::memcmp(cycle.data() + at, "SNOD", 4) != 0) continue;
    std::uint16_t n = 0;
    std::memcpy(&n, cycle.data() + at + 6, 2);
    for (std::uint16_t k = 0; k < n; ++k) std::memcpy(cycle.data() + at + 8 + 40 * k + 8, &root, 8);
  }
  EXPECT_EQ(h5::walked_decoded_size(cycle), 0u);
  // Cut anywhere: an answer or none, never a read past the end.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97) {
    const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto n = h5::walked_decoded_size(part);
    if (n) EXPECT_LE(*n, kHolds) << cut;
  }
  // Every byte of the structures damaged in turn: the walk ends.
  for (std::size_t at = 0; at < std::min<std::size_t>(bytes.size(), 2048); ++at) {
    auto damaged = bytes;
    damaged[at] ^= 0xa5;
    (void)h5::walked_decoded_size(damaged);
  }
}
