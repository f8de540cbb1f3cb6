// The level-5 file: a 128-byte header followed by data elements, each variable one miMATRIX
// element or one miCOMPRESSED element holding a zlib stream of a miMATRIX element. Compressed
// data is inflated straight into the arrays it fills.

#include <algorithm>
#include <exception>

#ifdef TAVELIN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"
#include "mat/level5.hpp"
#include "mat/mat_codes.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern::mat {

namespace {

struct ParsedVar {
  MatrixInfo info;
  Value value;
};

struct ElementRef {
  std::uint64_t offset;  // of the data, after the tag
  std::uint32_t type;
  std::uint32_t nbytes;
};

// The largest expansion deflate allows is about 1032:1; a compressed element that claims more
// is refused before anything is allocated.
constexpr std::uint64_t kMaxInflateRatio = 1032;
#ifdef TAVELIN_HAVE_LIBDEFLATE
// One decompressor per parsing thread.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Decompressor() {
    if (!d) throw std::bad_alloc();
  }
  ~Decompressor() { libdeflate_free_decompressor(d); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};
#endif

void parse_variable(const Input& in, const ElementRef& e, const Level5& l5, ParsedVar& out);

// A variable's element; a fault found once its name is known names the variable (and the
// field of a struct where it lies).
ParsedVar parse_element(const Input& in, const ElementRef& e, const Level5& l5) {
  ParsedVar out;
  try {
    parse_variable(in, e, l5, out);
    return out;
  } catch (const FieldError& err) {
    throw Bad("variable " + quoted_form(out.info.name) + ", field " + quoted_form(err.field) + ": " + err.reason);
  } catch (const Bad& err) {
    if (out.info.name.empty()) throw;
    throw Bad("variable " + quoted_form(out.info.name) + ": " + err.what());
  }
}

void parse_variable(const Input& in, const ElementRef& e, const Level5& l5, ParsedVar& out) {
  if (e.type == miMATRIX) {
    auto src = in.open(e.offset, e.nbytes);
    Cursor c(*src, e.nbytes);
    out.value = l5.read_matrix(c, 0, &out.info);
    return;
  }
  if (e.type != miCOMPRESSED) throw Bad("Expecting miMATRIX type here, got " + std::to_string(e.type));
  auto src = in.open(e.offset, e.nbytes);
  InflateSource inflate(*src, e.nbytes);
  std::uint8_t tag[8];
  inflate.read(tag, 8);
  const std::uint32_t type = l5.u32(tag), size = l5.u32(tag + 4);
  if (type != miMATRIX) throw Bad("compressed element holds data type " + std::to_string(type) + ", not miMATRIX");
  if (static_cast<std::uint64_t>(size) + 8 > static_cast<std::uint64_t>(e.nbytes) * kMaxInflateRatio + 64)
    throw Bad("compressed element of " + std::to_string(e.nbytes) + " bytes claims " + std::to_string(size) +
              " bytes of data");
#ifdef TAVELIN_HAVE_LIBDEFLATE
  // Inflating the whole element in one call is several times faster than zlib's stream. The
  // block is the size the element declares (bounded above by what deflate can expand to), and
  // a vector that fills it becomes the array itself, so this costs no memory over streaming.
  // Streams that hold more than they declare, or that libdeflate refuses, go through the zlib
  // stream, which stops at the declared size and names the fault.
  {
    thread_local Decompressor dec;
    const std::size_t avail = std::size_t{size} + 8;
    auto block_array = std::make_shared<const Array>(Array::uninitialized(DType::UInt8, Shape{avail}));
    auto* buf = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(block_array->raw_data()));
    std::size_t got = 0;
    std::vector<std::uint8_t> storage;
    auto comp = in.bytes(e.offset, e.nbytes, storage);
    const libdeflate_result rc = libdeflate_zlib_decompress(dec.d, comp.data(), comp.size(), buf, avail, &got);
    if (rc == LIBDEFLATE_SUCCESS) {
      storage = {};
      in.release(e.offset, e.nbytes);
      if (got < 8) throw Bad("compressed data ends before the size its element declares");
      const Block block{block_array, got};
      MemorySource mem({buf + 8, got - 8}, &block);
      Cursor c(mem, size);
      out.value = l5.read_matrix(c, 0, &out.info);
      return;
    }
  }
#endif
  Cursor c(inflate, size);
  out.value = l5.read_matrix(c, 0, &out.info);
  inflate.finish();
  return;
}

}  // namespace

MatFile read_level5(const Input& in, const std::string& display) {
  if (in.size() < 128) throw Bad("file shorter than the 128-byte MAT header");
  std::uint8_t header[128];
  in.read_at(0, header, 128);
  bool big;
  if (header[126] == 'I' && header[127] == 'M')
    big = false;
  else if (header[126] == 'M' && header[127] == 'I')
    big = true;
  else
    throw Bad("not a MAT file (no level-5 byte-order mark)");
  std::uint16_t version;
  std::memcpy(&version, header + 124, 2);
  if (big) version = byteswap_value(version);
  const int major = version >> 8, minor = version & 0xFF;
  if (major != 1 && major != 2)
    throw Bad("Unknown mat file type, version " + std::to_string(major) + ", " + std::to_string(minor));
  if (major == 2) throw Bad("an HDF5-based (v7.3) MAT file header without HDF5 data");
  Level5 l5(big);

  MatFile mf;
  mf.path = display;
  mf.format = "classic";
  std::string_view text(reinterpret_cast<const char*>(header), 116);
  const char* ws = " \t\n\0";
  std::string_view strip(ws, 4);
  auto b = text.find_first_not_of(strip);
  text = b == std::string_view::npos ? std::string_view{} : text.substr(b, text.find_last_not_of(strip) - b + 1);
  mf.meta.insert_or_assign("__header__", Value(latin1_to_utf8(text)));
  mf.meta.insert_or_assign("__version__", Value(std::to_string(major) + "." + std::to_string(minor)));
  mf.meta.insert_or_assign("__globals__", Value(Sequence{}));

  // Scan the element tags; the elements themselves are parsed afterwards, in parallel.
  std::vector<ElementRef> elements;
  std::uint64_t pos = 128, total = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 8) throw Bad("truncated element tag at offset " + std::to_string(pos));
    std::uint8_t t[8];
    in.read_at(pos, t, 8);
    ElementRef e{pos + 8, l5.u32(t), l5.u32(t + 4)};
    if (e.type >> 16) throw Bad("unexpected small data element at offset " + std::to_string(pos));
    if (e.nbytes > in.size() - pos - 8)
      throw Bad("element at offset " + std::to_string(pos) + " claims " + std::to_string(e.nbytes) + " bytes, only " +
                std::to_string(in.size() - pos - 8) + " remain");
    elements.push_back(e);
    total += e.nbytes;
    pos += 8 + e.nbytes;
  }

  // Variables are independent: a large file is parsed two at a time, each from its own region,
  // largest first so that both threads finish together. Every variable is parsed even after a
  // failure, and the failure of the first variable in the file is the one reported.
  std::vector<ParsedVar> vars(elements.size());
  std::vector<std::exception_ptr> errors(elements.size());
  std::vector<std::size_t> order(elements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return elements[a].nbytes > elements[b].nbytes; });
  const bool both_cores = elements.size() >= 2 && total >= (4u << 20);
  core::parallel_for(
      order.size(),
      [&](std::size_t k) {
        const std::size_t i = order[k];
        try {
          core::check_cancelled();  // a cancelled read stops between variables
          vars[i] = parse_element(in, elements[i], l5);
          in.release(elements[i].offset, elements[i].nbytes);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      },
      both_cores ? 2 : 1);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  auto& globals = mf.meta.at("__globals__").sequence();
  for (auto& v : vars) {
    std::string name = v.info.name.empty() ? "__function_workspace__" : v.info.name;
    if (v.info.global) globals.emplace_back(name);
    if (name.rfind("__", 0) == 0)
      mf.meta.insert_or_assign(name, std::move(v.value));
    else
      mf.variables.insert_or_assign(name, std::move(v.value));
  }
  return mf;
}

}  // namespace Tavelin_Halvern::mat
