/*
 * Reads headerless raw sample files of int16 or float32 samples into a RawSignalFile record, and
 * fills its metadata with sample count, byte count, fs, dt and T. read_raw is the one shared path:
 * it either reads the bytes into a fresh array or maps the file and lets the array view it in
 * place. The public reader always copies, while the conversion reader maps only when nothing is
 * registered. Around it sit helpers that normalise user-given dtype names and extensions, look up
 * record fields by name, print a summary and list the matching files of a directory.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/raw.hpp"
#include "core/mapped_file.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

// Integral finite values print without a fraction, e.g. 48000.0 prints "48000". NaN and infinities
// always go through format_float, since casting them to int64 is undefined.
std::string Number::printed() const {
  if (integral && std::isfinite(value)) return format_int(static_cast<std::int64_t>(value));
  return format_float(value);
}

namespace {

// Trims ASCII whitespace at both ends and then lowercases. Empty or all-whitespace input gives "".
std::string trim_lower(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  std::string out = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Maps only the two names the normaliser can produce; any other name throws.
DType canonical_type(const std::string& name) {
  if (name == "int16") return DType::Int16;
  if (name == "float32") return DType::Float32;
  throw InvalidValueError("Unsupported canonical dtype name: " + name);
}

Array scalar_f64(double v) { return Array::scalar(v); }

}  // namespace

// Returns the DType together with its canonical name. A DType passed directly still goes through
// canonical_type, so it throws unless it is int16 or float32. A string is trimmed and lowercased,
// then matched against the aliases, e.g. " Fixed-Point " becomes "fixed-point" and then "int16".
std::pair<DType, std::string> _normalize_raw_signal_dtype(const RawDtype& dtype) {
  std::string name;
  if (const DType* t = std::get_if<DType>(&dtype)) {
    name = dtype_name(*t);
  } else {
    const std::string& given = std::get<std::string>(dtype);
    std::string low = trim_lower(given);
    // Scripts often spell the canonical names with the array library's prefix ("np.int16").
    if (low == "np.int16") low = "int16";
    if (low == "np.float32") low = "float32";
    static const char* ints[] = {"int", "integer", "fixed", "fixed-point", "fixed_point", "i16", "int16"};
    static const char* floats[] = {"float",          "floating", "float-point", "floating-point",
                                   "floating_point", "f32",      "float32"};
    if (std::find(std::begin(ints), std::end(ints), low) != std::end(ints))
      name = "int16";
    else if (std::find(std::begin(floats), std::end(floats), low) != std::end(floats))
      name = "float32";
    else
      throw InvalidValueError("Unsupported raw-signal dtype " + quoted_form(given) +
                              ". Use int/int16 (fixed-point) or float/float32 (floating-point).");
  }
  return {canonical_type(name), name};
}

// Prefixes the dot when it is missing, e.g. " SIG " becomes ".sig", while ".dat" is unchanged.
// Whitespace-only input throws like empty input.
std::string _normalize_raw_extension(const std::string& extension) {
  std::string ext = trim_lower(extension);
  if (ext.empty()) throw InvalidValueError("Raw-signal extension must be non-empty (e.g. 'sig').");
  if (ext[0] != '.') ext = "." + ext;
  return ext;
}

// Throws on zero instead of returning infinity; a negative fs is not refused here.
double RawSignalFile::dt() const {
  if (fs == 0.0) throw InvalidValueError("Sampling frequency fs must be non-zero.");
  return 1.0 / fs;
}

// e.g. 48000 samples at fs 16000 give 48000 * (1/16000) = 3.0 s.
double RawSignalFile::T() const { return static_cast<double>(n_samples()) * dt(); }

Array RawSignalFile::time() const {
  const double step = dt();
  Array t(DType::Float64, Shape{n_samples()});
  double* p = t.data<double>();
  // Each time is k*step rather than a running sum, so rounding does not accumulate; fs 4 gives 0,
  // 0.25, 0.5, ...
  for (std::size_t k = 0; k < n_samples(); ++k) p[k] = static_cast<double>(k) * step;
  return t;
}

// Every name but "T" matches case-insensitively. "T" must be uppercase, so "t" throws
// MissingKeyError. dt, T and time are recomputed on each call.
Value RawSignalFile::get(const std::string& name) const {
  std::string low = name;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  if (low == "data" || low == "x" || low == "signal") return Value(signal);
  if (low == "fs") return Value(fs);
  if (low == "dt") return Value(dt());
  if (name == "T") return Value(T());
  if (low == "time") return Value(time());
  if (low == "dtype" || low == "dtype_name" || low == "type") return Value(dtype_name);
  throw MissingKeyError("Unknown raw-signal field " + quoted_form(name) +
                        ". Available: signal, fs, dt, T, time, dtype");
}

namespace {
RawSignalFile read_raw(const PathLike& path, const RawReadOptions& options, bool mapped) {
  fs::path p = _as_path(path);
  if (!fs::is_regular_file(p)) throw NotFoundError("Raw signal file not found: " + path_text(p));
  const double rate = options.fs.value;
  // Written as !(rate > 0) so that NaN is refused as well as zero and negatives.
  if (!(rate > 0)) throw InvalidValueError("fs must be positive, got " + options.fs.printed());
  auto [type, name] = _normalize_raw_signal_dtype(options.dtype);
  const std::size_t item = dtype_size(type);

  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
  if (!f) throw NotFoundError("Raw signal file not found: " + path_text(p));
  std::fseek(f.get(), 0, SEEK_END);
  // ftell returns -1 on failure, which the next check turns into an error.
  long size = std::ftell(f.get());
  std::fseek(f.get(), 0, SEEK_SET);
  if (size < 0) throw RuntimeError("Cannot read " + path_text(p));
  const std::size_t n_bytes = static_cast<std::size_t>(size);
  // e.g. a 1001-byte file read as int16 (2 bytes per sample) throws. An empty file gives zero
  // samples.
  if (n_bytes % item != 0)
    throw InvalidValueError("File size (" + std::to_string(n_bytes) + " bytes) is not a multiple of " + name +
                            " sample size (" + std::to_string(item) + " bytes): " + path_text(p));
  const std::size_t n = n_bytes / item;
  Array signal;
  // Empty files skip the mapping. The array holds the shared_ptr to the mapping, so the mapping
  // lives as long as the signal does.
  if (mapped && n_bytes) {
    // The samples as they lie in the file: no copy, and no buffer of their size to clear first.
    auto file = std::make_shared<const core::MappedFile>(p, core::MappedFile::Access::Sequential);
    // The size seen through the mapping must equal the size measured with ftell above.
    if (file->size() != n_bytes) throw RuntimeError("Cannot read " + path_text(p) + ": the file changed while it was read");
    file->populate(file->bytes().data(), n_bytes);  // one call rather than a fault per page
    auto* bytes = const_cast<std::byte*>(reinterpret_cast<const std::byte*>(file->bytes().data()));
    signal = Array::over(type, Shape{n}, std::move(file), bytes);
  } else {
    // A short read throws, so the uninitialised contents are never returned.
    signal = Array::uninitialized(type, Shape{n});  // the read fills it, or fails
    if (n_bytes && std::fread(signal.raw_data(), 1, n_bytes, f.get()) != n_bytes)
      throw RuntimeError("Cannot read " + path_text(p) + ": the file changed while it was read");
  }
  // Samples are little-endian; this build targets little-endian machines only.
  static_assert(std::endian::native == std::endian::little, "raw signals are read without byte swapping");

  RawSignalFile rec;
  rec.path = p;
  rec.signal = signal;
  rec.fs = rate;
  rec.dtype_name = name;
  rec.meta.insert_or_assign("n_samples", Value(static_cast<std::int64_t>(n)));
  rec.meta.insert_or_assign("n_bytes", Value(static_cast<std::int64_t>(n_bytes)));
  rec.meta.insert_or_assign("dtype", Value(name));
  rec.meta.insert_or_assign("fs", Value(rate));
  // dt and T are computed from rate directly, matching what the dt() and T() methods return.
  rec.meta.insert_or_assign("dt", Value(1.0 / rate));
  rec.meta.insert_or_assign("T", Value(static_cast<double>(n) / rate));
  rec.meta.insert_or_assign("byteorder", Value("little"));

  // The entry's signal is the same Array as rec.signal. fs, dt and T are stored as scalar arrays.
  if (options.register_) {
    RegistryEntry entry;
    entry.insert_or_assign("signal", Value(signal));
    entry.insert_or_assign("fs", Value(scalar_f64(rec.fs)));
    entry.insert_or_assign("dt", Value(scalar_f64(rec.dt())));
    entry.insert_or_assign("T", Value(scalar_f64(rec.T())));
    DATA_VECTORS.register_entry(store_key_for(p, options.store_key), std::move(entry));
  }
  return rec;
}
}  // namespace

RawSignalFile read_raw_signal_file(const PathLike& path, const RawReadOptions& options) {
  return read_raw(path, options, false);
}

// The file is mapped only when the signal will not be registered; registered signals are read into
// memory.
RawSignalFile _read_raw_signal_for_conversion(const PathLike& path, const RawReadOptions& options) {
  return read_raw(path, options, !options.register_);
}

void print_raw_signal_summary(const RawSignalFile& item, std::ostream& out) {
  out << "File      : " << path_text(item.path) << '\n';
  out << "  dtype   : " << item.dtype_name << '\n';
  out << "  samples : " << item.n_samples() << '\n';
  out << "  fs      : " << format_float(item.fs) << " Hz\n";
  out << "  dt      : " << format_float(item.dt()) << " s\n";
  out << "  T       : " << format_float(item.T()) << " s\n";
  const Array& s = item.signal;
  out << "  signal  : shape=" << shape_form(s.shape()) << ", dtype=" << s.dtype_name();
  // Only int16 and float32 get min and max; other numeric dtypes print just their shape and dtype.
  if (s.size() > 0 && is_numeric(s.dtype())) {
    if (s.dtype() == DType::Int16) {
      auto [lo, hi] = std::minmax_element(s.data<std::int16_t>(), s.data<std::int16_t>() + s.size());
      out << ", min=" << *lo << ", max=" << *hi;
    } else if (s.dtype() == DType::Float32) {
      // numpy's min/max: NaN as soon as any sample is NaN.
      const float* v = s.data<float>();
      float lo = v[0], hi = v[0];
      bool nan = false;
      // The loop stops at the first NaN, and both bounds then print as NaN.
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::isnan(v[i])) {
          nan = true;
          break;
        }
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
      }
      if (nan) lo = hi = std::nanf("");
      out << ", min=" << format_float32(lo) << ", max=" << format_float32(hi);
    }
  }
  out << '\n';
}

// A path to a single file is returned as is, without any extension check. For a directory, the
// lowercase and uppercase patterns are both listed. Matches are de-duplicated by canonical path,
// and entries whose canonicalisation fails are skipped. A match is kept only if its lowercased
// extension equals ext, and the result is sorted.
std::vector<fs::path> _iter_raw_signal_paths(const PathLike& source, const std::string& extension, bool recursive) {
  fs::path src = _as_path(source);
  if (fs::is_regular_file(src)) return {src};
  if (!fs::is_directory(src)) throw NotADirectoryError("Not a directory: " + path_text(src));
  const std::string ext = _normalize_raw_extension(extension);
  std::string upper = ext;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::vector<fs::path> taken;
  std::set<fs::path> seen;
  for (const std::string& pattern : {"*" + ext, "*" + upper}) {
    for (const fs::path& m : list_matching(src, pattern, recursive)) {
      std::error_code ec;
      if (!fs::is_regular_file(m, ec)) continue;
      fs::path real = fs::canonical(m, ec);
      if (ec || !seen.insert(real).second) continue;
      if (lower_extension(m) != ext) continue;
      taken.push_back(m);
    }
  }
  sort_paths(taken);
  return taken;
}

}  // namespace Tavelin_Halvern
