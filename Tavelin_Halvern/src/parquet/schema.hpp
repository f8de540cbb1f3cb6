#pragma once
// The schema tree rebuilt from the footer's flat, depth-first list of SchemaElements, with the
// definition and repetition levels of every leaf.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

struct SchemaNode {
  const SchemaElement* element = nullptr;
  std::string name;
  Repetition repetition = Repetition::REQUIRED;
  std::vector<SchemaNode> children;
  SchemaNode* parent = nullptr;
  int def_level = 0;    ///< definition level at which this node is present
  int rep_level = 0;    ///< repetition level of this node
  int leaf_index = -1;  ///< index among the leaves (column chunk order), -1 for groups

  bool is_leaf() const { return children.empty() && element->type.has_value(); }
  bool is_list() const;  ///< annotated LIST
  bool is_map() const;   ///< annotated MAP or MAP_KEY_VALUE
};

/// The tree; nodes point at their parents and the leaves into the tree, so it stays put.
struct Schema {
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  SchemaNode root;
  std::vector<const SchemaNode*> leaves;  ///< in column chunk order
};

/// Builds the tree; FormatError on an inconsistent list (children beyond the list, a group
/// without children, nesting deeper than 64, leftover elements).
std::unique_ptr<Schema> build_schema(const std::vector<SchemaElement>& elements);

/// The top-level field a leaf belongs to.
const SchemaNode* top_level_of(const SchemaNode* leaf);

}  // namespace Tavelin_Halvern::parquet
