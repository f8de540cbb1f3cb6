#include "parquet/nested.hpp"

#include <algorithm>

namespace Tavelin_Halvern::parquet {

namespace {

// ---- one leaf into raw nested values ------------------------------------------------------
// Raw shape: a repeated node is a sequence of its instances, a group is a struct map of its
// children (only the children on this leaf's path), a leaf is its value. LIST and MAP
// annotations are applied afterwards, on the merged value.

void assemble_leaf(const std::vector<const SchemaNode*>& path, LeafStream& s, std::vector<Value>& rows) {
  const int max_def = path.back()->def_level;
  std::size_t row = SIZE_MAX, vi = 0;
  for (std::size_t e = 0; e < s.def.size(); ++e) {
    const auto d = static_cast<int>(s.def[e]);
    const auto r = static_cast<int>(s.rep[e]);
    if (r == 0) {
      ++row;
      if (row >= rows.size()) fail("nested column holds more rows than its row group");
    }
    if (row == SIZE_MAX) fail("nested column starts inside a row");
    Value* slot = &rows[row];
    for (std::size_t j = 0; j < path.size(); ++j) {
      const SchemaNode& node = *path[j];
      if (node.repetition == Repetition::REPEATED) {
        if (!slot->is_sequence()) *slot = Sequence{};
        if (d < node.def_level) break;  // an empty list
        Sequence& seq = slot->sequence();
        if (node.rep_level < r) {
          if (seq.empty()) fail("nested column continues a list that does not exist");
        } else {
          seq.emplace_back();
        }
        slot = &seq.back();
      } else if (node.repetition == Repetition::OPTIONAL && d < node.def_level) {
        break;  // null at this level
      }
      if (j + 1 == path.size()) {
        if (d == max_def) {
          if (vi >= s.values.size()) fail("nested column has fewer values than levels");
          *slot = std::move(s.values[vi++]);
        }
        break;
      }
      if (!slot->is_map()) *slot = StructMap{};
      slot = &slot->map()[path[j + 1]->name];
    }
  }
  if (row + 1 != rows.size()) fail("nested column holds fewer rows than its row group");
}

void merge(Value& a, Value&& b) {
  if (a.is_absent()) {
    a = std::move(b);
    return;
  }
  if (a.is_map() && b.is_map()) {
    for (auto&& [k, v] : b.map()) merge(a.map()[k], std::move(v));
  } else if (a.is_sequence() && b.is_sequence()) {
    auto& x = a.sequence();
    auto& y = b.sequence();
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (i < x.size())
        merge(x[i], std::move(y[i]));
      else
        x.push_back(std::move(y[i]));
    }
  }
}

// ---- logical shape ---------------------------------------------------------------------------

Value shape_node(const SchemaNode& n, Value raw);

Value shape_field(const SchemaNode& child, Value v) {
  if (child.repetition != Repetition::REPEATED) return shape_node(child, std::move(v));
  Sequence out;
  if (v.is_sequence())
    for (auto& e : v.sequence()) out.push_back(shape_node(child, std::move(e)));
  return out;
}

Value member(Value& raw, const std::string& name) {
  if (!raw.is_map()) return Value();
  Value* v = raw.map().find(name);
  return v ? std::move(*v) : Value();
}

Value shape_group(const SchemaNode& n, Value raw) {
  StructMap out;
  for (const auto& c : n.children) out.insert_or_assign(c.name, shape_field(c, member(raw, c.name)));
  return out;
}

Value shape_node(const SchemaNode& n, Value raw) {
  if (raw.is_absent() || n.is_leaf()) return raw;
  // Only an annotated group unwraps its repeated child; a plain group holding a repeated field
  // (the older writers' nested layout) is a struct whose field is a list.
  const SchemaNode* only = n.children.size() == 1 ? &n.children[0] : nullptr;
  const bool list = only && only->repetition == Repetition::REPEATED && n.is_list();
  const bool map = only && only->repetition == Repetition::REPEATED && n.is_map() && !only->is_leaf() &&
                   !only->children.empty();
  if (list || map) {
    const SchemaNode& rep = *only;
    Value seq = member(raw, rep.name);
    if (list) {
      // The compatibility rules for lists: a repeated leaf, a repeated group of several
      // fields or named "array" / "<list>_tuple" is the element itself; otherwise the
      // repeated group wraps the one element field.
      Sequence out;
      if (seq.is_sequence()) {
        for (auto& e : seq.sequence()) {
          if (rep.is_leaf() || rep.children.size() != 1 || rep.name == "array" || rep.name == n.name + "_tuple")
            out.push_back(shape_node(rep, std::move(e)));
          else
            out.push_back(shape_field(rep.children[0], member(e, rep.children[0].name)));
        }
      }
      return out;
    }
    {  // a map: pairs of key and value
      Sequence out;
      if (seq.is_sequence()) {
        for (auto& e : seq.sequence()) {
          Sequence pair;
          pair.push_back(shape_field(rep.children[0], member(e, rep.children[0].name)));
          pair.push_back(rep.children.size() > 1 ? shape_field(rep.children[1], member(e, rep.children[1].name))
                                                 : Value());
          out.push_back(std::move(pair));
        }
      }
      return out;
    }
  }
  return shape_group(n, std::move(raw));
}

}  // namespace

std::vector<Value> assemble_field(const SchemaNode& field, const std::vector<const SchemaNode*>& leaves,
                                  std::vector<LeafStream>& streams, std::size_t rows) {
  std::vector<Value> merged(rows);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::vector<const SchemaNode*> path;
    for (const SchemaNode* n = leaves[i]; n; n = n == &field ? nullptr : n->parent) path.push_back(n);
    std::reverse(path.begin(), path.end());
    std::vector<Value> one(rows);
    assemble_leaf(path, streams[i], one);
    streams[i] = LeafStream{};
    for (std::size_t r = 0; r < rows; ++r) merge(merged[r], std::move(one[r]));
  }
  for (auto& v : merged) v = shape_field(field, std::move(v));
  if (leaves.empty())
    for (auto& v : merged) v = StructMap{};
  return merged;
}

}  // namespace Tavelin_Halvern::parquet
