// The HDF5 handle layer: errors carry HDF5's messages without printing, attributes keep their
// order and types, chunked writes read back, visits follow name or creation order.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>

#include "Tavelin_Halvern/printed.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;
using Tavelin_Halvern::test::TempDir;

// A plain text file fails to open. The Hdf5Error carries libhdf5's message stack, including its
// "signature" reason, and stderr must stay empty, so nothing is printed on the way.
TEST(H5Layer, FailuresBecomeExceptionsWithHdf5Messages) {
  TempDir tmp;
  fs::path p = tmp.path / "not_hdf5.h5";
  std::ofstream(p) << "plain text, not HDF5";
  // The capture starts before the open so that any line libhdf5 printed would be caught.
  testing::internal::CaptureStderr();
  try {
    h5::File f = h5::open_read(p);
    FAIL() << "opened a text file";
  } catch (const Hdf5Error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("Unable to open file"), std::string::npos) << msg;
    EXPECT_NE(msg.find("signature"), std::string::npos) << msg;  // HDF5's own reason
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(H5Layer, AttributesRoundTripInOrderWithTypes) {
  TempDir tmp;
  fs::path p = tmp.path / "attrs.h5";
  {
    // track_order makes attributes come back in write order, not name order, where alpha would
    // sort first.
    h5::File f = h5::create_file(p, /*track_order=*/true);
    h5::write_attribute(f, "zeta", Value("text é"));
    h5::write_attribute(f, "alpha", Value(std::int64_t{42}));
    h5::write_attribute(f, "mid", Value(2.5));
    h5::write_attribute(f, "flag", Value(true));
    h5::write_attribute(f, "list", Value(Sequence{Value("a"), Value("b")}));
    h5::write_attribute(f, "ints", Value(Sequence{Value(1), Value(2)}));
    h5::write_attribute(f, "bytes", Value(ByteString{"raw"}));
    {
      // Field names as MATLAB stores them: sequences of one-byte characters.
      h5::Datatype ch = h5::copy_type(H5T_C_S1);
      h5::Datatype seq(H5Tvlen_create(ch));
      h5::Dataspace sp = h5::simple_space(Shape{2});
      // Each hvl_t pairs a length with a pointer to characters. The const_cast only fits the
      // struct's non-const pointer, because the write reads the bytes and does not change them.
      hvl_t names[2] = {{1, const_cast<char*>("a")}, {3, const_cast<char*>("bcd")}};
      h5::Attribute a(H5Acreate2(f, "fields", seq, sp, H5P_DEFAULT, H5P_DEFAULT));
      ASSERT_GE(H5Awrite(a, seq, names), 0);
    }
    // The file is closed before it is reopened for reading below.
    h5::close_file(f);
  }
  h5::File f = h5::open_read(p);
  StructMap attrs = _read_h5_attrs(f);
  ASSERT_EQ(attrs.keys(),
            (std::vector<std::string>{"zeta", "alpha", "mid", "flag", "list", "ints", "bytes", "fields"}));
  // The MATLAB-style character sequences read back as a list of texts.
  EXPECT_EQ(value_form(attrs.at("fields")), "['a', 'bcd']");
  EXPECT_EQ(attrs.at("zeta").text(), "text é");
  EXPECT_EQ(attrs.at("alpha").scalar().dtype, DType::Int64);
  EXPECT_EQ(attrs.at("alpha").scalar().i64, 42);
  EXPECT_EQ(attrs.at("mid").scalar().f64, 2.5);
  EXPECT_EQ(attrs.at("flag").scalar().dtype, DType::Bool);
  EXPECT_EQ(value_form(attrs.at("list")), "['a', 'b']");
  ASSERT_TRUE(attrs.at("ints").is_array());
  // A sequence of integers becomes an Int64 array, while the sequence of texts above gives a list.
  EXPECT_EQ(attrs.at("ints").array().dtype(), DType::Int64);
  // The ByteString is read back as text.
  EXPECT_EQ(attrs.at("bytes").text(), "raw");
}

TEST(H5Layer, ChunkedDeflateRoundTripsEveryEdge) {
  TempDir tmp;
  fs::path p = tmp.path / "chunks.h5";
  // Sizes around the chunk length hit the exact, partial and single-chunk cases.
  const std::size_t per_chunk = h5::chunk_length(SIZE_MAX, sizeof(double));
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, per_chunk - 1, per_chunk, 2 * per_chunk + 3}) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i)) * 1000.0;
    {
      h5::File f = h5::create_file(p);
      h5::write_array_dataset(f, "x", Array::from_vector(v), 4);
      h5::close_file(f);
    }
    h5::File f = h5::open_read(p);
    h5::Dataset d = h5::open_dataset(f, "x");
    // Level 4 is passed, and the layout must show deflate as the only filter.
    EXPECT_TRUE(h5::chunk_layout(d).deflate_only);
    Array back = h5::read_as(d, DType::Float64);
    ASSERT_EQ(back.shape(), (Shape{n}));
    // Doubles are compared exactly because deflate is lossless.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(back.data<double>()[i], v[i]) << n << " " << i;
  }
}

TEST(H5Layer, BoxChunksAreRunsOfTheRowMajorElements) {
  // Chunks of whole trailing blocks along one axis, ones before it: each chunk is one run of the
  // row-major elements, so `fill` is asked for runs; edge chunks along that axis are partial.
  struct Case {
    Shape dims;
    std::size_t itemsize, target;
    Shape chunk;
  };
  // Worked cases. For {10,20} with itemsize 4, a row is 80 bytes: a target of 400 holds 5 rows,
  // giving {5,20}, and a target of 100 holds only one row, giving {1,20}. For {1,1000} with
  // itemsize 8 and target 800, 100 elements fit, giving {1,100}. For {5,7,3}, 3×3 elements take 36
  // bytes, within 40, so 7 rows split with a partial edge.
  const std::vector<Case> cases{
      {{1, 1000}, 8, 1u << 20, {1, 1000}}, {{1, 1000}, 8, 800, {1, 100}}, {{10, 20}, 4, 100, {1, 20}},
      {{10, 20}, 4, 400, {5, 20}},         {{5, 7, 3}, 4, 40, {1, 3, 3}}, {{4}, 4, 8, {2}},
      {{3, 1, 4}, 4, 8, {1, 1, 2}},
  };
  TempDir tmp;
  const fs::path p = tmp.path / "boxes.h5";
  for (const auto& c : cases) {
    const Shape chunk = h5::box_chunk_shape(c.dims, c.itemsize, c.target);
    EXPECT_EQ(chunk, c.chunk) << shape_form(c.dims);
    // Only 4-byte cases are written, since fill stores int32 values.
    if (c.itemsize != 4) continue;
    std::size_t n = 1;
    for (auto d : c.dims) n *= d;
    // Every element holds its own row-major index.
    h5::ChunkFill fill = [](std::size_t first, std::size_t count, std::byte* dst) -> const std::byte* {
      if (dst)
        for (std::size_t i = 0; i < count; ++i) reinterpret_cast<std::int32_t*>(dst)[i] = std::int32_t(first + i);
      return nullptr;
    };
    // With deflate, the dataset is chunked to the computed shape at level 3 and written by
    // write_deflate_boxes. Otherwise an empty chunk shape and no level go to dataset_create_plist,
    // and write_boxes writes it.
    for (bool deflate : {true, false}) {
      {
        h5::File f = h5::create_file(p);
        h5::Datatype t = h5::native_type(DType::Int32);
        h5::PropList dcpl =
            h5::dataset_create_plist(deflate ? chunk : Shape{}, deflate ? std::optional<int>(3) : std::nullopt);
        h5::Dataset d = h5::create_dataset(f, "x", t, h5::simple_space(c.dims), dcpl);
        if (deflate)
          h5::write_deflate_boxes(d, c.dims, chunk, 4, 3, fill);
        else
          h5::write_boxes(d, t, c.dims, chunk, 4, fill);
        // The dataset handle is closed before its file.
        d.close();
        h5::close_file(f);
      }
      h5::File f = h5::open_read(p);
      Array back = h5::read_as(h5::open_dataset(f, "x"), DType::Int32);
      ASSERT_EQ(back.shape(), c.dims);
      // Every element must equal its own row-major index, which shows each run landed where it
      // belongs.
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(back.data<std::int32_t>()[i], std::int32_t(i)) << shape_form(c.dims) << " " << deflate << " " << i;
    }
  }
}

TEST(H5Layer, ChunksCompressedAheadStandOnlyForTheirOwnBytes) {
  TempDir tmp;
  const fs::path p = tmp.path / "ahead.h5";
  const std::size_t per_chunk = h5::chunk_length(SIZE_MAX, sizeof(double));
  std::vector<double> v(2 * per_chunk + 5);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i)) * 1000.0;
  auto chunk_bytes = [&](std::size_t k, std::size_t n) {
    std::vector<std::byte> b(per_chunk * sizeof(double));  // the edge chunk zero padded
    std::memcpy(b.data(), v.data() + k * per_chunk, n * sizeof(double));
    return b;
  };
  // Three candidates are prepared. first matches chunk 0 exactly. other is chunk 1 with a bit
  // flipped. edge is the zero-padded 5-element last chunk, added at level 6 while the write uses
  // 4.
  std::vector<std::byte> first = chunk_bytes(0, per_chunk), other = chunk_bytes(1, per_chunk), edge = chunk_bytes(2, 5);
  // The read-back memcmp then proves that the flipped entry did not stand in for the real second
  // chunk.
  other[100] ^= std::byte{1};  // one bit off the second chunk
  h5::ChunkMemo memo;
  const bool ahead = memo.active();  // false when the thread budget has no helper to give
  memo.add(first, 4);
  memo.add(other, 4);
  memo.add(edge, 6);  // another level
  memo.finish();
  {
    // While the Scope lives, the write can take prepared chunks from the memo.
    h5::ChunkMemo::Scope scope(memo);
    h5::File f = h5::create_file(p);
    h5::write_array_dataset(f, "x", Array::from_vector(v), 4);
    h5::close_file(f);
  }
  h5::File f = h5::open_read(p);
  h5::Dataset d = h5::open_dataset(f, "x");
  Array back = h5::read_as(d, DType::Float64);
  ASSERT_EQ(back.size(), v.size());
  EXPECT_EQ(std::memcmp(back.raw_data(), v.data(), v.size() * sizeof(double)), 0);
  // Taken once by the matching chunk; the others stay unused.
  std::vector<unsigned char> packed;
  auto bytes = [](const std::vector<std::byte>& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  // first gives false either way: the write already took it, or, with no helper, nothing was
  // compressed ahead.
  EXPECT_FALSE(memo.take(bytes(first), first.size(), 4, packed));
  if (!ahead) return;
  // With a helper, other is still unused because its bytes differ, and edge is unused because its
  // level 6 differs from the write's 4. edge at level 4 was never added.
  EXPECT_TRUE(memo.take(bytes(other), other.size(), 4, packed));
  EXPECT_TRUE(memo.take(bytes(edge), edge.size(), 6, packed));
  EXPECT_FALSE(memo.take(bytes(edge), edge.size(), 4, packed));
}

TEST(H5Layer, MatrixFromRowSlabsIsTheWholeArrayDataset) {
  // Rows handed over a slab at a time give the dataset of the whole row-major array: the same
  // shape, chunks and stored (compressed) chunk bytes, and the same values unfiltered.
  TempDir tmp;
  fs::path p = tmp.path / "slabs.h5";
  // The item size passed is one whole row of cols int64 values, so per_chunk counts rows. The row
  // counts cover empty, single, exact, partial-edge and a large odd case.
  const std::size_t cols = 5, per_chunk = h5::chunk_length(SIZE_MAX, cols * sizeof(std::int64_t));
  for (std::size_t rows : {std::size_t{0}, std::size_t{1}, per_chunk, 2 * per_chunk + 7, std::size_t{300'001}}) {
    Array whole(DType::Int64, Shape{rows, cols});
    for (std::size_t i = 0; i < whole.size(); ++i)
      whole.data<std::int64_t>()[i] = static_cast<std::int64_t>(i * 37 % 1001) - 500;
    // fill is given the first row and a row count, and copies n*cols*8 bytes starting at that row.
    auto fill = [&](std::size_t first, std::size_t n, std::byte* dst) {
      std::memcpy(dst, whole.raw_data() + first * cols * 8, n * cols * 8);
    };
    for (std::optional<int> level : {std::optional<int>(4), std::optional<int>()}) {
      {
        h5::File f = h5::create_file(p);
        h5::write_array_dataset(f, "a", whole, level);
        h5::write_matrix_dataset(f, "m", DType::Int64, rows, cols, fill, level);
        h5::close_file(f);
      }
      h5::File f = h5::open_read(p);
      h5::Dataset a = h5::open_dataset(f, "a"), m = h5::open_dataset(f, "m");
      const std::string label = std::to_string(rows) + (level ? " deflate" : " plain");
      const h5::ChunkLayout la = h5::chunk_layout(a), lm = h5::chunk_layout(m);
      EXPECT_EQ(lm.chunked, la.chunked) << label;
      EXPECT_EQ(lm.chunk, la.chunk) << label;
      Array back = h5::read_as(m, DType::Int64);
      ASSERT_EQ(back.shape(), (Shape{rows, cols})) << label;
      if (whole.nbytes()) {  // an empty array may have no buffer at all
        EXPECT_EQ(std::memcmp(back.raw_data(), whole.raw_data(), whole.nbytes()), 0) << label;
      }
      // Stored bytes are compared only when deflated and non-empty.
      if (!level || rows == 0) continue;
      // r steps by the chunk's row count, and {r,0} addresses each chunk. H5Dread_chunk returns
      // the stored, still-compressed bytes, so equal vectors mean identical compression of both
      // datasets.
      for (hsize_t r = 0; r < rows; r += la.chunk[0]) {
        const hsize_t at[2] = {r, 0};
        hsize_t na = 0, nm = 0;
        ASSERT_GE(H5Dget_chunk_storage_size(a, at, &na), 0);
        ASSERT_GE(H5Dget_chunk_storage_size(m, at, &nm), 0);
        std::vector<char> ca(na), cm(nm);
        std::uint32_t fa = 0, fm = 0;
        ASSERT_GE(H5Dread_chunk(a, H5P_DEFAULT, at, &fa, ca.data()), 0);
        ASSERT_GE(H5Dread_chunk(m, H5P_DEFAULT, at, &fm, cm.data()), 0);
        EXPECT_EQ(ca, cm) << label << " chunk at row " << r;
      }
    }
  }
}

TEST(H5Layer, VisitFollowsNameOrCreationOrder) {
  TempDir tmp;
  fs::path p = tmp.path / "visit.h5";
  {
    // Creation order is tracked on the file and on b but not on a. The name-order visit lists a,
    // b, b/y, b/z, and the creation-order visit lists b, b/z, b/y, a.
    h5::File f = h5::create_file(p, true);
    h5::Group b = h5::create_group(f, "b", true);
    h5::write_value_dataset(b, "z", Value(1.0));
    h5::write_value_dataset(b, "y", Value(2.0));
    h5::Group a = h5::create_group(f, "a");
    // The group handles are released before close_file.
    b.reset();
    a.reset();
    h5::close_file(f);
  }
  h5::File f = h5::open_read(p);
  auto names = [](const std::vector<h5::VisitEntry>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.path);
    return out;
  };
  EXPECT_EQ(names(h5::visit(f)), (std::vector<std::string>{"a", "b", "b/y", "b/z"}));
  EXPECT_EQ(names(h5::visit(f, h5::Order::Creation)), (std::vector<std::string>{"b", "b/z", "b/y", "a"}));

  // A subtree copied into another file keeps its members and attributes.
  fs::path q = tmp.path / "copy.h5";
  {
    h5::File g = h5::create_file(q);
    // copy_object copies the subtree b into the other file under the name copied, members
    // included.
    h5::copy_object(f, "b", g, "copied");
    h5::close_file(g);
  }
  h5::File g = h5::open_read(q);
  EXPECT_EQ(names(h5::visit(g)), (std::vector<std::string>{"copied", "copied/y", "copied/z"}));
}
