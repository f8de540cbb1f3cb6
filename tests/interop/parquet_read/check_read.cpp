// Reads every file that make_files.cjs wrote with our reader and compares names, vector types
// and every value with what DuckDB read from the same files (manifest.json).
//   check_read DIR
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using nlohmann::json;
namespace th = Tavelin_Halvern;

namespace {
// Every mismatch is counted, but only the first 40 are printed. The final summary still reports
// the full count.
int failures = 0;

void fail(const std::string& where, const std::string& what) {
  if (++failures <= 40) std::cerr << "MISMATCH " << where << ": " << what << "\n";
}

// Turns a reader value into plain JSON for comparison with the manifest's json and map texts.
// Absent becomes null, scalars become a bool or a number by dtype, sequences become arrays and
// maps become objects. Anything else becomes the string "<other>".
json to_json(const th::Value& v) {
  if (v.is_absent()) return nullptr;
  if (v.is_text()) return v.text();
  if (v.is_scalar()) {
    const th::Scalar& s = v.scalar();
    if (s.dtype == th::DType::Bool) return s.b;
    if (th::is_floating(s.dtype)) return s.to_double();
    // DateTime64ns scalars go through i64, so times before the epoch keep their sign.
    if (th::is_signed_integer(s.dtype) || s.dtype == th::DType::DateTime64ns) return s.i64;
    return s.u64;
  }
  if (v.is_sequence()) {
    json a = json::array();
    for (const auto& e : v.sequence()) a.push_back(to_json(e));
    return a;
  }
  if (v.is_map()) {
    json o = json::object();
    for (const auto& [k, e] : v.map()) o[k] = to_json(e);
    return o;
  }
  return "<other>";
}

// Upper-case hex of each byte, high nibble first. For example, the bytes "ok" give "6F6B", the
// form used for binary values in the manifest.
std::string hex_upper(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Parses H:M:S with an optional fraction into microseconds since midnight. For example,
// "01:02:03.5" gives ((1*60+2)*60+3)*1000000 + 500000 = 3723500000. Returns -1 when fewer than
// three fields parse.
long long micros_of_time(const std::string& t) {
  int h, m, s;
  long long frac = 0;
  char dot[16] = {};
  if (std::sscanf(t.c_str(), "%d:%d:%d.%15s", &h, &m, &s, dot) < 3) return -1;
  std::string f(dot);
  // Pads a short fraction with zeros and cuts a long one to six digits; for example, "123456789"
  // becomes "123456".
  f.resize(6, '0');
  if (dot[0]) frac = std::stoll(f);
  return ((h * 60LL + m) * 60 + s) * 1000000 + frac;
}

// One element of our vector against DuckDB's text (null: missing).
void compare(const std::string& where, const th::Array& a, std::size_t i, const std::string& form, const json& want) {
  // w stays empty for a null expectation and is then not used.
  const bool null = want.is_null();
  const std::string w = null ? "" : want.get<std::string>();
  switch (a.dtype()) {
    case th::DType::Float64: {
      double got = a.data<double>()[i];
      // A null in a float64 vector is expected back as NaN.
      if (null) {
        if (!std::isnan(got)) fail(where, "expected NaN for null, got " + th::format_float(got));
      } else if (form == "float32") {
        if (static_cast<float>(got) != std::strtof(w.c_str(), nullptr))
          fail(where, "float32 " + w + " vs " + th::format_float(got));
      } else {
        double e = std::strtod(w.c_str(), nullptr);
        // Exact equality, except that NaN matches NaN; -0.0 and 0.0 also compare equal here.
        if (!(got == e || (std::isnan(got) && std::isnan(e)))) fail(where, w + " vs " + th::format_float(got));
      }
      return;
    }
    case th::DType::DateTime64ns: {
      std::int64_t got = a.data<std::int64_t>()[i];
      // Timestamps are compared as nanosecond counts in decimal text, and a null must read as
      // kNaT.
      if (null ? got != th::kNaT : std::to_string(got) != w)
        fail(where, (null ? "NaT" : w) + " vs " + std::to_string(got));
      return;
    }
    case th::DType::Bool: {
      // A bool vector has no way to hold a null, so a null expectation is always a mismatch here.
      if (null || (a.data<bool>()[i] ? "true" : "false") != w) fail(where, "bool " + w);
      return;
    }
    case th::DType::Object: {
      const th::Value& v = a.objects()[i];
      if (null) {
        if (!v.is_absent()) fail(where, "expected absent, got " + th::value_form(v));
        return;
      }
      // In an object vector, the manifest's form says how to read the expected text w.
      if (form == "text") {
        if (!v.is_text() || v.text() != w) fail(where, w + " vs " + th::value_form(v));
      } else if (form == "hex") {
        if (!v.is_bytes() || hex_upper(v.bytes().data) != w) fail(where, "bytes " + w);
      } else if (form == "bool") {
        if (!v.is_scalar() || v.scalar().dtype != th::DType::Bool || (v.scalar().b ? "true" : "false") != w)
          fail(where, "bool " + w);
      } else if (form == "time_us") {
        if (!v.is_text() || std::to_string(micros_of_time(v.text())) != w)
          fail(where, "time " + w + " vs " + th::value_form(v));
      } else if (form == "json" || form == "map") {
        json got = to_json(v);
        if (form == "map") {
          json entries = json::array();
          for (const auto& pair : got) entries.push_back({{"key", pair[0]}, {"value", pair[1]}});
          got = entries;
        }
        if (got != json::parse(w)) fail(where, w + " vs " + got.dump());
      } else {
        fail(where, "unknown form " + form);
      }
      return;
    }
    default: {
      if (null) {
        fail(where, "integer vector holds a null");
        return;
      }
      // Narrower integer types go through as_double, which is exact up to 32 bits. The two 64-bit
      // types are re-read from their own buffers below, because a double holds 53 bits and
      // INT64_MAX would round.
      std::string got = th::is_signed_integer(a.dtype())
                            ? std::to_string(static_cast<long long>(a.as_double(i)))
                            : std::to_string(static_cast<unsigned long long>(a.as_double(i)));
      if (a.dtype() == th::DType::Int64) got = std::to_string(a.data<std::int64_t>()[i]);
      if (a.dtype() == th::DType::UInt64) got = std::to_string(a.data<std::uint64_t>()[i]);
      if (got != w) fail(where, w + " vs " + got);
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  std::ifstream in(dir + "/manifest.json");
  json m = json::parse(in);
  th::ReadParquetOptions quiet;
  quiet.register_ = false;

  // ---- the matrix: every file holds the same table ----
  const json& cols = m["matrix"]["columns"];
  // Every matrix file must hold the same columns. A read failure is recorded and that file is
  // skipped, so the other files are still checked.
  for (const auto& f : m["matrix"]["files"]) {
    std::string file = dir + "/" + f.get<std::string>();
    th::ParquetDataFile rec;
    try {
      rec = th::read_parquet_file(file, quiet);
    } catch (const std::exception& e) {
      fail(file, std::string("read failed: ") + e.what());
      continue;
    }
    if (rec.variable_names.size() != cols.size())
      fail(file, "variable count " + std::to_string(rec.variable_names.size()));
    // Stops at the shorter of the expected and read column lists, so a count mismatch is reported
    // once and the shared columns are still checked.
    for (std::size_t c = 0; c < cols.size() && c < rec.variable_names.size(); ++c) {
      const auto& col = cols[c];
      std::string name = col["name"];
      std::string where = f.get<std::string>() + ":" + name;
      if (rec.variable_names[c] != name) fail(where, "name " + rec.variable_names[c]);
      const th::Array& a = rec.get(rec.variable_names[c]);
      // A wrong dtype or length skips the per-element checks, which avoids one mismatch per row.
      if (a.dtype_name() != col["dtype"].get<std::string>()) {
        fail(where, "dtype " + a.dtype_name() + ", expected " + col["dtype"].get<std::string>());
        continue;
      }
      const json& values = col["values"];
      if (a.size() != values.size()) {
        fail(where, "length " + std::to_string(a.size()));
        continue;
      }
      for (std::size_t i = 0; i < a.size(); ++i)
        compare(where + "[" + std::to_string(i) + "]", a, i, col["form"], values[i]);
    }
  }

  // ---- the "pandas" metadata cases ----
  for (const auto& cs : m["pandas"]) {
    std::string file = dir + "/" + cs["file"].get<std::string>();
    std::string where = cs["file"];
    // Error cases must fail with a th::Error of the named kind. Other exception types are not
    // caught here and end the program.
    if (cs.contains("error")) {
      try {
        th::read_parquet_file(file, quiet);
        fail(where, "expected an error");
      } catch (const th::Error& e) {
        if (e.kind() != cs["error"].get<std::string>()) fail(where, std::string("error kind ") + e.kind());
      }
      continue;
    }
    th::ParquetDataFile rec = th::read_parquet_file(file, quiet);
    if (json(rec.variable_names) != cs["names"]) fail(where, "names " + th::list_form(rec.variable_names));
    for (std::size_t c = 0; c < rec.variable_names.size() && c < cs["dtypes"].size(); ++c) {
      if (rec.get(rec.variable_names[c]).dtype_name() != cs["dtypes"][c].get<std::string>())
        fail(where, rec.variable_names[c] + " dtype " + rec.get(rec.variable_names[c]).dtype_name());
      if (cs.contains("meta_dtypes")) {
        // Looks up this column's entry in meta "dtypes", and a missing entry counts as a mismatch.
        const th::Value* t = rec.meta.at("dtypes").map().find(rec.variable_names[c]);
        if (!t || t->text() != cs["meta_dtypes"][c].get<std::string>())
          fail(where, rec.variable_names[c] + " meta dtype");
      }
    }
    // The optional "first" and "second" lists check columns 0 and 1. Float64 columns use form
    // "float" and all others use "int", which reach the double and integer branches of compare.
    for (const char* key : {"first", "second"}) {
      if (!cs.contains(key)) continue;
      std::size_t c = std::string(key) == "first" ? 0 : 1;
      const th::Array& a = rec.get(rec.variable_names[c]);
      for (std::size_t i = 0; i < cs[key].size(); ++i) {
        const json& w = cs[key][i];
        std::string form = a.dtype() == th::DType::Float64 ? "float" : "int";
        compare(where + ":" + rec.variable_names[c] + "[" + std::to_string(i) + "]", a, i, form, w);
      }
    }
  }
  std::cout << "checked " << m["matrix"]["files"].size() << " matrix files and " << m["pandas"].size()
            << " metadata files: " << failures << " mismatches\n";
  return failures ? 1 : 0;
}
