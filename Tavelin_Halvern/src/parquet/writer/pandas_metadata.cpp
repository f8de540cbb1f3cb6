// The "pandas" key-value entry that column-table libraries read to give back the same column
// types and index, and the JSON form of table metadata values.
#include <cmath>

#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/printed.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern::parquet_writer {

namespace {

using Json = nlohmann::ordered_json;

// The pandas release whose metadata layout this follows (format of pandas 1.x / 2.x).
constexpr const char* kPandasVersion = "1.5.3";

// JSON has no NaN or infinity, so non-finite floats become null, as does NaT. Unsigned values go
// through u64 so that those above INT64_MAX stay exact. Complex values are written as their
// printed text, and every other dtype is read as a signed integer.
Json scalar_json(const Scalar& s) {
  switch (s.dtype) {
    case DType::Bool: return s.b;
    case DType::Float64:
    case DType::Float32: {
      const double d = s.to_double();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: return s.u64;
    case DType::DateTime64ns: return s.i64 == kNaT ? Json(nullptr) : Json(format_datetime_ns(s.i64));
    case DType::Complex64:
    case DType::Complex128: return format_scalar(s);
    default: return s.i64;
  }
}

// depth counts nesting levels. Anything deeper than 64 levels is replaced by null rather than
// recursing further.
Json to_json(const Value& v, int depth = 0) {
  // Metadata comes from the system's own conversions; the bound only keeps a pathological
  // self-made value from exhausting the stack.
  if (depth > 64) return nullptr;
  return std::visit(
      [&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Absent>)
          return nullptr;
        else if constexpr (std::is_same_v<T, Scalar>)
          return scalar_json(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, ByteString>)
          return x.data;
        else if constexpr (std::is_same_v<T, Array>) {
          // A zero-dimensional array holding one element becomes that plain value rather than a
          // one-element list.
          if (x.ndim() == 0 && x.size() == 1) return to_json(x.element(0), depth + 1);
          Json list = Json::array();
          for (std::size_t i = 0; i < x.size(); ++i) list.push_back(to_json(x.element(i), depth + 1));
          return list;
        } else if constexpr (std::is_same_v<T, StructMap>) {
          Json obj = Json::object();
          for (const auto& [k, e] : x) obj[k] = to_json(e, depth + 1);
          return obj;
        } else if constexpr (std::is_same_v<T, Sequence>) {
          Json list = Json::array();
          for (const auto& e : x) list.push_back(to_json(e, depth + 1));
          return list;
        } else {
          // Any remaining alternative is written as its description, or as its kind when the
          // description is empty.
          return x.description.empty() ? x.kind : x.description;
        }
      },
      v.variant());
}

std::string dump(const Json& j) {
  // Texts that are not valid UTF-8 get U+FFFD rather than failing the whole write.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string value_to_json(const Value& value) { return dump(to_json(value)); }

std::string pandas_metadata(const std::vector<PreparedColumn>& columns, std::size_t n_rows, bool has_index_column,
                            const ParquetTableMetadata& attributes) {
  Json meta = Json::object();
  Json index_columns = Json::array();
  // With a row-number column, the index is named after it. Otherwise a range index is described,
  // so 3 rows give start 0, stop 3, step 1.
  if (has_index_column) {
    index_columns.push_back("__index_level_0__");
  } else {
    index_columns.push_back(Json{{"kind", "range"}, {"name", nullptr}, {"start", 0}, {"stop", n_rows}, {"step", 1}});
  }
  meta["index_columns"] = index_columns;
  meta["column_indexes"] = Json::array({Json{{"name", nullptr},
                                             {"field_name", nullptr},
                                             {"pandas_type", "unicode"},
                                             {"numpy_type", "object"},
                                             {"metadata", Json{{"encoding", "UTF-8"}}}}});
  Json cols = Json::array();
  for (const auto& c : columns) {
    // The row-number column gets a null name, the way an unnamed index is recorded, while
    // field_name keeps its column name.
    const bool is_index = c.source == Source::RowNumber;
    cols.push_back(Json{{"name", is_index ? Json(nullptr) : Json(c.name)},
                        {"field_name", c.name},
                        {"pandas_type", c.pandas_type},
                        {"numpy_type", c.numpy_type},
                        {"metadata", Json::parse(c.pandas_metadata_json)}});
  }
  meta["columns"] = cols;
  // Attributes are added only when there are any, converted through the same JSON path as the
  // other metadata values.
  if (!attributes.empty()) meta["attributes"] = to_json(Value(attributes));
  meta["creator"] = Json{{"library", PARQUET_ENGINE_NAME}, {"version", "0.1.0"}};
  meta["pandas_version"] = kPandasVersion;
  return dump(meta);
}

}  // namespace Tavelin_Halvern::parquet_writer
