/*
 * Turns the overdue loop-check watches of the environment's agents home into JSON rows, in the
 * order the watch read gave them.
 */
#include "checkin/readers/overdue_watches.h"

#include "home/paths/paths.h"
#include "loopcheck/watch_expiry/watch_expiry.h"

namespace jiv::lead_answers {

Result<json_text::Json, std::string> overdue_watches_reading() {
  auto watches = watch_expiry::overdue(paths::AgentsHome::from_env().path());
  // The error goes to the caller, so a failed read differs from an empty rows array.
  if (!watches) return Err(std::move(watches).error());
  json_text::Json rows = json_text::Json::array();
  for (const auto& w : *watches) {
    json_text::Json row = json_text::Json::object();
    row["session_id"] = w.session_id;
    row["overdue_ms"] = w.overdue_ms;
    rows.push_back(std::move(row));
  }
  json_text::Json out = json_text::Json::object();
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace jiv::lead_answers
