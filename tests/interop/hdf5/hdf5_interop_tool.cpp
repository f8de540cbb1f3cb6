// Our side of the h5py interoperability tests:
//   hdf5_interop_tool write-table OUT     writes a table-layout file with every vector type
//   hdf5_interop_tool write-texts OUT     writes 20,000 rows of texts uncompressed; prints the file
//   hdf5_interop_tool dump-quantities F   the generic walker's view of F as JSON
//   hdf5_interop_tool dump-table F        read_hdf5_file's view of F as JSON
// Values are given in their printed forms, which follow Python's, so the peer side can build
// the same texts from what h5py reads.
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;
using nlohmann::ordered_json;

namespace {
ordered_json array_json(const Array& a) {
  ordered_json j;
  j["dtype"] = a.dtype_name();
  j["shape"] = a.shape();
  ordered_json el = ordered_json::array();
  for (std::size_t i = 0; i < a.size(); ++i) el.push_back(value_form(a.element(i)));
  j["elements"] = el;
  return j;
}

ordered_json attrs_json(const StructMap& m) {
  ordered_json j = ordered_json::array();
  for (const auto& [k, v] : m) j.push_back({k, v.is_array() ? array_json(v.array()) : ordered_json(value_form(v))});
  return j;
}

void write_table(const std::string& out) {
  ParquetDataFile r;
  r.path = "source dir/run_01.parquet";
  auto add = [&](const std::string& n, Array a) {
    r.variables.insert_or_assign(n, a);
    r.variable_names.push_back(n);
  };
  add("time", Array::datetime_vector({1700000000000000000, kNaT, 1700000000000000001}));
  add("P/T", Array::from_vector(std::vector<double>{1.5, NAN, -2.25}));
  add("P:T", Array::from_values({Value("é ü"), Value(Absent{}), Value(true)}));
  add("flag", Array::from_vector(std::vector<bool>{true, false, true}));
  add("f32", Array::from_vector(std::vector<float>{0.1f, 2, 3}));
  add("i8", Array::from_vector(std::vector<std::int8_t>{-128, 0, 127}));
  add("u16", Array::from_vector(std::vector<std::uint16_t>{0, 1, 65535}));
  add("i64", Array::from_vector(std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX}));
  add("...", Array::from_vector(std::vector<std::uint32_t>{1, 2, 3}));
  add("température", Array::from_vector(std::vector<double>{20.5, 21, 22}));
  Hdf5TableWriteOptions w;
  w.output = out;
  w.root_attributes = common_hdf5_root_attributes(r, "Data vectors converted from Apache Parquet", "parquet");
  w.root_attributes.insert_or_assign("fs", Value(1000.0));
  w.root_datasets.insert_or_assign("header", Value(Sequence{Value("a"), Value("b")}));
  w.root_datasets.insert_or_assign("fs", Value(250.0));
  write_hdf5_table(r, w);
  ParquetDataFile e;
  e.path = "empty.parquet";
  e.variables.insert_or_assign("nothing", Array::from_vector(std::vector<double>{}));
  e.variable_names = {"nothing"};
  write_parquet_to_hdf5(e, {.output = PathLike(out + ".empty.h5")});
}
// Texts stored uncompressed (the writer puts them in the global heap itself): row i holds
// kTexts[i % 7], absent rows (every fifth) stored empty, in a compact column and a generic one.
void write_texts(const std::string& out) {
  const std::string kTexts[] = {"", "a", "Grüße, 日本", std::string(5000, 'L'), "sensor_042", "x\ty",
                                std::string(70000, 'W')};
  TextColumn c;
  std::vector<Value> generic;
  for (std::size_t i = 0; i < 20000; ++i) {
    const bool absent = i % 5 == 4;
    if (!absent) c.bytes += kTexts[i % 7];
    c.offsets.push_back(c.bytes.size());
    c.valid.push_back(absent ? 0 : 1);
    generic.push_back(absent ? Value() : i % 7 == 1 ? Value(std::int64_t(i)) : Value(kTexts[i % 7]));
  }
  ParquetDataFile r;
  r.path = "texts.parquet";
  r.variables.insert_or_assign("compact", Array::from_text_column(std::move(c)));
  r.variables.insert_or_assign("generic", Array::from_values(std::move(generic)));
  r.variable_names = {"compact", "generic"};
  std::cout << path_text(write_parquet_to_hdf5(r, {.output = PathLike(out), .compression = std::nullopt})) << "\n";
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1], path = argv[2];
  try {
    if (mode == "write-table") {
      write_table(path);
      return 0;
    }
    if (mode == "write-texts") {
      write_texts(path);
      return 0;
    }
    ordered_json j;
    if (mode == "dump-quantities") {
      Hdf5Contents c = read_hdf5_quantities(path, {.register_ = false});
      j["groups"] = c.groups;
      ordered_json ds = ordered_json::object();
      for (const auto& [k, v] : c.quantities)
        ds[k] = v.is_array() ? array_json(v.array()) : ordered_json(value_form(v));
      j["datasets"] = ds;
      ordered_json at = ordered_json::object();
      for (const auto& [k, v] : c.attributes) at[k] = attrs_json(v);
      j["attributes"] = at;
    } else if (mode == "dump-table") {
      ParquetDataFile r = read_hdf5_file(path, {.register_ = false});
      ordered_json vars = ordered_json::object();
      for (const auto& n : r.variable_names) vars[n] = array_json(r.get(n));
      j["variables"] = vars;
      j["meta"] = attrs_json(r.meta);
    } else {
      return 2;
    }
    std::cout << j.dump(1) << "\n";
  } catch (const std::exception& e) {
    std::cerr << failure_line(e) << "\n";
    return 1;
  }
  return 0;
}
