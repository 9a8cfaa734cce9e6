/*
 * Builds the text of one check-in page as an ordered list of lines. render_lines_with calls the
 * section functions one after another, and each appends to the same vector, so the call order is
 * the page order; append_meters then adds the closing half. Most sections first look for a failed
 * reading under their own name and, if there is one, print that failure in place of their body.
 * Figures come from two places, the reading's own value and the beat's shared data object, and
 * several sections mix both. Absent values are turned into placeholder text or left out, so one
 * missing key does not stop the rest of the page.
 */
#include "checkin/beat/page.h"

#include <cstdio>

#include "base/text/text.h"
#include "board/fold/org_fold.h"
#include "checkin/beat/internal/page_rules.h"
#include "checkin/beat/orders.h"
#include "checkin/beat/steps.h"
#include "checkin/readers/last_report.h"
#include "checkin/readers/lineup.h"
#include "checkin/readers/machine.h"
#include "checkin/readers/peer_blocked.h"
#include "checkin/readers/posture.h"
#include "checkin/readers/questions.h"
#include "checkin/readers/repeated_asks.h"
#include "checkin/readers/workers.h"
#include "harness/skill_drift/skill_drift.h"
#include "telemetry/otel_read/otel_read.h"

namespace jiv::lead_checkin {

namespace page {

// Takes a pointer so that the result of a member lookup can be passed straight in; a failed lookup
// prints as the word null.
std::string json_rule(const Json* value) {
  if (value == nullptr) return "null";
  return json_text::compact_dumps(*value, false);
}

// Absent and non-numeric values both count as 0.0, so callers can scale the result without a check
// of their own.
double real(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0.0;
  return value->get<double>();
}

// Keeps the array's order but drops elements that are not strings, so the result can be shorter
// than the array. Anything other than an array gives an empty list.
std::vector<std::string> string_items(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& e : *value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Rounds to one decimal, so 66.666 becomes "66.7". snprintf is given the buffer size, so a huge
// value is cut to 63 characters and does not overrun the buffer.
std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Skips successful readings of the same name, so one failure among several readings with that name
// is enough to be reported. The pointer refers into the vector and is valid only while the vector
// is left unchanged.
const Reading* first_failed(const std::vector<Reading>& readings, std::string_view name) {
  for (const auto& r : readings)
    if (r.name == name && !r.ok) return &r;
  return nullptr;
}

// The static null gives the function something lasting to refer to when the name has no reading.
// It does not look at ok, which is why the sections check first_failed before they call it.
const Json& value_or_null(const std::vector<Reading>& readings, std::string_view name) {
  static const Json kNull(nullptr);
  const Reading* r = find_reading(readings, name);
  return r == nullptr ? kNull : r->value;
}

namespace {

using Lines = std::vector<std::string>;

// Sections 1 and 2: nothing at all without a reading.
void machine_section(const std::vector<Reading>& readings, Lines& out) {
  // The failure check has to come first, because the lookup below uses the value without testing
  // ok.
  if (const Reading* bad = page::first_failed(readings, "machine")) {
    out.push_back(failure_line(*bad));
    return;
  }
  if (const Reading* r = find_reading(readings, "machine")) out.push_back(lead_checkin_machine::beat_line(r->value));
}

void telemetry_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "telemetry")) {
    out.push_back(failure_line(*bad));
    return;
  }
  if (const Reading* r = find_reading(readings, "telemetry")) out.push_back(otel_read::health_line(r->value));
}

// Tests ok on the one reading it looked up and does not go through first_failed. A missing reading
// and a null value both print nothing, not even the heading.
void user_notes_section(const std::vector<Reading>& readings, Lines& out) {
  const Reading* r = find_reading(readings, "user_notes");
  if (r == nullptr) return;
  if (!r->ok) {
    out.push_back(failure_line(*r));
    return;
  }
  if (r->value.is_null()) return;
  out.emplace_back("User notes:");
  // The view points into the string held by the reading, so nothing is copied until a line is
  // emitted. A value that is neither null nor a string becomes empty text, which leaves the
  // heading followed by one blank line.
  std::string_view notes = r->value.is_string() ? r->value.get_ref<const std::string&>() : std::string_view{};
  while (!notes.empty() && notes.back() == '\n') notes.remove_suffix(1);
  // Splits on newlines and keeps interior blank lines: "a\n\nb\n" has already lost its last
  // newline and gives "a", "" and "b".
  for (;;) {
    auto cut = notes.find('\n');
    out.emplace_back(notes.substr(0, cut));
    // Must stop before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last line without end.
    if (cut == std::string_view::npos) break;
    notes.remove_prefix(cut + 1);
  }
}

// The three figures come from the beat's data, while the names after "on:" come from the reading
// itself. Without a board reading the line is still printed, only without those names.
void board_section(const PageInput& in, Lines& out) {
  if (const Reading* bad = page::first_failed(in.readings, "board")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(in.readings, "board");
  std::string line = "board: open_prs " + json_rule(member(in.data, "open_prs")) + ", free_claim_no_driver " +
                     json_rule(member(in.data, "free_claim_no_driver")) + ", blocked " +
                     json_rule(member(in.data, "blocked"));
  // The bracketed part is added only when there is a name to show, so an empty list does not leave
  // "(on: )" behind.
  auto on = page::string_items(member(v, "blocked_on"));
  if (!on.empty()) line += " (on: " + text::join(on, "; ") + ")";
  out.push_back(std::move(line));
}

void blueprint_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "blueprint")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(readings, "blueprint");
  out.push_back("blueprint: running " + dash(member(v, "running")) + " of " + dash(member(v, "ceiling")) + " (" +
                dash(member(v, "ceiling_source")) + "); plans ready " + dash(member(v, "plans_ready")) + " / slots " +
                dash(member(v, "slots")));
  // Prints one line per element of the array under the key, in array order; a missing key or a
  // value that is not an array prints nothing. The lambda holds references to v and out, so it
  // must not outlive this call.
  auto each = [&](std::string_view key, auto&& line_of) {
    const Json* list = member(v, key);
    if (list == nullptr || !list->is_array()) return;
    for (const auto& e : *list) out.push_back(line_of(e));
  };
  // Elements of starts and target_ready are printed whole, hence the address passed to dash,
  // whereas each skip is read through its id and reason members.
  each("starts", [](const Json& e) { return "  start /jiv:blueprint subagent " + dash(&e); });
  each("target_ready", [](const Json& e) { return "  target-ready: /jiv:target " + dash(&e); });
  each("skips", [](const Json& e) { return "  skip " + dash(member(e, "id")) + " : " + dash(member(e, "reason")); });
}

// Row limit shared by the escalations and territory sections. Only territory adds a line saying
// how many rows were cut.
constexpr std::size_t kRowsShown = 25;

void escalations_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "escalations")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(readings, "escalations");
  out.push_back("escalations: open " + std::to_string(signed_count(v, "open")) + ", overdue " +
                std::to_string(signed_count(v, "overdue")));
  const Json* rows = member(v, "rows");
  if (rows == nullptr || !rows->is_array()) return;
  std::size_t shown = 0;
  for (const auto& row : *rows) {
    // Compares the count before this row is added: rows 1 to 25 see 0 to 24 and are printed, and
    // row 26 sees 25 and ends the loop.
    if (shown++ == kRowsShown) break;
    out.push_back("  " + dash(member(row, "title")) + " (" + dash(member(row, "class")) + "), deadline " +
                  dash(member(row, "deadline")) + ", " + dash(member(row, "state")));
  }
}

// The reading only decides whether a failure is shown; the rows themselves come from the beat's
// data.
void blocked_children_section(const PageInput& in, Lines& out) {
  if (const Reading* bad = page::first_failed(in.readings, "blocked_child")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json* rows = member(in.data, "blocked_children");
  // Guards both the size call and the loop below. A missing list therefore prints a count of 0 and
  // no rows.
  const bool listed = rows != nullptr && rows->is_array();
  out.push_back("blocked_child: " + std::to_string(listed ? rows->size() : 0));
  if (!listed) return;
  for (const auto& row : *rows) {
    std::string line = "  " + dash(member(row, "node")) + ", session " + dash(member(row, "session")) + ", age " +
                       dash(member(row, "age_minutes")) + "m";
    if (const std::string* reason = text_member(row, "reason")) line += " (" + *reason + ")";
    out.push_back(std::move(line));
  }
}

// The in-flight rows come from the org reading, the rest from what the verb gathered.
void lineup_lines(const PageInput& in, Lines& out) {
  const LineupInput& lineup = in.lineup;
  // A failure ends the lineup here, while a partial result prints its warning and still goes on to
  // the table.
  if (lineup.failure) {
    out.push_back("READER FAILED lineup: " + *lineup.failure);
    return;
  }
  if (lineup.partial) out.push_back("READER FAILED lineup: " + *lineup.partial);
  std::vector<Json> in_flight;
  // The rows pointer refers into the org reading, or is null when there is none, and the rows are
  // copied out. With no usable array in_flight stays empty, and the table is built from the other
  // inputs alone.
  if (const Json* rows = member(page::value_or_null(in.readings, "org"), "rows"); rows != nullptr && rows->is_array())
    in_flight.assign(rows->begin(), rows->end());
  const auto rows = lead_checkin_lineup::lineup_rows(in_flight, lineup.queue, lineup.board_nodes, lineup.registry,
                                                     lineup.route_probe);
  for (auto& line : lead_checkin_lineup::render_lineup(rows)) out.push_back(std::move(line));
}

void org_section(const PageInput& in, Lines& out) {
  if (const Reading* bad = page::first_failed(in.readings, "org")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(in.readings, "org");
  const std::string scope(in.scope);
  const std::string active = json_rule(member(v, "active_nodes"));
  const std::string total = dash(member(v, "total_nodes"));
  const Json* owned_active = member(in.data, "owned_active");
  // Absent and null both mean that ownership was not measured, which is kept apart from a measured
  // 0. With 3 owned, 7 active and 40 nodes the line reads "3 owned active of 7 active, 40 nodes"
  // after the scope.
  if (owned_active != nullptr && !owned_active->is_null()) {
    out.push_back(scope + ": " + json_rule(owned_active) + " owned active of " + active + " active, " + total +
                  " nodes");
  } else {
    std::string owned = "owned unmeasured";
    // An empty reason is treated like a missing one, so the line does not end up with empty
    // brackets.
    if (const std::string* reason = text_member(v, "owned_reason"); reason != nullptr && !reason->empty())
      owned += " (" + *reason + ")";
    out.push_back(scope + ": " + owned + ", " + active + " active, " + total + " nodes");
  }
  out.push_back(epic_line(v));
  // Reached only when the org reading has not failed, so a failed org reading also hides the
  // lineup and its own failure text.
  lineup_lines(in, out);
}

void territory_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "territory")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(readings, "territory");
  // Stays 0 unless the value is an array, which keeps the indexing in the loop below to arrays and
  // within their size.
  const std::size_t n = v.is_array() ? v.size() : 0;
  out.push_back("territory: " + std::to_string(n) + " scopes");
  for (std::size_t i = 0; i < n && i < kRowsShown; ++i) {
    const Json& row = v[i];
    std::string line = "  " + dash(member(row, "scope")) + " rung " + dash(member(row, "rung")) + " mission " +
                       dash(member(row, "mission")) + " live " + dash(member(row, "live")) + "/" +
                       dash(member(row, "cap"));
    if (is_true(member(row, "leadless"))) line += " leadless";
    // The unreadable mark depends on membership being exactly "unknown"; a reason on a row with
    // another membership is not shown.
    if (const std::string* membership = text_member(row, "membership");
        membership != nullptr && *membership == "unknown") {
      const std::string* reason = text_member(row, "reason");
      line += reason != nullptr ? " unreadable (" + *reason + ")" : std::string(" unreadable");
    }
    out.push_back(std::move(line));
  }
  // The heading counts every row, so the cut is stated too: 30 scopes print 25 rows and then "...
  // 5 more rows cut".
  if (n > kRowsShown) out.push_back("  ... " + std::to_string(n - kRowsShown) + " more rows cut");
}

// Everything printed after the failure check comes from the beat's data, not from the capacity
// reading's value.
void capacity_section(const PageInput& in, Lines& out) {
  if (const Reading* bad = page::first_failed(in.readings, "capacity")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& d = in.data;
  std::string line =
      "capacity: footprint " + dash(member(d, "capacity_footprint")) + " / gate " + dash(member(d, "capacity_gate"));
  if (const std::string* axis = text_member(d, "capacity_gate_axis")) line += " on " + *axis;
  line += ", cpu " + dash(member(d, "capacity_gate_cpu"));
  if (is_true(member(d, "capacity_disagree"))) line += " DISAGREE";
  // Adds the warning only for a nonzero count, so the usual line stays short. It goes before the
  // lanes figure, next to the gate and CPU figures it qualifies.
  if (auto unparsed = signed_count(d, "unparsed_lines"); unparsed != 0)
    line += " (floor: " + std::to_string(unparsed) +
            " ps row(s) unparsed, their CPU missing, so this admits permissively; jiv doctor footprint --json, read "
            ".unparsed_samples)";
  line += " | lanes " + dash(member(d, "capacity_lanes"));
  out.push_back(std::move(line));
}

// Silent unless the reading failed. It writes its own prefix and does not use failure_line, so the
// label is spelled with a space.
void watch_expiry_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "watch_expiry"))
    out.push_back("READER FAILED watch expiry: " + bad->error);
}

void workers_section(const PageInput& in, Lines& out) {
  if (const Reading* bad = page::first_failed(in.readings, "workers")) {
    out.push_back(failure_line(*bad));
    // A failure takes two lines here: the general one, and one saying outright that worker
    // activity is unknown, so the gap is not read as no workers.
    out.push_back("worker activity unmeasured: " + bad->error);
    return;
  }
  out.push_back("workers: live " + dash(member(in.data, "live_workers")) + ", oldest activity " +
                dash(member(in.data, "oldest_worker_seen")) + ", subagents active " +
                dash(member(in.data, "live_subagents")) + watch_projection::workers_suffix(in.readings, in.data));
}

void team_section(const std::vector<Reading>& readings, Lines& out) {
  if (const Reading* bad = page::first_failed(readings, "team")) {
    out.push_back(failure_line(*bad));
    return;
  }
  const Json& v = page::value_or_null(readings, "team");
  out.push_back("team: " + dash(member(v, "total")) + " teams, double-ruled " + dash(member(v, "double_ruled")) +
                ", stale-teamed " + dash(member(v, "stale_teamed")) + ", manifest-splits " + dash(member(v, "splits")) +
                ", disagreements " + dash(member(v, "disagreements")));
  const Json* anomalies = member(v, "anomalies");
  if (anomalies == nullptr || !anomalies->is_array()) return;
  for (const auto& a : *anomalies) {
    const std::string* scope = text_member(a, "scope");
    // Chooses the most readable form available: a string entry as it stands, else the entry's
    // scope text, else the whole entry as compact JSON, so that no anomaly is dropped.
    out.push_back("  " + (a.is_string()      ? a.get<std::string>()
                          : scope != nullptr ? *scope
                                             : json_text::compact_dumps(a, false)));
  }
}


}  // namespace
}  // namespace page

// Keeps two empty cases apart: no epics array means nothing was measured, while an empty array is
// a real result of no epics.
std::string epic_line(const Json& org_value) {
  const Json* epics = page::member(org_value, "epics");
  if (epics == nullptr || !epics->is_array()) return "epics: unmeasured";
  if (epics->empty()) return "epics: none in scope holds an open child";
  // A missing cap is shown as "-" and also passed on as a flag, so the per-epic formatter can tell
  // it from a number. The note at the end of the line then says that the cap is unset.
  const auto cap = count_member(org_value, "epic_cap");
  const std::string cap_text = cap ? std::to_string(*cap) : "-";
  std::vector<std::string> items;
  for (const auto& epic : *epics) items.push_back(orders::epic_line(epic, cap_text, cap.has_value()));
  std::string line = "epics: " + org_fold::named_ids(items);
  if (!cap) line += " (cap unset)";
  return line;
}

std::vector<std::string> render_lines_with(const PageInput& in) {
  std::vector<std::string> out;
  page::machine_section(in.readings, out);
  page::telemetry_section(in.readings, out);
  page::user_notes_section(in.readings, out);
  page::board_section(in, out);
  page::blueprint_section(in.readings, out);
  page::escalations_section(in.readings, out);
  page::blocked_children_section(in, out);
  // The helpers that return their own vector are drained by moving each line out; the returned
  // vector lives until its loop ends.
  for (auto& line : lead_answers::answered_lines(in.readings)) out.push_back(std::move(line));
  for (auto& line : lead_answers::held_lines(in.readings)) out.push_back(std::move(line));
  for (auto& line : repeated_asks::lines(in.readings)) out.push_back(std::move(line));
  for (auto& line : skill_drift::lines(in.readings)) out.push_back(std::move(line));
  page::org_section(in, out);
  for (auto& line : lead_answers::quiet_lines(in.readings)) out.push_back(std::move(line));
  page::territory_section(in.readings, out);
  page::capacity_section(in, out);
  page::watch_expiry_section(in.readings, out);
  page::workers_section(in, out);
  for (auto& line : lead_answers::subagent_lines(in.readings)) out.push_back(std::move(line));
  page::team_section(in.readings, out);
  for (auto& line : posture::lines(in.readings)) out.push_back(std::move(line));
  for (auto& line : peer_blocked::lines(in.readings)) out.push_back(std::move(line));
  // Has to stay last, because it ends the page with the coverage, comparison and change lines.
  page::append_meters(in, out);
  return out;
}

}  // namespace jiv::lead_checkin
