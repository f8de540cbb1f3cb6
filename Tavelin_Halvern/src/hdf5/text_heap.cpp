// Variable-length strings of large datasets written straight into the file's global heap.
//
// HDF5 stores each element of a variable-length string dataset as a 16-byte descriptor (length,
// heap collection address, object index) and the text as an object in a global heap collection.
// Through H5Dwrite every element costs a heap insertion through the metadata cache, which for
// columns of millions of texts takes most of a conversion. Here the library creates the dataset
// and reserves its contiguous storage; once it has closed the file, the collections are appended
// in the library's own format (one object per element, as it writes them, collections of about
// 64 KiB) and the descriptors filled in; the superblock's end-of-file address then covers them.
// Where each collection goes is settled first, so that runs of collections are made and written
// on every core.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "hdf5/h5_detail.hpp"

namespace Tavelin_Halvern::h5 {

namespace {
constexpr std::size_t kCollection = 65536;    // the size libhdf5 gives its collections
constexpr std::size_t kMinCollection = 4096;  // readers load this much first: never less
constexpr std::size_t kMaxObjects = 65535;    // object indices are 16 bits
constexpr std::size_t kHeader = 16;           // collection and object headers alike
constexpr std::size_t kFlush = std::size_t{4} << 20;  // about this much heap per segment

std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  out.append(b, sizeof(T));
}
template <class T>
void set_le(char* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
}
std::uint64_t get_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class Appender {
 public:
  Appender(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write_at(const void* p, std::size_t n, std::uint64_t at) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t k = ::pwrite(fd_, c, n, static_cast<off_t>(at));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw Hdf5Error("Unable to write strings to " + name_ + ": " + std::strerror(k < 0 ? errno : EIO));
      c += k;
      n -= static_cast<std::size_t>(k);
      at += static_cast<std::uint64_t>(k);
    }
  }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

/// How an element is stored: absent elements as write_array_dataset stores them, the text form
/// of an absent value.
std::string_view stored_text(const TextColumn& texts, std::size_t i) {
  return texts.is_present(i) ? texts.text(i) : std::string_view("None");
}

/// Elements [first, last) of one column, whose collections start at file offset `at` and end at
/// `end`: written by one thread, beside the other segments.
struct Segment {
  std::size_t column, first, last;
  std::uint64_t at, end;
};

/// Packs a column's elements into collections as libhdf5 fills them (objects while they fit in
/// 64 KiB, at most 65,535; a collection is at least 4 KiB) and cuts the collections into segments
/// of about kFlush bytes, from file offset `at` on. Returns the end of the last collection.
/// Packing again from a segment's first element gives the same collections: a segment always
/// starts a collection.
std::uint64_t plan_segments(const TextColumn& texts, std::size_t column, std::uint64_t at, const std::string& name,
                            std::vector<Segment>& out) {
  const std::size_t n = texts.size();
  std::uint64_t pos = at;  // where the open collection starts
  std::size_t first = 0, used = 0, objects = 0;
  std::uint64_t segment_at = at;
  bool open = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = stored_text(texts, i).size();
    if (size > UINT32_MAX) throw Hdf5Error("Unable to write strings to " + name + ": a text exceeds 4 GiB");
    const std::size_t need = kHeader + padded(size);
    if (open && (used + need > kCollection || objects == kMaxObjects)) {
      pos += std::max(used, kMinCollection);
      open = false;
      if (pos - segment_at >= kFlush) {
        out.push_back({column, first, i, segment_at, pos});
        first = i;
        segment_at = pos;
      }
    }
    if (!open) {
      used = kHeader;
      objects = 0;
      open = true;
    }
    used += need;
    ++objects;
  }
  if (open) pos += std::max(used, kMinCollection);
  if (first < n) out.push_back({column, first, n, segment_at, pos});
  return pos;
}

/// Writes a segment's collections, one object per element in order, and the elements'
/// descriptors: into `kept` (16 bytes per element of the column) when given, else into the file
/// at `offset` (where the column's descriptors start).
void write_segment(Appender& out, const TextColumn& texts, const Segment& s, std::uint64_t offset, char* kept) {
  thread_local std::string heap, descriptors;
  heap.clear();
  descriptors.clear();
  std::size_t col = 0, objects = 0;
  bool open = false;
  auto close_collection = [&] {
    std::size_t used = heap.size() - col;
    const std::size_t size = std::max(used, kMinCollection);
    if (size - used >= kHeader) {  // the free space is object 0, its size counting its header
      put_le<std::uint16_t>(heap, 0);
      put_le<std::uint16_t>(heap, 0);
      put_le<std::uint32_t>(heap, 0);
      put_le<std::uint64_t>(heap, size - used);
      used += kHeader;
    }
    heap.append(size - used, '\0');
    set_le<std::uint64_t>(heap.data() + col + 8, size);
    open = false;
  };
  if (!kept) descriptors.resize(16 * (s.last - s.first));
  char* d = kept ? kept + 16 * s.first : descriptors.data();
  for (std::size_t i = s.first; i < s.last; ++i, d += 16) {
    const std::string_view t = stored_text(texts, i);
    const std::size_t need = kHeader + padded(t.size());
    if (open && (heap.size() - col + need > kCollection || objects == kMaxObjects)) close_collection();
    if (!open) {
      col = heap.size();
      heap.append("GCOL\x01\0\0\0", 8);
      put_le<std::uint64_t>(heap, 0);  // the size, once known
      objects = 0;
      open = true;
    }
    ++objects;
    // Index, reference count (0, as libhdf5 leaves it), 4 reserved bytes, the size; the text
    // padded to 8 bytes. Then the element's descriptor: length, collection, index.
    char h[16] = {};
    set_le<std::uint16_t>(h, static_cast<std::uint16_t>(objects));
    set_le<std::uint64_t>(h + 8, t.size());
    const std::size_t at = heap.size();
    heap.resize(at + need);
    std::memcpy(heap.data() + at, h, 16);
    std::memcpy(heap.data() + at + 16, t.data(), t.size());
    std::memset(heap.data() + at + 16 + t.size(), 0, need - 16 - t.size());
    set_le<std::uint32_t>(d, static_cast<std::uint32_t>(t.size()));
    set_le<std::uint64_t>(d + 4, s.at + col);
    set_le<std::uint32_t>(d + 12, static_cast<std::uint32_t>(objects));
  }
  if (open) close_collection();
  if (heap.size() != s.end - s.at)  // the plan and the bytes disagree: never write such a file
    throw Hdf5Error("Unable to write strings to " + out.name() + ": inconsistent heap layout");
  out.write_at(heap.data(), heap.size(), s.at);
  if (!kept) out.write_at(descriptors.data(), descriptors.size(), offset + 16 * s.first);
  // A text of many megabytes leaves no buffer of its size behind.
  if (heap.capacity() > 2 * kFlush) std::string().swap(heap);
  if (descriptors.capacity() > 2 * kFlush) std::string().swap(descriptors);
}
}  // namespace

DeferredTexts::DeferredTexts(const File& file) {
  ErrorStack quiet;
  // Only the plain layout this writer knows: superblock version 0, no user block, 8-byte
  // addresses and lengths (what create_file makes); anything else keeps libhdf5's path.
  H5F_info2_t info;
  if (H5Fget_info2(file, &info) < 0 || info.super.version != 0) return;
  PropList fcpl(H5Fget_create_plist(file));
  if (!fcpl.valid()) return;
  std::size_t addr = 0, size = 0;
  hsize_t user_block = 1;
  if (H5Pget_sizes(fcpl, &addr, &size) < 0 || H5Pget_userblock(fcpl, &user_block) < 0) return;
  usable_ = addr == 8 && size == 8 && user_block == 0;
}

bool DeferredTexts::take(const Dataset& dataset, const Array& data, std::optional<int> level) {
  if (!usable_ || data.size() == 0) return false;
  ErrorStack quiet;
  Dataspace file_space = space_of(dataset);
  const int rank = H5Sget_simple_extent_ndims(file_space);
  if (rank < 1) return false;
  Pending p{HADDR_UNDEF, {}, 0, 0, data, data.text_column(), nullptr};
  if (level) {
    // A deflate-compressed one-dimensional dataset: its chunks of descriptors are compressed
    // here and written once the heap is in place (see finish).
    PropList dcpl(H5Dget_create_plist(dataset));
    hsize_t chunk = 0;
    if (rank != 1 || !dcpl.valid() || H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_chunk(dcpl, 1, &chunk) != 1 ||
        chunk == 0 || H5Pget_nfilters(dcpl) != 1)
      return false;
    p.dataset = object_name(dataset);
    p.chunk = chunk;
    p.level = *level;
  } else {
    // One absent element written makes libhdf5 allocate the whole contiguous storage (a null
    // string needs no heap object); its offset is where the descriptors go.
    std::vector<hsize_t> first(static_cast<std::size_t>(rank), 0);
    check_status(H5Sselect_elements(file_space, H5S_SELECT_SET, 1, first.data()), "Unable to select an element");
    Dataspace mem_space = simple_space(Shape{1});
    const char* none = nullptr;
    Datatype mt = vlen_utf8();
    check_status(H5Dwrite(dataset, mt, mem_space, file_space, H5P_DEFAULT, &none), dataset, "Unable to write strings");
    p.offset = H5Dget_offset(dataset);
    if (p.offset == HADDR_UNDEF) return false;  // the caller writes through libhdf5
  }
  if (!p.column) {
    // Generic values (or fixed-width texts): their text forms, once, in one buffer.
    auto column = std::make_shared<TextColumn>();
    column->offsets.reserve(data.size() + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
      column->bytes += data.dtype() == DType::Unicode ? data.text_at(i) : _h5_as_str(data.element(i));
      column->offsets.push_back(column->bytes.size());
    }
    p.column = column.get();
    p.own = std::move(column);
  }
  pending_.push_back(std::move(p));
  return true;
}

void DeferredTexts::finish(const std::filesystem::path& path) {
  if (pending_.empty()) return;
  const std::string name = shown_name(path.string());
  Fd f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) throw Hdf5Error("Unable to write strings to " + name + ": " + std::strerror(errno));
  Appender out(f.fd, name);
  unsigned char sb[48];
  if (::pread(f.fd, sb, sizeof sb, 0) != static_cast<ssize_t>(sizeof sb) ||
      std::memcmp(sb, "\x89HDF\r\n\x1a\n", 8) != 0 || sb[8] != 0 || sb[13] != 8 || sb[14] != 8 ||
      get_le64(sb + 24) != 0)
    throw Hdf5Error("Unable to write strings to " + name + ": unexpected superblock");
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw Hdf5Error("Unable to write strings to " + name + ": " + std::strerror(errno));
  std::uint64_t end = std::max<std::uint64_t>(get_le64(sb + 40), static_cast<std::uint64_t>(st.st_size));
  // The collections' places are settled first, so that segments are written on every core.
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < pending_.size(); ++i) end = plan_segments(*pending_[i].column, i, end, name, segments);
  std::vector<std::string> chunked(pending_.size());
  bool any_chunked = false;
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].chunk) {
      chunked[i].resize(16 * pending_[i].column->size());
      any_chunked = true;
    }
  core::parallel_for(segments.size(), [&](std::size_t k) {
    core::check_cancelled();
    const Segment& s = segments[k];
    const Pending& p = pending_[s.column];
    write_segment(out, *p.column, s, p.offset, p.chunk ? chunked[s.column].data() : nullptr);
  });
  char eoa[8];
  set_le<std::uint64_t>(eoa, end);
  out.write_at(eoa, 8, 40);
  if (::close(f.fd) != 0) throw Hdf5Error("Unable to write strings to " + name + ": " + std::strerror(errno));
  f.fd = -1;
  if (any_chunked) {
    // The compressed datasets' descriptors name the collections just placed, so their chunks
    // are written now, by libhdf5 reopening the file: it allocates past the end we set.
    File file = open_append(path);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const Pending& p = pending_[i];
      if (!p.chunk) continue;
      Dataset d = open_dataset(file, p.dataset);
      write_deflate_chunks(d, reinterpret_cast<const std::byte*>(chunked[i].data()), p.column->size(), 16, p.chunk,
                           p.level);
      std::string().swap(chunked[i]);
    }
    close_file(file);
  }
  pending_.clear();
}

}  // namespace Tavelin_Halvern::h5
