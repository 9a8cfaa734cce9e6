/*
 * Serializes needs and source reads into JSON objects, setting keys in the order the printed forms
 * show them.
 */
#include "needs/inbox/need_item.h"

namespace jiv::needs {

namespace {
json_text::Json optional_text(const std::optional<std::string>& v) {
  return v ? json_text::Json(*v) : json_text::Json(nullptr);
}
}  // namespace

json_text::Json NeedItem::to_json() const {
  json_text::Json out = json_text::Json::object();
  out["kind"] = kind;
  out["session_id"] = session_id;
  out["node"] = optional_text(node);
  out["name"] = optional_text(name);
  out["title"] = optional_text(title);
  out["ts"] = ts;
  out["evidence"] = evidence;
  out["live"] = live;
  return out;
}

json_text::Json SourceRead::to_json() const {
  json_text::Json out = json_text::Json::object();
  out["store"] = store;
  out["readable"] = readable;
  // Unlike the optional texts of a NeedItem, an absent error drops its key instead of writing
  // null.
  if (error) out["error"] = *error;
  return out;
}

}  // namespace jiv::needs
