/*
 * Writes heal's rows to the journal and turns stored rows back into a status line or into facts
 * about flaky reruns. A run's facts are folded into one data object, which the emitter appends;
 * the status line later picks the last such row and reads its counts from the same keys, so a key
 * renamed on one side must be renamed on the other. Rows read back are treated as untyped input: a
 * missing or mistyped member becomes a zero, a default text or a skipped row. A failed append is
 * reported on the error stream and does not stop the caller.
 */
#include "pr/heal/journal.h"

#include <chrono>
#include <cmath>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/import.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "pr/heal/signatures.h"
#include "pr/heal_pid/heal_pid.h"

namespace jiv::heal {

using json_text::Json;

namespace {

// Looks up without inserting, so a counter that was not bumped reads as 0.
std::uint64_t counter(const Counters& c, const std::string& name) {
  auto it = c.find(name);
  return it == c.end() ? 0 : it->second;
}

// Anything but a non-negative integer reads as 0, including a fraction, a text, a negative number
// or data that is not an object.
std::uint64_t unsigned_at(const Json& data, const char* key) {
  if (!data.is_object()) return 0;
  auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return 0;
  // The unsigned case goes first because is_number_integer is true for it as well, and a value
  // above the int64 range would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Hands the data object of each well-formed flake row to the callback, in text order. The callback
// may rely on getting an object, but must check the members itself.
template <class Each>
void each_flake_line(std::string_view text, Each&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    // The last line counts even without a line end; setting the position to the text's size then
    // ends the loop.
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
    // skipped, so one broken line does not hide the rows after it.
    Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded() || !row.is_object()) continue;
    auto t = row.find("type");
    if (t == row.end() || !t->is_string() || *t != "pr_heal_flake") continue;
    auto d = row.find("data");
    if (d == row.end() || !d->is_object()) continue;
    each(*d);
  }
}

}  // namespace

Json tick_data(const std::string& root, const TickFacts& t) {
  Json d = Json::object();
  d["root"] = root;
  // The counters go in before the fixed keys, so on a name clash the fixed value wins but the key
  // keeps its earlier place: a "reran" counter of 99 ends up as the number of rerun keys.
  for (const auto& [name, n] : t.counters) d[name] = n;
  d["unknown"] = t.unknown;
  d["dry_run"] = t.dry_run;
  // Set even when the counter is absent, so a reader finds 0 instead of a missing key.
  d["seen"] = counter(t.counters, "seen");
  d["rebased"] = counter(t.counters, "rebased");
  // Folds three outcomes into one number: 2 still_red, 1 skip_escalate_only and 3 unknown give 6.
  d["escalated"] = counter(t.counters, "still_red") + counter(t.counters, "skip_escalate_only") + t.unknown;
  d["reran"] = t.rerun_keys.size();
  if (!t.rerun_keys.empty()) d["rerun_keys"] = t.rerun_keys;
  // Tests the converted numbers, not the texts, so a list with no usable number leaves the key
  // out.
  if (auto prs = pr_numbers(t.acted_prs); !prs.empty()) d["acted_prs"] = prs;
  if (!t.states.empty()) {
    Json s = Json::object();
    for (const auto& [pr, st] : t.states) s[pr] = heal_sweep::to_json(st);
    d["pr_states"] = s;
  }
  // Rounds to whole milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
  d["duration_s"] = std::round(t.elapsed_s * 1000.0) / 1000.0;
  return d;
}

void emit_tick_event(const Args& a, const TickFacts& t, std::ostream& err) {
  auto r = events::EventEmitter(journal_path(a.events_file), "pr-heal").emit_fields("pr_heal_tick", tick_data(a.cwd.string(), t));
  if (!r) err << "pr-heal: the pr_heal_tick row did not land: " << r.error().message() << "\n";
}

void emit_arm_row(const std::string& events_file, bool acted, const std::string& detail,
                  const std::optional<std::string>& outcome, std::ostream& err) {
  Json data = tick_ledger::tick_data("heal", "launchd:local.jiv.pr-watcher", acted ? 1 : 0, outcome, detail, 600);
  // Makes sure the emitter is handed an object, whatever the ledger helper returned.
  if (!data.is_object()) data = Json::object();
  auto r = events::EventEmitter(journal_path(events_file), "pr-heal").emit_fields("control_plane_tick", data);
  if (!r) err << "pr-heal: the control_plane_tick arm row did not land: " << r.error().message() << "\n";
}

std::string status_line(const Args& a, std::int64_t now_unix) {
  // Returns before the journal or the pid files are looked at, so an unarmed heal shows no past
  // runs.
  if (!a.armed) return "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)";
  const auto journal = journal_path(a.events_file);
  const std::string never = "Heal: armed; never ran";
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {"pr_heal_tick"};
  auto rows = event_store::query_events(journal, q);
  // A failed query, no rows and an unreadable last row all give the same "never ran" text, so the
  // status line has no error path.
  if (!rows || rows->empty()) return never;
  // The last row of the query stands for the latest run; this depends on the query returning rows
  // oldest first.
  Json row = Json::parse(rows->back().line, nullptr, false);
  if (row.is_discarded() || !row.is_object()) return never;
  auto ts_it = row.find("ts");
  if (ts_it == row.end() || !ts_it->is_string()) return never;
  const std::string ts = ts_it->get<std::string>();
  Json data = row.contains("data") ? row["data"] : Json::object();

  std::vector<std::string> acted;
  if (data.is_object())
    if (auto it = data.find("acted_prs"); it != data.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
          acted.push_back(std::to_string(v.get<std::uint64_t>()));
  // Pull requests are joined with ", " but pids below with "," alone; the test compares both
  // exactly.
  const std::string acted_text = acted.empty() ? "acted on nothing" : "acted on PR " + text::join(acted, ", ");

  std::vector<std::string> pids;
  for (auto p : heal_pid::live_pids(events_dir(a.events_file))) pids.push_back(std::to_string(p));
  const std::string in_flight = pids.empty() ? "none" : text::join(pids, ",");

  std::string root = "unknown";
  if (data.is_object())
    if (auto it = data.find("root"); it != data.end() && it->is_string()) root = it->get<std::string>();

  std::string age = "age unknown";
  // When the stamp cannot be parsed, its text is still printed, with "age unknown" beside it.
  if (auto at = time_text::parse_rfc3339_unix(ts)) {
    std::int64_t secs = now_unix - static_cast<std::int64_t>(*at);
    // A stamp in the future gives negative seconds, which are raised to "0m ago". From 86400 s on
    // the age is in whole days: 25 hours are 1500 minutes, and 1500 / 1440 gives "1d ago".
    std::int64_t minutes = std::max<std::int64_t>(0, secs / 60);
    age = secs < 86400 ? fmt::format("{}m ago", minutes) : fmt::format("{}d ago", minutes / 1440);
  }
  // The stamp and root are free text from the journal, so both pass through visible_controls
  // before they reach the one-line output.
  return fmt::format("Heal: armed; last run {} ({}, root {}); healed {}, rebased {}, reran {}, escalated {}; {}; in-flight {}",
                     text::visible_controls(ts), age, text::visible_controls(root), unsigned_at(data, "healed"),
                     unsigned_at(data, "rebased"), unsigned_at(data, "reran"), unsigned_at(data, "escalated"),
                     acted_text, in_flight);
}

std::string status_line(const Args& a) {
  // Uses the system clock, since row stamps are compared as Unix seconds; the steady Clock used
  // for deadlines has no such epoch.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return status_line(a, now.count());
}

std::string status_readout(bool armed, const std::string& events_file) {
  Args a;
  a.cwd = current_dir();
  a.events_file = events_file;
  a.armed = armed;
  return status_line(a);
}

std::vector<std::optional<std::string>> flake_rows_for_key(std::string_view text, std::string_view key) {
  std::vector<std::optional<std::string>> out;
  each_flake_line(text, [&](const Json& d) {
    auto k = d.find("key");
    if (k == d.end() || !k->is_string() || k->get<std::string>() != key) return;
    auto n = d.find("node_id");
    // A row without a text node id still adds an empty entry, so the result's size is the number
    // of rows for the key.
    out.push_back(n != d.end() && n->is_string() ? std::optional<std::string>(n->get<std::string>()) : std::nullopt);
  });
  return out;
}

std::vector<std::optional<std::string>> journal_flake_rows_for_key(const std::filesystem::path& journal,
                                                                   std::string_view key) {
  // The type named here narrows what is fetched; the line reader checks the type again, as it also
  // serves plain text.
  return flake_rows_for_key(event_store::journal_text(journal, {"pr_heal_flake"}), key);
}

std::set<std::string> journal_flake_guards(std::string_view text) {
  std::set<std::string> out;
  each_flake_line(text, [&](const Json& d) {
    auto g = d.find("key_guard");
    // Guards are gathered across keys, and a repeated guard is kept once.
    if (g != d.end() && g->is_string()) out.insert(g->get<std::string>());
  });
  return out;
}

}  // namespace jiv::heal
