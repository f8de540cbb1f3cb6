// Files of other writers (pandas, h5py's low-level API) and the forms they use: bitfields, half
// floats, filters HDF5 lacks, types without a memory layout. Fixtures: make_foreign_hdf5_fixtures.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "hdf5/h5.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;
using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {
const fs::path kData = fs::path(TAVELIN_TEST_DATA) / "hdf5";

template <class T>
std::vector<T> values_of(const Array& a) {
  return std::vector<T>(a.data<T>(), a.data<T>() + a.size());
}
}  // namespace

// The 16-bit bitfield reads raw as UInt16, and converting to float64 goes value by value with no
// sign: 0x8001 becomes 32769 and 0xFFFF becomes 65535, as h5py gives them.
TEST(H5Foreign, BitfieldsReadAsTheUnsignedIntegersH5pyGives) {
  h5::File f = h5::open_read(kData / "h5py_bitfield_half.h5");
  h5::Dataset bits = h5::open_dataset(f, "bits16");
  const Value raw = h5::read_raw(bits);
  ASSERT_EQ(raw.array().dtype(), DType::UInt16);
  EXPECT_EQ(values_of<std::uint16_t>(raw.array()), (std::vector<std::uint16_t>{1, 0x8001, 0xFFFF}));
  EXPECT_EQ(values_of<double>(h5::read_as(bits, DType::Float64)), (std::vector<double>{1, 32769, 65535}));
  EXPECT_EQ(h5::dtype_text(h5::type_of(bits)), "uint16");

  // A bitfield attribute comes back as an integer scalar read through i64, so 0xA5 compares as
  // 165.
  const StructMap attrs = _read_h5_attrs(f);
  EXPECT_EQ(attrs.at("flag_bits").scalar().i64, 0xA5);

  // Inside the compound records, the bitfield field becomes a UInt8 scalar next to the float field
  // x, and 255 shows the byte is read unsigned.
  const Array records = h5::read_raw(h5::open_dataset(f, "records")).array();
  ASSERT_EQ(records.size(), 2u);
  const Value& flags = records.objects()[1].map().at("flags");
  EXPECT_EQ(flags.scalar().dtype, DType::UInt8);
  EXPECT_EQ(flags.scalar().u64, 255u);
  EXPECT_EQ(records.objects()[0].map().at("x").scalar().f64, 0.5);
}

TEST(H5Foreign, HalfFloatsKeepTheirStoredTypeName) {
  h5::File f = h5::open_read(kData / "h5py_bitfield_half.h5");
  h5::Dataset half = h5::open_dataset(f, "half");
  // Values come as float32, which holds every half exactly; the stored type keeps its name.
  EXPECT_EQ(values_of<float>(h5::read_raw(half).array()), (std::vector<float>{0.5f, -2.0f, 65504.0f}));
  // The values widen to float32, but dtype_text reports the stored type, float16. 65504 is the
  // largest finite half, so the read keeps the top of the range.
  EXPECT_EQ(h5::dtype_text(h5::type_of(half)), "float16");
  EXPECT_EQ(_read_h5_attrs(half).at("scale").scalar().f64, 0.25);
  // The listing with include_info carries the same float16 text in the info entry whose path is
  // half.
  const auto listed = list_hdf5_quantities(kData / "h5py_bitfield_half.h5", {.include_info = true});
  for (const auto& info : listed.info)
    if (info.at("path").text() == "half") {
      EXPECT_EQ(info.at("dtype").text(), "float16");
    }
}

TEST(H5Foreign, PandasFilesReadWithTheirValues) {
  // Fixed format: one block per dtype, every array with PyTables' bitfield attribute
  // "transposed".
  Hdf5Contents fixed = read_hdf5_quantities(kData / "pandas_fixed.h5", {.register_ = false});
  // The PyTables attribute is keyed by the node path df/axis0 and reads as the integer 1.
  EXPECT_EQ(fixed.attributes.at("df/axis0").at("transposed").scalar().i64, 1);
  const Array x = fixed.get("df/block0_values").array();
  EXPECT_EQ(values_of<double>(x), (std::vector<double>{1.5, 2.5, -3.0}));

  // Table format: a compound table whose bool column is a bitfield field.
  Hdf5Contents table = read_hdf5_quantities(kData / "pandas_table.h5", {.register_ = false});
  const Array rows = table.get("df/table").array();
  ASSERT_EQ(rows.size(), 3u);
  // Each row is a map by field name. The bool column is stored as a bitfield, so ok is read
  // through u64 and gives 1, 0, 1 for the three rows.
  std::vector<std::uint64_t> ok;
  for (std::size_t i = 0; i < 3; ++i) {
    const StructMap& row = rows.objects()[i].map();
    EXPECT_EQ(row.at("x").scalar().f64, std::vector<double>({1.5, 2.5, -3.0})[i]);
    ok.push_back(row.at("ok").scalar().u64);
  }
  EXPECT_EQ(ok, (std::vector<std::uint64_t>{1, 0, 1}));
}

TEST(H5Foreign, AnAttributeOfAnUnknownTypeIsReportedNotFatal) {
  TempDir t;
  const fs::path p = t.path / "time.h5";
  {
    // A time type: HDF5 stores it but gives it no memory layout.
    h5::File f = h5::create_file(p);
    // The attributes before and after stand around the time-typed one, so the test shows that
    // attributes past the unreadable one are still read.
    h5::write_int_attribute(f, "before", 1);
    h5::Datatype tt = h5::copy_type(H5T_UNIX_D32LE);
    h5::Dataspace sp = h5::scalar_space();
    h5::Attribute a(H5Acreate2(f, "when", tt, sp, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(a.valid());
    // Any stored value serves here, because the reader reports the attribute by its kind and never
    // by its value.
    const std::uint32_t stamp = 1700000000;
    ASSERT_GE(H5Awrite(a, tt, &stamp), 0);
    h5::write_int_attribute(f, "after", 2);
    h5::write_array_dataset(f, "x", Array::from_vector(std::vector<double>{1, 2}));
  }
  // The read does not throw. The time attribute becomes an "other" value of kind unsupported in
  // the root's map, which is keyed by the empty path, and dataset x still reads with both
  // elements.
  Hdf5Contents c = read_hdf5_quantities(p, {.register_ = false});
  const StructMap& root = c.attributes.at("");
  ASSERT_TRUE(root.at("when").is_other());
  EXPECT_EQ(root.at("when").other().kind, "unsupported");
  EXPECT_EQ(root.at("before").scalar().i64, 1);
  EXPECT_EQ(root.at("after").scalar().i64, 2);
  EXPECT_EQ(c.get("x").array().size(), 2u);
}

// Each fixture opens fine and fails only when its data is read. message_of captures the thrown
// text, which must name the file and keep libhdf5's own reason.
TEST(H5Foreign, ReadFailuresKeepHdf5sReason) {
  struct Case {
    std::string file, dataset, reason;
  };
  for (const Case& c :
       std::vector<Case>{{"h5py_lzf.h5", "packed", "required filter 'lzf' is not registered"},
                         {"h5py_fletcher32_damaged.h5", "checked", "data error detected by Fletcher32 checksum"}}) {
    h5::File f = h5::open_read(kData / c.file);
    h5::Dataset d = h5::open_dataset(f, c.dataset);
    const std::string msg = message_of([&] { h5::read_raw(d); });
    EXPECT_NE(msg.find(c.file), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
}

// The CLI binary runs through std::system with stdout and stderr sent to files. WEXITSTATUS takes
// the exit code out of the wait status that system returns.
TEST(H5Foreign, CliReadFallsBackToTheWalkerOutsideTheTableLayout) {
  TempDir t;
  const fs::path p = t.path / "nc_like.h5";
  {
    // A "variables" group whose members are groups: not the table layout.
    h5::File f = h5::create_file(p);
    h5::Group vars = h5::create_group(f, "variables");
    h5::Group g = h5::create_group(vars, "temperature");
    h5::write_array_dataset(g, "data", Array::from_vector(std::vector<double>{20.5, 21}));
  }
  const fs::path out = t.path / "out.txt", err = t.path / "err.txt";
  const int rc = std::system(
      (std::string(TAVELIN_CLI) + " read " + p.string() + " >" + out.string() + " 2>" + err.string()).c_str());
  const std::string text = read_file_bytes(out);
  EXPECT_EQ(WEXITSTATUS(rc), 0) << read_file_bytes(err);
  // rfind at position 0 checks that the output begins with the notice, and the generic walker's
  // listing with the nested path follows it.
  EXPECT_EQ(text.rfind("Not in the table layout (WrongTypeError: ", 0), 0u) << text;
  EXPECT_NE(text.find("read with the generic HDF5 reader.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("variables/temperature/data"), std::string::npos) << text;
}
