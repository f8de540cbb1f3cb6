// The reader's rules a caller may change (comment, na_values, decimal, text_columns) and the
// notes that say where the rules changed what a file held.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <mutex>
#include <string>
#include <vector>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

// Writes the dtype name, then each element in value_form joined by ", " inside brackets. The
// separator goes before every element but the first, so an int64 array of 1 and 2 gives "int64 [1,
// 2]" and an empty one gives "int64 []".
std::string describe(const Array& a) {
  std::string out = a.dtype_name() + " [";
  for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + value_form(a.element(i));
  return out + "]";
}

// Writes one "name: <array>" line per entry of variable_names, in that order. It is a template so
// that the record read back from Parquet, as well as a CsvDataFile, can be compared as the same
// text.
template <class Record>
std::string describe(const Record& f) {
  std::string out;
  for (const auto& n : f.variable_names) out += n + ": " + describe(f.get(n)) + "\n";
  return out;
}

// Builds read options from the four caller rules, with registration off. Here a null comment means
// no comment character, so "#" is kept as text. A null na list keeps the default missing words. An
// empty list turns those words off, but an empty cell still reads as missing.
CsvReadOptions with_rules(std::optional<std::string> comment, std::optional<std::vector<std::string>> na,
                          std::string decimal, std::optional<std::vector<std::string>> text) {
  CsvReadOptions o;
  o.register_ = false;
  o.comment = std::move(comment);
  o.na_values = std::move(na);
  o.decimal = std::move(decimal);
  o.text_columns = std::move(text);
  return o;
}

// Keeps every note it hears so a test can compare them with the notes the record stores. The mutex
// guards the vector in case notes arrive from more than one thread.
struct Collect : NoteSink {
  std::mutex m;
  std::vector<Note> notes;
  void on_note(const Note& n) override {
    std::lock_guard lock(m);
    notes.push_back(n);
  }
};

}  // namespace

// Reads each text with default rules and checks that exactly one note of the expected kind is
// kept, with its message, count, first line and source path. A text with no changes must give no
// notes.
TEST(CsvNotes, EachRuleSaysWhatItChanged) {
  struct Case {
    const char* text;
    const char* kind;  // "" : no note at all
    const char* message;
    std::size_t count;
    // The line the note names first, or nullopt where the note covers cells and names no line.
    std::optional<std::size_t> line;
  };
  const std::vector<Case> cases{
      {"a,b\n1,2\n3,4\n", "", "", 0, std::nullopt},
      // The unquoted "#" of "#3" ends the row: the field and the rest of the line are gone.
      {"a,b,c\n1,x,2\n4,apt #3,5\n6,y,7 # ok\n", "comment_cut",
       "2 rows cut short by an unquoted '#' (first on line 3): the rest of each line was dropped", 2, 3},
      {"a,b\n1,NA\nnull,2\n3,NA\n,4\n", "missing_words",
       "3 cells read as missing values from the words 'NA' (2), 'null' (1)", 3, std::nullopt},
      {"zip,n\n01234,1\n10115,2\n", "leading_zeros",
       "column(s) ['zip'] read as numbers although their texts have leading zeros (\"007\" is 7)", 1, std::nullopt},
      // A float column too, and one whose zeros come after a gap has set it to float.
      {"v\n\n00.5\n", "leading_zeros",
       "column(s) ['v'] read as numbers although their texts have leading zeros (\"007\" is 7)", 1, std::nullopt},
      {"# exported\n1,,3\n4,5,6\n", "header_guess",
       "the first row (line 2) was taken as the header although it reads as data: ['1', '', '3']", 1, 2},
      {"a,a,\n1,2,3\n", "renamed",
       "column names changed to keep them unique and non-empty: 'a' -> 'a.1', '' -> 'Unnamed: 2'", 2, std::nullopt},
      {"n,m\n1,2\n,3\n", "int_to_float", "column(s) ['n'] hold whole numbers but are float64 because of missing values",
       1, std::nullopt},
  };
  // Each case gets a fresh directory, so the file and its note source path never carry over from
  // an earlier case.
  for (const auto& c : cases) {
    TempDir d;
    const fs::path p = d.file("t.csv", c.text);
    Collect sink;
    CsvDataFile rec;
    {
      // Notes raised inside this scope go to the sink. The braces end the scope before anything is
      // checked.
      JobScope scope({nullptr, nullptr, &sink});
      rec = read_csv_file(p, {.register_ = false});
    }
    // The record and the sink must hold the same number of notes, so a note kept but never sent,
    // or sent but not kept, fails here.
    ASSERT_EQ(sink.notes.size(), rec.notes.size()) << c.text;  // the sink hears what the record keeps
    std::vector<const Note*> of_kind;
    for (const auto& n : rec.notes)
      if (n.kind == c.kind) of_kind.push_back(&n);
    // An empty kind means a clean file. The streamed rec.notes[0] is only evaluated when the
    // expectation fails, which is when notes is not empty.
    if (std::string(c.kind).empty()) {
      EXPECT_TRUE(rec.notes.empty()) << c.text << rec.notes[0].message;
      continue;
    }
    // A rule that fires must leave exactly one note of its kind, however many cells it changed.
    ASSERT_EQ(of_kind.size(), 1u) << c.text;
    EXPECT_EQ(of_kind[0]->message, c.message) << c.text;
    EXPECT_EQ(of_kind[0]->count, c.count) << c.text;
    EXPECT_EQ(of_kind[0]->first_line, c.line) << c.text;
    // The note names the file it came from.
    EXPECT_EQ(of_kind[0]->source, p);
  }
}

// The MAT and HDF5 writers apply different naming rules to the same columns. Each writer reports
// only the names it changed, as its own "renamed" note.
TEST(CsvNotes, ConversionsNameWhatTheTargetChanged) {
  TempDir d;
  const fs::path p = d.file("n.csv", "a b,a/b,x\n1,2,3\n");
  Collect sink;
  {
    JobScope scope({nullptr, nullptr, &sink});
    // The MAT conversion runs first, so its note comes first in sink.notes. In MAT, both 'a b' and
    // 'a/b' become 'a_b', so the second one takes the suffix "_2".
    convert_csv_file_to_mat(p, d.path / "n.mat", {.verbose = false, .register_ = false});
    convert_csv_file_to_hdf5(p, d.path / "n.h5", {.verbose = false, .register_ = false});
  }
  std::vector<std::string> renamed;
  for (const auto& n : sink.notes)
    if (n.kind == "renamed") renamed.push_back(n.message);
  EXPECT_EQ(renamed, (std::vector<std::string>{
                         "2 name(s) changed to be safe and unique in MAT: 'a b' -> 'a_b', 'a/b' -> 'a_b_2'",
                         "1 name(s) changed to be safe and unique in HDF5: 'a/b' -> 'a_b'"}));
}

// A sink that throws stops the conversion before its output exists: the strict mode of callers.
TEST(CsvNotes, ASinkThatThrowsStopsBeforeWriting) {
  // Throws on the first note it hears. The file's "NA" cell makes that note missing_words.
  struct Refuse : NoteSink {
    void on_note(const Note& n) override { throw InvalidValueError("refused: " + n.kind); }
  } refuse;
  TempDir d;
  const fs::path p = d.file("t.csv", "a,b\n1,NA\n");
  // The same refusal is checked for each of the three output formats.
  for (const char* out : {"t.parquet", "t.mat", "t.h5"}) {
    JobScope scope({nullptr, nullptr, &refuse});
    const std::string target = fs::path(out).extension() == ".mat" ? "mat" : "";
    std::string msg;
    if (fs::path(out).extension() == ".parquet")
      msg = message_of([&] { convert_csv_file_to_parquet(p, d.path / out, {.verbose = false, .register_ = false}); });
    else if (fs::path(out).extension() == ".mat")
      msg = message_of([&] { convert_csv_file_to_mat(p, d.path / out, {.verbose = false, .register_ = false}); });
    else
      msg = message_of([&] { convert_csv_file_to_hdf5(p, d.path / out, {.verbose = false, .register_ = false}); });
    // The error from the sink passes through the conversion unchanged, with the kind of the note
    // that triggered it.
    EXPECT_EQ(msg, "InvalidValueError: refused: missing_words") << out;
    // The conversion stopped before the target file was created.
    EXPECT_FALSE(fs::exists(d.path / out)) << out;
  }
  // Only t.csv is left in the directory, so no partly written or temporary output remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);  // no temporary file
}

// Each option keeps what the default rule changes, through a Parquet file and back.
TEST(CsvRules, OptionsKeepWhatTheDefaultsChange) {
  // One text, the options under test, and the expected description with default rules and with
  // those options.
  struct Case {
    const char* text;
    CsvReadOptions options;
    const char* by_default;
    const char* with_option;
  };
  // In order: no comment character keeps '#a' and 'b#c' whole, which the default cuts to nan and
  // 'b'. A "%" comment drops the "% note" row that the default keeps as data. An empty na list
  // leaves 'NA', 'null' and 'None' as text. The list ["-99"] replaces the default words, so -99 is
  // missing and NA is text. A decimal comma with ";" reads '1,5' as 1.5. The text_columns option
  // keeps the zip codes' leading zero.
  const std::vector<Case> cases{
      {"id,tag\n1,#a\n2,b#c\n", with_rules(std::nullopt, std::nullopt, ".", std::nullopt),
       "id: int64 [1, 2]\ntag: object [nan, 'b']\n", "id: int64 [1, 2]\ntag: object ['#a', 'b#c']\n"},
      // The same with a quoted field, which takes the general tokenizer instead of the bitmask path.
      {"id,tag\n1,\"#a\"\n2,b#c\n", with_rules(std::nullopt, std::nullopt, ".", std::nullopt),
       "id: int64 [1, 2]\ntag: object ['#a', 'b']\n", "id: int64 [1, 2]\ntag: object ['#a', 'b#c']\n"},
      {"x;y\n1;a;b\n% note\n2;c;d\n", with_rules("%", std::nullopt, ".", std::nullopt),
       "x: object ['1', '% note', '2']\ny: object ['a', nan, 'c']\nUnnamed: 2: object ['b', nan, 'd']\n",
       "x: int64 [1, 2]\ny: object ['a', 'c']\nUnnamed: 2: object ['b', 'd']\n"},
      {"name,v\nNA,1\nnull,\nNone,3\n", with_rules("#", std::vector<std::string>{}, ".", std::nullopt),
       "name: float64 [nan, nan, nan]\nv: float64 [1.0, nan, 3.0]\n",
       "name: object ['NA', 'null', 'None']\nv: float64 [1.0, nan, 3.0]\n"},
      {"v,w\n-99,NA\n1,2\n", with_rules("#", std::vector<std::string>{"-99"}, ".", std::nullopt),
       "v: int64 [-99, 1]\nw: float64 [nan, 2.0]\n", "v: float64 [nan, 1.0]\nw: object ['NA', '2']\n"},
      {"a;b\n1,5;2\n-0,25;1e3\n", with_rules("#", std::nullopt, ",", std::nullopt),
       "a: object ['1,5', '-0,25']\nb: float64 [2.0, 1000.0]\n", "a: float64 [1.5, -0.25]\nb: float64 [2.0, 1000.0]\n"},
      {"zip,n\n01234,1\n10115,2\n", with_rules("#", std::nullopt, ".", std::vector<std::string>{"zip"}),
       "zip: int64 [1234, 10115]\nn: int64 [1, 2]\n", "zip: object ['01234', '10115']\nn: int64 [1, 2]\n"},
  };
  // Each case reads the file three ways: with default rules, with the case's rules, and through a
  // Parquet file written with those same rules.
  for (const auto& c : cases) {
    TempDir d;
    const fs::path p = d.file("t.csv", c.text);
    // Only the delimiter is copied into the default options, so both reads split columns the same
    // way and differ only in the four rules.
    CsvReadOptions plain;
    plain.register_ = false;
    plain.delimiter = c.options.delimiter;
    EXPECT_EQ(describe(read_csv_file(p, plain)), c.by_default) << c.text;
    const CsvDataFile rec = read_csv_file(p, c.options);
    EXPECT_EQ(describe(rec), c.with_option) << c.text;
    // The Parquet conversion takes its own options type, so the four rules are copied over one
    // field at a time.
    ConvertCsvToParquetOptions o{.verbose = false, .register_ = false};
    o.comment = c.options.comment;
    o.na_values = c.options.na_values;
    o.decimal = c.options.decimal;
    o.text_columns = c.options.text_columns;
    convert_csv_file_to_parquet(p, d.path / "t.parquet", o);
    // The Parquet file read back must describe like the direct read with the rules, so the rules
    // decide what the converted file holds.
    EXPECT_EQ(describe(read_parquet_file(d.path / "t.parquet", {.register_ = false})), c.with_option) << c.text;
  }
}

// Checks that each invalid rule is rejected with an exact message before the table is read.
TEST(CsvRules, BadRulesAreRefused) {
  TempDir d;
  const fs::path p = d.file("t.csv", "a,b\n1,2\n");
  // Every call reads the same two-column file with registration off and returns the thrown
  // message.
  auto read = [&](CsvReadOptions o) {
    o.register_ = false;
    return message_of([&] { read_csv_file(p, o); });
  };
  // A comment marker must be a single character, so a two-character string is refused.
  EXPECT_EQ(read(with_rules("ab", std::nullopt, ".", std::nullopt)),
            "InvalidValueError: comment must be one character other than a quote, blank or line break, or absent; "
            "got 'ab'");
  // A quote cannot be the comment character.
  EXPECT_EQ(read(with_rules("\"", std::nullopt, ".", std::nullopt)),
            "InvalidValueError: comment must be one character other than a quote, blank or line break, or absent; "
            "got '\"'");
  // Only '.' and ',' are accepted as the decimal mark.
  EXPECT_EQ(read(with_rules("#", std::nullopt, ";", std::nullopt)),
            "InvalidValueError: decimal must be '.' or ',', got ';'");
  // A decimal comma conflicts with a comma delimiter, because a cell such as "1,5" could not be
  // split.
  CsvReadOptions comma = with_rules("#", std::nullopt, ",", std::nullopt);
  comma.delimiter = ",";
  EXPECT_EQ(read(comma), "InvalidValueError: decimal ',' needs a delimiter other than ','");
  // Only the unknown name is listed: 'b' exists, so the message names just 'zz' and the file's
  // columns.
  EXPECT_EQ(read(with_rules("#", std::nullopt, ".", std::vector<std::string>{"b", "zz"})),
            "MissingKeyError: Text columns not in file: ['zz']. Available: ['a', 'b']");
  // The comment character cannot also be the delimiter.
  CsvReadOptions semi = with_rules(";", std::nullopt, ".", std::nullopt);
  semi.delimiter = ";";
  EXPECT_EQ(read(semi), "InvalidValueError: Delimiter ';' cannot be used: it is the quote, comment or line-break "
                        "character");
}

// Any encoding the C library's iconv knows, under its usual names; byte-order marks without being
// asked; and text that is not UTF-8 refused with the encoding it most likely has.
TEST(CsvEncodings, IconvNamesBomsAndTheLikelyEncoding) {
  // Checks decoding under named encodings, byte-order marks, and the error and guessed encoding
  // for text that is not UTF-8.
  TempDir d;
  struct Case {
    std::string bytes;  // the value cell; the header is "v"
    const char* encoding;
    const char* utf8;
  };
  // Each case gives raw cell bytes, the encoding name to read them with, and the UTF-8 the value
  // must come out as.
  const std::vector<Case> cases{
      {"\xa3\xf3" "d\xbc", "latin2", "\xc5\x81\xc3\xb3" "d\xc5\xba"},
      {"\xa4", "iso-8859-15", "\xe2\x82\xac"},
      {"\xa3\xf3" "d\x9f", "cp1250", "\xc5\x81\xc3\xb3" "d\xc5\xba"},
      {"\x80", "cp1252", "\xe2\x82\xac"},
      {"\x8e", "mac_roman", "\xc3\xa9"},
      {"\x93\x8c\x8b\x9e", "shift_jis", "\xe6\x9d\xb1\xe4\xba\xac"},
      {"\xd6\xd0\xce\xc4", "gbk", "\xe4\xb8\xad\xe6\x96\x87"},
      {"\xed\xc9\xd2", "koi8-r", "\xd0\x9c\xd0\xb8\xd1\x80"},
      {"\x82", "cp437", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Every case writes t.csv again with header "v" and the case's bytes, and it must read as one
    // text cell.
    const CsvDataFile rec = read_csv_file(d.file("t.csv", "v\n" + c.bytes + "\n"), {.encoding = c.encoding, .register_ = false});
    EXPECT_EQ(describe(rec), std::string("v: object ['") + c.utf8 + "']\n") << c.encoding;
  }
  // UTF-16 byte-order marks are recognised under the default encoding; without one "utf-16" is
  // little-endian.
  const std::string le("v\0\n\0\xe9\0\n\0", 8), be("\0v\0\n\0\xe9\0\n", 8);
  // The first two carry a byte-order mark and are read under the default "utf-8". The last two
  // have none: "utf-16" is taken as little-endian, and "utf-16-be" names big-endian.
  for (const auto& [bytes, encoding] : std::vector<std::pair<std::string, std::string>>{
           {"\xff\xfe" + le, "utf-8"}, {"\xfe\xff" + be, "utf-8"}, {le, "utf-16"}, {be, "utf-16-be"}}) {
    const CsvDataFile rec = read_csv_file(d.file("u.csv", bytes), {.encoding = encoding, .register_ = false});
    EXPECT_EQ(describe(rec), "v: object ['\xc3\xa9']\n") << encoding;
  }
  // A "//IGNORE" suffix is not accepted as part of an encoding name.
  EXPECT_EQ(message_of([&] { read_csv_file(d.file("k.csv", "v\n1\n"), {.encoding = "utf-8//IGNORE"}); }),
            "InvalidValueError: Unknown encoding: 'utf-8//IGNORE'");
  // The likely encoding of text that is not UTF-8.
  struct Guess {
    std::string cell;
    const char* likely;
  };
  // Each cell is bytes that are not valid UTF-8, paired with the encoding the error message must
  // suggest.
  const std::vector<Guess> guesses{
      {"caf\xe9", "cp1252"},
      {"\x81", "latin-1"},  // no character in cp1252
      {"\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x90\xa2\x8a\x45", "shift_jis"},
      {"\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4", "gbk"},
      {"\xcc\xee\xf1\xea\xe2\xe0 \xf0\xe5\xea\xe0", "cp1251"},
  };
  // Only the start and end of the message are fixed. The byte value, offset and line between them
  // are not compared here.
  for (const auto& g : guesses) {
    const fs::path p = d.file("g.csv", "v\n" + g.cell + "\n");
    const std::string msg = message_of([&] { read_csv_file(p, {.register_ = false}); });
    const std::string tail = std::string("; it looks like ") + g.likely + " text: read it with encoding '" + g.likely + "'";
    // rfind from position 0 returns 0 only when the message starts with this prefix.
    EXPECT_EQ(msg.rfind("InvalidValueError: Cannot decode " + p.string() + " as 'utf-8': byte 0x", 0), 0u) << msg;
    EXPECT_TRUE(msg.ends_with(tail)) << msg;
  }
}

namespace {

// windowBits 15 + 16 makes zlib write a gzip wrapper rather than a zlib one. The output buffer is
// sized from deflateBound plus slack, so one deflate call with Z_FINISH compresses the whole text.
// The string is then cut to total_out.
std::string gzip_bytes(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Compresses at level 3 into a buffer of ZSTD_compressBound bytes, then shrinks the string to the
// size ZSTD_compress returns.
std::string zstd_bytes(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// The output buffer is the input size plus 1% plus 600 bytes, which is bzip2's stated upper bound
// for buffer-to-buffer compression. It uses block size 9, no verbosity and the default work
// factor. n goes in as the capacity and comes back as the compressed length.
std::string bzip2_bytes(const std::string& text) {
  std::string out(text.size() + text.size() / 100 + 600, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(text.data()), static_cast<unsigned>(text.size()), 9, 0,
                           0);
  out.resize(n);
  return out;
}

}  // namespace

// Compressed text reads as the text itself, whatever the file is called; a damaged or cut-off
// stream is refused, and text that merely begins like a signature is text.
TEST(CsvCompressed, GzipZstdAndBzip2ReadDirectly) {
  // The plain read of the same 5000-row text is the reference that each compressed file must
  // match.
  TempDir d;
  std::string text = "t,name\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ",n" + std::to_string(i % 7) + "\n";
  const std::string want = describe(read_csv_file(d.file("plain.csv", text), {.register_ = false}));
  struct Case {
    const char* file;
    std::string bytes;
    const char* name;
  };
  // "a.dat" has gzip content under a name with no compression extension, so the format is found
  // from the bytes, not the name.
  const std::vector<Case> cases{{"a.csv.gz", gzip_bytes(text), "gzip"},
                                {"a.csv.zst", zstd_bytes(text), "zstd"},
                                {"a.csv.bz2", bzip2_bytes(text), "bzip2"},
                                {"a.dat", gzip_bytes(text), "gzip"}};
  for (const auto& c : cases) {
    EXPECT_EQ(describe(read_csv_file(d.file(c.file, c.bytes), {.register_ = false})), want) << c.file;
    // The first half of each stream is refused as damaged data of that format, not read as a
    // shorter table.
    const fs::path cut = d.file(std::string("cut_") + c.file, c.bytes.substr(0, c.bytes.size() / 2));
    EXPECT_EQ(message_of([&] { read_csv_file(cut, {.register_ = false}); }),
              "InvalidValueError: Cannot read " + cut.string() + ": damaged " + c.name + " data")
        << c.file;
  }
  // Two gzip members one after the other are one text, as gzip reads them.
  EXPECT_EQ(read_csv_file(d.file("two.csv.gz", gzip_bytes("a\n1\n") + gzip_bytes("2\n")), {.register_ = false})
                .n_samples(),
            2u);
  // Compressed text in another encoding is inflated, then decoded.
  EXPECT_EQ(describe(read_csv_file(d.file("l.csv.gz", gzip_bytes("v\ncaf\xe9\n")),
                                   {.encoding = "latin-1", .register_ = false})),
            "v: object ['caf\xc3\xa9']\n");
  // A plain CSV that begins with the bzip2 stream header "BZh9" still reads as text, with that
  // header as a column name.
  EXPECT_EQ(describe(read_csv_file(d.file("bz.csv", "BZh9,x\n1,2\n"), {.register_ = false})),
            "BZh9: int64 [1]\nx: int64 [2]\n");
}
