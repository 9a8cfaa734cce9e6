/*
 * Turns one parsed journal row into a delivery record, or nothing when its type or item id does
 * not fit. The two helpers fold a missing key, a wrong type and a non-object into one "absent"
 * result, so the reader needs no checks of its own.
 */
#include "needs/attention/delivery.h"

namespace jiv::attention_delivery {

using json_text::Json;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json* v) {
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<Delivery> read_row(const Json& row) {
  if (text(member(row, "type")) != "attention_delivery") return std::nullopt;
  // Static, so the reference below stays valid when data is missing or not an object.
  static const Json kNoData = Json::object();
  const Json* data_member = member(row, "data");
  const Json& data = data_member && data_member->is_object() ? *data_member : kNoData;
  // A key the data holds is never looked for at the top level, whatever its type.
  const Json* id = member(data, "item_id");
  auto item_id = text(id ? id : member(row, "item_id"));
  if (!item_id) return std::nullopt;
  return Delivery{std::move(*item_id), text(member(data, "rung")), text(member(data, "outcome")),
                  text(member(row, "ts")).value_or("")};
}

}  // namespace jiv::attention_delivery
