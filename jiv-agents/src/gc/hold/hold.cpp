/*
 * Turns a held session into an ordered JSON object, whose keys keep the order in which they are
 * assigned here.
 */
#include "gc/hold/hold.h"

#include <nlohmann/json.hpp>

namespace jiv::gc_sweep {

nlohmann::ordered_json hold_json(const Hold& hold) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = hold.id;
  out["reason"] = hold.reason;
  out["detail"] = hold.detail;
  // An absent age keeps its key.
  out["age_s"] = hold.age_s ? nlohmann::ordered_json(*hold.age_s) : nlohmann::ordered_json(nullptr);
  out["age_basis"] = hold.age_basis;
  out["escalated"] = hold.escalated;
  return out;
}

}  // namespace jiv::gc_sweep
