/*
 * Replays a session's journal rows, in the order given, into a summary of its lead's fires,
 * progress, open items and last termination. Each line is screened by plain text, parsed, matched
 * to the session and then applied by type, so later rows overwrite what earlier ones set. Lines
 * that do not parse or belong elsewhere are skipped and do not stop the fold. lead_cleared_a_row
 * is separate and compares two lists of ids to tell whether anything was dealt with in between.
 */
#include "loops/lead/lead_fire_history.h"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "journal/event_store/journal_text.h"

namespace jiv::loop_lead {

namespace {

using Json = nlohmann::json;

// A row belongs to the session when its data names it; a row naming no one
// belongs only to the fold of the empty id.
bool of_session(const Json& row, std::string_view session_id) {
  auto d = row.find("data");
  if (d == row.end() || !d->is_object()) return session_id.empty();
  auto s = d->find("session_id");
  if (s == d->end() || !s->is_string()) return session_id.empty();
  return s->get_ref<const std::string&>() == session_id;
}

// The pointer refers into the row and is good only as long as the row lives. A missing data object
// and a missing key both give null.
const Json* member(const Json& row, const char* key) {
  auto d = row.find("data");
  if (d == row.end() || !d->is_object()) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &*it;
}

// Absent, non-string and empty values all come out as "", so callers need a single emptiness test.
std::string nonempty_text(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

LeadFireHistory fold_lead_fire_rows(std::string_view lines, std::string_view session_id) {
  LeadFireHistory h;
  std::set<std::string> targets;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view{} : lines.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cheap screen first: most rows of a busy journal are another session's.
    if (line.find(session_id) == std::string_view::npos) continue;
    // With exceptions turned off, a broken line gives a discarded value, and only that line is
    // lost.
    const Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded() || !row.is_object() || !of_session(row, session_id)) continue;
    auto type = row.find("type");
    if (type == row.end() || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "lead_loop_check") {
      ++h.fires;
      ++h.fires_since_progress;
      // The reset comes after the increment, so a fire that cleared something leaves the count at
      // 0 and not 1.
      if (const Json* c = member(row, "cleared"); c && c->is_boolean() && c->get<bool>()) h.fires_since_progress = 0;
      // The list describes the latest check only. It is emptied even when the row carries no ids,
      // whereas last_undelivered keeps its earlier value when the field is absent.
      h.actionable_ids.clear();
      if (const Json* ids = member(row, "actionable_ids"); ids && ids->is_array())
        for (const auto& id : *ids)
          if (id.is_string()) h.actionable_ids.push_back(id.get<std::string>());
      if (const Json* u = member(row, "undelivered")) {
        // Unsigned is tested first because is_number_integer is true for unsigned values too. One
        // above the signed 64-bit maximum would not fit, so it is ignored and the earlier value
        // stays.
        if (u->is_number_unsigned()) {
          if (u->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            h.last_undelivered = static_cast<std::int64_t>(u->get<std::uint64_t>());
        } else if (u->is_number_integer()) {
          h.last_undelivered = u->get<std::int64_t>();
        }
      }
    } else if (t == "lead_action") {
      // Progress is a unit acted on for the first time; acting on it again is not.
      const std::string target = nonempty_text(member(row, "target_id"));
      // The set spans the whole fold: actions on A, A and B reset the count at the first A and at
      // B, but not at the second A.
      if (!target.empty() && targets.insert(target).second) h.fires_since_progress = 0;
    } else if (t == "termination") {
      auto ts = row.find("ts");
      const std::string reason = nonempty_text(member(row, "reason"));
      // Only a lead's termination with both a time and a reason is recorded; an incomplete one
      // leaves the previous record in place.
      if (nonempty_text(member(row, "driver")) == "lead" && ts != row.end() && ts->is_string() &&
          !ts->get_ref<const std::string&>().empty() && !reason.empty())
        h.last_termination = std::make_pair(ts->get<std::string>(), reason);
    }
  }
  return h;
}

LeadFireHistory lead_fire_history(const std::filesystem::path& journal, std::string_view session_id) {
  return fold_lead_fire_rows(event_store::journal_text(journal, {"lead_action", "termination", "lead_loop_check"}),
                             session_id);
}

// True when some earlier id is gone now: {a, b} to {b, c} clears a, while {a} to {a, b} clears
// nothing. With nothing listed before, there was nothing to clear.
bool lead_cleared_a_row(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
  if (previous.empty()) return false;
  if (current.empty()) return true;
  return std::any_of(previous.begin(), previous.end(), [&](const std::string& id) {
    return std::find(current.begin(), current.end(), id) == current.end();
  });
}

}  // namespace jiv::loop_lead
