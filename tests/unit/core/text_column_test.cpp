/*
 * Checks that a compact text column, plain or dictionary-encoded, cannot be told apart from an
 * array of generic Value objects. The helpers build both forms from the same optional texts, and
 * expect_same_as_generic compares their printed forms, elements, absent markers and objects()
 * view. The tests then cover round trips, a large dictionary, malformed columns that must be
 * refused, sharing between copies and building the generic values from several threads at once.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;

namespace {

using test::Texts;

TextColumn plain_column(const Texts& texts) { return test::plain_text_column(texts); }

// The same texts dictionary-encoded: each distinct text once, in order of first appearance.
TextColumn dictionary_column(const Texts& texts) {
  TextColumn c;
  std::map<std::string, std::uint32_t> seen;
  bool any_absent = false;
  for (const auto& t : texts) {
    any_absent |= !t;
    // An absent text uses the same key as "", so both get one code; only the validity list built
    // below tells them apart.
    const std::string key = t.value_or("");
    // A new key gets the current map size as its code, so codes follow first appearance:
    // {"a","b","a"} gives bytes "ab" and codes 0, 1, 0.
    auto [it, added] = seen.try_emplace(key, static_cast<std::uint32_t>(seen.size()));
    if (added) {
      c.bytes += key;
      c.offsets.push_back(c.bytes.size());
    }
    c.codes.push_back(it->second);
  }
  // The validity list is filled only when some text is absent, and left empty otherwise.
  if (any_absent)
    for (const auto& t : texts) c.valid.push_back(t ? 1 : 0);
  return c;
}

// With `nan`, an absent text stands for the float NaN (as the CSV reader's missing texts do).
Array generic_vector(const Texts& texts, bool nan = false) {
  std::vector<Value> v;
  for (const auto& t : texts)
    v.push_back(t ? Value(*t) : nan ? Value(std::numeric_limits<double>::quiet_NaN()) : Value());
  return Array::from_values(std::move(v));
}

TextColumn absent_as_nan(TextColumn c) {
  c.absent_is_nan = true;
  return c;
}

// In NaN mode, an absent text must read as a NaN that is not marked absent; otherwise it must read
// as absent.
bool reads_as_absent(const Value& v, bool nan) { return nan ? v.is_nan() && !v.is_absent() : v.is_absent(); }

// Every element's printed form, as a list.
std::string listed(const Array& a) {
  Sequence elements;
  for (std::size_t i = 0; i < a.size(); ++i) elements.push_back(a.element(i));
  return value_form(Value(elements));
}

// Compact and generic must be indistinguishable through every way the vector is observed.
void expect_same_as_generic(const Array& compact, const Texts& texts) {
  // The NaN mode comes from the column itself, so the generic reference is built to match it.
  const bool nan = compact.text_column() && compact.text_column()->absent_is_nan;
  const Array generic = generic_vector(texts, nan);
  ASSERT_NE(compact.text_column(), nullptr);
  EXPECT_EQ(compact.dtype_name(), "object");
  EXPECT_EQ(compact.shape(), generic.shape());
  EXPECT_EQ(value_form(Value(compact)), value_form(Value(generic)));
  EXPECT_EQ(listed(compact), listed(generic));
  EXPECT_EQ(name_line("x", compact, true, false), name_line("x", generic, true, false));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Value e = compact.element(i);
    ASSERT_EQ(reads_as_absent(e, nan), !texts[i]) << i;
    if (texts[i]) {
      EXPECT_EQ(e.text(), *texts[i]) << i;
    }
  }
  // Code that reads the generic values sees the same elements, and the compact form stays.
  const Value* o = std::as_const(compact).objects();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(reads_as_absent(o[i], nan), !texts[i]) << i;
    if (texts[i]) {
      EXPECT_EQ(o[i].text(), *texts[i]) << i;
    }
  }
  EXPECT_NE(compact.text_column(), nullptr);
}

}  // namespace

TEST(TextColumn, RoundTripsPlainAndDictionary) {
  const std::string long_text(100000, 'x');
  const std::vector<Texts> cases = {
      {},
      {"a"},
      {"", "", ""},
      {"alpha", std::nullopt, "", "beta", std::nullopt},
      {"Grüße", "温度", "😀 µV", "Grüße"},
      {long_text, "short", long_text + "y"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& texts : cases) {
    SCOPED_TRACE(texts.size());
    expect_same_as_generic(Array::from_text_column(plain_column(texts)), texts);
    expect_same_as_generic(Array::from_text_column(absent_as_nan(plain_column(texts))), texts);
    // The dictionary forms are only built for a non-empty list.
    if (!texts.empty()) {
      expect_same_as_generic(Array::from_text_column(dictionary_column(texts)), texts);
      expect_same_as_generic(Array::from_text_column(absent_as_nan(dictionary_column(texts))), texts);
    }
  }
}

TEST(TextColumn, HugeDictionary) {
  // A fixed seed keeps the random picks, and so any failure, the same on every run.
  std::mt19937 rng(7);
  Texts dict;
  for (int k = 0; k < 100000; ++k) dict.push_back("value " + std::to_string(k));
  Texts texts;
  for (int i = 0; i < 150000; ++i) texts.push_back(dict[rng() % dict.size()]);
  const Array a = Array::from_text_column(dictionary_column(texts));
  EXPECT_TRUE(a.text_column()->dictionary_encoded());
  // Every 997th element is sampled, so the spot checks run through the whole 150000-element
  // column.
  for (std::size_t i = 0; i < texts.size(); i += 997) EXPECT_EQ(a.element(i).text(), *texts[i]);
  expect_same_as_generic(Array::from_text_column(dictionary_column(Texts(texts.begin(), texts.begin() + 1000))),
                         Texts(texts.begin(), texts.begin() + 1000));
}

TEST(TextColumn, HostileColumnsAreRefused) {
  auto column = [](std::string bytes, std::vector<std::uint64_t> offsets, std::vector<std::uint32_t> codes,
                   std::vector<std::uint8_t> valid) {
    TextColumn c;
    c.bytes = std::move(bytes);
    c.offsets = std::move(offsets);
    c.codes = std::move(codes);
    c.valid = std::move(valid);
    return c;
  };
  // Each malformed column is paired with its exact message: offsets {0,2,9} reach past 3 bytes,
  // codes 2 and 4000000000 fall outside a two-entry dictionary, and a validity list whose length
  // differs from the element count is refused in both dictionary and plain form.
  const std::vector<std::pair<TextColumn, std::string>> cases = {
      {column("abc", {0, 2, 9}, {}, {}), "text column: offsets past the buffer"},
      {column("abc", {0, 3, 1}, {}, {}), "text column: offsets descend"},
      {column("abc", {1, 3}, {}, {}), "text column: offsets must start at 0"},
      {column("abc", {}, {}, {}), "text column: offsets must start at 0"},
      {column("abc", {0, 1, 3}, {0, 1, 2}, {}), "text column: code beyond the dictionary"},
      {column("abc", {0, 1, 3}, {0, 4000000000u}, {}), "text column: code beyond the dictionary"},
      {column("abc", {0, 1, 3}, {0, 1}, {1}), "text column: validity size differs"},
      {column("abc", {0, 3}, {}, {1, 1}), "text column: validity size differs"},
  };
  for (const auto& [c, message] : cases) {
    try {
      Array::from_text_column(c);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(TextColumn, SharingCopiesAndChanges) {
  const Texts texts = {"a", std::nullopt, "c"};
  Array a = Array::from_texts({"a", "b", "c"});
  ASSERT_NE(a.text_column(), nullptr);  // texts are kept compact from the start
  Array b = a;                          // shares the buffer
  const Array c = a.copy();             // a new buffer: changes to a do not reach it
  EXPECT_TRUE(b.shares_buffer_with(a));
  EXPECT_FALSE(c.shares_buffer_with(a));

  // Writing through the mutable values ends the compact form for every sharer.
  a.objects()[1] = Value();
  EXPECT_EQ(a.text_column(), nullptr);
  EXPECT_EQ(b.text_column(), nullptr);
  EXPECT_TRUE(b.element(1).is_absent());
  EXPECT_EQ(listed(b), listed(generic_vector(texts)));
  // The copy from copy() keeps its own buffer, so it still reads "b" and stays compact.
  EXPECT_EQ(c.element(1).text(), "b");
  ASSERT_NE(c.text_column(), nullptr);
  // A reshaped view keeps the elements in row-major order.
  EXPECT_EQ(value_form(Value(c.reshaped({3, 1}))), "array(shape=(3, 1), dtype=object)");
  EXPECT_EQ(listed(c.reshaped({3, 1})), "['a', 'b', 'c']");
}

TEST(TextColumn, GenericValuesAreBuiltOnceAcrossThreads) {
  Texts texts;
  for (int i = 0; i < 20000; ++i)
    texts.push_back(i % 7 ? std::optional<std::string>("t" + std::to_string(i)) : std::nullopt);
  const Array a = Array::from_text_column(plain_column(texts));
  std::vector<const Value*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads ask for the generic values at once; getting the same pointer back in every
  // thread shows they were built a single time.
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = a.objects(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  for (std::size_t i = 0; i < texts.size(); i += 101) EXPECT_EQ(seen[0][i].is_absent(), !texts[i]);
}
