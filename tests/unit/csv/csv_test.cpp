/*
 * Tests the CSV reader in layers. The first layer is the inspection helpers: delimiter guessing,
 * line splitting, the numeric-token and header rules, and the inspection pass. Next come the table
 * pass (naming, typing, missing words, dialects), the DATA_VECTORS registry, error messages,
 * encodings, loading many files, summary printing and the command-line tool. The csv_detail tests
 * then require the bitmask tokenizer and chunked reads to give byte-for-byte the table and error
 * of a single-threaded character-tokenizer read. The last tests check that hostile input ends in a
 * library error or a result. Results are compared as text through describe and dump. The registry
 * tests clear DATA_VECTORS before and after because it is shared state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

// "int64 [1, 2]", "object ['x', nan, True]".
std::string describe(const Array& a) {
  // The dtype name, then the elements in value_form inside brackets. For example, a text column
  // with a gap gives "object ['x', nan]".
  std::string out = a.dtype_name() + " [";
  for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + value_form(a.element(i));
  return out + "]";
}

// One "name: <array>" line per variable, in variable_names order.
std::string describe(const CsvDataFile& f) {
  std::string out;
  for (const auto& n : f.variable_names) out += n + ": " + describe(f.get(n)) + "\n";
  return out;
}

// Always writes t.csv in d, replacing the previous one, and reads it with registration off so
// DATA_VECTORS is left untouched.
CsvDataFile read_text(const TempDir& d, const std::string& text, CsvReadOptions o = {}) {
  o.register_ = false;
  return read_csv_file(d.file("t.csv", text), o);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inspection helpers
// ---------------------------------------------------------------------------------------------

TEST(CsvInspect, DelimiterGuess) {
  // A sample text and the delimiter the guess must return.
  struct Case {
    const char* sample;
    const char* want;
  };
  // A space-separated sample is guessed as the whitespace rule "\\s+", not as a literal space.
  const Case cases[] = {
      {"a,b,c\n1,2,3", ","},      {"1;2;3", ";"},        {"1\t2", "\t"}, {"1|2", "|"},
      {"1 2 3", "\\s+"},          {"1,2;3;4\n5,6", ","},  // tie between "," and ";": the earlier candidate wins
      {"1;2\t3\t4;5", ";"},                               // tie between ";" and tab
      {"1,5;2,25\n3,5;4,0", ","},                         // decimal commas outnumber semicolons
      {"\"a;b;c\",d", ";"},                               // occurrences inside quotes count too
  };
  // Only the sample string is passed; no file is involved.
  for (const auto& c : cases) EXPECT_EQ(_guess_csv_delimiter(c.sample), c.want) << c.sample;
}

// This splitter trims blanks around fields and treats quotes as ordinary characters, so a quoted
// "x,y" splits at its comma.
TEST(CsvInspect, SplitLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(_split_csv_line("  a , \"b\" ,c  ", ","), (V{"a", "\"b\"", "c"}));
  EXPECT_EQ(_split_csv_line("\"x,y\",z", ","), (V{"\"x", "y\"", "z"}));  // quotes have no meaning
  // Under "\\s+", runs of blanks and tabs are one separator, and leading or trailing blanks
  // produce no empty fields.
  EXPECT_EQ(_split_csv_line("  1   2\t3 ", "\\s+"), (V{"1", "2", "3"}));
  EXPECT_EQ(_split_csv_line("1,,3", ","), (V{"1", "", "3"}));
  // A multi-character delimiter is matched as a whole, so "a::b" gives two fields.
  EXPECT_EQ(_split_csv_line("a::b", "::"), (V{"a", "b"}));
  // A line of only blanks gives no fields at all, not one empty field.
  EXPECT_EQ(_split_csv_line("   ", ","), V{});
  // An empty delimiter is refused. Only the error class prefix is checked.
  EXPECT_EQ(message_of([] { _split_csv_line("a,b", ""); }).rfind("InvalidValueError: ", 0), 0u);
}

TEST(CsvInspect, NumericTokensAndHeaderRule) {
  struct Case {
    const char* token;
    bool numeric;
  };
  // Blanks around a token are allowed, as are a leading sign, a leading or trailing point, one
  // underscore between digits, one comma used as a decimal mark or a single thousands group, and
  // the NaN and infinity words. Two commas, a doubled or leading underscore, a dangling exponent,
  // hex, quotes and a trailing comment are all refused.
  const Case cases[] = {
      {"1", true},      {" -2.5e3 ", true}, {".5", true},    {"5.", true},       {"1_000", true},
      {"3,14", true},   {"-2,5e3", true},   {"1,000", true}, {"NaN", true},      {"-Infinity", true},
      {"inf", true},    {"1e-05", true},    {"", false},     {".", false},       {"1,000,000", false},
      {"\"7\"", false}, {"1__0", false},    {"_1", false},   {"1e", false},      {"abc", false},
      {"0x10", false},  {"1.2.3", false},   {"+-1", false},  {"2.5 # c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_csv_token_is_numeric(c.token), c.numeric) << c.token;
  using V = std::vector<std::string>;
  // An empty row is not taken as a header. A row of only numeric tokens is data. A row with an
  // empty cell, or with a non-numeric token, is taken as a header.
  EXPECT_FALSE(_csv_row_looks_like_header(V{}));
  EXPECT_FALSE(_csv_row_looks_like_header(V{"1", "2.5", "3,14"}));
  EXPECT_TRUE(_csv_row_looks_like_header(V{"1", "", "3"}));
  EXPECT_TRUE(_csv_row_looks_like_header(V{"time", "1"}));
}

// Runs the inspection pass alone and checks the leading comments, delimiter, header decision,
// header cells and number of content lines.
TEST(CsvInspect, InspectionPass) {
  TempDir d;
  struct Case {
    const char* text;
    CsvInspectOptions options;
    std::vector<std::string> comments;
    const char* delimiter;
    bool has_header;
    std::optional<std::vector<std::string>> header;
    std::size_t n_content_lines;
  };
  // In the first case only the leading comments are collected. Every leading '#' and one following
  // blank are stripped, so "#" gives "". The "# late" line after the data is skipped but not
  // collected, and the content lines are the header plus two rows, 3 in all. The inspection pass
  // keeps quotes and inline "#" text in header cells. has_header true or false overrides the
  // guess.
  const std::vector<Case> cases = {
      {"# Device: X\n## Rate: 10 Hz\n#\n\ntime,pressure\n1,2\n# late\n3,4\n",
       {},
       {"Device: X", "Rate: 10 Hz", ""},
       ",",
       true,
       std::vector<std::string>{"time", "pressure"},
       3},
      {"1 2 3\n4 5 6\n", {}, {}, "\\s+", false, std::nullopt, 2},
      {"1,,3\n4,5,6\n", {}, {}, ",", true, std::vector<std::string>{"1", "", "3"}, 2},
      {"3,14;2,71\n", {.delimiter = ";"}, {}, ";", false, std::nullopt, 1},
      {"1.5,2.5 # calibrated\n1,2\n", {}, {}, ",", true, std::vector<std::string>{"1.5", "2.5 # calibrated"}, 2},
      {"\"a\",\"b\"\n1,2\n", {}, {}, ",", true, std::vector<std::string>{"\"a\"", "\"b\""}, 2},
      {"a,b\n1,2\n", {.has_header = false}, {}, ",", false, std::nullopt, 2},
      {"1,2\n", {.has_header = true}, {}, ",", true, std::vector<std::string>{"1", "2"}, 1},
      // Unicode line boundaries split lines in this pass (here a form feed and U+2028).
      {"# c\x0c"
       "1;2\xe2\x80\xa8"
       "3;4",
       {},
       {"c"},
       ";",
       false,
       std::nullopt,
       2},
  };
  // Each case writes i.csv again and compares all five inspection fields.
  for (const auto& c : cases) {
    CsvInspection got = _inspect_csv_file(d.file("i.csv", c.text), c.options);
    EXPECT_EQ(got.comments, c.comments) << c.text;
    EXPECT_EQ(got.delimiter, c.delimiter) << c.text;
    EXPECT_EQ(got.has_header, c.has_header) << c.text;
    EXPECT_EQ(got.header, c.header) << c.text;
    EXPECT_EQ(got.n_content_lines, c.n_content_lines) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Table pass: naming, typing, missing values, dialects
// ---------------------------------------------------------------------------------------------

TEST(CsvRead, NamingRules) {
  // Checks the column names produced for duplicate, blank, empty and missing header names.
  TempDir d;
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V names;
  };
  // A duplicate gets ".1", ".2"… skipping any suffix already in use. A name that only matches
  // after trimming trailing blanks gets "_2". An empty header cell becomes "Unnamed: <index>", a
  // quoted blank becomes "col_<index>", and a file with no header uses col_0, col_1 and so on.
  const Case cases[] = {
      {"a,a\n1,2\n", {"a", "a.1"}},
      {"a,a,a\n1,2,3\n", {"a", "a.1", "a.2"}},
      {"a,a,a.1\n1,2,3\n", {"a", "a.2", "a.1"}},  // the first suffix no column has
      {"a ,a\n1,2\n", {"a", "a_2"}},
      {"a ,a, a\n1,2,3\n", {"a", "a_2", "a.1"}},  // " a" is "a" to the table reader: "a.1"
      {",b\n1,2\n", {"Unnamed: 0", "b"}},
      {"\" \",b\n1,2\n", {"col_0", "b"}},          // empty after trimming
      {"a ,a,a_2\n1,2,3\n", {"a", "a_3", "a_2"}},  // a generated name never takes an existing one
      {"a,b\n1,2,3\n", {"a", "b", "Unnamed: 2"}},  // a data row longer than the header
      {"1,2\n3,4,5\n", {"col_0", "col_1", "col_2"}},
  };
  for (const auto& c : cases) {
    CsvDataFile f = read_text(d, c.text);
    EXPECT_EQ(f.variable_names, c.names) << c.text;
    // The header is only checked for files that have one. In each of these cases it equals the
    // final variable names.
    if (f.has_header) {
      EXPECT_EQ(f.header, c.names) << c.text;
    }
  }
}

TEST(CsvRead, TypingRules) {
  // Checks the dtype each single-column text is read as, and that the record's dtypes metadata
  // agrees.
  TempDir d;
  struct Case {
    const char* column;
    const char* want;
  };
  // Whole numbers stay int64 until a gap makes them float64. A value above the int64 maximum gives
  // uint64 only if no value is negative. The uint64 maximum beside a negative number or a gap fits
  // no type, so the column stays text. Twenty nines exceed uint64 and become float64. Booleans are
  // case-insensitive; with a gap they become object values, and mixed with numbers they become
  // text.
  const Case cases[] = {
      {"1\n-2\n+3\n 4 \n", "int64 [1, -2, 3, 4]"},
      {"1\n\n3\n", "int64 [1, 3]"},               // blank line: no row
      {"1\nNA\n3\n", "float64 [1.0, nan, 3.0]"},  // whole numbers with a gap
      {"1.5\n2\n1e3\n.5\n", "float64 [1.5, 2.0, 1000.0, 0.5]"},
      {"inf\n-Infinity\n+INF\n", "float64 [inf, -inf, inf]"},
      {"True\nfalse\nTRUE\n", "bool [True, False, True]"},
      {"True\nNA\nfalse\n", "object [True, nan, False]"},
      {"True\n1\n", "object ['True', '1']"},
      {"1\n2.5\nx\n", "object ['1', '2.5', 'x']"},
      {"x\nNA\n\"\"\n", "object ['x', nan, nan]"},
      {"NA\nnan\n", "float64 [nan, nan]"},  // all missing
      {"9223372036854775807\n-9223372036854775808\n", "int64 [9223372036854775807, -9223372036854775808]"},
      {"18446744073709551615\n1\n", "uint64 [18446744073709551615, 1]"},
      {"18446744073709551615\n-1\n", "object ['18446744073709551615', '-1']"},
      {"1\nNA\n18446744073709551615\n", "object ['1', nan, '18446744073709551615']"},  // no type holds both
      {"18446744073709551615\n2.5\n", "float64 [1.8446744073709552e+19, 2.5]"},
      {"99999999999999999999\n", "float64 [1e+20]"},
      {"1e400\n1\n", "object ['1e400', '1']"},  // beyond the doubles: kept as text
      {"1e-400\n-1e-400\n", "float64 [0.0, -0.0]"},
      {"0.1\n0.30000000000000004\n2.2250738585072014e-308\n",
       "float64 [0.1, 0.30000000000000004, 2.2250738585072014e-308]"},
      {"1_0\n0x10\n1d5\n", "object ['1_0', '0x10', '1d5']"},
      {"\"1\"\n\"2.5\"\n", "float64 [1.0, 2.5]"},  // quotes do not make text
      {"\"  NA\"\n1\n", "object ['  NA', '1']"},   // a quoted blank is kept
      {" NA\n1\n", "float64 [nan, 1.0]"},          // spaces after the delimiter are skipped
      {"x \n\ty\n", "object ['x ', '\\ty']"},      // trailing blanks and tabs are kept
  };
  for (const auto& c : cases) {
    // Each column gets the header "v". The delimiter is fixed to "," so no delimiter is guessed
    // from cells that contain blanks, such as " 4 " or "x ".
    CsvDataFile f = read_text(d, std::string("v\n") + c.column, {.delimiter = ","});
    ASSERT_EQ(f.variable_names.size(), 1u) << c.column;
    EXPECT_EQ(describe(f.get("v")), c.want) << c.column;
    // The dtypes map in the metadata holds each column's dtype name, quoted as a string.
    EXPECT_EQ(value_form(f.meta.at("dtypes").map().at("v")), quoted_form(f.get("v").dtype_name()));
  }
}

TEST(CsvRead, MissingValueWords) {
  // Each default missing word must read as missing in a numeric column.
  TempDir d;
  // The default missing words, the empty cell among them.
  const char* words[] = {"",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
                         "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};
  for (const char* w : words) {
    // Quoted, because unquoted "#" starts a comment (which also reads as missing).
    CsvDataFile f = read_text(d, std::string("a,b\n1,\"") + w + "\"\n2,5\n");
    // The second column holds the word in row 1 and 5 in row 2, so it is float64 with nan first.
    EXPECT_EQ(describe(f.get("b")), "float64 [nan, 5.0]") << w;
  }
  // Unquoted, "#N/A" starts a comment that cuts the rest of the row, so b and c are both missing
  // in row 1. c then becomes float64 because of that gap.
  CsvDataFile f = read_text(d, "a,b,c\n1,#N/A,3\n4,5,6\n");
  EXPECT_EQ(describe(f), "a: int64 [1, 4]\nb: float64 [nan, 5.0]\nc: float64 [nan, 6.0]\n");
  // Only exact words count: "None " with its trailing blank stays text. Leading blanks are
  // skipped, as the typing rules show.
  EXPECT_EQ(describe(read_text(d, "a\nNone \nNULL\n", {.delimiter = ","}).get("a")),
            "object ['None ', nan]");  // exact words only
}

TEST(CsvRead, Dialects) {
  // Checks whole-file readings under different delimiters, line endings, quoting and comments.
  TempDir d;
  struct Case {
    const char* text;
    CsvReadOptions options;
    const char* want;
  };
  // Comment lines anywhere and inline comments are dropped. In "1,5;2,25" the commas outnumber the
  // semicolons, so it splits on ",", and its first row becomes a header with names like "5;2". CR
  // LF and a lone CR both end lines. A quoted field keeps doubled quotes, line breaks and "#", and
  // text after a closing quote joins the field ("ab"c gives abc). A short row is padded with nan.
  // Under "\\s+", quotes are plain characters, and the requested columns set the output order.
  const std::vector<Case> cases = {
      {"# Device: X\ntime,p\n0,1.5\n1,2.5 # calibrated\n# late comment\n\n2,3\n",
       {},
       "time: int64 [0, 1, 2]\np: float64 [1.5, 2.5, 3.0]\n"},
      {"1,5;2,25\n3,5;4,0\n", {}, "1: int64 [3]\n5;2: object ['5;4']\n25: int64 [0]\n"},  // "," outnumbers ";"
      {"1,5;2,25\n3,5;4,0\n", {.delimiter = ";"}, "col_0: object ['1,5', '3,5']\ncol_1: object ['2,25', '4,0']\n"},
      {"1 2 3\n4   5  6\n", {}, "col_0: int64 [1, 4]\ncol_1: int64 [2, 5]\ncol_2: int64 [3, 6]\n"},
      {"a|b\n1| 2\n", {}, "a: int64 [1]\nb: int64 [2]\n"},
      {"a\tb\n1\tx\n", {}, "a: int64 [1]\nb: object ['x']\n"},
      {"a,b\r\n1,2\r\n3,4\r5,6", {}, "a: int64 [1, 3, 5]\nb: int64 [2, 4, 6]\n"},
      {"a,b\n\"x,\"\"y\"\"\n#z\",1\n\"ab\"c,2\n", {}, "a: object ['x,\"y\"\\n#z', 'abc']\nb: int64 [1, 2]\n"},
      {"a,b,c\n1,2\n", {}, "a: int64 [1]\nb: int64 [2]\nc: float64 [nan]\n"},  // short row padded
      {"a,b\n   \n1,2\n  # note\n", {}, "a: int64 [1]\nb: int64 [2]\n"},       // blank and comment-only lines
      {"a,b\nx,y\n", {.has_header = false}, "col_0: object ['a', 'x']\ncol_1: object ['b', 'y']\n"},
      {"a b\n\"x y\" 2\n", {.delimiter = "\\s+"}, "a: object ['\"x']\nb: object ['y\"']\nUnnamed: 2: int64 [2]\n"},
      {"a;b\n1;2\n", {.delimiter = ";", .columns = std::vector<std::string>{"b", "a"}}, "b: int64 [2]\na: int64 [1]\n"},
  };
  // Each case is read from a fresh t.csv with its own options and compared as a whole description.
  for (const auto& c : cases) EXPECT_EQ(describe(read_text(d, c.text, c.options)), c.want) << c.text;
}

TEST(CsvRead, RecordAndRegistry) {
  TempDir d;
  // DATA_VECTORS is shared by every test, so it is emptied before the registry is checked.
  clear_data_vectors();
  fs::path p = d.file("run_01.csv", "# rig 3\ntime,pressure,temperature\n0,1.5,20\n1,2.5,21\n");
  // The requested column order sets variable_names. The header still lists every column of the
  // file.
  CsvDataFile f = read_csv_file(p, {.columns = std::vector<std::string>{"pressure", "time"}});
  EXPECT_EQ(f.variable_names, (std::vector<std::string>{"pressure", "time"}));
  EXPECT_EQ(f.header, (std::vector<std::string>{"time", "pressure", "temperature"}));
  EXPECT_EQ(f.comments, std::vector<std::string>{"rig 3"});
  EXPECT_EQ(f.n_samples(), 2u);
  // n_columns counts the selected columns (2), not the three in the file. n_comments counts the
  // one leading comment line.
  EXPECT_EQ(map_form(f.meta),
            "{'n_rows': 2, 'n_columns': 2, 'dtypes': {'pressure': 'float64', 'time': 'int64'}, 'delimiter': ',', "
            "'has_header': True, 'n_comments': 1}");
  // Registered under the stem, sharing the record's buffers.
  EXPECT_TRUE(get_csv_variable("time").array().shares_buffer_with(f.get("time")));
  // The default store key is the file stem, "run_01".
  EXPECT_TRUE(get_csv_variable("time", "run_01").array().shares_buffer_with(f.get("time")));
  // A second read under another store key adds a second entry beside the first.
  read_csv_file(p, {.store_key = ""});
  EXPECT_EQ(DATA_VECTORS.keys(), (std::vector<std::string>{"run_01", ""}));
  // With two entries, a lookup with no store key is refused and lists the keys.
  EXPECT_EQ(message_of([] { get_csv_variable("x"); }),
            "RuntimeError: Multiple loads in DATA_VECTORS; pass a store key. Keys: ['run_01', '']");
  // A lookup in a given record lists that record's selected variables.
  EXPECT_EQ(message_of([&] { get_csv_variable("nope", f); }),
            "MissingKeyError: Variable 'nope' not found. Available: ['pressure', 'time']");
  EXPECT_EQ(message_of([] { get_csv_variable("x", "other"); }),
            "MissingKeyError: Store key 'other' not found. Keys: ['run_01', '']");
  // After clearing, a lookup with no key reports that nothing is loaded.
  clear_data_vectors();
  EXPECT_EQ(message_of([] { get_csv_variable("x"); }),
            "RuntimeError: No CSV data in memory. Call read_csv_file(...) first.");
  // A failed read registers nothing.
  EXPECT_THROW(read_csv_file(p, {.columns = std::vector<std::string>{"nope"}}), MissingKeyError);
  EXPECT_TRUE(DATA_VECTORS.empty());

  // The dataframe form returns the table plus an info map. Its n_content_lines is 3 (the header
  // and two rows, without the comment), while n_columns counts only the selected column.
  CsvDataFrame frame = _read_csv_dataframe(p, {.columns = std::vector<std::string>{"time"}});
  EXPECT_EQ(frame.table.names(), std::vector<std::string>{"time"});
  EXPECT_EQ(map_form(frame.info.as_map()),
            "{'comments': ['rig 3'], 'delimiter': ',', 'has_header': True, "
            "'header': ['time', 'pressure', 'temperature'], 'n_content_lines': 3, 'n_rows': 2, 'n_columns': 1, "
            "'dtypes': {'time': 'int64'}}");
  // A file with only a header gives zero samples and empty object columns.
  CsvDataFile header_only = read_csv_file(d.file("h.csv", "a,b\n"), {.register_ = false});
  EXPECT_EQ(header_only.n_samples(), 0u);
  EXPECT_EQ(describe(header_only), "a: object []\nb: object []\n");
  // list_csv_header returns the header cells as written, quotes included. list_csv_variables
  // returns the names the reader would use, without quotes. A file whose first row reads as data
  // has no header, so the result is nullopt.
  EXPECT_EQ(list_csv_variables(p), (std::vector<std::string>{"time", "pressure", "temperature"}));
  EXPECT_EQ(list_csv_header(d.file("q.csv", "\"a\",\"b\"\n1,2\n")), (std::vector<std::string>{"\"a\"", "\"b\""}));
  EXPECT_EQ(list_csv_variables(d.path / "q.csv"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_csv_header(d.file("n.csv", "1,2\n")), std::nullopt);
}

TEST(CsvRead, Errors) {
  // Checks the exact message for each way a read can fail: bad paths, empty or comment-only files,
  // missing columns, encoding failures and bad options.
  TempDir d;
  const std::string dir = (d.path / "sub").string();
  fs::create_directories(dir);
  const std::string base = d.path.string();
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { read_csv_file(base + "/missing.csv"); }, "NotFoundError: Path not found: " + base + "/missing.csv"},
      {[&] { read_csv_file(dir); }, "IsADirectoryError: Expected a CSV file, got a directory: " + dir},
      {[&] { list_csv_header(dir); }, "IsADirectoryError: Expected a CSV file, got a directory: " + dir},
      {[&] { read_csv_file(d.file("e.csv", "")); }, "InvalidValueError: Empty CSV file: " + base + "/e.csv"},
      {[&] { read_csv_file(d.file("c.csv", "# a\n\n  #b\n")); },
       "InvalidValueError: No CSV content rows found in: " + base + "/c.csv"},
      {[&] {
         read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.columns = std::vector<std::string>{"c", "a", "d"}});
       },
       "MissingKeyError: Requested columns not in file: ['c', 'd']. Available: ['a', 'b']"},
      {[&] { load_csv_files(dir, {.pattern = "*.txt"}); }, "NotFoundError: No CSV files matching '*.txt' under " + dir},
      {[&] { read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.encoding = "klingon"}); },
       "InvalidValueError: Unknown encoding: 'klingon'"},
      {[&] { read_csv_file(d.file("u.csv", "a,b\n1,\"x\n")); },
       "InvalidValueError: Unterminated quoted field in " + base + "/u.csv starting on line 2"},
      {[&] { read_csv_file(d.file("x.csv", "a,b\n1,\xff\n")); },
       "InvalidValueError: Cannot decode " + base +
           "/x.csv as 'utf-8': byte 0xff at offset 6 (line 2); it looks like cp1252 text: read it with encoding "
           "'cp1252'"},
      {[&] { read_csv_file(d.file("y.csv", "a,b\n1,\xc3\xa9\n"), {.encoding = "ascii"}); },
       "InvalidValueError: Cannot decode " + base + "/y.csv as 'ascii': byte 0xc3 at offset 6 (line 2)"},
      {[&] { read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.delimiter = ""}); },
       "InvalidValueError: Empty delimiter: give one character, '\\\\s+' or 'auto'"},
      {[&] { read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.delimiter = "::"}); },
       "InvalidValueError: Delimiter must be a single character or '\\\\s+', got '::'"},
      {[&] { read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.delimiter = "\""}); },
       "InvalidValueError: Delimiter '\"' cannot be used: it is the quote, comment or line-break character"},
      {[&] { read_csv_file(d.file("k.csv", "a,b\n1,2\n"), {.has_header = "maybe"}); },
       "InvalidValueError: has_header must be 'auto', 'true' or 'false', got 'maybe'"},
  };
  // Each call must throw, with exactly this text from message_of.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.want);
  // The inspection alone reads undecodable bytes as U+FFFD.
  EXPECT_EQ(list_csv_header(d.path / "x.csv"), (std::vector<std::string>{"a", "b"}));
  // A leading 0xff becomes U+FFFD (bytes EF BF BD) in front of the first header name.
  EXPECT_EQ(list_csv_header(d.file("z.csv",
                                   "\xff"
                                   "a,b\n1,2\n")),
            (std::vector<std::string>{"\xef\xbf\xbd"
                                      "a",
                                      "b"}));
}

TEST(CsvRead, Encodings) {
  // Checks that every way of spelling the same text, in each encoding, reads to the same UTF-8
  // table.
  TempDir d;
  const std::string want = "caf\xc3\xa9: object ['\xc3\xa9t\xc3\xa9']\n";
  struct Case {
    std::string bytes;
    const char* encoding;
  };
  // A UTF-8 byte-order mark is dropped under "utf-8" as well as under "UTF_8-sig", so encoding
  // names match regardless of letter case and '-' or '_'. The UTF-16 text needs its explicit
  // length of 20 because of its NUL bytes.
  const Case cases[] = {
      {"caf\xc3\xa9\n\xc3\xa9t\xc3\xa9\n", "utf-8"},
      {"\xef\xbb\xbf"
       "caf\xc3\xa9\n\xc3\xa9t\xc3\xa9\n",
       "utf-8"},  // a BOM is not part of the first name
      {"\xef\xbb\xbf"
       "caf\xc3\xa9\n\xc3\xa9t\xc3\xa9\n",
       "UTF_8-sig"},
      {"caf\xe9\n\xe9t\xe9\n", "latin-1"},
      {"caf\xe9\n\xe9t\xe9\n", "ISO-8859-1"},
      {"caf\xe9\n\xe9t\xe9\n", "cp1252"},
      {std::string("\xff\xfe"
                   "c\0a\0f\0\xe9\0\n\0\xe9\0t\0\xe9\0\n\0",
                   20),
       "utf-16"},
  };
  // Every spelling must give the same one-column table, held in want.
  for (const auto& c : cases) EXPECT_EQ(describe(read_text(d, c.bytes, {.encoding = c.encoding})), want) << c.encoding;
  // Where the encodings differ, each gives its own characters: 0x80 and 0x9f are control
  // characters in Latin-1 and the euro sign and a Y with diaeresis in cp1252.
  EXPECT_EQ(describe(read_text(d, "x\n\x80\x9f\n", {.encoding = "latin-1"})), "x: object ['\\x80\\x9f']\n");
  EXPECT_EQ(describe(read_text(d, "x\n\x80\x9f\n", {.encoding = "cp1252"})), "x: object ['\xe2\x82\xac\xc5\xb8']\n");
  // UTF-16 big-endian, told by its byte-order mark.
  EXPECT_EQ(describe(read_text(d, std::string("\xfe\xff\0x\0\n\0\xe9\0\n", 10), {.encoding = "utf-16"})),
            "x: object ['\xc3\xa9']\n");
  // Under cp1252 the byte 0x81 has no character, so decoding fails. Only the start of the message
  // is checked.
  EXPECT_EQ(message_of([&] {
              read_text(d, "x\n\x81\n", {.encoding = "cp1252"});
            }).rfind("InvalidValueError: Cannot decode", 0),
            0u);
}

TEST(CsvRead, LoadFiles) {
  // Checks which files load_csv_files picks up, their order, and the store keys they get.
  TempDir d;
  clear_data_vectors();
  d.file("b.csv", "x\n2\n");
  d.file("a.csv", "x\n1\n");
  d.file("sub/c.csv", "x\n3\n");
  d.file("note.txt", "x\n9\n");
  // By default only .csv files directly in the directory are read, so note.txt and sub/c.csv are
  // skipped. The files come back sorted by name even though b.csv was written first.
  auto files = load_csv_files(d.path);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path.filename(), "a.csv");
  EXPECT_EQ(files[1].path.filename(), "b.csv");
  // Each loaded file is registered under its stem.
  EXPECT_EQ(DATA_VECTORS.keys(), (std::vector<std::string>{"a", "b"}));
  // Recursive search adds sub/c.csv, for 3 files.
  EXPECT_EQ(load_csv_files(d.path, {.recursive = true, .register_ = false}).size(), 3u);
  // A single file is read whatever the pattern.
  EXPECT_EQ(load_csv_files(d.path / "note.txt", {.register_ = false}).at(0).n_samples(), 1u);
  // Clears the shared registry again so later tests start empty.
  clear_data_vectors();
}

TEST(CsvSummary, Text) {
  // Checks the exact summary text for a file with comments and for one without a header.
  TempDir d;
  // The 200-character comment is shown as its first 157 characters plus "...", 160 in all.
  std::string long_comment(200, 'c');
  CsvDataFile f = read_text(
      d, "# " + long_comment +
             "\n# short\nt\tv\tw\tlabel\tflag\n0\t1.0\t1\tx\tTrue\n1\tNaN\t2\ty\tFalse\n2\tinf\t3\tz\tTrue\n");
  std::ostringstream out;
  // With max_names 2, the summary lists t and v and counts the other 3 of the 5 variables. For v,
  // the NaN is counted, and min and max are both 1.0, without the inf.
  print_csv_summary(f, {.max_names = 2}, out);
  EXPECT_EQ(out.str(), "File: " + (d.path / "t.csv").string() +
                           "\n"
                           "  samples     : 3\n"
                           "  variables   : 5\n"
                           "  delimiter   : '\\t'\n"
                           "  has_header  : True\n"
                           "  header      : ['t', 'v', 'w', 'label', 'flag']\n"
                           "  comments    : 2 leading line(s)\n"
                           "    [1] " +
                           std::string(157, 'c') +
                           "...\n"
                           "    [2] short\n"
                           "  names       :\n"
                           "    - t: shape=(3,), dtype=int64, min=0, max=2, nan=0\n"
                           "    - v: shape=(3,), dtype=float64, min=1.0, max=1.0, nan=1\n"
                           "    ... (3 more)\n");
  CsvDataFile g = read_text(d, "1 2\n3 4\n");
  std::ostringstream out2;
  // Without stats, each name shows only its shape and dtype. A file with no header is described as
  // using generated names.
  print_csv_summary(g, {.include_stats = false, .max_names = -1}, out2);
  EXPECT_EQ(out2.str(), "File: " + (d.path / "t.csv").string() +
                            "\n"
                            "  samples     : 2\n"
                            "  variables   : 2\n"
                            "  delimiter   : '\\\\s+'\n"
                            "  has_header  : False\n"
                            "  header      : (none - using generated column names)\n"
                            "  comments    : (none)\n"
                            "  names       :\n"
                            "    - col_0: shape=(2,), dtype=int64\n"
                            "    ... (1 more)\n");
}

// TAVELIN_CLI is the path of the command-line tool.
TEST(CsvCli, ReadPrintsSummaryAndFailures) {
  TempDir d;
  fs::path p = d.file("run.csv", "a,b\n1,2\n");
  // "2>&1" sends stderr into the same pipe, so any error text is captured with the summary.
  std::string cmd = std::string(TAVELIN_CLI) + " read " + p.string() + " --max-names 1 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // A successful read exits with status 0, as pclose reports it.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_NE(out.find("  delimiter   : ','\n"), std::string::npos);
  EXPECT_NE(out.find("    ... (1 more)\n"), std::string::npos);
  // Redirections apply left to right, so stderr goes to the pipe and stdout is then discarded.
  // Only the error message is captured.
  cmd = std::string(TAVELIN_CLI) + " read " + p.string() + " --delimiter '::' 2>&1 >/dev/null";
  pipe = ::popen(cmd.c_str(), "r");
  out.clear();
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // A refused option makes the tool exit with status 1 and print the error's class and message.
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 1);
  EXPECT_EQ(out, "InvalidValueError: Delimiter must be a single character or '\\\\s+', got '::'\n");
}

// ---------------------------------------------------------------------------------------------
// The chunked reader must give exactly what one sequential pass gives
// ---------------------------------------------------------------------------------------------

#include "csv/csv_text.hpp"
#include "csv/structural.hpp"
#include "csv/table_passes.hpp"
#include "csv/table_reader.hpp"

#include <random>

namespace {

// Builds a CSV under header a,b,c,d whose rows mix quoted multi-line fields, comments, blank lines
// and CR LF. Rows of 1 to 5 cells make some rows short and some longer than the header.
std::string random_table(std::mt19937& rng, int rows) {
  const char* cells[] = {"1",
                         "-7",
                         "2.5",
                         "1e3",
                         "",
                         "NA",
                         "x",
                         "\"q,\"\"uote\"\"\nline\"",
                         "True",
                         "false",
                         "18446744073709551615",
                         " 12 ",
                         "\"3\"",
                         "inf",
                         "#c",
                         "\"#not comment\""};
  // pick covers the 16 cells. kind chooses a blank line at 0, a comment line at 1, and a CR LF
  // ending at 2, so each is about one row in twenty.
  std::uniform_int_distribution<int> pick(0, 15), width(1, 5), kind(0, 19);
  std::string out = "a,b,c,d\n";
  for (int r = 0; r < rows; ++r) {
    int k = kind(rng);
    if (k == 0) {
      out += "\n";
      continue;
    }  // blank line
    if (k == 1) {
      out += "# a comment \"\n";
      continue;
    }  // a quote inside a comment does not count
    int w = width(rng);
    // Each column keeps to a few kinds of value, so that types change only now and then.
    for (int c = 0; c < w; ++c) {
      int v = pick(rng);
      // Column a keeps to cells 0–4 (numbers or empty). For example, a pick of 7 becomes 7 % 3 =
      // 1, "-7".
      if (c == 0 && v > 4) v %= 3;  // mostly numbers
      out += (c ? "," : "") + std::string(cells[v]);
    }
    out += k == 2 ? "\r\n" : "\n";
  }
  return out;
}

// The row count, then one described column per line, so two tables compare as one string.
std::string dump(const ColumnTable& t) {
  std::string out = std::to_string(t.n_rows) + " rows\n";
  for (const auto& c : t.columns) out += c.name + ": " + describe(c.values) + "\n";
  return out;
}

}  // namespace

// For each of 40 seeds, a table of 20 + 5·seed rows is read once on one thread and once on 5
// threads with 16-byte chunks. The thrown messages and the dumps must match, so both reads must
// fail alike or give the same table.
TEST(CsvTableReader, ChunkedEqualsSequential) {
  TempDir d;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    fs::path p = d.file("r.csv", random_table(rng, 20 + static_cast<int>(seed) * 5));
    csv_detail::SourceText src(p, "utf-8");
    csv_detail::DelimitedOptions one{.delimiter = ",", .header = true, .threads = 1};
    csv_detail::DelimitedOptions many{.delimiter = ",", .header = true, .threads = 5, .min_chunk_bytes = 16};
    std::string a, b;
    std::string ea = message_of([&] { a = dump(csv_detail::read_delimited(src, p, one).table); });
    std::string eb = message_of([&] { b = dump(csv_detail::read_delimited(src, p, many).table); });
    EXPECT_EQ(ea, eb) << "seed " << seed;
    EXPECT_EQ(a, b) << "seed " << seed;
  }
}

TEST(CsvTableReader, BitmaskPathEqualsCharacterPath) {
  // Plain text (no quotes, "#" or lone CR) goes through the bitmask tokenizer; it must cut
  // exactly as the character tokenizer does: blank lines, CR LF, blanks, empty and short rows.
  TempDir d;
  // Cells with leading or trailing blanks, a lone tab, empty cells and words, so blanks and types
  // are cut the same way by both tokenizers.
  const char* cells[] = {"1", "-2", " 3", "4 ", "2.5", "", "NA", "x", " y z ", "\t", "True", "1e5"};
  // Line endings that include blank and blank-only lines and CR LF.
  const char* ends[] = {"\n", "\r\n", "\n\n", "\n  \n", "\n\t\r\n"};
  // Delimiters include a space and a two-byte UTF-8 character.
  for (const char* delim : {",", ";", "\t", " ", "\xc2\xa7"}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed);
      std::string text = std::string("a") + delim + "b" + delim + "c\n";
      for (int r = 0; r < 60; ++r) {
        int w = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < w; ++c) text += (c ? std::string(delim) : std::string()) + cells[rng() % 12];
        text += ends[rng() % 5];
      }
      if (seed % 2) text.pop_back();  // no line break at the end
      fs::path p = d.file("p.csv", text);
      csv_detail::SourceText src(p, "utf-8");
      // chars forces the character tokenizer on one thread. bits uses the default path on 3
      // threads with chunks of as little as 8 bytes.
      csv_detail::DelimitedOptions chars{.delimiter = delim, .header = true, .threads = 1, .bitmask_path = false};
      csv_detail::DelimitedOptions bits{.delimiter = delim, .header = true, .threads = 3, .min_chunk_bytes = 8};
      EXPECT_EQ(dump(csv_detail::read_delimited(src, p, chars).table),
                dump(csv_detail::read_delimited(src, p, bits).table))
          << "delimiter " << quoted_form(delim) << " seed " << seed;
    }
  }
}

namespace {

// Whether the counting pass lets the bitmask tokenizer read the whole file (one chunk).
bool bitmask_reads(const csv_detail::SourceText& src, const char* delim = ",") {
  // Runs the counting pass over the whole text as one chunk and returns its plain flag.
  const csv_detail::Lexer lx = csv_detail::make_lexer(delim);
  return csv_detail::count_chunk(lx, src, 0, src.text().size(), true).plain;
}

// The table by the character tokenizer in one chunk, and by the bitmask tokenizer in one chunk and
// in chunks cut every few bytes (most cuts fall inside quoted fields and are mended).
void expect_paths_agree(const TempDir& d, const std::string& text, const std::string& what) {
  // Reads the same file three ways and requires the same error text and the same table from each.
  fs::path p = d.file("q.csv", text);
  csv_detail::SourceText src(p, "utf-8");
  csv_detail::DelimitedOptions chars{.delimiter = ",", .header = true, .threads = 1, .bitmask_path = false};
  csv_detail::DelimitedOptions bits{.delimiter = ",", .header = true, .threads = 1};
  // Chunks of at least 700 bytes on 3 threads, so most cuts fall inside quoted fields.
  csv_detail::DelimitedOptions cut{.delimiter = ",", .header = true, .threads = 3, .min_chunk_bytes = 700};
  std::string a, b, c;
  const std::string ea = message_of([&] { a = dump(csv_detail::read_delimited(src, p, chars).table); });
  const std::string eb = message_of([&] { b = dump(csv_detail::read_delimited(src, p, bits).table); });
  const std::string ec = message_of([&] { c = dump(csv_detail::read_delimited(src, p, cut).table); });
  EXPECT_EQ(ea, eb) << what;
  EXPECT_EQ(ea, ec) << what;
  EXPECT_EQ(a, b) << what;
  EXPECT_EQ(a, c) << what;
}

}  // namespace

TEST(CsvTableReader, QuotedFieldsAcrossWindowEdges) {
  // Quoted fields with delimiters, line breaks and doubled quotes inside, and CR LF line ends,
  // moved byte by byte across the edge of the first 4 KiB window (and so across every position
  // in a 64-byte word): the bitmask tokenizer reads them, exactly as the character tokenizer does.
  TempDir d;
  // Four rows covering quoted delimiters, doubled quotes, line breaks inside quotes, blanks before
  // a quote, empty quoted fields, a quoted number and a quoted "#".
  const std::string rows =
      "1,\"a,b\",\"x\"\"y\"\"\"\r\n"
      "2,\"line\nbreak\r\nand CR LF\",\"\"\r\n"
      "3,  \"spaced\",\"\"\"\"\n"
      "\"4\",\"#not a comment\",\"end\"\r\n";
  // head is 8 + (kWindowBytes − 80 + shift) + 3 bytes, so the rows start at kWindowBytes − 69 +
  // shift. Over the 160 shifts, every row byte crosses the window edge.
  for (std::size_t shift = 0; shift < 160; ++shift) {
    const std::string head = "n,s,t\n0," + std::string(csv_detail::kWindowBytes - 80 + shift, 'f') + ",z\n";
    const std::string text = head + rows + rows;
    fs::path p = d.file("w.csv", text);
    csv_detail::SourceText src(p, "utf-8");
    // Quoted fields of this kind must still leave the file on the bitmask path.
    ASSERT_TRUE(bitmask_reads(src)) << "shift " << shift;
    expect_paths_agree(d, text, "shift " + std::to_string(shift));
    if (HasFailure()) return;
  }
  // With no filler, the rows read to a known table. An empty quoted field is nan, and a field of
  // four quotes is one quote.
  fs::path p = d.file("v.csv", "n,s,t\n" + rows);
  csv_detail::SourceText src(p, "utf-8");
  csv_detail::DelimitedOptions one{.delimiter = ",", .header = true, .threads = 1};
  EXPECT_EQ(dump(csv_detail::read_delimited(src, p, one).table),
            "4 rows\n"
            "n: int64 [1, 2, 3, 4]\n"
            "s: object ['a,b', 'line\\nbreak\\r\\nand CR LF', 'spaced', '#not a comment']\n"
            "t: object ['x\"y\"', nan, '\"', 'end']\n");
}

TEST(CsvTableReader, CrLfAcrossWindowEdges) {
  // A CR as the last byte of a window and its LF as the first of the next (and a lone CR there,
  // which only the character tokenizer reads).
  TempDir d;
  for (const char* end : {"\r\n", "\r"}) {
    for (std::size_t back = 0; back < 3; ++back) {
      // "a,b\n1," is 6 bytes, so the filler puts the CR at kWindowBytes − 1 − back. At back 0 it
      // is the last byte of the window.
      std::string text = "a,b\n1," + std::string(csv_detail::kWindowBytes - 6 - 1 - back, '7');
      text += end;
      text += "2,3\r\n4,5\r\n";
      ASSERT_EQ(text.find('\r'), csv_detail::kWindowBytes - 1 - back);
      fs::path p = d.file("c.csv", text);
      csv_detail::SourceText src(p, "utf-8");
      // Only CR LF keeps the file plain. A lone CR sends it to the character tokenizer.
      EXPECT_EQ(bitmask_reads(src), std::string(end) == "\r\n") << back;
      expect_paths_agree(d, text, "back " + std::to_string(back) + (end[1] ? " CR LF" : " CR"));
    }
  }
}

TEST(CsvTableReader, QuotesTheBitmaskPathLeavesToTheCharacterPath) {
  // Quotes that are characters (inside an unquoted field, after a tab) or that text follows
  // (after a closing quote) are read by the character tokenizer, whatever the chunks.
  TempDir d;
  // Ordinary quoted cells, which the bitmask path reads.
  const char* cells[] = {"1", "\"q\"", "\"a,\"\"b\"", "x", "\"multi\nline\"", " \"sp\"", "", "2.5"};
  // Cells whose quotes the bitmask path does not take: a quote inside an unquoted field, after a
  // tab, or followed by text, and fields that are open or unbalanced.
  const char* odd[] = {"ab\"c", "\"a\" b", "\t\"t\"", "\"a\"x", "\"open", "1\"", "\"a\"\"\""};
  std::mt19937 rng(11);
  for (const char* o : odd) {
    for (int with_odd = 0; with_odd < 2; ++with_odd) {
      std::string text = "a,b,c\n";
      // Rows are added until the text passes three windows, and every fifth row ends in CR LF.
      for (int r = 0; text.size() < 3 * csv_detail::kWindowBytes; ++r) {
        for (int c = 0; c < 3; ++c) text += (c ? "," : "") + std::string(cells[rng() % 8]);
        text += r % 5 == 4 ? "\r\n" : "\n";
        // The odd cell goes in once, after row 200, so it sits well past the first window.
        if (with_odd && r == 200) text += std::string("9,") + o + ",9\n";
      }
      fs::path p = d.file("o.csv", text);
      csv_detail::SourceText src(p, "utf-8");
      // Without the odd cell the file must be plain, so the comparison also exercises the bitmask
      // path.
      if (!with_odd) {
        EXPECT_TRUE(bitmask_reads(src));
      }
      expect_paths_agree(d, text, std::string(o) + (with_odd ? " in the text" : " left out"));
    }
  }
}

TEST(CsvTableReader, TextAfterAClosingQuoteAtEveryBytePosition) {
  // A closing quote followed by text (which joins the field) at every position of a 64-byte word,
  // the last one included, with no quote after it for the next word to see.
  TempDir d;
  for (std::size_t shift = 0; shift < 70; ++shift) {
    // shift 'q's put the closing quote at each offset from 7 to 76, covering all 64 positions of a
    // word, the last one included.
    const std::string text = "a,b\n1,\"" + std::string(shift, 'q') + "\"tail\n2,3\n";
    expect_paths_agree(d, text, "shift " + std::to_string(shift));
    if (HasFailure()) return;
  }
}

TEST(CsvTableReader, BitmaskPathEqualsCharacterPathOnRandomBytes) {
  // Random texts of quotes, delimiters, line ends, blanks and comments: the bitmask tokenizer (in
  // one chunk and in chunks of a line or two) reads what the character tokenizer reads, or the
  // same error.
  TempDir d;
  // Commas, quotes and line feeds appear twice, so they are drawn more often than the other
  // pieces.
  const char* pieces[] = {"a", "1", "2.5", ",", ",", ";", "\"", "\"", "\"\"", "\n", "\n", "\r\n", "\r", " ", "\t", "#", "\xc3\xa9"};
  std::mt19937 rng(23);
  for (int it = 0; it < 1500; ++it) {
    // Every eighth text starts with a line that ends r bytes (0–69) before the first window edge,
    // so its random tail crosses that edge.
    std::string text = it % 8 == 0 ? "h,i\n" + std::string(csv_detail::kWindowBytes - 5 - rng() % 70, 'z') + "\n" : "";
    for (int k = 1 + static_cast<int>(rng() % 50); k > 0; --k) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    fs::path p = d.file("r.csv", text);
    csv_detail::SourceText src(p, "utf-8");
    for (const char* delim : {",", ";"}) {
      // The comment character is drawn per delimiter, so texts are read with "#" as a comment and
      // with no comment.
      const unsigned comment = rng() % 2 ? '#' : csv_detail::kNoComment;
      csv_detail::DelimitedOptions chars{.delimiter = delim, .header = rng() % 2 == 0, .threads = 1,
                                         .bitmask_path = false, .comment = comment};
      csv_detail::DelimitedOptions bits = chars, cut = chars;
      bits.bitmask_path = cut.bitmask_path = true;
      cut.threads = 3;
      // Chunks of at least one byte on 3 threads, so cuts fall after a line or two.
      cut.min_chunk_bytes = 1;
      std::string a, b, c;
      const std::string ea = message_of([&] { a = dump(csv_detail::read_delimited(src, p, chars).table); });
      const std::string eb = message_of([&] { b = dump(csv_detail::read_delimited(src, p, bits).table); });
      const std::string ec = message_of([&] { c = dump(csv_detail::read_delimited(src, p, cut).table); });
      // Joining the error text and the dump compares both at once. ASSERT stops at the first text
      // that differs, so its quoted form is printed.
      ASSERT_EQ(ea + a, eb + b) << quoted_form(text) << " delimiter " << delim;
      ASSERT_EQ(ea + a, ec + c) << quoted_form(text) << " delimiter " << delim;
    }
  }
}

TEST(CsvTableReader, StructuralMasksMatchTheBytes) {
  // The vector kernels' masks of a window are the bytes' classes, for every delimiter.
  std::mt19937 rng(5);
  // The alphabet holds the structural bytes, text, and bytes above 0x7F.
  const char alphabet[] = "0123456789,;\t|\n\r\"# .e-x\x80\xc3\xa9";
  std::vector<char> window(csv_detail::kWindowBytes);
  for (char delim : {',', ';', '\t', '|', ' '}) {
    // A fresh random window is filled for each delimiter.
    for (auto& c : window) c = alphabet[rng() % (sizeof alphabet - 1)];
    csv_detail::WindowMasks want;
    // byte_masks gives the separate delimiter, line-feed and quote masks that the kernel's output
    // is checked against.
    csv_detail::byte_masks(window.data(), csv_detail::kWindowWords, static_cast<unsigned char>(delim), '#', want);
    std::uint64_t delim_lf[csv_detail::kWindowWords], quote[csv_detail::kWindowWords];
    csv_detail::structural_window(window.data(), static_cast<unsigned char>(delim), delim_lf, quote);
    for (std::size_t w = 0; w < csv_detail::kWindowWords; ++w) {
      // structural_window merges delimiters and line feeds into one mask, so it must equal the OR
      // of the two reference masks in every word.
      EXPECT_EQ(delim_lf[w], want.delim[w] | want.lf[w]) << "delimiter " << delim << " word " << w;
      EXPECT_EQ(quote[w], want.quote[w]) << "delimiter " << delim << " word " << w;
    }
  }
}

TEST(CsvTableReader, HeaderAfterCommentOnlyChunks) {
  // With one-byte chunks on 4 threads, the first chunks hold only comments and a blank line. The
  // header must still be found, and "#x" cuts the row to a missing b, so b is float64.
  TempDir d;
  fs::path p = d.file("h.csv", "# one\n# two\n\na,b\n1,#x\n");
  csv_detail::SourceText src(p, "utf-8");
  csv_detail::DelimitedOptions many{.delimiter = ",", .header = true, .threads = 4, .min_chunk_bytes = 1};
  EXPECT_EQ(dump(csv_detail::read_delimited(src, p, many).table), "1 rows\na: int64 [1]\nb: float64 [nan]\n");
}

// With one row per chunk, each column's type must be settled from chunks that each saw one value.
TEST(CsvTableReader, TypeSettlesAcrossChunks) {
  TempDir d;
  // Every row its own chunk: each column's type is settled from chunks that disagree.
  fs::path p = d.file("c.csv",
                      "i,f,u,b,t,m,w\n"
                      "1,1,1,True,1,1,1\n"
                      "2,2.5,18446744073709551615,False,x,NA,NA\n"
                      "-3,3,3,true,3,3,18446744073709551615\n");
  // Columns i to w come out as int64, float64, uint64, bool, object, float64 and object. Column w
  // is object because the uint64 maximum with a gap fits no one type.
  csv_detail::SourceText src(p, "utf-8");
  csv_detail::DelimitedOptions many{.delimiter = ",", .header = true, .threads = 4, .min_chunk_bytes = 1};
  EXPECT_EQ(dump(csv_detail::read_delimited(src, p, many).table),
            "3 rows\n"
            "i: int64 [1, 2, -3]\n"
            "f: float64 [1.0, 2.5, 3.0]\n"
            "u: uint64 [1, 18446744073709551615, 3]\n"
            "b: bool [True, False, True]\n"
            "t: object ['1', 'x', '3']\n"
            "m: float64 [1.0, nan, 3.0]\n"
            "w: object ['1', nan, '18446744073709551615']\n");
}

TEST(CsvTableReader, TextColumnsAreCompactAcrossChunks) {
  // Text columns come out as one buffer whatever the chunks (each row its own chunk here, so
  // every offset is moved by the chunks before it); missing and short-row cells are absent
  // elements that read as NaN. Booleans with gaps stay generic values.
  TempDir d;
  fs::path p = d.file("t.csv",
                      "t,n,b,q\n"
                      "alpha,1,True,\"a, \"\"b\"\"\"\n"
                      ",2,,\xc2\xb5V\n"
                      "NA,3,False\n"
                      "\xf0\x9f\x98\x80,4\n"
                      "omega,5,True,z\n");
  // The result must be the same on one thread and on four.
  for (unsigned threads : {1u, 4u}) {
    csv_detail::SourceText src(p, "utf-8");
    csv_detail::DelimitedOptions o{.delimiter = ",", .header = true, .threads = threads, .min_chunk_bytes = 1};
    const ColumnTable t = csv_detail::read_delimited(src, p, o).table;
    EXPECT_EQ(dump(t),
              "5 rows\n"
              "t: object ['alpha', nan, nan, '\xf0\x9f\x98\x80', 'omega']\n"
              "n: int64 [1, 2, 3, 4, 5]\n"
              "b: object [True, nan, False, nan, True]\n"
              "q: object ['a, \"b\"', '\xc2\xb5V', nan, nan, 'z']\n")
        << threads;
    // Columns t and q are text columns. Their valid flags mark missing cells and cells past the
    // end of a short row with 0, e.g. {1, 1, 0, 0, 1} for q.
    for (std::size_t j : {0u, 3u}) {
      const TextColumn* c = t.columns[j].values.text_column();
      ASSERT_NE(c, nullptr) << j;
      EXPECT_TRUE(c->absent_is_nan);
      EXPECT_EQ(c->valid, (j == 0 ? std::vector<std::uint8_t>{1, 0, 0, 1, 1} : std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
    }
    // The bool column with gaps holds generic values, not a text column.
    EXPECT_EQ(t.columns[2].values.text_column(), nullptr);
  }
}

TEST(CsvTableReader, TextReleasedBehindTheParserReadsAgain) {
  // The passes hand the mapped text back in 1 MiB steps and map it again when a later pass (the
  // texts of text columns, an error message) needs it: a few MB with text columns, characters
  // cut by every step, and a bad byte far behind the released text read exactly as written.
  TempDir d;
  // One 1 MiB step of released text.
  const std::size_t step = std::size_t{1} << 20;
  std::string text = "n,s,u\n";
  // Rows are added until the text passes three steps plus 1000 bytes. Each row holds a number, a
  // text, and multi-byte characters that some step boundaries cut.
  for (std::size_t i = 0; text.size() < 3 * step + 1000; ++i)
    text += std::to_string(i) + ",x" + std::to_string(i * 7) + ",\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" +
            std::to_string(i % 10) + "\n";
  // The number of data rows is the line-feed count minus the header line.
  const std::size_t rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  fs::path p = d.file("big.csv", text);
  for (unsigned threads : {1u, 3u}) {
    csv_detail::SourceText src(p, "utf-8");
    // Chunks of at least 300000 bytes, so 3 threads split the file.
    csv_detail::DelimitedOptions o{.delimiter = ",", .header = true, .threads = threads, .min_chunk_bytes = 300000};
    ColumnTable t = csv_detail::read_delimited(src, p, o).table;
    ASSERT_EQ(t.n_rows, rows);
    // The last row's number is its index, so no row was lost or repeated across the released
    // steps.
    EXPECT_EQ(t.columns[0].values.as_double(rows - 1), static_cast<double>(rows - 1));
    for (std::size_t r : {std::size_t{0}, rows / 3, rows - 1}) {
      EXPECT_EQ(t.columns[1].values.objects()[r].text(), "x" + std::to_string(r * 7));
      EXPECT_EQ(t.columns[2].values.objects()[r].text(),
                "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + std::to_string(r % 10));
    }
    EXPECT_EQ(src.text(), text);  // the released pages read the file again
  }
  // A four-byte character cut by the first step, one byte after another: still valid.
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    // "a\n" plus step − cut − 3 ones plus "\n" is step − cut bytes. The four-byte character
    // therefore starts cut bytes before the step boundary and crosses it.
    std::string t = "a\n" + std::string(step - cut - 3, '1') + "\n\xf0\x9f\x98\x80\n";
    fs::path q = d.file("cut.csv", t);
    csv_detail::SourceText src(q, "utf-8");
    // A chunk minimum of 1 GiB keeps the whole file in one chunk.
    csv_detail::DelimitedOptions one{.delimiter = ",", .header = true, .threads = 1, .min_chunk_bytes = 1u << 30};
    EXPECT_EQ(csv_detail::read_delimited(src, q, one).table.columns[0].values.objects()[1].text(), "\xf0\x9f\x98\x80")
        << "cut " << cut;
  }
  // A bad byte in the last MB: its offset and line are counted over the released text.
  std::string bad = text;
  // The third byte of the last line, which is a digit of its row number.
  const std::size_t at = bad.rfind('\n', bad.size() - 2) + 3;
  bad[at] = '\xff';
  // The line is the number of line feeds before the bad byte, plus one.
  const std::size_t line =
      static_cast<std::size_t>(std::count(bad.begin(), bad.begin() + static_cast<long>(at), '\n')) + 1;
  fs::path b = d.file("bad.csv", bad);
  // The offset and line in the message are counted over text that was already released.
  EXPECT_EQ(message_of([&] { read_csv_file(b, {.register_ = false}); }),
            "InvalidValueError: Cannot decode " + b.string() + " as 'utf-8': byte 0xff at offset " +
                std::to_string(at) + " (line " + std::to_string(line) +
                "); it looks like cp1252 text: read it with encoding 'cp1252'");
}

// ---------------------------------------------------------------------------------------------
// Hostile input: an error of the library or a result, never a crash or a hang
// ---------------------------------------------------------------------------------------------

TEST(CsvHostile, GarbageAndNulBytes) {
  // The reads must end in a library error or a result, never a crash or a hang.
  TempDir d;
  std::mt19937 rng(7);
  // 256 KiB of random bytes, NUL bytes included.
  std::string garbage(1 << 18, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  // Every encoding and delimiter pair either reads and prints a summary or throws an Error. Any
  // other exception fails the test.
  for (const char* enc : {"utf-8", "latin-1", "ascii", "utf-16"}) {
    for (const char* delim : {"auto", ",", "\\s+"}) {
      try {
        CsvDataFile f = read_text(d, garbage, {.delimiter = delim, .encoding = enc});
        std::ostringstream sink;
        print_csv_summary(f, {}, sink);
      } catch (const Error&) {}
    }
  }
  // The explicit length of 14 keeps the NULs. A NUL is an ordinary character, so each column holds
  // text.
  CsvDataFile f = read_text(d, std::string("a,b\n1,x\0y\n\0,2\n", 14));
  EXPECT_EQ(describe(f.get("a")), std::string("object ['1', '\\x00']"));
  EXPECT_EQ(describe(f.get("b")), std::string("object ['x\\x00y', '2']"));
}

TEST(CsvHostile, HugeLinesAndWidths) {
  // Checks that very long cells, very wide rows and ragged rows either load or are refused with an
  // error.
  TempDir d;
  // A 50 MB quoted text field.
  CsvDataFile f = read_text(d, "a,b\n1,\"" + std::string(50u << 20, 'x') + "\"\n");
  // The 50 MiB quoted field is kept whole.
  EXPECT_EQ(f.get("b").objects()[0].text().size(), 50u << 20);
  // A 5 MB number: beyond the doubles, so text.
  EXPECT_EQ(read_text(d, "a\n" + std::string(5u << 20, '7') + "\n").get("a").dtype_name(), "object");
  // 100,000 columns load; 2,000,000 fields in one line are refused before anything is built.
  std::string wide;
  // Two rows of 100000 "1" fields.
  for (int i = 0; i < 100000; ++i) wide += i ? ",1" : "1";
  EXPECT_EQ(read_text(d, wide + "\n" + wide + "\n").n_variables(), 100000u);
  // 4,000,000 commas make 4,000,001 fields in one line, which is past the column limit.
  std::string wider(4000000, ',');
  EXPECT_EQ(message_of([&] { read_text(d, "1" + wider + "\n"); }).rfind("InvalidValueError: Too many columns in ", 0),
            0u);
  // One wide row over many short ones would pad to billions of cells.
  std::string ragged = "1" + std::string(200000, ',') + "\n";
  for (int i = 0; i < 100000; ++i) ragged += "1\n";
  EXPECT_EQ(message_of([&] { read_text(d, ragged); }).rfind("InvalidValueError: Table in ", 0), 0u);
}
