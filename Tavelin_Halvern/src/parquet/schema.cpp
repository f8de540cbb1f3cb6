/*
 * Rebuilds the schema tree from the depth-first list of elements. build consumes elements through
 * the shared pos cursor and gives each node its parent, repetition, and accumulated definition and
 * repetition levels. Each typed childless node is appended to schema.leaves in schema order.
 * build_schema then requires the root to use up the whole list.
 */
#include "parquet/schema.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
constexpr int kMaxSchemaDepth = 64;

void build(const std::vector<SchemaElement>& el, std::size_t& pos, SchemaNode& node, int depth, Schema& schema) {
  if (depth > kMaxSchemaDepth) fail("schema nested too deeply");
  // Children counts are only known level by level: grandchildren can use up the list early.
  if (pos >= el.size()) fail("schema elements end inside a group");
  const SchemaElement& e = el[pos++];
  node.element = &e;
  node.name = e.name;
  if (node.parent) {
    node.repetition = e.repetition_type.value_or(Repetition::REQUIRED);
    int r = static_cast<int>(node.repetition);
    if (r < 0 || r > 2) fail("unknown repetition type " + std::to_string(r) + " for '" + e.name + "'");
    // An optional group holding a repeated group holding a required leaf gives definition levels
    // 1, 2, 2 and repetition levels 0, 1, 1.
    node.def_level = node.parent->def_level + (node.repetition != Repetition::REQUIRED ? 1 : 0);
    node.rep_level = node.parent->rep_level + (node.repetition == Repetition::REPEATED ? 1 : 0);
  }
  std::int32_t n = e.num_children.value_or(0);
  if (n < 0) fail("negative child count for '" + e.name + "'");
  if (n == 0) {
    if (!e.type) {
      // A group without children holds no data; keep it as an empty struct.
      return;
    }
    if (!node.parent) fail("schema root without columns");
    node.leaf_index = static_cast<int>(schema.leaves.size());
    schema.leaves.push_back(&node);
    return;
  }
  // This bounds only the direct child count against what remains; deeper descendants that run out
  // are caught by the check at the top of build.
  if (static_cast<std::size_t>(n) > el.size() - pos)
    fail("schema element '" + e.name + "' has more children than the schema");
  // children is sized once before the recursion fills it, so the node addresses stored in
  // schema.leaves and in parent do not move.
  node.children.resize(static_cast<std::size_t>(n));
  for (auto& c : node.children) {
    c.parent = &node;
    build(el, pos, c, depth + 1, schema);
  }
}
}  // namespace

bool SchemaNode::is_list() const {
  if (element->logical_type && element->logical_type->kind == LogicalType::LIST) return true;
  return element->converted_type == ConvertedType::LIST;
}

bool SchemaNode::is_map() const {
  if (element->logical_type && element->logical_type->kind == LogicalType::MAP) return true;
  return element->converted_type == ConvertedType::MAP || element->converted_type == ConvertedType::MAP_KEY_VALUE;
}

std::unique_ptr<Schema> build_schema(const std::vector<SchemaElement>& elements) {
  if (elements.empty()) fail("empty schema");
  auto s = std::make_unique<Schema>();
  std::size_t pos = 0;
  build(elements, pos, s->root, 0, *s);
  if (pos != elements.size()) fail("schema has elements outside the root");
  return s;
}

const SchemaNode* top_level_of(const SchemaNode* leaf) {
  while (leaf->parent && leaf->parent->parent) leaf = leaf->parent;
  return leaf;
}

}  // namespace Tavelin_Halvern::parquet
