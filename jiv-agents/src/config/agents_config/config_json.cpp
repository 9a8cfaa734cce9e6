/*
 * Turns a configuration value into JSON by trying its kinds in turn and calling itself for the
 * members of arrays and tables, handing the rule for non-finite floats down to each level.
 */
#include "config/agents_config/config_json.h"

#include <cmath>

namespace jiv::agents_config {

using json_text::Json;

Json to_json(const ConfigValue& value, NonFinite non_finite) {
  if (const std::string* s = value.as_string()) return *s;
  if (auto i = value.as_integer()) return *i;
  if (auto f = value.as_float()) return std::isfinite(*f) || non_finite == NonFinite::keep ? Json(*f) : Json(nullptr);
  if (auto b = value.as_bool()) return *b;
  if (const ConfigDateTime* d = value.as_datetime()) return d->text;
  if (const ConfigArray* a = value.as_array()) {
    Json out = Json::array();
    for (const auto& e : *a) out.push_back(to_json(e, non_finite));
    return out;
  }
  // The object is made before the table is read, so an empty table gives {} and not null.
  Json out = Json::object();
  if (const ConfigTable* t = value.as_table())
    for (const auto& [k, v] : *t) out[k] = to_json(v, non_finite);
  return out;
}

}  // namespace jiv::agents_config
