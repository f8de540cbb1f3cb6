// The generic walker: every group and dataset of any HDF5 file, their attributes, and the
// datasets' values ("quantities").

#include <unordered_map>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/summary.hpp"
#include "hdf5/internal.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

namespace {

// The part after the last slash, or the whole path when there is none: "g/h/x" gives "x" and "x"
// gives "x".
std::string leaf_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only leading slashes are removed, so "//g/x" gives "g/x"; a text made only of slashes gives an
// empty text.
std::string strip_slashes(const std::string& s) {
  std::size_t i = s.find_first_not_of('/');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// A one-element sequence is unwrapped so that an attribute stored as a one-element array compares
// like a scalar; a missing attribute gives "".
std::string attr_as_text(const StructMap& attrs, const std::string& key) {
  const Value* v = attrs.find(key);
  if (!v) return "";
  if (v->is_sequence() && v->sequence().size() == 1) return _h5_as_str(v->sequence()[0]);
  return _h5_as_str(*v);
}

// A non-array value becomes a zero-dimensional Object array holding its one text.
Array all_texts(const Value& raw) {
  if (raw.is_array()) return _h5_texts(raw.array());
  Array out(DType::Object, Shape{});
  out.objects()[0] = Value(_h5_as_str(raw));
  return out;
}

}  // namespace

// The checks run in order: timestamps, the "string" kind, bytes, byte arrays, text columns, Object
// arrays of texts, and otherwise the raw value.
Value _load_hdf5_dataset_value(const h5::Dataset& dataset) {
  StructMap attrs = _read_h5_attrs(dataset);
  const std::string kind = attr_as_text(attrs, "kind");
  // A timestamp is recognized by a kind starting with "datetime64" or by the nanosecond units
  // alone, whatever the stored type class is.
  if (kind.rfind("datetime64", 0) == 0 || attr_as_text(attrs, "units") == "ns since 1970-01-01") {
    Array a = h5::read_as(dataset, DType::DateTime64ns);
    // A scalar timestamp comes back as a single element, not as an array.
    if (a.ndim() == 0) return a.element(0);
    return Value(a);
  }
  Value raw = h5::read_raw(dataset);
  if (kind == "string") return Value(all_texts(raw));
  // A scalar byte string comes back as text.
  if (raw.is_bytes()) return Value(_h5_as_str(raw));
  if (raw.is_array()) {
    const Array& a = raw.array();
    if (a.dtype() == DType::Bytes) return Value(all_texts(raw));
    if (a.text_column()) return raw;  // variable-length strings: texts already
    // Only the first element decides whether an Object array is turned into texts.
    if (a.dtype() == DType::Object && a.size() > 0 && (a.element(0).is_text() || a.element(0).is_bytes()))
      return Value(all_texts(raw));
  }
  return raw;
}

// ---- the record -----------------------------------------------------------------------------

OrderedMap<std::string> Hdf5Contents::leaf_names() const {
  // Only leaves that occur once are kept: for "a/x", "b/x" and "c/y" the result is just "y" mapped
  // to "c/y".
  std::unordered_map<std::string, std::size_t> count;
  for (const auto& k : quantities.keys()) ++count[leaf_of(k)];
  OrderedMap<std::string> out;
  for (const auto& k : quantities.keys())
    if (count[leaf_of(k)] == 1) out.insert_or_assign(leaf_of(k), k);
  return out;
}

// Lookup order: the exact key, then the key without leading slashes, then a leaf name that belongs
// to exactly one path.
const Value& Hdf5Contents::get(const std::string& name) const {
  if (const Value* v = quantities.find(name)) return *v;
  std::string stripped = strip_slashes(name);
  if (const Value* v = quantities.find(stripped)) return *v;
  OrderedMap<std::string> leaves = leaf_names();
  if (const std::string* full = leaves.find(stripped)) return quantities.at(*full);
  // The error lists every dataset name, so an ambiguous leaf fails here as well.
  throw MissingKeyError("Quantity " + quoted_form(name) + " not found. Available paths: " + list_form(dataset_names()));
}

// ---- listing and reading --------------------------------------------------------------------

Hdf5QuantityList list_hdf5_quantities(const PathLike& path, const ListHdf5QuantitiesOptions& options) {
  // Only datasets are listed; each one is opened for shape, type and attributes only when
  // `include_info` is set.
  fs::path p = _check_hdf5_file_path(path);
  Hdf5QuantityList out;
  h5::File file = h5::open_read(p);
  for (const auto& e : h5::visit(file)) {
    if (e.type != H5O_TYPE_DATASET) continue;
    out.paths.push_back(e.path);
    if (!options.include_info) continue;
    h5::Dataset d = h5::open_dataset(file, e.path);
    StructMap info;
    info.insert_or_assign("path", Value(e.path));
    Sequence shape;
    h5::Dataspace sp = h5::space_of(d);
    // When the dims are not available, the shape is recorded as an empty sequence.
    if (auto dims = h5::dims_of(sp))
      for (auto n : *dims) shape.emplace_back(static_cast<std::int64_t>(n));
    info.insert_or_assign("shape", Value(std::move(shape)));
    h5::Datatype t = h5::type_of(d);
    info.insert_or_assign("dtype", Value(h5::dtype_text(t)));
    info.insert_or_assign("attrs", Value(_read_h5_attrs(d)));
    out.info.push_back(std::move(info));
  }
  h5::close_file(file);
  return out;
}

// Attributes are gathered for every group and dataset even when only some names are selected; the
// root's attributes are stored under the key "".
Hdf5Contents read_hdf5_quantities(const PathLike& path, const ReadHdf5QuantitiesOptions& options) {
  fs::path p = _check_hdf5_file_path(path);
  Hdf5Contents c;
  c.path = path;
  std::vector<std::string> all;
  {
    h5::File file = h5::open_read(p);
    c.attributes.insert_or_assign("", _read_h5_attrs(file));
    for (const auto& e : h5::visit(file)) {
      if (e.type == H5O_TYPE_GROUP) {
        c.groups.push_back(e.path);
        h5::Group g = h5::open_group(file, e.path);
        c.attributes.insert_or_assign(e.path, _read_h5_attrs(g));
      } else if (e.type == H5O_TYPE_DATASET) {
        all.push_back(e.path);
        h5::Dataset d = h5::open_dataset(file, e.path);
        c.attributes.insert_or_assign(e.path, _read_h5_attrs(d));
      }
    }

    std::vector<std::string> selected;
    // Without names, every dataset is selected in visit order.
    if (!options.names) {
      selected = all;
    } else {
      std::unordered_map<std::string, std::vector<std::string>> by_leaf;
      std::unordered_map<std::string, bool> is_path;
      for (const auto& a : all) {
        by_leaf[leaf_of(a)].push_back(a);
        is_path[a] = true;
      }
      std::vector<std::string> missing;
      std::unordered_map<std::string, bool> taken;
      // Each request is first tried as a full path and then as a leaf, but only a unique leaf
      // counts. With "g/x" and "h/x" present, a request for "x" is reported as missing.
      for (const auto& req : *options.names) {
        std::string s = strip_slashes(req);
        std::string found;
        if (is_path.count(s))
          found = s;
        else if (auto it = by_leaf.find(s); it != by_leaf.end() && it->second.size() == 1)
          found = it->second[0];
        if (found.empty()) {
          missing.push_back(req);
        } else if (!taken[found]) {
          taken[found] = true;
          selected.push_back(found);
        }
      }
      // Every miss is collected first, so one error names them all.
      if (!missing.empty())
        throw MissingKeyError("Requested quantities not found or ambiguous: " + list_form(missing) +
                              ". Available paths: " + list_form(all));
    }

    for (const auto& s : selected) {
      if (!options.load_data) {
        // Without `load_data`, each selected path is kept with an absent value, so `n_loaded`
        // still counts it.
        c.quantities.insert_or_assign(s, Value(Absent{}));
        continue;
      }
      h5::Dataset d = h5::open_dataset(file, s);
      c.quantities.insert_or_assign(s, _load_hdf5_dataset_value(d));
    }
    h5::close_file(file);
  }
  c.meta.insert_or_assign("n_groups", Value(static_cast<std::int64_t>(c.groups.size())));
  // `n_datasets` counts every dataset in the file, while `n_loaded` counts only the selected ones.
  c.meta.insert_or_assign("n_datasets", Value(static_cast<std::int64_t>(all.size())));
  c.meta.insert_or_assign("n_loaded", Value(static_cast<std::int64_t>(c.quantities.size())));
  c.meta.insert_or_assign("root_attributes", Value(c.attributes.at("")));

  // Registration happens only with loaded data. A path is registered under its leaf when that leaf
  // is unique among the loaded paths and under the full path otherwise.
  if (options.register_ && options.load_data) {
    std::unordered_map<std::string, std::size_t> count;
    for (const auto& k : c.quantities.keys()) ++count[leaf_of(k)];
    RegistryEntry entry;
    for (const auto& [k, v] : c.quantities) entry.insert_or_assign(count[leaf_of(k)] == 1 ? leaf_of(k) : k, v);
    DATA_VECTORS.register_entry(store_key_for(p, options.store_key), std::move(entry));
  }
  return c;
}

Value get_hdf5_quantity(const std::string& name, const Hdf5Contents& source) { return source.get(name); }

Value get_hdf5_quantity(const std::string& name, const PathLike& source) {
  // Only the named quantity is read, without registering it, and it is then resolved by the same
  // rules as `get`.
  Hdf5Contents c = read_hdf5_quantities(source, {.names = std::vector<std::string>{name}, .register_ = false});
  return c.get(name);
}

// ---- the report -----------------------------------------------------------------------------

namespace {
std::string type_name_of(const Value& v) {
  if (v.is_text()) return "text";
  // A scalar is named by its dtype; values that are not text, scalar, bytes or absent are reported
  // as "object".
  if (v.is_scalar()) return dtype_name(v.scalar().dtype);
  if (v.is_bytes()) return "bytes";
  if (v.is_absent()) return "None";
  return "object";
}
}  // namespace

void print_hdf5_quantities(const Hdf5Contents& c, const PrintHdf5QuantitiesOptions& options, std::ostream& out) {
  out << "HDF5 file : " << path_text(c.path) << "\n";
  out << "  groups     : " << c.groups.size() << "\n";
  out << "  quantities : " << c.n_quantities() << "\n";
  const StructMap* root = c.attributes.find("");
  if (root && !root->empty()) out << "  root attrs : " << list_form(root->keys()) << "\n";
  out << "  quantities :\n";
  const auto names = c.dataset_names();
  // `max_items` limits the lines; the rest is summarized in one count after the loop.
  const std::size_t shown = shown_name_count(names.size(), options.max_items);
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& name = names[i];
    // The value is taken by position, paired with the i-th dataset name.
    const Value& v = c.quantities.value_at(i);
    if (v.is_array())
      out << "    - " << name << ": shape=" << shape_form(v.array().shape()) << ", dtype=" << v.array().dtype_name()
          << "\n";
    else if (v.is_absent())
      out << "    - " << name << ": not loaded\n";
    else
      out << "    - " << name << ": type=" << type_name_of(v) << ", value=" << value_form(v) << "\n";
    if (options.show_attrs) {
      const StructMap* attrs = c.attributes.find(name);
      if (attrs && !attrs->empty()) out << "        attrs: " << map_form(*attrs) << "\n";
    }
  }
  // For example, with 30 names and 20 shown, this prints "... (10 more)".
  if (shown < names.size()) out << "    ... (" << names.size() - shown << " more)\n";
}

void print_hdf5_quantities(const PathLike& source, const PrintHdf5QuantitiesOptions& options, std::ostream& out) {
  // The file is read without registering its values.
  print_hdf5_quantities(read_hdf5_quantities(source, {.register_ = false}), options, out);
}

}  // namespace Tavelin_Halvern
