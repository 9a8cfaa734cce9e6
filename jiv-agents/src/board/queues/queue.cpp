/*
 * Builds a queue from the read it rests on and writes it out as JSON. queue() settles the status
 * and leaves the count unset on a failed read, which queue_json() shows as a null count.
 */
#include "board/queues/queue.h"

namespace jiv::org_board::queues {

using json_text::Json;

Queue queue(std::string name, std::string source, const SourceRead& read, std::vector<Json> rows, bool actionable,
            std::string note, std::string verb, std::optional<std::uint64_t> total) {
  Queue q;
  q.name = std::move(name);
  q.source = std::move(source);
  q.actionable = actionable;
  q.note = std::move(note);
  q.verb = std::move(verb);
  if (!read.error) {
    q.status = "ok";
    // The total may exceed the rows shown: with 7 given and two rows, the count is 7.
    q.count = total ? *total : rows.size();
    q.rows = std::move(rows);
  } else {
    // Rows from a failed read would pass for a complete queue; none are shown.
    q.status = read.truncated ? "over_budget" : "unreadable";
    q.error = *read.error;
  }
  return q;
}

Json queue_json(const Queue& q) {
  Json out = Json::object();
  out["name"] = q.name;
  out["source"] = q.source;
  out["status"] = q.status;
  out["error"] = q.error;
  if (q.status == "unreadable" || q.status == "over_budget" || !q.count)
    out["count"] = nullptr;
  else
    out["count"] = *q.count;
  out["rows"] = Json(q.rows);
  out["actionable"] = q.actionable;
  out["note"] = q.note;
  out["verb"] = q.verb;
  return out;
}

}  // namespace jiv::org_board::queues
