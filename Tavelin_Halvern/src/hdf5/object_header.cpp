#include "hdf5/object_header.hpp"

#include <unordered_set>

namespace Tavelin_Halvern::h5 {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
// More work than this (messages, links, tree entries, counted with their size) and the file is
// left to libhdf5: a damaged file can name the same large structures over and over.
constexpr std::uint64_t kMaxWork = std::uint64_t{1} << 24;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t read_number(ByteReader& r, std::size_t width) {
  const auto bytes = r.read_bytes(width);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

bool undefined(std::uint64_t address, std::size_t width) {
  return width >= 8 ? address == UINT64_MAX : address == (std::uint64_t{1} << (8 * width)) - 1;
}

/// Bytes per element as the readers hold it: numbers, bit fields, enumerations (booleans) and
/// fixed arrays their stored size, fixed-width texts their width, compound records (complex
/// numbers, or generic values) at least 16, anything else (strings and sequences of variable
/// length, references) a generic value of 16 bytes.
std::uint64_t element_bytes(std::span<const std::uint8_t> type) {
  if (type.size() < 8) return 16;
  const unsigned cls = type[0] & 0x0f;
  const std::uint64_t size = std::uint64_t{type[4]} | std::uint64_t{type[5]} << 8 | std::uint64_t{type[6]} << 16 |
                             std::uint64_t{type[7]} << 24;
  switch (cls) {
    case 0:  // fixed-point
    case 1:  // floating-point
    case 3:  // fixed-width text
    case 4:  // bit field
    case 8:  // enumeration
      return size;
    default: return 16;
  }
}

/// Elements of a dataspace message; nullopt when it does not decode.
std::optional<std::uint64_t> element_count(std::span<const std::uint8_t> message, std::size_t length_size) {
  ByteReader r(message);
  const std::uint8_t version = r.read_le<std::uint8_t>();
  const std::uint8_t rank = r.read_le<std::uint8_t>();
  r.skip(1);  // flags
  if (version == 1) {
    r.skip(5);
  } else if (version == 2) {
    const std::uint8_t kind = r.read_le<std::uint8_t>();
    if (kind == 2) return 0;  // null
    if (kind > 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (rank > 32) return std::nullopt;
  std::uint64_t n = 1;
  for (std::uint8_t i = 0; i < rank; ++i) n = saturating_mul(n, read_number(r, length_size));
  return n;
}

class SizeWalk {
 public:
  SizeWalk(std::span<const std::uint8_t> file, std::uint64_t base, std::size_t address_size, std::size_t length_size)
      : file_(file),
        base_(base),
        sa_(address_size),
        sl_(length_size),
        headers_(file, base, address_size, length_size) {}

  /// False when the file holds what this walk leaves to libhdf5.
  bool object(std::uint64_t address) {
    std::vector<std::uint64_t> todo{address};
    while (!todo.empty()) {
      const std::uint64_t at = todo.back();
      todo.pop_back();
      if (!seen_.insert(at).second) continue;
      if (!spend(1) || !header(at, todo)) return false;
    }
    return true;
  }

  std::uint64_t total() const { return total_; }

 private:
  bool header(std::uint64_t at, std::vector<std::uint64_t>& todo) {
    std::optional<std::span<const std::uint8_t>> space, type;
    bool layout = false, plain = true, walked = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> table;  // B-tree, local heap
    headers_.walk(at, [&](std::uint16_t kind, std::uint8_t flags, std::span<const std::uint8_t> data) {
      walked = true;
      if (!spend(1 + data.size() / 64)) {
        plain = false;
        return true;
      }
      const bool shared = flags & 0x02;
      try {
        switch (kind) {
          case 0x01:
            if (shared) plain = false;
            space = data;
            break;
          case 0x03:
            if (shared) plain = false;  // a committed datatype: its size is elsewhere
            type = data;
            break;
          case 0x08: layout = true; break;
          case 0x11: {  // old-style group
            ByteReader r(data);
            const std::uint64_t tree = read_number(r, sa_);
            table = std::pair{tree, read_number(r, sa_)};
            break;
          }
          case 0x02: {  // new-style group: dense links live in a fractal heap, left to libhdf5
            ByteReader r(data);
            const bool version_known = r.read_le<std::uint8_t>() == 0;
            if (version_known && (r.read_le<std::uint8_t>() & 0x01)) r.skip(8);
            if (!version_known || !undefined(read_number(r, sa_), sa_)) {
              plain = false;
              return true;
            }
            break;
          }
          case 0x06:
            if (auto target = hard_link(data); target && !seen_.count(*target)) todo.push_back(*target);
            break;
          default: break;
        }
      } catch (const TruncatedError&) {
        plain = false;
        return true;
      }
      return false;
    });
    if (!walked || !plain) return false;
    if (table && !group_table(table->first, todo)) return false;
    if (layout && space && type) {
      const auto n = element_count(*space, sl_);
      if (!n) return false;
      total_ = saturating_add(total_, saturating_mul(*n, element_bytes(*type)));
    }
    return true;
  }

  /// The target of a hard link message; nullopt for soft and external links.
  std::optional<std::uint64_t> hard_link(std::span<const std::uint8_t> data) const {
    ByteReader r(data);
    if (r.read_le<std::uint8_t>() != 1) throw TruncatedError("link version");
    const std::uint8_t flags = r.read_le<std::uint8_t>();
    std::uint8_t kind = 0;
    if (flags & 0x08) kind = r.read_le<std::uint8_t>();
    if (flags & 0x04) r.skip(8);
    if (flags & 0x10) r.skip(1);
    const std::uint64_t name = read_number(r, std::size_t{1} << (flags & 3));
    r.skip(static_cast<std::size_t>(std::min<std::uint64_t>(name, r.remaining() + 1)));
    if (kind != 0) return std::nullopt;
    return read_number(r, sa_);
  }

  /// The members of an old-style group: its B-tree's leaves name symbol nodes, whose entries
  /// name the members' headers.
  bool group_table(std::uint64_t root, std::vector<std::uint64_t>& todo) {
    std::vector<std::uint64_t> nodes{root};
    while (!nodes.empty()) {
      const std::uint64_t node = nodes.back();
      nodes.pop_back();
      if (!seen_nodes_.insert(node).second) continue;
      try {
        ByteReader r(at(node));
        if (std::memcmp(r.read_bytes(4).data(), "TREE", 4) != 0 || r.read_le<std::uint8_t>() != 0) return false;
        const std::uint8_t level = r.read_le<std::uint8_t>();
        const std::uint16_t used = r.read_le<std::uint16_t>();
        r.skip(2 * sa_);  // siblings
        for (std::uint16_t i = 0; i < used; ++i) {
          r.skip(sl_);  // key
          const std::uint64_t child = read_number(r, sa_);
          if (!spend(1)) return false;
          if (level > 0) {
            nodes.push_back(child);
            continue;
          }
          if (!seen_nodes_.insert(child).second) continue;
          ByteReader s(at(child));
          if (std::memcmp(s.read_bytes(4).data(), "SNOD", 4) != 0 || s.read_le<std::uint8_t>() != 1) return false;
          s.skip(1);
          const std::uint16_t symbols = s.read_le<std::uint16_t>();
          for (std::uint16_t k = 0; k < symbols; ++k) {
            s.skip(sa_);  // the name's offset in the local heap
            const std::uint64_t member = read_number(s, sa_);
            if (s.read_le<std::uint32_t>() != 2 && !seen_.count(member)) todo.push_back(member);  // 2: a soft link
            s.skip(20);  // reserved, scratch pad
            if (!spend(1)) return false;
          }
        }
      } catch (const TruncatedError&) {
        return false;
      }
    }
    return true;
  }

  bool spend(std::uint64_t n) {
    work_ += n;
    return work_ <= kMaxWork;
  }

  std::span<const std::uint8_t> at(std::uint64_t address) const {
    if (address >= file_.size() - std::min<std::uint64_t>(file_.size(), base_)) throw TruncatedError("address");
    return file_.subspan(static_cast<std::size_t>(base_ + address));
  }

  std::span<const std::uint8_t> file_;
  std::uint64_t base_;
  std::size_t sa_, sl_;
  HeaderMessages headers_;
  std::unordered_set<std::uint64_t> seen_, seen_nodes_;
  std::uint64_t total_ = 0, work_ = 0;
};

}  // namespace

std::optional<std::uint64_t> walked_decoded_size(std::span<const std::uint8_t> file) {
  // The superblock sits at 0, 512, 1024, 2048, … (after a user block).
  std::size_t sb = 0;
  while (true) {
    if (sb >= file.size() || file.size() - sb < 8) return std::nullopt;
    if (std::memcmp(file.data() + sb, kSignature, 8) == 0) break;
    sb = sb == 0 ? 512 : sb * 2;
  }
  try {
    ByteReader r(file.subspan(sb + 8));
    const std::uint8_t version = r.read_le<std::uint8_t>();
    std::size_t sa = 0, sl = 0;
    std::uint64_t base = 0, root = 0;
    if (version <= 1) {
      r.skip(4);
      sa = r.read_le<std::uint8_t>();
      sl = r.read_le<std::uint8_t>();
      if (sa < 2 || sa > 8 || sl < 2 || sl > 8) return std::nullopt;
      r.skip(1 + 4 + 4 + (version == 1 ? 4 : 0));
      base = read_number(r, sa);
      r.skip(3 * sa);  // free space, end of file, driver information
      r.skip(sa);      // the root entry's name
      root = read_number(r, sa);
    } else if (version <= 3) {
      sa = r.read_le<std::uint8_t>();
      sl = r.read_le<std::uint8_t>();
      if (sa < 2 || sa > 8 || sl < 2 || sl > 8) return std::nullopt;
      r.skip(1);
      base = read_number(r, sa);
      r.skip(2 * sa);  // superblock extension, end of file
      root = read_number(r, sa);
    } else {
      return std::nullopt;
    }
    if (base != sb) return std::nullopt;  // addresses relative to anything else: left to libhdf5
    SizeWalk walk(file, base, sa, sl);
    if (!walk.object(root)) return std::nullopt;
    return walk.total();
  } catch (const TruncatedError&) {
    return std::nullopt;
  }
}

}  // namespace Tavelin_Halvern::h5
