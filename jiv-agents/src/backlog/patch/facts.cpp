// The facts a node's status is derived from, as the doors clear, stamp and
// explain them.
#include <string>

#include <fmt/format.h>

#include "backlog/patch/patch.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"

namespace jiv::backlog::patch {

namespace {

// An absent key and a null one are alike here, but other values count as held, even false, 0 or an
// empty string: `{"pr_number":false}` holds.
bool holds(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

// Gives an empty string when the key is absent or its value is not text, so callers can compare or
// test for empty without checking the type.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Changes a row and its change log together, so the log stays complete as long as edits go through
// here. `id` is recorded as given and is not checked against the row.
void put_key(Json& row, std::vector<Change>& changes, std::string_view id, std::string_view key, Json value) {
  const std::string k(key);
  auto it = row.find(k);
  // An absent key reads as null, so clearing it changes nothing.
  Json old = it == row.end() ? Json(nullptr) : *it;
  // JSON values are compared, not their text, so writing 2.0 over 2 counts as no change and is not
  // logged.
  if (old == value) return;
  // The row takes a copy because `value` is moved into the log on the next line. The old value was
  // copied out above, before this assignment replaces it.
  row[k] = value;
  changes.push_back(Change{std::string(id), k, std::move(old), std::move(value)});
}

// Names only the first fact that holds, in a fixed order, so a row both completed and deferred is
// told to reopen first. Reordering the checks changes which remedy the user sees.
std::optional<std::string> holding_fact(const Json& row, std::string_view id) {
  if (holds(row, "completed_at")) return fmt::format("completed_at holds. Supply it with: jiv backlog reopen {}", id);
  if (holds(row, "superseded_by"))
    return fmt::format("superseded_by holds. Supply it with: jiv backlog update {} --leave superseded", id);
  if (holds(row, "deferred_at"))
    return fmt::format("deferred_at holds. Supply it with: jiv backlog update {} --leave deferred", id);
  if (holds(row, "pr_number"))
    return fmt::format("pr_number holds. Supply it with: jiv backlog update {} --pr-number null", id);
  if (holds(row, "locked_by"))
    return fmt::format(
        "locked_by holds (a node:{} claim). Release it with: jiv agents claim release node:{} --holder <holder>", id,
        id);
  // A session is open only if `ended_at` is present and null. An entry without that key, or a
  // `sessions` value that is not an array, does not hold the node.
  if (auto it = row.find("sessions"); it != row.end() && it->is_array())
    for (const Json& s : *it)
      if (s.is_object())
        if (auto e = s.find("ended_at"); e != s.end() && e->is_null()) return "an open do session row holds; end the session";
  return std::nullopt;
}

// Both refusals are decided before the first write, so a refused call leaves the row and the
// change log untouched.
Result<void, Refusal> stamp_deferred(Json& row, std::string_view id, std::vector<Change>& changes) {
  const claims::Identity me = claims::resolve_identity();
  // A blank session id is ruled out first: `text_of` gives an empty string for a missing holder,
  // and an empty id would match it.
  if (me.session_id && !text::trim(*me.session_id, text::Blanks::Unicode).empty() &&
      (*me.session_id == text_of(row, "locked_by_harness_session") || *me.session_id == text_of(row, "locked_by")))
    return Err(Refusal{fmt::format("refused: a session may not defer the node it holds ({}). Emit <help class=... "
                                   "reason=... evidence=...> and take the routed step.",
                                   id),
                       2});
  auto reason = row.find("deferred_reason");
  if (reason == row.end() || !reason->is_string() ||
      text::trim(reason->get_ref<const std::string&>(), text::Blanks::Unicode).empty())
    return Err(Refusal{
        fmt::format("refused: {} deferred_reason cannot be blank. Supply it with: --set deferred_reason=<why>", id), 2});
  // The claim and the completion are cleared along with the stamp. A `completed_at` left behind
  // would still be the first fact `holding_fact` names, ahead of the deferral.
  put_key(row, changes, id, "locked_by", nullptr);
  put_key(row, changes, id, "locked_at", nullptr);
  put_key(row, changes, id, "completed_at", nullptr);
  put_key(row, changes, id, "deferred_at", time_text::isoformat(time_text::now()));
  return {};
}

// Explains a refusal already decided and changes nothing. Causes in the plan come first, then a
// holding fact, then the bare derivation; `derived` is used only in the wording.
Refusal status_mismatch(const Json& row, std::string_view id, std::string_view target, std::string_view derived,
                        const PlanRungs& plan_rungs) {
  const bool has_plan = !text_of(row, "plan_path").empty();
  if (target == "idea" && has_plan)
    return Refusal{
        fmt::format("refused: {} plan_path holds, so the rung derives {}. Supply it with: --plan-path null", id, derived),
        2};
  if (target == "ready" || target == "design") {
    auto it = plan_rungs.find(std::string(id));
    const std::string rung = it == plan_rungs.end() ? "none" : it->second;
    if (!has_plan)
      return Refusal{fmt::format("refused: {} has no plan_path. Supply it with: --plan-path <path to the plan>", id), 2};
    // When the rung does match, the plan is not the obstacle, and control falls through to the
    // holding facts: target and rung both "design" with `pr_number` 4 ends in the `pr_number`
    // message.
    if (rung != target)
      return Refusal{fmt::format("refused: {} the plan reads rung {}, not {}. Change the plan's own status line", id,
                                 rung, target),
                     2};
  }
  std::string reason =
      holding_fact(row, id).value_or(fmt::format("the derivation reads {}, not {}", derived, target));
  return Refusal{fmt::format("refused: {} {}", id, reason), 2};
}

void clear_park_facts(Rows& rows, std::size_t index, std::vector<Change>& changes) {
  Json& row = rows[index];
  const std::string id = text_of(row, "id");
  put_key(row, changes, id, "deferred_at", nullptr);
  put_key(row, changes, id, "deferred_reason", nullptr);
  put_key(row, changes, id, "deferred_kind", nullptr);
  // Takes all the rows, not just this one, because the node that replaced it may need an edit too.
  clear_supersession_facts(rows, index, changes);
}

void clear_supersession_facts(Rows& rows, std::size_t index, std::vector<Change>& changes) {
  std::string id, successor;
  {
    Json& row = rows[index];
    id = text_of(row, "id");
    auto by = row.find("superseded_by");
    const bool named = by != row.end() && by->is_string();
    // Copied before the next call sets the key to null, or the successor could no longer be found.
    if (named) successor = by->get<std::string>();
    put_key(row, changes, id, "superseded_by", nullptr);
    put_key(row, changes, id, "supersession", nullptr);
    if (!named) return;
  }
  for (Json& other : rows) {
    if (!other.is_object()) continue;
    auto oid = other.find("id");
    if (oid == other.end() || !oid->is_string() || !text::ascii_iequals(oid->get_ref<const std::string&>(), successor))
      continue;
    // The successor is found without regard to ASCII case, but list entries are compared exactly:
    // for node "ab-1", an entry "AB-1" stays. Duplicates of the exact id all go, and entries that
    // are not text are kept.
    Json kept = Json::array();
    if (auto list = other.find("supersedes"); list != other.end() && list->is_array())
      for (const Json& e : *list)
        if (!(e.is_string() && e.get_ref<const std::string&>() == id)) kept.push_back(e);
    // `put_key` takes only a view of the id and may add a key to this same row, so the id is
    // copied out of the row first.
    const std::string own = oid->get<std::string>();
    put_key(other, changes, own, "supersedes", std::move(kept));
    return;
  }
}

}  // namespace jiv::backlog::patch
