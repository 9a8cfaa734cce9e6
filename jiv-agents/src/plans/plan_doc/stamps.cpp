/*
 * Supplies writers of plan fields with time stamps, a write that reports failure as a warning
 * line, and node values as text. The functions keep no state; the warnings gather in the caller's
 * list.
 */
#include "plans/plan_doc/stamps.h"

#include "base/time_text/time_text.h"

namespace jiv::plan_doc {

std::string stamp_at(std::chrono::system_clock::time_point t) {
  return time_text::rfc3339_like_from_secs(time_text::unix_secs_or_zero(t));
}

std::string now_stamp() { return stamp_at(std::chrono::system_clock::now()); }

void write_or_warn(const std::filesystem::path& path, const codec::Fields& fields, std::string_view body,
                   std::vector<std::string>& warnings) {
  auto w = codec::write_plan_file(path, fields, body);
  // Returning normally lets the caller go on to its next plan.
  if (!w) warnings.push_back("warning: plan projection failed for " + path.string() + ": " + w.error());
}

}  // namespace jiv::plan_doc

namespace jiv::plan_doc::node_accessors {

std::optional<std::string> s_field(const json_text::Json& node, std::string_view key) {
  // A node that is not an object counts as one without the key.
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string py_str(const json_text::Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Returned bare, since the JSON form below would add quotes.
  if (value.is_string()) return value.get<std::string>();
  return json_text::compact_dumps(value, false);
}

}  // namespace jiv::plan_doc::node_accessors
