/*
 * Turns a list of needs into output: plain text lines, one compact JSON array built from each
 * item's own to_json, and the smaller question objects for the day report, all in input order.
 */
#include "needs/inbox/listing.h"

namespace jiv::needs {

std::string listing_text(const std::vector<NeedItem>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item.kind;
    out += ' ';
    // An absent name falls back to session_id, but a name that is present and empty prints as
    // empty.
    out += item.name ? *item.name : item.session_id;
    out += " - ";
    out += item.evidence;
    out += '\n';
  }
  return out;
}

std::string listing_json(const std::vector<NeedItem>& items) {
  json_text::Json list = json_text::Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  std::string out = json_text::compact_dumps(list);
  out += '\n';
  return out;
}

}  // namespace jiv::needs

namespace jiv::day {

std::vector<json_text::Json> question_items(const std::vector<needs::NeedItem>& items) {
  std::vector<json_text::Json> out;
  for (const auto& item : items) {
    if (item.kind != "operator_question") continue;
    json_text::Json q = json_text::Json::object();
    q["id"] = item.session_id;
    q["question"] = item.evidence;
    q["ts"] = item.ts;
    // Both branches are wrapped in Json because the conditional needs one common type.
    q["node"] = item.node ? json_text::Json(*item.node) : json_text::Json(nullptr);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace jiv::day
