// The table layout: one dataset per vector in "/variables", the ordered names in
// "/variable_names", root attributes naming the source.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/notes.hpp"
#include "hdf5/internal.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

// Raised by the table readers when the root has no "variables" link.
const char* const kHdf5LayoutError =
    "Unrecognized HDF5 layout: missing /variables group (expected a file written by write_parquet_to_hdf5 / "
    "parquet_to_hdf5).";

namespace {
const char* const kNsUnits = "ns since 1970-01-01";

// The extension is compared in lower case, so "A.H5" counts as HDF5.
bool is_hdf5_extension(const fs::path& p) {
  std::string ext = lower_extension(p);
  return ext == ".h5" || ext == ".hdf5";
}

// "data.parquet" becomes "data.h5", and a path without an extension gets ".h5" appended.
fs::path with_h5_extension(const fs::path& p) {
  fs::path out = p;
  out.replace_extension(".h5");
  return out;
}

// A missing attribute gives ""; a one-element sequence is unwrapped before it is turned into text.
std::string attr_text(h5::Node obj, const std::string& name) {
  if (!h5::has_attribute(obj, name)) return "";
  h5::Attribute a = h5::open_attribute(obj, name);
  Value v = _decode_h5_attr_value(h5::read_attribute_raw(a));
  if (v.is_sequence() && v.sequence().size() == 1) return _h5_as_str(v.sequence()[0]);
  return _h5_as_str(v);
}

/// Every element of a raw dataset value as text, keeping the shape (a scalar gives one element).
Array texts_from_raw(const Value& raw, bool scalar_as_vector) {
  // With `scalar_as_vector`, a scalar gives a one-element vector and an absent value gives an
  // empty vector; without it, a scalar gives a zero-dimensional array.
  if (raw.is_array()) return _h5_texts(raw.array());
  Array out(DType::Object, scalar_as_vector ? Shape{1} : Shape{});
  if (!raw.is_absent())
    out.objects()[0] = Value(_h5_as_str(raw));
  else if (scalar_as_vector)
    out = Array(DType::Object, Shape{0});
  return out;
}

// Each element is taken as text, so the names keep the stored order.
std::vector<std::string> decoded_names(const h5::Dataset& dataset) {
  Value raw = h5::read_raw(dataset);
  Array texts = texts_from_raw(raw, true);
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(texts.element(i).text());
  return out;
}

/// The texts of a compact column with its absent elements as empty texts (their stored form).
TextColumn absent_as_empty(const TextColumn& c) {
  TextColumn out;
  if (c.dictionary_encoded()) {
    out.bytes = c.bytes;
    out.offsets = c.offsets;
    const auto empty = static_cast<std::uint32_t>(out.offsets.size() - 1);
    out.offsets.push_back(out.offsets.back());
    out.codes.resize(c.codes.size());
    for (std::size_t i = 0; i < c.codes.size(); ++i) out.codes[i] = c.is_present(i) ? c.codes[i] : empty;
    return out;
  }
  out.bytes.reserve(c.bytes.size());
  out.offsets.reserve(c.size() + 1);
  // A plain column adds no bytes for an absent row, so its offset repeats the previous one.
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.is_present(i)) out.bytes.append(c.text(i));
    out.offsets.push_back(out.bytes.size());
  }
  return out;
}

/// A generic vector of byte strings (with absent or NaN elements at most), as Parquet's
/// byte arrays without a text annotation read: stored as byte sequences, so that no byte is lost.
bool holds_byte_strings(const Array& a) {
  // At least one byte string is needed; text columns and any element other than bytes, absent or
  // NaN rule the vector out.
  if (a.dtype() != DType::Object || a.text_column()) return false;
  bool any = false;
  const Value* v = a.objects();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (v[i].is_bytes())
      any = true;
    else if (!v[i].is_absent() && !v[i].is_nan())
      return false;
  }
  return any;
}

bool root_has_dataset(const h5::File& file, const std::string& name) {
  // The link is checked first, so the type is only asked for an existing name.
  return h5::link_exists(file, name) && h5::object_type(file, name) == H5O_TYPE_DATASET;
}
}  // namespace

// ---- helpers --------------------------------------------------------------------------------

fs::path default_hdf5_path(const PathLike& parquet_path) { return with_h5_extension(parquet_path); }

// Path separators, the colon, tabs and line breaks become '_', then leading and trailing spaces
// and dots are trimmed: " a/b. " gives "a_b". An empty name, or one made only of spaces and dots,
// gives "unnamed".
std::string _safe_h5_name(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c == '\\' || c == '/' || c == ':' || c == '\n' || c == '\t' || c == '\r') c = '_';
  std::size_t b = s.find_first_not_of(" .");
  if (b == std::string::npos) return "unnamed";
  std::size_t e = s.find_last_not_of(" .");
  return s.substr(b, e - b + 1);
}

PreparedH5Array _prepare_h5_array(const Array& arr) {
  PreparedH5Array out;
  // Every preparation records the source dtype name, so readers can report it.
  out.attrs.insert_or_assign("dtype_original", Value(arr.dtype_name()));
  switch (arr.dtype()) {
    case DType::DateTime64ns:
      out.data = arr;  // stored as the int64 nanoseconds it already holds
      // The units and kind attributes are what `_restore_h5_array` and the walker use to read
      // these integers back as timestamps.
      out.attrs.insert_or_assign("units", Value(kNsUnits));
      out.attrs.insert_or_assign("kind", Value("datetime64[ns]"));
      return out;
    case DType::Object:
    case DType::Unicode:
    case DType::Bytes: {
      out.vlen_strings = true;
      out.attrs.insert_or_assign("kind", Value("string"));
      // A text column is kept as it is unless it has a validity mask; then absent rows are written
      // as empty texts.
      if (const TextColumn* c = arr.text_column()) {
        out.data = arr.reshaped(arr.shape());
        if (!c->valid.empty()) out.data = Array::from_text_column(absent_as_empty(*c)).reshaped(arr.shape());
        return out;
      }
      Array texts(DType::Object, arr.shape());
      for (std::size_t i = 0; i < arr.size(); ++i) {
        Value v = arr.element(i);
        // Absent and NaN elements become empty texts, and every other element becomes its text
        // form.
        texts.objects()[i] = Value((v.is_absent() || v.is_nan()) ? std::string() : _h5_as_str(v));
      }
      out.data = texts;
      return out;
    }
    default:
      out.data = arr;  // buffers are contiguous row-major already
      return out;
  }
}

// ---- writing --------------------------------------------------------------------------------

StructMap common_hdf5_root_attributes(const ParquetDataFile& item, const std::string& description,
                                      const std::string& source_format) {
  // Sample and variable counts are stored as int64 attributes, alongside the source description,
  // format, path and file name.
  StructMap a;
  a.insert_or_assign("description", Value(description));
  a.insert_or_assign("source_format", Value(source_format));
  a.insert_or_assign("source_path", Value(path_text(item.path)));
  a.insert_or_assign("source_name", Value(item.path.filename().string()));
  a.insert_or_assign("n_samples", Value(static_cast<std::int64_t>(item.n_samples())));
  a.insert_or_assign("n_variables", Value(static_cast<std::int64_t>(item.n_variables())));
  return a;
}

fs::path _resolve_hdf5_output(const std::optional<PathLike>& output, const PathLike& source) {
  fs::path out = output ? fs::path(*output) : default_hdf5_path(source);
  // Any output that is not .h5 or .hdf5 has its extension replaced, so "out.dat" becomes "out.h5".
  if (!is_hdf5_extension(out)) out = with_h5_extension(out);
  return out;
}

fs::path write_hdf5_table(const ParquetDataFile& item, const Hdf5TableWriteOptions& options) {
  // Checks run before anything is written: no variables, an unknown filter, a gzip level outside 0
  // to 9, and then an existing output without `overwrite`.
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  fs::path output = _resolve_hdf5_output(options.output, item.path);
  std::optional<int> level;
  if (options.compression && !options.compression->empty()) {
    if (*options.compression != "gzip")
      throw InvalidValueError("Unsupported HDF5 compression: " + quoted_form(*options.compression) +
                              " (use 'gzip' or none)");
    if (options.compression_opts < 0 || options.compression_opts > 9)
      throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(options.compression_opts));
    level = options.compression_opts;
  }
  if (!options.overwrite && fs::exists(output)) throw AlreadyExistsError("Output already exists: " + path_text(output));
  // Every vector is looked up before the file is made, so a bad record leaves nothing behind.
  std::vector<const Array*> vectors;
  // `item.get` is called for every name here, so a name without a vector fails before any file is
  // made.
  for (const auto& name : item.variable_names) vectors.push_back(&item.get(name));
  // Dataset names, settled (and reported) before the file is made.
  std::vector<std::pair<std::string, std::string>> dnames;
  {
    // Names that sanitize alike are numbered from the second one on: "a/b" and "a:b" become "a_b"
    // and "a_b_2".
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& name : item.variable_names) {
      std::string safe = _safe_h5_name(name);
      std::size_t k = ++seen[safe];
      dnames.emplace_back(name, k == 1 ? safe : safe + "_" + std::to_string(k));
    }
  }
  core::note_renamed(item.path, dnames, "HDF5");

  // The whole file is built at the temporary path given by `write_atomically`.
  write_atomically(output, [&](const fs::path& temp) {
    h5::ShownFile shown(temp, output);  // messages name the output, not its temporary file
    // Attribute creation order is tracked while link order is not.
    h5::File file = h5::create_file(temp, /*track_order=*/false, /*track_attr_order=*/true);
    // Text datasets written through `texts` are finished only by `texts.finish`, which runs after
    // the file is closed.
    h5::DeferredTexts texts(file);
    for (const auto& [name, value] : options.root_attributes) h5::write_attribute(file, name, value);
    {
      h5::Group vars = h5::create_group(file, "variables");
      for (std::size_t i = 0; i < item.variable_names.size(); ++i) {
        const std::string& name = item.variable_names[i];
        // Byte-string vectors skip the preparation and are written as byte sequences with the kind
        // "bytes", so that `_restore_h5_array` turns them back into byte strings.
        const bool bytes = holds_byte_strings(*vectors[i]);
        PreparedH5Array prep;
        if (bytes) {
          prep.data = *vectors[i];
          prep.attrs.insert_or_assign("dtype_original", Value(vectors[i]->dtype_name()));
          prep.attrs.insert_or_assign("kind", Value("bytes"));
        } else {
          prep = _prepare_h5_array(*vectors[i]);
        }
        const std::string& dname = dnames[i].second;
        // The gzip level applies to every variable dataset, whether it holds bytes or another
        // type.
        h5::Dataset d = bytes ? h5::write_bytes_dataset(vars, dname, prep.data, level)
                              : h5::write_array_dataset(vars, dname, prep.data, level, &texts);
        h5::write_string_attribute(d, "original_name", name);
        // The shape attribute comes from the source vector, not from the prepared data.
        std::vector<std::int64_t> shape(vectors[i]->shape().begin(), vectors[i]->shape().end());
        h5::write_int_array_attribute(d, "shape", shape);
        for (const auto& [aname, avalue] : prep.attrs) h5::write_attribute(d, aname, avalue);
      }
    }
    // The original, unsanitized names in their order; the readers prefer this dataset for the
    // column order.
    h5::write_text_dataset(file, "variable_names", item.variable_names);
    for (const auto& [name, value] : options.root_datasets) h5::write_value_dataset(file, name, value, level);
    // The `finish` hook can add to the open file before it is closed.
    if (options.finish) options.finish(file);
    h5::close_file(file);
    texts.finish(temp);
  });
  return output;
}

// Only output, compression, `overwrite` and root attributes are set here; every other table option
// keeps its default.
fs::path write_parquet_to_hdf5(const ParquetDataFile& item, const WriteParquetToHdf5Options& options) {
  Hdf5TableWriteOptions w;
  w.output = options.output;
  w.compression = options.compression;
  w.compression_opts = options.compression_opts;
  w.overwrite = options.overwrite;
  w.root_attributes = common_hdf5_root_attributes(item, "Data vectors converted from Apache Parquet", "parquet");
  return write_hdf5_table(item, w);
}

// ---- reading --------------------------------------------------------------------------------

fs::path _check_hdf5_file_path(const PathLike& path) {
  fs::path p = _as_path(path);
  // Only a directory is refused here; any other path is left to the open that follows.
  if (fs::is_directory(p)) throw IsADirectoryError("Expected an HDF5 file, got a directory: " + path_text(p));
  return p;
}

// The checks run in order: timestamps, strings, byte sequences, plain numeric types, and otherwise
// generic values.
Array _restore_h5_array(const h5::Dataset& dataset) {
  const std::string kind = attr_text(dataset, "kind");
  h5::Datatype ft = h5::type_of(dataset);
  const bool integers = H5Tget_class(ft) == H5T_INTEGER;
  // The units attribute alone marks timestamps only on an integer type, while a "datetime64" kind
  // marks them on any type.
  if (kind.rfind("datetime64", 0) == 0 || (integers && attr_text(dataset, "units") == kNsUnits))
    return h5::read_as(dataset, DType::DateTime64ns);
  // A string dataset always comes back as a vector: a scalar string gives a one-element array.
  if (kind == "string" || h5::is_string_type(ft)) return texts_from_raw(h5::read_raw(dataset), true);
  if (kind == "bytes" && H5Tget_class(ft) == H5T_VLEN) {  // byte sequences back to byte strings
    Value raw = h5::read_raw(dataset);
    Array out = raw.is_array() ? raw.array() : Array(DType::Object, Shape{});
    if (!raw.is_array()) out.objects()[0] = raw;
    if (out.dtype() == DType::Object) {
      Value* v = out.objects();
      for (std::size_t i = 0; i < out.size(); ++i) {
        // Only UInt8 sequences are turned back into byte strings; any other element stays as it
        // was read.
        if (!v[i].is_array() || v[i].array().dtype() != DType::UInt8) continue;
        const Array& seq = v[i].array();
        v[i] = Value(ByteString{std::string(reinterpret_cast<const char*>(seq.raw_data()), seq.size())});
      }
    }
    return out;
  }
  if (auto d = h5::plain_dtype(ft)) return h5::read_as(dataset, *d);
  Value raw = h5::read_raw(dataset);  // compounds, references, ...: generic values
  if (raw.is_array()) return raw.array();
  Array out(DType::Object, Shape{});
  out.objects()[0] = raw;
  return out;
}

namespace {
/// `_hdf5_variable_datasets` of the group "variables"; with `opened`, every member's object is
/// kept there by member name, so that a reader opens each member once.
OrderedMap<std::string> variable_members(const h5::Group& vars,
                                         std::unordered_map<std::string, h5::Object>* opened = nullptr) {
  OrderedMap<std::string> out;
  // Every member listed has its link: its object is opened directly.
  for (const auto& member : h5::member_names(vars, h5::Order::Name)) {
    std::string name = member;
    h5::Object obj = h5::open_object(vars, member);
    if (h5::has_attribute(obj, "original_name")) name = attr_text(obj, "original_name");
    if (opened) opened->insert_or_assign(member, std::move(obj));
    out.insert_or_assign(name, member);
  }
  return out;
}
}  // namespace

OrderedMap<std::string> _hdf5_variable_datasets(const h5::File& file) {
  // A file without a "variables" link gets the layout error.
  if (!h5::link_exists(file, "variables")) throw InvalidValueError(kHdf5LayoutError);
  h5::Group vars = h5::open_group(file, "variables");
  return variable_members(vars);
}

std::vector<std::string> list_hdf5_variables(const PathLike& path) {
  fs::path p = _check_hdf5_file_path(path);
  h5::File file = h5::open_read(p);
  // The "variable_names" dataset gives the stored order; without it, the names come from the
  // members in member-name order.
  if (root_has_dataset(file, "variable_names")) {
    h5::Dataset d = h5::open_dataset(file, "variable_names");
    return decoded_names(d);
  }
  return _hdf5_variable_datasets(file).keys();
}

bool is_hdf5_table_file(const PathLike& path) {
  fs::path p = _check_hdf5_file_path(path);
  h5::File file = h5::open_read(p);
  // Both conditions are required: a "variables" dataset does not count as a table file.
  return h5::link_exists(file, "variables") && h5::object_type(file, "variables") == H5O_TYPE_GROUP;
}

ParquetDataFile read_hdf5_file(const PathLike& path, const ReadHdf5FileOptions& options) {
  fs::path p = _check_hdf5_file_path(path);
  ParquetDataFile rec;
  rec.path = path;
  {
    h5::File file = h5::open_read(p);
    if (!h5::link_exists(file, "variables")) throw InvalidValueError(kHdf5LayoutError);
    h5::Group vars = h5::open_group(file, "variables");
    std::unordered_map<std::string, h5::Object> opened;
    OrderedMap<std::string> members = variable_members(vars, &opened);
    std::vector<std::string> all_names;
    if (root_has_dataset(file, "variable_names")) {
      h5::Dataset d = h5::open_dataset(file, "variable_names");
      all_names = decoded_names(d);
    } else {
      all_names = members.keys();
    }
    std::vector<std::string> to_load = all_names;
    if (options.columns) {
      std::vector<std::string> missing;
      // Requested columns are checked against the members' variable names, and every miss is
      // collected before the error is raised.
      for (const auto& c : *options.columns)
        if (!members.contains(c)) missing.push_back(c);
      if (!missing.empty())
        throw MissingKeyError("Requested columns not in HDF5 file: " + list_form(missing) +
                              ". Available: " + list_form(all_names));
      // With `columns`, they are loaded in the order requested, and `variable_names` follows that
      // order.
      to_load = *options.columns;
    }
    StructMap dtypes;
    for (const auto& name : to_load) {
      const std::string* member = members.find(name);
      // A name listed in "variable_names" with no member of that name fails here.
      if (!member) throw MissingKeyError(quoted_form(name));
      const h5::Object& obj = opened.at(*member);
      // A member that is no dataset is refused by open_dataset, with its message.
      h5::Dataset d = H5Iget_type(obj) == H5I_DATASET ? h5::as_dataset(obj) : h5::open_dataset(vars, *member);
      Array a = _restore_h5_array(d);
      dtypes.insert_or_assign(name, Value(a.dtype_name()));
      rec.variables.insert_or_assign(name, std::move(a));
    }
    rec.variable_names = rec.variables.keys();

    rec.meta.insert_or_assign("n_rows", Value(static_cast<std::int64_t>(rec.n_samples())));
    rec.meta.insert_or_assign("n_columns", Value(static_cast<std::int64_t>(rec.variables.size())));
    rec.meta.insert_or_assign("dtypes", Value(std::move(dtypes)));
    rec.meta.insert_or_assign("source_format", Value("hdf5"));
    // These come after "source_format" was set to "hdf5", so a file attribute of that name
    // replaces it.
    for (const char* key : {"description", "source_path", "source_name", "n_samples", "n_variables", "source_format"}) {
      if (!h5::has_attribute(file, key)) continue;
      h5::Attribute a = h5::open_attribute(file, key);
      rec.meta.insert_or_assign(key, _decode_h5_attr_value(h5::read_attribute_raw(a)));
    }
    // The member objects and the group are released before the file is closed, so none of its
    // objects is still open then.
    opened.clear();
    vars.reset();
    h5::close_file(file);
  }
  // Registration happens after the file is closed, using the path the file was opened with.
  if (options.register_) DATA_VECTORS.register_vectors(store_key_for(p, options.store_key), rec.variables);
  return rec;
}

std::vector<fs::path> _iter_hdf5_paths(const PathLike& source, const IterHdf5PathsOptions& options) {
  fs::path src = _as_path(source);
  // A path that is not a directory is returned as it is, without checking that it exists.
  if (!fs::is_directory(src)) return {src};
  std::vector<fs::path> out = list_matching(src, options.pattern, options.recursive);
  // Only the default pattern "*.h5" also gathers "*.hdf5" files; the combined list is sorted, and
  // a path found by both patterns appears once.
  if (options.pattern == "*.h5") {
    for (auto& p : list_matching(src, "*.hdf5", options.recursive)) out.push_back(std::move(p));
    sort_paths(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::vector<ParquetDataFile> load_hdf5_files(const PathLike& source, const LoadHdf5FilesOptions& options) {
  std::vector<fs::path> paths = _iter_hdf5_paths(source, {.pattern = options.pattern, .recursive = options.recursive});
  // An empty match is an error and not an empty result.
  if (paths.empty())
    throw NotFoundError("No HDF5 files matching " + quoted_form(options.pattern) + " under " + path_text(source));
  std::vector<ParquetDataFile> out;
  for (const auto& p : paths)
    out.push_back(
        read_hdf5_file(p, {.columns = options.columns, .store_key = std::nullopt, .register_ = options.register_}));
  return out;
}

}  // namespace Tavelin_Halvern
