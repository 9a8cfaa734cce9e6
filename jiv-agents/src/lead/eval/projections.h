#pragma once
// The small fixed steps the fold record and the eval pages are built from:
// orderings, filters and record-to-JSON projections over data the caller
// already holds. None reads a file or keeps state.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "lead/eval/fold.h"
#include "lead/hygiene/lead_hygiene.h"

namespace jiv::lead_eval {

/// Timeline events stably sorted by the instant of their `ts`: events without
/// a readable one first, ties at the millisecond in input order.
std::vector<json_text::Json> timeline_order(std::vector<json_text::Json> events);

/// The distinct text `data.scope` members of the check-in rows, ascending.
std::vector<std::string> checkin_scopes(const std::vector<json_text::Json>& rows);

/// The windows on each side of the compaction bound (window numbers up to the
/// ceiling + 1 are inside), as their JSON and as references, in window order.
struct BoundSplit {
  json_text::Json inside_json, after_json;
  std::vector<const Window*> inside, after;
};
BoundSplit bound_split(const std::vector<Window>& windows, std::uint64_t compaction_ceiling);

/// The hygiene results as the record's objects, a missing index as null.
json_text::Json hygiene_projection(const std::vector<lead_hygiene::CheckResult>& results);
/// The typed turns as {ts, class, text} objects.
json_text::Json typed_turn_projection(const std::vector<TypedTurn>& turns);
/// The repeated refusals in key order as {lead, count, windows} objects.
json_text::Json repeated_refusal_projection(const std::map<std::string, RepeatedRefusal>& refusals);

/// The Markdown rows "| {lead} | {count} | {windows} |" of the record's
/// `repeated_refusals`, each cell the compact JSON of its member (null when missing).
std::vector<std::string> refusal_rows(const json_text::Json& record);

/// The text items of a content array (the hygiene reader's rule).
using lead_hygiene::content_texts;

/// The session ids of due (time, session) pairs, in order.
std::vector<std::string> due_sessions(const std::vector<std::pair<std::int64_t, std::string>>& due);

}  // namespace jiv::lead_eval
