#include "checkin/records/records.h"

namespace jiv::lead_checkin {

Reading Reading::of_value(std::string_view name, Json value) { return Reading{name, true, std::move(value), {}}; }

Reading Reading::failed(std::string_view name, std::string error) {
  return Reading{name, false, Json(nullptr), std::move(error)};
}

Json Reading::to_json() const {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["ok"] = ok;
  if (ok)
    out["value"] = value;
  else
    out["error"] = error;
  return out;
}

const Reading* find_reading(const std::vector<Reading>& readings, std::string_view name) {
  for (const auto& r : readings)
    if (r.name == name) return &r;
  return nullptr;
}

Json unmeasured_value(std::string_view reason) {
  Json out = Json::object();
  out["unmeasured"] = std::string(reason);
  return out;
}

bool is_unmeasured(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("unmeasured");
  return it != value.end() && it->is_string();
}

std::string dash(const Json* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) return value->get<std::string>();
  return json_text::compact_dumps(*value, false);
}

std::string dash(const std::optional<Json>& value) { return dash(value ? &*value : nullptr); }

std::string failure_line(const Reading& reading) {
  std::string out = "READER FAILED ";
  out.append(reading.name);
  out += ": ";
  out += reading.error;
  return out;
}

}  // namespace jiv::lead_checkin
