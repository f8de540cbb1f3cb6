/*
 * Writes MAT values into an HDF5 file in the nested layout, recursing through maps so that each
 * struct becomes a group and each leaf becomes a dataset. `_write_mat_value_to_h5` chooses the
 * storage from the kind of value. Generic sequences and texts become string datasets. Everything
 * else goes through `_prepare_h5_array` into a typed dataset carrying "original_name", "shape" and
 * the preparation's attributes. `_nested_h5_level` turns the compression settings into a gzip
 * level, which is passed to string and array datasets but not to single texts or zero-dimensional
 * arrays.
 */
#include "hdf5/nested.hpp"

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "convert/sequence_array.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern {

std::optional<int> _nested_h5_level(const std::optional<CompressionSettings>& s) {
  // Absent settings, an absent filter and an empty filter name all mean no compression.
  if (!s || !s->compression || s->compression->empty()) return std::nullopt;
  if (*s->compression != "gzip")
    throw InvalidValueError("Unsupported HDF5 compression: " + quoted_form(*s->compression) + " (use 'gzip' or none)");
  // A gzip filter without a level gets 4, so settings of just "gzip" write at level 4.
  return s->compression_opts.value_or(4);
}

void _write_mat_value_to_h5(const h5::Group& parent, const std::string& name, const Value& value,
                            const std::optional<CompressionSettings>& compression_settings) {
  // The link is made under the sanitized name; the name as given is kept in the "original_name"
  // attribute, including for struct groups.
  const std::string safe = _safe_h5_name(name);
  if (value.is_map()) {
    h5::Group g = h5::create_group(parent, safe, true);
    h5::write_string_attribute(g, "kind", "struct");
    h5::write_string_attribute(g, "original_name", name);
    // Each key is passed unsanitized, so every child sanitizes its own name and records its own
    // original.
    for (const auto& [key, v] : value.map()) _write_mat_value_to_h5(g, key, v, compression_settings);
    return;
  }
  Array arr;
  if (value.is_sequence()) {
    arr = convert::sequence_to_array(value.sequence());
    // An Object result means the sequence did not convert to one typed array, so each element is
    // written as text, with absent elements as empty texts.
    if (arr.dtype() == DType::Object) {
      std::vector<std::string> texts;
      for (const auto& e : value.sequence()) texts.push_back(e.is_absent() ? std::string() : _h5_as_str(e));
      h5::Dataset d = h5::write_text_dataset(parent, safe, texts, _nested_h5_level(compression_settings));
      h5::write_string_attribute(d, "original_name", name);
      h5::write_string_attribute(d, "kind", "string");
      return;
    }
  } else if (value.is_text() || value.is_bytes()) {
    // Byte strings are stored as text, with invalid UTF-8 replaced.
    const std::string text = value.is_text() ? value.text() : utf8::replace_invalid(value.bytes().data);
    h5::Dataset d = h5::write_value_dataset(parent, safe, Value(text));
    h5::write_string_attribute(d, "original_name", name);
    h5::write_string_attribute(d, "kind", "string");
    return;
  } else {
    arr = convert::value_to_array(value);
  }
  // Fixed-width text and byte arrays become generic text elements so that the preparation stores
  // them as variable-length strings.
  if (arr.dtype() == DType::Unicode || arr.dtype() == DType::Bytes) {
    Array texts(DType::Object, arr.shape());
    for (std::size_t i = 0; i < arr.size(); ++i)
      texts.objects()[i] =
          Value(arr.dtype() == DType::Unicode ? arr.text_at(i) : utf8::replace_invalid(arr.bytes_at(i)));
    arr = texts;
  }
  PreparedH5Array prep = _prepare_h5_array(arr);
  h5::Dataset d = h5::write_array_dataset(parent, safe, prep.data,
                                          arr.ndim() == 0 ? std::nullopt : _nested_h5_level(compression_settings));
  h5::write_string_attribute(d, "original_name", name);
  h5::write_int_array_attribute(d, "shape", std::vector<std::int64_t>(arr.shape().begin(), arr.shape().end()));
  for (const auto& [k, v] : prep.attrs) h5::write_attribute(d, k, v);
}

}  // namespace Tavelin_Halvern
