#pragma once
// Level-5 data elements: tags (small ones included), and the arrays of every class read from a
// miMATRIX element, each read bounded by the bytes its element declares.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mat/classic.hpp"

namespace Tavelin_Halvern::mat {

/// A data element's tag.
struct Tag {
  std::uint32_t type = 0;
  std::uint32_t nbytes = 0;
  bool small = false;  ///< the small format: up to 4 bytes of data inside the tag
  std::uint8_t inline_data[4] = {};
};

/// A fault inside a struct: the path of fields down to the element that was being read ("a.b").
struct FieldError : Bad {
  FieldError(std::string reason_, std::string field_)
      : Bad(reason_), reason(std::move(reason_)), field(std::move(field_)) {}
  std::string reason, field;
};

/// What a variable's array says of itself.
struct MatrixInfo {
  std::string name;
  bool global = false;
};

/// Reads the data elements of a file of one byte order.
class Level5 {
 public:
  explicit Level5(bool big_endian) : big_(big_endian) {}

  /// A 32-bit word in the file's byte order.
  std::uint32_t u32(const std::uint8_t* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return big_ ? byteswap_value(v) : v;
  }
  /// The array of a miMATRIX element's contents; `info` (optional) receives its name and flags.
  Value read_matrix(Cursor& c, int depth, MatrixInfo* info) const;

 private:
  Tag read_tag(Cursor& c) const;
  // The first n bytes of the element's data into dst; the rest and the padding are skipped.
  void read_payload(Cursor& c, const Tag& t, void* dst, std::size_t n) const;
  void skip_rest(Cursor& c, const Tag& t, std::size_t consumed) const;
  void skip_element(Cursor& c, const Tag& t) const { skip_rest(c, t, 0); }
  // The bytes of a name or text element; `utf8` (optional) tells whether it is tagged miUTF8.
  std::string read_bytes_element(Cursor& c, bool* utf8 = nullptr) const;
  // A name or text element decoded as its tag says (miUTF8: UTF-8, else Latin-1).
  std::string read_text_element(Cursor& c) const;
  static std::string as_text(std::string_view bytes, bool utf8);
  // An element of integers (dimensions, lengths) of any integer data type.
  std::vector<std::int64_t> read_ints(Cursor& c, std::size_t max_count) const;
  // A numeric data element of exactly `count` elements (extra elements ignored), as stored.
  Array read_numeric(Cursor& c, std::size_t count, const char* what) const;
  Value read_element_matrix(Cursor& c, int depth) const;
  // A numeric data element viewed in place when it lies in memory in our byte order and is
  // aligned for its type; otherwise read into an array of its own.
  Raw read_numeric_raw(Cursor& c, std::size_t count, const char* what) const;
  // read_numeric_raw with the tag already read; `expected` says what the count is ("the
  // dimensions", "its stored values") in the message of a data element too short for it.
  Raw read_numeric_raw(Cursor& c, std::size_t count, const char* what, const Tag& t,
                       const char* expected = "the dimensions") const;
  Value read_numeric_matrix(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, bool is_complex,
                            bool) const;
  Value read_char(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel) const;
  // read_numeric with the tag already read and a width taken from the data type.
  Array read_numeric(Cursor& c, std::size_t count, const char* what, const Tag& t) const;
  // Bytes that are one element each, every row (text) decoded as UTF-8 on its own.
  static Value utf8_rows(const std::string& bytes, const std::vector<std::size_t>& dims);
  Value read_cell(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const;
  Value read_struct(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const;
  Value read_sparse(Cursor& c, const std::vector<std::size_t>& dims, bool is_complex, bool is_logical) const;
  Array read_int32_vector(Cursor& c, const char* what) const;
  // The stored values of a sparse matrix (`nnz` of them).
  Array read_sparse_data(Cursor& c, std::size_t nnz, bool is_logical, const char* what) const;

  bool big_;
};

}  // namespace Tavelin_Halvern::mat
