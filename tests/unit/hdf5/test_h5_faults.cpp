// The HDF5 layer's guarantees about faults: handle kinds do not mix, every failure on a damaged
// file names the file, damaged global heaps are found through the byte reader, and a cancelled
// write leaves no file behind.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "hdf5/h5.hpp"
#include "Tavelin_Halvern/printed.hpp"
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

// ---- files with variable-length elements, and their descriptors damaged in place ------------

enum class Store { Contiguous, Compact, Chunked, Compound, Sequence, Attribute, UserBlock };

/// The three texts (or, for Sequence, int32 sequences of 5, 2 and 5 items) of a small file.
const char* const kTexts[] = {"alpha", "be", "gamma"};

void shuffle_bytes(std::vector<unsigned char>& b, std::size_t width, bool forward) {
  const std::size_t items = b.size() / width;
  std::vector<unsigned char> out(b);
  for (std::size_t k = 0; k < items; ++k)
    for (std::size_t i = 0; i < width; ++i)
      (forward ? out[i * items + k] : out[k * width + i]) = (forward ? b[k * width + i] : b[i * items + k]);
  b = std::move(out);
}

/// Writes the file; `damage`, when given, changes the stored descriptors (16 bytes each,
/// little-endian: length, heap address, object index) before it is closed.
void write_texts(const fs::path& path, Store store, const std::function<void(unsigned char*)>& damage = {}) {
  h5::PropList fcpl(H5Pcreate(H5P_FILE_CREATE));
  if (store == Store::UserBlock) H5Pset_userblock(fcpl, 512);
  h5::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT));
  h5::Datatype text(H5Tcopy(H5T_C_S1));
  H5Tset_size(text, H5T_VARIABLE);
  const char* texts[3] = {kTexts[0], kTexts[1], kTexts[2]};
  const hsize_t n = 3;
  h5::Dataspace space(H5Screate_simple(1, &n, nullptr));
  if (store == Store::Attribute) {
    h5::Attribute a(H5Acreate2(file, "note", text, space, H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(a, text, texts);
    return;  // damaged by bytes, after closing
  }
  h5::PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
  const hsize_t chunk = 2;
  if (store == Store::Compact) H5Pset_layout(dcpl, H5D_COMPACT);
  if (store == Store::Chunked) {
    H5Pset_chunk(dcpl, 1, &chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 6);
  }
  if (store == Store::Compound) {
    struct Row {
      std::int8_t a;
      const char* s;
      std::int32_t b;
    } rows[3] = {{1, texts[0], 10}, {2, texts[1], 20}, {3, texts[2], 30}};
    h5::Datatype row(H5Tcreate(H5T_COMPOUND, sizeof(Row)));
    H5Tinsert(row, "a", offsetof(Row, a), H5T_NATIVE_INT8);
    H5Tinsert(row, "s", offsetof(Row, s), text);
    H5Tinsert(row, "b", offsetof(Row, b), H5T_NATIVE_INT32);
    h5::Dataset d(H5Dcreate2(file, "v", row, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    H5Dwrite(d, row, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows);
    return;
  }
  if (store == Store::Sequence) {
    std::int32_t items[5] = {1, 2, 3, 4, 5};
    hvl_t seqs[3] = {{5, items}, {2, items}, {5, items}};
    h5::Datatype seq(H5Tvlen_create(H5T_NATIVE_INT32));
    h5::Dataset d(H5Dcreate2(file, "v", seq, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    H5Dwrite(d, seq, H5S_ALL, H5S_ALL, H5P_DEFAULT, seqs);
    return;
  }
  h5::Dataset d(H5Dcreate2(file, "v", text, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
  H5Dwrite(d, text, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts);
  if (store == Store::Chunked && damage) {  // the first chunk, inflated, damaged, deflated again
    H5Fflush(file, H5F_SCOPE_GLOBAL);
    hsize_t offset = 0, size = 0;
    H5Dget_chunk_storage_size(d, &offset, &size);
    std::vector<unsigned char> raw(size), plain(2 * 16);
    std::uint32_t filters = 0;
    H5Dread_chunk(d, H5P_DEFAULT, &offset, &filters, raw.data());
    uLongf len = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &len, raw.data(), raw.size()), Z_OK);
    const bool shuffled = !(filters & 1u);  // libhdf5 may skip the shuffle (an optional filter)
    if (shuffled) shuffle_bytes(plain, 16, false);
    damage(plain.data());
    if (shuffled) shuffle_bytes(plain, 16, true);
    uLongf out = compressBound(plain.size());
    raw.assign(out, 0);
    compress2(raw.data(), &out, plain.data(), plain.size(), 6);
    H5Dwrite_chunk(d, H5P_DEFAULT, filters, &offset, out, raw.data());
  }
}

/// The file's descriptors found by their heap address (the first collection's), damaged.
void damage_in_place(const fs::path& path, std::uint64_t base, const std::function<void(unsigned char*)>& damage) {
  std::string bytes = read_file_bytes(path);
  const std::uint64_t heap = bytes.find("GCOL") - base;
  std::size_t found = 0;
  for (std::size_t at = 0; at + 16 <= bytes.size(); ++at) {
    std::uint32_t len = 0;
    std::uint64_t addr = 0;
    std::memcpy(&len, bytes.data() + at, 4);
    std::memcpy(&addr, bytes.data() + at + 4, 8);
    if (addr == heap && len == 5 && !found++) damage(reinterpret_cast<unsigned char*>(bytes.data() + at));
  }
  ASSERT_GT(found, 0u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// Reads what the file holds the way the readers do (read_raw: the generic path for compound and
/// sequence types, the compact text path for texts).
Value read_back(const fs::path& path, Store store) {
  h5::File file = h5::open_read(path);
  if (store == Store::Attribute) return h5::read_attribute_raw(h5::open_attribute(file, "note"));
  return h5::read_raw(h5::open_dataset(file, "v"));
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

// libhdf5 allocates (and zeroes) what a variable-length element claims before it looks at the
// heap object it names, and copies that object whatever its size: each damaged descriptor must be
// refused before the read, in every place elements are stored, and sound files read as before.
TEST(H5Faults, DamagedVariableLengthDescriptorsAreRefusedBeforeTheRead) {
  TempDir t;
  const fs::path p = t.path / "v.h5";
  const std::vector<std::pair<Store, const char*>> stores = {
      {Store::Contiguous, "contiguous"}, {Store::Compact, "compact"},   {Store::Chunked, "chunked"},
      {Store::Compound, "compound"},     {Store::Sequence, "sequence"}, {Store::Attribute, "attribute"},
      {Store::UserBlock, "user block"}};
  struct Damage {
    const char* what;
    std::function<void(unsigned char*)> change;
    std::string message;  // for a text of 5 bytes (a sequence of 5 int32: 20 bytes)
  };
  auto put32 = [](unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
  const std::vector<Damage> damages = {
      {"a huge length", [&](unsigned char* d) { put32(d, 0x40000000u); }, "claims "},
      {"a shorter length", [&](unsigned char* d) { put32(d, 4); }, "where its heap object holds "},
      {"an index past the table", [&](unsigned char* d) { put32(d + 12, 999); }, "heap object 999"},
      {"an address that is no collection", [&](unsigned char* d) { d[4] += 8; }, "which does not exist"},
  };
  for (const auto& [store, name] : stores) {
    const std::uint64_t base = store == Store::UserBlock ? 512 : 0;
    write_texts(p, store);
    const Value good = read_back(p, store);
    const std::string shown = value_form(good.array().element(store == Store::Sequence ? 0 : 2));
    EXPECT_NE(shown.find(store == Store::Sequence ? "5" : "gamma"), std::string::npos) << name << ": " << shown;
    for (const auto& d : damages) {
      if (store == Store::Chunked) {
        write_texts(p, store, [&](unsigned char* first) { d.change(first); });
      } else {
        write_texts(p, store);
        auto change = d.change;
        if (store == Store::Sequence)  // its first element holds 5 items of 4 bytes
          change = [&](unsigned char* e) { d.change(e); };
        damage_in_place(p, base, change);
      }
      try {
        read_back(p, store);
        ADD_FAILURE() << name << ", " << d.what << ": read";
      } catch (const Hdf5Error& e) {
        EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos)
            << name << ", " << d.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
      }
    }
  }
  // A string's character size sits in its stored datatype, where the API does not show it:
  // libhdf5 multiplies each length by it.
  for (Store store : {Store::Contiguous, Store::Attribute}) {
    write_texts(p, store);
    std::string bytes = read_file_bytes(p);
    std::size_t patched = 0;
    for (std::size_t at = 0; at + 16 <= bytes.size(); ++at) {
      std::uint32_t size = 0, unit = 0;
      std::memcpy(&size, bytes.data() + at + 4, 4);
      std::memcpy(&unit, bytes.data() + at + 12, 4);
      if (static_cast<unsigned char>(bytes[at]) == 0x19 && (bytes[at + 1] & 0x0F) == 1 && size == 16 && unit == 1) {
        const std::uint32_t huge = 0x10000000;
        std::memcpy(bytes.data() + at + 12, &huge, 4);
        ++patched;
      }
    }
    ASSERT_GT(patched, 0u);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    try {
      read_back(p, store);
      ADD_FAILURE() << "character size: read";
    } catch (const Hdf5Error& e) {
      EXPECT_NE(std::string(e.what()).find("claims 1342177280 bytes"), std::string::npos) << e.what();
    }
  }
  // libhdf5 converts variable-length data while it copies objects too (the nested merge).
  const fs::path sources = t.path / "sources";
  fs::create_directory(sources);
  write_texts(sources / "a.h5", Store::Attribute);
  damage_in_place(sources / "a.h5", 0, [](unsigned char* d) {
    d[0] = 0x40;
    d[3] = 0x40;
  });
  std::ostringstream report;
  try {
    merge_hdf5_directory_to_hdf5(sources, t.path / "merged.h5", {.verbose = false, .layout = "nested"}, report);
    ADD_FAILURE() << "merged";
  } catch (const Hdf5Error& e) {
    EXPECT_NE(std::string(e.what()).find("attribute 'note'"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(t.path / "merged.h5"));
}

// libhdf5 follows a group's local heap free list without looking for a cycle (a damaged one
// kept it allocating until the machine ran out): such a heap is refused before any lookup.
TEST(H5Faults, LocalHeapWhoseFreeListNeverEndsIsRefused) {
  TempDir t;
  const fs::path p = t.path / "g.h5";
  {
    h5::File file(H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));  // old-style groups
    h5::Group g(H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    h5::Group inner(H5Gcreate2(g, "inner", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  }
  EXPECT_EQ(h5::member_names(h5::open_group(h5::open_read(p), "g")), std::vector<std::string>{"inner"});
  std::string bytes = read_file_bytes(p);
  std::size_t cycles = 0;
  for (std::size_t at = bytes.find("HEAP"); at != std::string::npos; at = bytes.find("HEAP", at + 4)) {
    std::uint64_t size = 0, free = 0, data = 0;
    std::memcpy(&size, bytes.data() + at + 8, 8);
    std::memcpy(&free, bytes.data() + at + 16, 8);
    std::memcpy(&data, bytes.data() + at + 24, 8);
    if (free == 1 || free >= size) continue;  // no free block to point at itself
    std::memcpy(bytes.data() + data + free, &free, 8);
    ++cycles;
  }
  ASSERT_GT(cycles, 0u);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  try {
    h5::member_names(h5::open_group(h5::open_read(p), "g"));
    ADD_FAILURE() << "listed";
  } catch (const Hdf5Error& e) {
    EXPECT_NE(std::string(e.what()).find("has a free list that never ends"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
  }
}
