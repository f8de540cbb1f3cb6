// Prints what read_csv_file makes of a file as JSON, for the comparison with pandas:
//   csv_dump FILE [ENCODING]
// {"delimiter": ",", "has_header": true, "names": [...], "dtypes": [...], "columns": [[...]]}
// Floating values are their shortest round-trip texts ("nan", "inf", "-0.0"); object
// elements are texts, booleans or null (NaN).
#include <iostream>
#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

namespace th = Tavelin_Halvern;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    th::CsvReadOptions o;
    if (argc > 2) o.encoding = argv[2];
    o.register_ = false;
    th::CsvDataFile f = th::read_csv_file(argv[1], o);
    nlohmann::json j;
    j["delimiter"] = f.delimiter;
    j["has_header"] = f.has_header;
    j["names"] = f.variable_names;
    j["dtypes"] = nlohmann::json::array();
    j["columns"] = nlohmann::json::array();
    for (const auto& name : f.variable_names) {
      const th::Array& a = f.get(name);
      j["dtypes"].push_back(a.dtype_name());
      nlohmann::json col = nlohmann::json::array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        switch (a.dtype()) {
          case th::DType::Float64: col.push_back(th::format_float(a.data<double>()[i])); break;
          case th::DType::Int64: col.push_back(a.data<std::int64_t>()[i]); break;
          case th::DType::UInt64: col.push_back(a.data<std::uint64_t>()[i]); break;
          case th::DType::Bool: col.push_back(a.data<bool>()[i]); break;
          case th::DType::Object: {
            const th::Value& v = a.objects()[i];
            if (v.is_text())
              col.push_back(v.text());
            else if (v.is_scalar() && v.scalar().dtype == th::DType::Bool)
              col.push_back(v.scalar().b);
            else if (v.is_nan())
              col.push_back(nullptr);
            else
              col.push_back("<" + th::value_form(v) + ">");
            break;
          }
          default: col.push_back("<" + a.dtype_name() + ">");
        }
      }
      j["columns"].push_back(std::move(col));
    }
    std::cout << j.dump() << "\n";
  } catch (const std::exception& e) {
    std::cout << nlohmann::json{{"error", th::failure_line(e)}}.dump() << "\n";
  }
  return 0;
}
