// The HDF5 layer's guarantees about faults: handle kinds do not mix, every failure on a damaged
// file names the file, damaged global heaps are found through the byte reader, and a cancelled
// write leaves no file behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/heap_guard.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;
using Tavelin_Halvern::test::TempDir;

namespace {

// What each kind of handle can be passed to: a group is no dataset, a dataset is no location, an
// attribute is no node, and a raw identifier is none of them.
template <class H>
concept ReadsAsDataset = requires(const H& h) {
  h5::read_as(h, DType::Float64);
};
template <class H>
concept ReadsAsAttribute = requires(const H& h) {
  h5::read_attribute_raw(h);
};
template <class H>
concept IsLocation = requires(const H& h) {
  h5::open_group(h, "g");
};
template <class H>
concept HoldsAttributes = requires(const H& h) {
  h5::has_attribute(h, "a");
};

static_assert(ReadsAsDataset<h5::Dataset> && !ReadsAsDataset<h5::Group> && !ReadsAsDataset<h5::File> &&
              !ReadsAsDataset<h5::Attribute> && !ReadsAsDataset<h5::Object> && !ReadsAsDataset<hid_t>);
static_assert(ReadsAsAttribute<h5::Attribute> && !ReadsAsAttribute<h5::Dataset> && !ReadsAsAttribute<hid_t>);
static_assert(IsLocation<h5::File> && IsLocation<h5::Group> && IsLocation<h5::Object> && !IsLocation<h5::Dataset> &&
              !IsLocation<h5::Attribute> && !IsLocation<h5::Datatype> && !IsLocation<hid_t>);
static_assert(HoldsAttributes<h5::File> && HoldsAttributes<h5::Group> && HoldsAttributes<h5::Dataset> &&
              !HoldsAttributes<h5::Attribute> && !HoldsAttributes<h5::Dataspace> && !HoldsAttributes<hid_t>);
static_assert(!std::is_convertible_v<h5::File, h5::Group> && !std::is_constructible_v<h5::Dataset, h5::Group&&>);

/// A table record of one float64 column "x" of `n` values.
ParquetDataFile column_x(const fs::path& source, std::size_t n) {
  ParquetDataFile r;
  r.path = source;
  r.variables.insert_or_assign("x", Array::from_vector(std::vector<double>(n, 1.25)));
  r.variable_names = {"x"};
  return r;
}

// One global heap collection: a 16-byte header, then objects (index, 6 reserved bytes, size,
// data padded to 8 bytes).
struct Collection {
  std::string bytes = std::string("GCOL\x01\0\0\0", 8) + std::string(8, '\0');
  Collection& object(std::uint16_t index, std::uint64_t size, std::size_t stored) {
    bytes.append(reinterpret_cast<const char*>(&index), 2).append(6, '\0');
    bytes.append(reinterpret_cast<const char*>(&size), 8).append(stored, 'x');
    return *this;
  }
  Collection& pad(std::size_t n) {
    bytes.append(n, 'y');
    return *this;
  }
  std::string done(std::uint64_t declared = 0) {
    if (!declared) declared = bytes.size();
    std::memcpy(bytes.data() + 8, &declared, 8);
    return bytes;
  }
};

std::optional<std::uint64_t> scan(const std::string& bytes) {
  return h5::damaged_global_heap({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

TEST(H5Faults, GlobalHeapScanFindsWhatHdf5WouldOverrun) {
  const std::string lead(100, '\0');  // the collection starts at byte 100
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> damaged;
  };
  const std::vector<Case> cases = {
      {"objects and free space", lead + Collection().object(1, 5, 8).object(0, 32, 16).done(), std::nullopt},
      {"trailing bytes shorter than a header", lead + Collection().object(1, 8, 8).pad(15).done(), std::nullopt},
      {"object past the collection", lead + Collection().object(1, 64, 8).done(), 100},
      {"free space past the collection", lead + Collection().object(0, 40, 8).done(), 100},
      {"free space of size 0 (never advances)", lead + Collection().object(0, 0, 8).done(), 100},
      {"object size near 2^64", lead + Collection().object(1, ~std::uint64_t{0} - 3, 8).done(), 100},
      // HDF5 would allocate the declared size before failing to read it.
      {"collection larger than the file", lead + Collection().object(1, 64, 8).done(1 << 20), 100},
      {"collection shorter than its header", lead + Collection().done(8), 100},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.bytes), c.damaged) << c.what;
}

TEST(H5Faults, EveryHdf5FailureOnADamagedFileNamesIt) {
  TempDir t;
  ParquetDataFile rec = column_x(t.path / "g.parquet", 5000);
  const std::string bytes = read_file_bytes(write_parquet_to_hdf5(rec, {.output = t.path / "good.h5"}));
  const fs::path p = t.path / "damaged.h5";
  testing::internal::CaptureStderr();
  std::size_t failures = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 97) {
    std::string bad = bytes;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x5A);
    std::ofstream(p, std::ios::binary) << bad;
    for (int reader = 0; reader < 2; ++reader) {
      try {
        if (reader == 0)
          read_hdf5_file(p, {.register_ = false});
        else
          read_hdf5_quantities(p, {.register_ = false});
      } catch (const Hdf5Error& e) {
        ++failures;
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << "byte " << pos << ": " << e.what();
      } catch (const Error&) {  // the layout's own findings (a missing group, ...)
      }
    }
  }
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(H5Faults, CancelledWritesLeaveNoFile) {
  TempDir t;
  // The compressed table stops between batches of chunks, the unfiltered matrix between slabs
  // (here after the first, through a token cancelled while the rows are produced).
  const std::size_t rows = 700'000;  // two slabs of rows
  ParquetDataFile rec = column_x(t.path / "s.parquet", rows);
  for (bool compressed : {true, false}) {
    const fs::path out = t.path / "out.h5";
    std::ofstream(out) << "earlier";
    CancelToken token;
    if (compressed) token.cancel();
    JobScope scope({.cancel = &token});
    Hdf5TableWriteOptions w;
    w.output = out;
    w.compression = compressed ? std::optional<std::string>("gzip") : std::nullopt;
    std::size_t slabs = 0;
    w.finish = [&](const h5::File& file) {
      h5::write_matrix_dataset(file, "data", DType::Int64, rows, 1, [&](std::size_t, std::size_t n, std::byte* dst) {
        std::memset(dst, 0, n * 8);
        ++slabs;
        token.cancel();
      });
    };
    EXPECT_THROW(write_hdf5_table(rec, w), Cancelled) << compressed;
    EXPECT_EQ(slabs, compressed ? 0u : 1u);
    EXPECT_EQ(read_file_bytes(out), "earlier");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(t.path)) files += e.path() != out;
    EXPECT_EQ(files, 0u) << "a temporary file was left";
  }
}
