#pragma once
/// The generic table record and the process-wide vector registry.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// Vectors by variable name, in file order.
using VariableMap = OrderedMap<Array>;

/// The record of a loaded table file (Parquet, HDF5 table layout, merged tables).
struct ParquetDataFile {
  std::filesystem::path path;
  VariableMap variables;
  std::vector<std::string> variable_names;
  StructMap meta;

  /// The same mapping as `variables`.
  VariableMap& data_vectors() { return variables; }
  const VariableMap& data_vectors() const { return variables; }
  /// Element count of the first vector; 0 without vectors.
  std::size_t n_samples() const { return variables.empty() ? 0 : variables.value_at(0).size(); }
  std::size_t n_variables() const { return variable_names.size(); }
  /// The vector itself (shared buffer). MissingKeyError
  /// "Variable '{name}' not found. Available: {variable_names}".
  const Array& get(const std::string& name) const;
};

/// The shared lookup of records: the vector or MissingKeyError listing `names`.
const Array& get_variable_or_throw(const VariableMap& variables, const std::vector<std::string>& names,
                                   const std::string& name);

/// An entry of the registry: names to vectors (or other loaded values), sharing buffers.
using RegistryEntry = OrderedMap<Value>;

/// The registry: store key -> entry, in order of first insertion.
class VectorRegistry {
 public:
  /// Inserts or replaces the entry under `key` (a replaced key keeps its place).
  void register_entry(const std::string& key, RegistryEntry entry) { entries_.insert_or_assign(key, std::move(entry)); }
  /// Registers the vectors of a table record.
  void register_vectors(const std::string& key, const VariableMap& variables);
  const RegistryEntry* find(const std::string& key) const { return entries_.find(key); }
  std::vector<std::string> keys() const { return entries_.keys(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void erase(const std::string& key) { entries_.erase(key); }
  const OrderedMap<RegistryEntry>& entries() const { return entries_; }

 private:
  OrderedMap<RegistryEntry> entries_;
};

/// The process-wide registry.
extern VectorRegistry DATA_VECTORS;

/// The store key: `store_key` when given, else the file's stem.
std::string store_key_for(const std::filesystem::path& path, const std::optional<std::string>& store_key);

/// Looks `name` up in the registry's only entry.
Value get_data_vector(const std::string& name);
/// Looks `name` up in the entry registered under `store_key`.
Value get_data_vector(const std::string& name, const std::string& store_key);
/// `source.get(name)`.
Value get_data_vector(const std::string& name, const ParquetDataFile& source);
/// Shared lookup steps; `empty_message` is the reader's runtime error for an empty registry.
Value lookup_registry(const std::string& name, const std::optional<std::string>& store_key,
                      const std::string& empty_message);

/// Removes every entry (no key) or the entry under `key` (an unknown key changes nothing).
void clear_data_vectors(const std::optional<std::string>& key = std::nullopt);

/// Prints "Press the <ENTER> key to continue..." and waits for one line of input.
void pause(std::istream& in = std::cin, std::ostream& out = std::cout);

}  // namespace Tavelin_Halvern
