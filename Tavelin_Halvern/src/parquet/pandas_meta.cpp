/*
 * Reads the "pandas" JSON entry of the key-value metadata and reshapes the stored table with it.
 * parse_pandas collects each column's type info and the index list. apply_types then sets each
 * column's name, type text and validity mask. build_column_table moves the index columns out of
 * the stored columns and puts a single index back in front. Absent or unparsable metadata leaves
 * present false, and columns then get only the null-driven conversions.
 */
#include "parquet/pandas_meta.hpp"

#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/errors.hpp"

namespace Tavelin_Halvern::parquet {

namespace {

using nlohmann::json;

struct IndexEntry {
  bool range = false;
  std::string field_name;            ///< stored index column
  std::optional<std::string> name;   ///< the index's name; absent: unnamed
  std::int64_t start = 0, step = 1;  ///< range index
};

struct ColumnInfo {
  std::string field_name;
  std::optional<std::string> name;
  std::string pandas_type, numpy_type;
  std::string timezone;
};

struct PandasMeta {
  bool present = false;
  std::vector<IndexEntry> index;
  std::vector<ColumnInfo> columns;

  // Linear scan; when field names repeat, the first entry wins.
  const ColumnInfo* column(const std::string& field) const {
    for (const auto& c : columns)
      if (c.field_name == field) return &c;
    return nullptr;
  }
};

// A name may be text or an integer: 0 becomes "0". Anything else, JSON null included, counts as
// unnamed.
std::optional<std::string> name_of(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
  return std::nullopt;
}

// Returns an empty string for a missing key or a non-string value, so callers cannot tell absent
// from empty.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Metadata that cannot be understood is ignored: the stored columns are still the table.
PandasMeta parse_pandas(const std::vector<KeyValue>& kv) {
  PandasMeta m;
  const KeyValue* entry = nullptr;
  // When several "pandas" entries carry a value, the last one is used.
  for (const auto& e : kv)
    if (e.key == "pandas" && e.value) entry = &e;
  if (!entry) return m;
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
  // object, so m comes back with present false.
  json j = json::parse(*entry->value, nullptr, false);
  if (!j.is_object()) return m;
  m.present = true;
  if (auto it = j.find("columns"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      ColumnInfo ci;
      ci.name = c.contains("name") ? name_of(c["name"]) : std::nullopt;
      ci.field_name = text_of(c, "field_name");
      // A column without field_name is matched by its name instead.
      if (ci.field_name.empty() && ci.name) ci.field_name = *ci.name;
      ci.pandas_type = text_of(c, "pandas_type");
      ci.numpy_type = text_of(c, "numpy_type");
      if (auto md = c.find("metadata"); md != c.end() && md->is_object()) ci.timezone = text_of(*md, "timezone");
      m.columns.push_back(std::move(ci));
    }
  }
  if (auto it = j.find("index_columns"); it != j.end() && it->is_array()) {
    for (const auto& ix : *it) {
      IndexEntry e;
      if (ix.is_string()) {
        e.field_name = ix.get<std::string>();
        // A string entry names a stored column. Its index name comes from that column's entry,
        // which may be unnamed. With no entry, the field name itself is used, unless it starts
        // with "__index_level_"; those stay unnamed.
        if (const ColumnInfo* ci = m.column(e.field_name))
          e.name = ci->name;
        else if (e.field_name.rfind("__index_level_", 0) != 0)
          e.name = e.field_name;
      } else if (ix.is_object() && text_of(ix, "kind") == "range") {
        // Only object entries of kind "range" count. start and step default to 0 and 1 when
        // missing or not integers.
        e.range = true;
        if (ix.contains("name")) e.name = name_of(ix["name"]);
        if (auto s = ix.find("start"); s != ix.end() && s->is_number_integer()) e.start = s->get<std::int64_t>();
        if (auto s = ix.find("step"); s != ix.end() && s->is_number_integer()) e.step = s->get<std::int64_t>();
      } else {
        // Unusable entries are dropped rather than kept as blanks, so pm.index.size() counts only
        // usable entries.
        continue;
      }
      m.index.push_back(std::move(e));
    }
  }
  return m;
}

bool is_nullable_int_name(const std::string& t) {
  static const char* names[] = {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"};
  for (const char* n : names)
    if (t == n) return true;
  return false;
}

// ---- column types ----------------------------------------------------------------------------
// Without table-library types, a column with nulls takes the type the table library gives it:
// integers become float64 with NaN, booleans generic values; floats, timestamps and objects
// already hold NaN, NaT or absent in their null slots.

void integer_to_float(Column& c) {
  // [1, null, 3] becomes [1.0, NaN, 3.0]. The mask is then cleared because NaN now marks the
  // nulls.
  Array out(DType::Float64, Shape{c.size()});
  double* d = out.data<double>();
  for (std::size_t i = 0; i < c.size(); ++i) d[i] = c.is_valid(i) ? c.values.as_double(i) : std::nan("");
  c.values = out;
  c.kind = ColumnKind::Floating;
  c.type_name = "float64";
  c.valid.clear();
}

void boolean_to_objects(Column& c) {
  Array out(DType::Object, Shape{c.size()});
  const bool* b = c.values.data<bool>();
  Value* o = out.objects();
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c.is_valid(i)) o[i] = Value(b[i]);
  c.values = out;
  c.kind = ColumnKind::Other;
  c.type_name = "object";
  c.valid.clear();
}

// The order matters. Nullable-integer and "boolean" types are checked first so those columns keep
// their masks. Next, integer and boolean columns with nulls are converted. Every other column
// loses its mask. missing is read before any of this changes the mask.
void apply_types(Column& c, const ColumnInfo* info) {
  const bool missing = c.has_missing();
  if (info && info->name) c.name = *info->name;
  const std::string numpy_type = info ? info->numpy_type : "";
  if (c.kind == ColumnKind::Integer && is_nullable_int_name(numpy_type)) {
    c.type_name = numpy_type;  // nullable integer: keeps its mask
    if (!missing) c.valid.clear();
    return;
  }
  if (c.kind == ColumnKind::Boolean && numpy_type == "boolean") {
    c.type_name = "boolean";
    if (!missing) c.valid.clear();
    return;
  }
  if (c.kind == ColumnKind::Integer && missing) return integer_to_float(c);
  if (c.kind == ColumnKind::Boolean && missing) return boolean_to_objects(c);
  c.valid.clear();
  // Without metadata for the column, only the null-driven conversions above apply.
  if (!info) return;
  if (c.kind == ColumnKind::Floating && (numpy_type == "Float32" || numpy_type == "Float64"))
    c.type_name = numpy_type;
  else if (c.kind == ColumnKind::Other && numpy_type == "string")
    c.type_name = "string";
  else if (info->pandas_type == "categorical")
    c.type_name = "category";
  else if (c.kind == ColumnKind::Timestamp && !info->timezone.empty()) {
    // The metadata's zone replaces the column's own and is spelled into the type text, for example
    // "datetime64[ns, UTC]".
    c.timezone = info->timezone;
    c.type_name = "datetime64[ns, " + c.timezone + "]";
  }
}

}  // namespace

ColumnTable build_column_table(StoredTable&& stored) {
  PandasMeta pm = parse_pandas(stored.key_value_metadata);
  ColumnTable table;
  table.n_rows = stored.n_rows;

  // Stored index columns leave the table and form its index.
  std::vector<Column> index_columns;  // parallel to pm.index; empty name for range entries
  // Each non-range index entry claims only the first stored column with its field name; a later
  // column of the same name stays in the table.
  std::vector<bool> index_found(pm.index.size(), false);
  for (auto& c : stored.columns) {
    bool is_index = false;
    for (std::size_t i = 0; i < pm.index.size(); ++i) {
      if (!pm.index[i].range && pm.index[i].field_name == c.name && !index_found[i]) {
        index_found[i] = true;
        is_index = true;
        apply_types(c, pm.column(c.name));
        // index_columns is sized only once some index column is found, which is why the later
        // lookup checks index_found first.
        if (index_columns.size() < pm.index.size()) index_columns.resize(pm.index.size());
        index_columns[i] = std::move(c);
        break;
      }
    }
    if (is_index) continue;
    // Ordinary columns get per-column info only when the metadata parsed; otherwise they get only
    // the null conversions.
    apply_types(c, pm.present ? pm.column(c.name) : nullptr);
    table.columns.push_back(std::move(c));
  }

  // ---- index rules ----
  // One level only: several levels are dropped, as is an index whose stored column is missing.
  if (pm.index.size() != 1) return table;
  const IndexEntry& ix = pm.index[0];
  Column index;
  if (ix.range) {
    index.kind = ColumnKind::Integer;
    index.values = Array(DType::Int64, Shape{table.n_rows});
    auto* v = index.values.data<std::int64_t>();
    // Row i of a range index is start + step * (first_row + i), computed in unsigned arithmetic so
    // that overflow wraps rather than being undefined. Start 10, step 2 and first_row 0 give 10,
    // 12, 14.
    for (std::size_t i = 0; i < table.n_rows; ++i)
      v[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ix.start) +
                                        static_cast<std::uint64_t>(ix.step) * (stored.first_row + i));
    index.type_name = "int64";
  } else {
    // A stored index column that was never found leaves the table without an index.
    if (!index_found[0]) return table;
    index = std::move(index_columns[0]);
  }
  // The index goes in front under its name only when no column already uses that name. Otherwise
  // an unnamed timestamp index becomes "timestamp" if that name is free. A named timestamp index
  // in the same situation throws. Any other index is dropped.
  if (ix.name && !table.find(*ix.name)) {
    index.name = *ix.name;
    table.columns.insert(table.columns.begin(), std::move(index));
  } else if (index.kind == ColumnKind::Timestamp && !table.find("timestamp")) {
    if (ix.name) throw InvalidValueError("cannot insert " + *ix.name + ", already exists");
    index.name = "timestamp";
    table.columns.insert(table.columns.begin(), std::move(index));
  }
  return table;
}

}  // namespace Tavelin_Halvern::parquet
