/*
 * Keeps DATA_VECTORS, a process-wide registry of loaded variable maps keyed by store key. Its
 * lookups fail with messages that list the available names or keys. Registering stores each
 * variable as a Value, and a lookup without a key works only when exactly one load is registered.
 * Column-table helpers and _series_to_vector turn a Column into an Array, widening to float64 with
 * NaN or boxing into objects where values are missing.
 */
#include "Tavelin_Halvern/records.hpp"

#include <cmath>
#include <limits>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/table.hpp"

namespace Tavelin_Halvern {

// Shared by every get_data_vector and clear_data_vectors call in the process.
VectorRegistry DATA_VECTORS;

const Array& get_variable_or_throw(const VariableMap& variables, const std::vector<std::string>& names,
                                   const std::string& name) {
  if (const Array* a = variables.find(name)) return *a;
  throw MissingKeyError("Variable " + quoted_form(name) + " not found. Available: " + list_form(names));
}

const Array& ParquetDataFile::get(const std::string& name) const {
  return get_variable_or_throw(variables, variable_names, name);
}

void VectorRegistry::register_vectors(const std::string& key, const VariableMap& variables) {
  RegistryEntry entry;
  // insert_or_assign means a repeated name keeps the later variable.
  for (const auto& [name, vec] : variables) entry.insert_or_assign(name, Value(vec));
  register_entry(key, std::move(entry));
}

std::string store_key_for(const std::filesystem::path& path, const std::optional<std::string>& store_key) {
  // When no key is given, the file stem is used, so "run.csv.gz" registers as "run".
  return store_key ? *store_key : file_stem(path);
}

Value lookup_registry(const std::string& name, const std::optional<std::string>& store_key,
                      const std::string& empty_message) {
  const RegistryEntry* entry = nullptr;
  if (!store_key) {
    // Without a key, an empty registry raises the caller's message and more than one entry raises
    // an ambiguity error; only a single entry is used.
    if (DATA_VECTORS.empty()) throw RuntimeError(empty_message);
    if (DATA_VECTORS.size() > 1)
      throw RuntimeError("Multiple loads in DATA_VECTORS; pass a store key. Keys: " + list_form(DATA_VECTORS.keys()));
    // The sole entry is taken by position, since no key was given.
    entry = &DATA_VECTORS.entries().value_at(0);
  } else {
    entry = DATA_VECTORS.find(*store_key);
    if (!entry)
      throw MissingKeyError("Store key " + quoted_form(*store_key) +
                            " not found. Keys: " + list_form(DATA_VECTORS.keys()));
  }
  if (const Value* v = entry->find(name)) return *v;
  throw MissingKeyError("Variable " + quoted_form(name) + " not found. Available: " + list_form(entry->keys()));
}

static const char* kNoParquetData = "No Parquet data in memory. Call read_parquet_file(...) first.";

Value get_data_vector(const std::string& name) { return lookup_registry(name, std::nullopt, kNoParquetData); }
Value get_data_vector(const std::string& name, const std::string& store_key) {
  return lookup_registry(name, store_key, kNoParquetData);
}
// Reads straight from the given file's variables and does not touch the registry.
Value get_data_vector(const std::string& name, const ParquetDataFile& source) { return Value(source.get(name)); }

void clear_data_vectors(const std::optional<std::string>& key) {
  if (key)
    DATA_VECTORS.erase(*key);
  else
    DATA_VECTORS.clear();
}

void pause(std::istream& in, std::ostream& out) {
  out << "Press the <ENTER> key to continue..." << std::flush;
  std::string line;
  // Returns once a line is read or the stream ends.
  std::getline(in, line);
}

// ---- column table ----------------------------------------------------------------------------

bool Column::has_missing() const {
  for (auto v : valid)
    if (!v) return true;
  return false;
}

const Column* ColumnTable::find(const std::string& name) const {
  // A linear scan; if two columns share a name, the first one wins.
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> ColumnTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

Array _series_to_vector(const Column& series) {
  const std::size_t n = series.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (series.kind) {
    case ColumnKind::Timestamp: {
      Array out(DType::DateTime64ns, Shape{n});
      auto* dst = out.data<std::int64_t>();
      const auto* src = series.values.data<std::int64_t>();
      for (std::size_t i = 0; i < n; ++i) {
        // Invalid rows and values that are already NaT stay NaT.
        if (!series.is_valid(i) || src[i] == kNaT) {
          dst[i] = kNaT;
          continue;
        }
        std::int64_t v;
        // Values are scaled by unit_ns to nanoseconds, and a product that overflows int64 becomes
        // NaT instead of wrapping.
        dst[i] = __builtin_mul_overflow(src[i], series.unit_ns, &v) ? kNaT : v;
      }
      return out;
    }
    case ColumnKind::Integer:
    case ColumnKind::Boolean: {
      // With any missing value the column widens to float64 with NaN, so integers [1, null, 3]
      // become [1.0, nan, 3.0].
      if (!series.has_missing()) return series.values;  // shares the buffer, type unchanged
      Array out(DType::Float64, Shape{n});
      auto* dst = out.data<double>();
      for (std::size_t i = 0; i < n; ++i) dst[i] = series.is_valid(i) ? series.values.as_double(i) : nan;
      return out;
    }
    case ColumnKind::Floating:
    case ColumnKind::OtherNumeric: {
      // Floating columns that are not float64, such as float32, are converted even when nothing is
      // missing.
      if (series.values.dtype() == DType::Float64 && !series.has_missing()) return series.values;
      Array out(DType::Float64, Shape{n});
      auto* dst = out.data<double>();
      for (std::size_t i = 0; i < n; ++i) dst[i] = series.is_valid(i) ? series.values.as_double(i) : nan;
      return out;
    }
    case ColumnKind::Other: break;
  }
  // Other columns already of object type are returned as they are; otherwise each element is
  // boxed, and invalid rows become a default Value().
  if (series.values.dtype() == DType::Object) return series.values;
  Array out(DType::Object, Shape{n});
  for (std::size_t i = 0; i < n; ++i) out.objects()[i] = series.is_valid(i) ? series.values.element(i) : Value();
  return out;
}

}  // namespace Tavelin_Halvern
