// The second half of the check-in page: the prompt-parked workers, the meters,
// the fleet lines, and the closing lines that count the readings and compare
// this beat with the previous one.

#include "checkin/beat/page.h"

#include "base/text/text.h"
#include "checkin/beat/change.h"
#include "checkin/beat/internal/page_rules.h"
#include "checkin/beat/orders.h"
#include "intel/meters/correction_meter.h"
#include "mail/hold_label/hold_label.h"
#include "merge/main_ci/main_ci.h"

namespace jiv::lead_checkin {

namespace prompt_parked {

// A missing reading and a reading without rows both give an empty list, so the page shows nothing
// about parked prompts in either case.
std::vector<std::string> lines(const std::vector<Reading>& readings) {
  std::vector<std::string> out;
  const Reading* r = find_reading(readings, "prompt_parked");
  if (r == nullptr) return out;
  if (!r->ok) {
    out.push_back(failure_line(*r));
    return out;
  }
  if (const Json* rows = page::member(r->value, "rows")) out = orders::row_lines(*rows);
  return out;
}

}  // namespace prompt_parked

namespace page {
namespace {

using Lines = std::vector<std::string>;

// Shows the failure line of a failed reading and answers true, so the caller
// renders nothing else for it.
bool failed(const std::vector<Reading>& readings, std::string_view name, Lines& out) {
  // A name with no reading at all is not a failure: the answer is false, and the caller goes on to
  // render from a null value or from the beat's data.
  const Reading* bad = first_failed(readings, name);
  if (bad != nullptr) out.push_back(failure_line(*bad));
  return bad != nullptr;
}

// Lets a reading that succeeded still say it has no figure: the text under this key is both the
// flag and the reason to print.
const std::string* unmeasured_reason(const Json& value) { return text_member(value, "unmeasured"); }

void refusal_rate_section(const PageInput& in, Lines& out) {
  if (failed(in.readings, "refusal_rate", out)) return;
  const Json& v = value_or_null(in.readings, "refusal_rate");
  if (const std::string* reason = unmeasured_reason(v)) {
    out.push_back("refusal_rate: unmeasured (" + *reason + ")");
    return;
  }
  // The rate is stored as a fraction, so 0.125 prints as "12.5%". A missing rate prints as 0.0%,
  // while the counts beside it go through dash.
  std::string line = "refusal_rate: " + one_decimal(real(member(v, "rate")) * 100.0) + "% (" +
                     dash(member(v, "refused")) + "/" + dash(member(v, "total")) + " last " +
                     dash(member(v, "window")) + " calls)";
  // Rising is tested first and hides the unmeasured trend if both flags are set. The load note
  // further down is independent and can follow either of them.
  if (is_true(member(in.data, "refusal_rate_rising")))
    line += " - RISING (handoff signal)";
  else if (is_true(member(in.data, "refusal_rate_trend_unmeasured")))
    line += " - UNMEASURED (needs two prior beats)";
  if (is_true(member(in.data, "load_discounted"))) line += " (load-free: timeouts and gate refusals dropped)";
  out.push_back(std::move(line));
}

// Prints 0 for a missing count, unlike dash, so the pushback fractions read as numbers throughout.
std::string count_or_zero(const Json& v, std::string_view key) {
  return std::to_string(count_member(v, key).value_or(0));
}

void pushback_section(const std::vector<Reading>& readings, Lines& out) {
  if (failed(readings, "pushback", out)) return;
  const Json& v = value_or_null(readings, "pushback");
  const auto routes = count_member(v, "routes").value_or(0);
  // Covers both a missing count and a real 0, and returns before a line such as "0/0 routes" could
  // be printed.
  if (routes == 0) {
    out.emplace_back("pushback: no traced routes yet");
    return;
  }
  // The percentage is taken from the reading's score and is not worked out from the counts shown
  // before it: a score of 0.25 prints as "25.0%".
  out.push_back("pushback: " + count_or_zero(v, "overturned") + "/" + std::to_string(routes) + " routes overturned (" +
                count_or_zero(v, "answered_self") + " self, " + count_or_zero(v, "escalated") + " escalate, " +
                count_or_zero(v, "asks") + " asks) = " + one_decimal(real(member(v, "score")) * 100.0) + "%");
}

void wake_section(const PageInput& in, Lines& out) {
  if (failed(in.readings, "wake_meter", out)) return;
  const Json& v = value_or_null(in.readings, "wake_meter");
  if (const std::string* reason = unmeasured_reason(v)) {
    out.push_back("wake_ratio: unmeasured (" + *reason + ")");
    return;
  }
  const auto machine = count_member(v, "machine").value_or(0);
  const auto user = count_member(v, "user").value_or(0);
  std::string line = "wake_ratio: " + std::to_string(machine) + " machine / " + std::to_string(user) + " user wakes = ";
  // Without user wakes there is no ratio, so the division is skipped and "n/a" is printed. The
  // casts keep the fraction: 9 machine and 2 user wakes give "4.5 to 1", where integer division
  // would give 4.
  line += user != 0 ? one_decimal(static_cast<double>(machine) / static_cast<double>(user)) + " to 1" : "n/a";
  // The limit is not tested here; the flag arrives already decided in the beat's data, so the
  // ratio printed above plays no part in it.
  if (is_true(member(in.data, "wake_over"))) line += " - OVER 3 to 1";
  out.push_back(std::move(line));
  // Only the wording depends on the previous row: without a row that carries a ts text, the same
  // tokens_since figure is described as counted from the session start.
  const bool since_beat = in.previous_row != nullptr && text_member(*in.previous_row, "ts") != nullptr;
  out.push_back("subagent_tokens: " + dash(member(v, "tokens_since")) + " " +
                (since_beat ? "since last beat" : "since session start") + " (" + dash(member(v, "tokens_session")) +
                " this session)");
}

void correction_section(const std::vector<Reading>& readings, Lines& out) {
  if (failed(readings, "correction_meter", out)) return;
  // An absent reading reaches the renderer as a JSON null, so the renderer decides what that line
  // says.
  out.push_back(correction_meter::render_line(value_or_null(readings, "correction_meter")));
}

// The reading serves only to report failure; the count itself is taken from the beat's data.
void drain_section(const PageInput& in, Lines& out) {
  if (failed(in.readings, "drain", out)) return;
  out.push_back("drain: undelivered " + dash(member(in.data, "undelivered")));
}

void main_ci_section(const PageInput& in, Lines& out) {
  if (failed(in.readings, "main_ci", out)) return;
  const Json* ci = member(in.data, "main_ci");
  // An absent entry is passed as an empty optional and not as a JSON null, which keeps "no data"
  // distinct from a null that was recorded.
  out.push_back("main ci: " + main_ci::main_ci_render(ci == nullptr ? std::nullopt : std::optional<Json>(*ci)));
  const Json* stale = member(ci, "stale");
  // The clock is read once for the whole list, so the ages of all stale runs are measured from the
  // same moment. It also means the same inputs can render differently later.
  if (stale != nullptr && stale->is_array())
    for (auto& line : main_ci::main_ci_stale_lines(*stale, time_text::now())) out.push_back(std::move(line));
}

void control_plane_section(const PageInput& in, Lines& out) {
  if (failed(in.readings, "control_plane", out)) return;
  // Non-string entries are dropped here, so the "ok" line appears whenever no text item is left,
  // including when the list is absent.
  auto items = string_items(member(in.data, "control_plane_attention"));
  if (items.empty()) {
    out.emplace_back("control plane: ok");
    return;
  }
  out.emplace_back("control plane:");
  for (const auto& item : items) out.push_back("  " + item);
}

void self_hold_section(const std::vector<Reading>& readings, Lines& out) {
  if (failed(readings, "self_hold", out)) return;
  const Json& v = value_or_null(readings, "self_hold");
  const bool live = is_true(member(v, "clock_live"));
  std::string clock;
  // The end time is shown for an inactive clock too, in brackets, so the four combinations of live
  // and until each get their own wording.
  if (const std::string* until = text_member(v, "clock_until"))
    clock = live ? "clock active until " + *until : "clock inactive (until " + *until + ")";
  else
    clock = live ? "clock active" : "clock inactive";
  const std::string* policy = text_member(v, "delivery_policy");
  out.push_back("self_hold: " + clock + "; delivery_policy " + (policy != nullptr ? *policy : std::string("none")));
  // Follows the main line, and only when hold_attention returns a text.
  if (auto attention = hold_label::hold_attention(v)) out.push_back("attention: " + *attention);
}

void state_root_section(const std::vector<Reading>& readings, Lines& out) {
  if (failed(readings, "state_root_drift", out)) return;
  const Json& v = value_or_null(readings, "state_root_drift");
  // A missing count is taken as 0 and so prints the same line as a measured 0.
  const auto n = count_member(v, "undocumented").value_or(0);
  if (n == 0) {
    out.emplace_back("state_root_drift: clean");
    return;
  }
  out.push_back("state_root_drift: " + std::to_string(n) +
                " undocumented top-level entries: " + orders::drift_entries(v));
}

void parked_section(const std::vector<Reading>& readings, Lines& out) {
  if (failed(readings, "parked", out)) return;
  const Json* rows = member(value_or_null(readings, "parked"), "rows");
  // A missing list, a value of another type and an empty list all print "parked: none"; the
  // heading is written only when rows follow it.
  if (rows == nullptr || !rows->is_array() || rows->empty()) {
    out.emplace_back("parked: none");
    return;
  }
  out.emplace_back("parked:");
  auto text_or = [](const Json& row, std::string_view name, std::string_view fallback) {
    const std::string* text = text_member(row, name);
    return text != nullptr ? *text : std::string(fallback);
  };
  for (const auto& row : *rows) {
    // Used twice, as the row's label and as the argument of the remedy command at its end, so a
    // row without a key shows "?" in both places.
    const std::string key = text_or(row, "key", "?");
    const Json* age = member(row, "age_hours");
    // Accepts only whole hours from 0 up: 5 prints as "5h", while -1, 5.5 and a missing age print
    // as "?". The unsigned test comes first so that a very large unsigned value is not converted
    // to a signed one and mistaken for a negative.
    const bool whole =
        age != nullptr && age->is_number_integer() && (age->is_number_unsigned() || age->get<std::int64_t>() >= 0);
    out.push_back("  " + key + " " + text_or(row, "reason_detail", "") + " (" +
                  (whole ? json_text::compact_dumps(*age) + "h" : std::string("?")) + ", node " +
                  text_or(row, "node", "-") + "); remedy: jiv-agents pr-park unpark " + key);
  }
}

void coverage_lines(const PageInput& in, Lines& out) {
  const auto failed_names = string_items(member(in.data, "readers_failed"));
  const auto ok = signed_count(in.data, "coverage");
  // The total is the sum of the readings that were ok and the names that failed: 18 ok and 2
  // failed print as "18 of 20". The cast keeps the addition in signed arithmetic.
  out.push_back("coverage: " + std::to_string(ok) + " of " +
                std::to_string(ok + static_cast<std::int64_t>(failed_names.size())) + " readings ok");
  if (!failed_names.empty()) out.push_back("failed readers: " + orders::failed_readers_line(failed_names, in.readings));
}

// The checks run from the least known to the most: a lookup note, then no previous row, then a row
// lacking needed keys. Only a row that passes all three is compared.
void comparison_line(const PageInput& in, Lines& out) {
  if (!in.note.empty()) {
    out.push_back("vs last beat: unmeasured (" + std::string(in.note) + ")");
    return;
  }
  if (in.previous_row == nullptr) {
    out.emplace_back("vs last beat: none, this is the first canonical beat for this scope");
    return;
  }
  // Static, so that the reference below stays valid. A row without data is treated as an empty
  // object and goes through the same key check as any other row.
  static const Json kEmpty = Json::object();
  const Json* prev_data = member(*in.previous_row, "data");
  const Json& previous = prev_data == nullptr ? kEmpty : *prev_data;
  // Must run before vs_last_beat, so that a row lacking these keys is reported as unmeasured by
  // name and not compared.
  if (auto missing = missing_diff_keys(previous); !missing.empty()) {
    out.push_back("vs last beat: unmeasured (previous row lacks " +
                  text::join(std::vector<std::string>(missing.begin(), missing.end()), ", ") + ")");
    return;
  }
  const std::string* ts = text_member(*in.previous_row, "ts");
  out.push_back("vs last beat (" + (ts != nullptr ? *ts : std::string()) +
                "): " + orders::vs_last_beat(previous, in.data));
}

}  // namespace

// Appends to the lines already in out and does not clear them. The change line is added without
// any condition, so it ends the page even when the readings above it failed.
void append_meters(const PageInput& in, std::vector<std::string>& out) {
  for (auto& line : prompt_parked::lines(in.readings)) out.push_back(std::move(line));
  refusal_rate_section(in, out);
  pushback_section(in.readings, out);
  wake_section(in, out);
  correction_section(in.readings, out);
  drain_section(in, out);
  main_ci_section(in, out);
  control_plane_section(in, out);
  self_hold_section(in.readings, out);
  state_root_section(in.readings, out);
  parked_section(in.readings, out);
  coverage_lines(in, out);
  comparison_line(in, out);
  out.push_back("change: " + std::string(in.change));
}

}  // namespace page

}  // namespace jiv::lead_checkin
