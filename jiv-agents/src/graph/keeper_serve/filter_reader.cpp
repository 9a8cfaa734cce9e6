/*
 * Converts parsed JSON into a node filter or a list of strings, answering a wrongly typed value
 * with a message that names both the type found and the type expected. read_node_filter goes
 * through its members in a fixed order and stops at the first bad one, so a caller sees a single
 * problem at a time.
 */
#include "graph/keeper_serve/filter_reader.h"

#include <fmt/format.h>

namespace jiv::graph_keeper {

using Json = json_text::Json;

namespace {

// Scalars are shown with their value and containers by kind only, so 3 in a list of strings gives
// "invalid type: number `3`, expected a string" through wrong.
std::string type_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number()) return fmt::format("number `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

std::string wrong(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_word(v), expected);
}

}  // namespace

Result<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) return Err(wrong(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err(wrong(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<backlog::api::NodeFilter, std::string> read_node_filter(const Json& v) {
  if (!v.is_object()) return Err(wrong(v, "struct NodeFilter"));
  backlog::api::NodeFilter f;
  auto text = [&](const char* key, std::optional<std::string>& slot) -> Result<void, std::string> {
    auto it = v.find(key);
    // An absent member and an explicit null both leave the slot unset.
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Err(wrong(*it, "a string"));
    slot = it->get<std::string>();
    return {};
  };
  auto list = [&](const char* key, std::optional<std::vector<std::string>>& slot) -> Result<void, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    JIV_ASSIGN_OR_RETURN(auto l, read_string_list(*it));
    // An empty array still fills the slot, so [] stays distinct from an absent list.
    slot = std::move(l);
    return {};
  };
  JIV_TRY(list("id_in", f.id_in));
  JIV_TRY(text("project", f.project));
  JIV_TRY(list("status_in", f.status_in));
  JIV_TRY(text("state_type", f.state_type));
  JIV_TRY(text("parent", f.parent));
  JIV_TRY(text("label", f.label));
  if (auto it = v.find("claimed"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err(wrong(*it, "a boolean"));
    f.claimed = it->get<bool>();
  }
  JIV_TRY(text("session_id", f.session_id));
  return f;
}

}  // namespace jiv::graph_keeper
