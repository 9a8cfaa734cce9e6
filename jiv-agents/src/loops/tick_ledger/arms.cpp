/*
 * Folds journal rows into one status per arm and renders a status as JSON or as a text line.
 * arms_from_rows keeps the newest tick and the newest non-failing tick of each arm, and arm_status
 * derives age, staleness and failure from the two. Config switches are read separately by
 * fill_arm_values, which has to run before needs_attention, state_word or render_row can take a
 * switched-off arm into account. Causes, repairs and the starved flag are shown here but not
 * worked out here.
 */
#include "loops/tick_ledger/arms.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "config/agents_config/agents_settings.h"
#include "graph/select_read/select_read.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::tick_ledger {

using OJson = nlohmann::ordered_json;

// The order here is the order of the report. The number is the expected interval in seconds; 0
// means the arm has no rhythm and is not called stale on that basis. The name after it is the
// upstream arm, followed by the config switch and the command that shows more. A new switch also
// needs a branch in fill_arm_values, or its value reads "unreadable".
const std::vector<ArmSpec> KNOWN_ARMS = {
    {"worker_wake", "daemon", 60, {}, {}, {}},
    {"lead_wake", "daemon", 300, {}, {}, {}},
    {"notice_route", "daemon", 300, {}, {}, {}},
    {"watchdog", "launchd:local.jiv.pr-watcher", 600, {}, {}, {}},
    {"pr_watch_merge", "launchd:local.jiv.pr-watcher", 600, {}, {}, "jiv do pr watch status"},
    {"pr_watch_sweep", "launchd:local.jiv.pr-watcher", 600, {}, {}, "jiv do pr watch status"},
    {"active_backlog", "daemon", 300, {}, "active_backlog.enabled", "jiv config active-backlog"},
    {"auto_continue", "session", 1800, "pr_watch_merge", {}, {}},
    {"notify_watch", "launchd:local.jiv.pr-watcher", 300, {}, {}, {}},
    {"stop_hook", "hook:target-stop-hook", 0, {}, {}, {}},
    {"reap", "daemon", 60, {}, {}, {}},
    {"orphan_reap", "daemon", 300, {}, {}, {}},
    {"retire", "daemon", 300, {}, {}, {}},
    {"machine_watch", "daemon", 300, {}, {}, {}},
    {"arm_watch", "daemon", 300, {}, {}, "jiv agents loops table"},
    {"lead_settle", "daemon", 300, {}, {}, "jiv agents org --nodes"},
    {"provider_cap", "daemon", 120, {}, {}, {}},
    {"slot_cutover", "daemon", 120, {}, "slot_cutover.enabled", {}},
    {"slot_login_health", "daemon", 120, "slot_cutover", {}, {}},
    {"merge_close", "daemon", 900, {}, {}, {}},
    {"team_ledger", "daemon", 300, {}, {}, {}},
    {"lead_eval", "daemon", 600, {}, {}, {}},
    {"fleet_page", "daemon", 1800, {}, {}, {}},
    {"attention", "daemon", 30, {}, {}, {}},
    {"heal", "launchd:local.jiv.pr-watcher", 600, {}, "auto_heal.enabled", "jiv do pr watch status"},
};

namespace {

// Spellings are compared exactly, and both hyphens and underscores occur. A skip reason that is
// not listed counts as a good tick, so it moves the arm's last-ok time forward.
constexpr std::array<std::string_view, 14> kFailingReasons = {
    "error",        "timeout",      "failures",          "next-error",          "env_broken",
    "spawn-failed", "budget_spent", "sweep_failed",      "wake_failed",         "notify_failed",
    "select-unmeasured", "grant_queue_timeout", "registry_unreadable", "team_read_incomplete"};

const ArmSpec* spec_of(std::string_view arm) {
  for (const auto& s : KNOWN_ARMS)
    if (s.arm == arm) return &s;
  return nullptr;
}

std::optional<std::string> string_of(const OJson& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_of(const OJson& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  return non_negative(*it);
}

std::optional<std::string> opt_text(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// An absent value is written as null, so the key is still present for a reader of the JSON.
OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

// A tick row seen by the fold; its data is copied out only for the rows kept.
struct Seen {
  // Both pointers are borrowed from the caller's rows or from the converted heal rows, so a Seen
  // must not outlive the fold.
  const OJson* ts = nullptr;
  const OJson* data = nullptr;
  std::uint64_t ts_secs = 0;
};
using SeenMap = std::unordered_map<std::string, Seen>;

// Keeps `tick` unless the stored one is newer: of equal stamps the later row wins.
void keep_newest(SeenMap& map, const std::string& key, const Seen& tick) {
  // try_emplace leaves an existing entry alone, so the stamps are compared next. With stamps 100,
  // 100 and 90 in row order, the second row stays.
  auto [it, fresh] = map.try_emplace(key, tick);
  if (!fresh && it->second.ts_secs <= tick.ts_secs) it->second = tick;
}

// Copies the stamp and data, so the result no longer depends on the rows.
NewestTick kept(const Seen& s) {
  return {s.ts->get<std::string>(), std::make_shared<const OJson>(*s.data), s.ts_secs};
}

std::optional<NewestTick> find(const SeenMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return kept(it->second);
}

}  // namespace

std::string_view evidence_text(ProducerEvidence e) {
  return e == ProducerEvidence::observed ? "observed" : "unobserved";
}

bool is_failing_reason(std::string_view r) {
  return std::find(kFailingReasons.begin(), kFailingReasons.end(), r) != kFailingReasons.end();
}

OJson UnmeasuredRetry::json() const {
  OJson o = OJson::object();
  o["project"] = project;
  o["ts"] = ts;
  return o;
}

// The keys come out in the order they are set. All of them are present each time except retries,
// which is left out when empty.
OJson ArmStatus::json() const {
  OJson o = OJson::object();
  o["arm"] = arm;
  o["scheduler"] = opt(scheduler);
  o["last_ts"] = opt(last_ts);
  o["age_s"] = opt(age_s);
  o["acted"] = opt(acted);
  o["skip_reason"] = opt(skip_reason);
  o["detail"] = opt(detail);
  o["interval_s"] = interval_s;
  o["producer_evidence"] = std::string(evidence_text(producer_evidence));
  o["stale"] = stale;
  o["failing"] = failing;
  o["failing_for_s"] = opt(failing_for_s);
  o["cause"] = opt(cause);
  o["line"] = line;
  o["repair"] = opt(repair);
  o["heal"] = opt(heal);
  o["upstream"] = opt(upstream);
  o["arm_key"] = opt(arm_key);
  o["arm_value"] = opt(arm_value);
  o["reader"] = opt(reader);
  o["starved"] = starved;
  if (!retries.empty()) {
    OJson list = OJson::array();
    for (const auto& r : retries) list.push_back(r.json());
    o["retries"] = std::move(list);
  }
  return o;
}

ArmStatus arm_status(std::string_view arm, const std::optional<std::string>& scheduler, std::uint64_t interval_s,
                     const std::optional<NewestTick>& newest, const std::optional<NewestTick>& last_ok,
                     std::uint64_t now) {
  ArmStatus s;
  s.arm = std::string(arm);
  // An arm without a tick takes its scheduler and interval from the arguments and returns before
  // the evidence is marked as observed.
  if (!newest) {
    s.scheduler = scheduler;
    s.skip_reason = "never";
    s.interval_s = interval_s;
    return s;
  }
  // Data that is absent or not an object is read as an empty one, so every lookup below just finds
  // nothing.
  static const OJson kEmpty = OJson::object();
  const OJson& d = newest->data && newest->data->is_object() ? *newest->data : kEmpty;
  // An interval carried by the tick wins over the one passed in, so an arm can report a rhythm
  // other than the table's.
  s.interval_s = unsigned_of(d, "interval_s").value_or(interval_s);
  // A stamp ahead of `now` gives age 0; the unsigned subtraction would otherwise wrap to a huge
  // age.
  s.age_s = now > newest->ts_secs ? now - newest->ts_secs : 0;
  // The watchers that run behind a slower outer loop get three times the slack.
  const std::uint64_t k = arm == "watchdog" || arm == "stranded" || arm == "recovery" ? 3 : 1;
  // An interval of 60 turns stale after 120 s, while exactly 120 is still fine. For watchdog at
  // 600 the limit is 600 * 3 * 2 = 3600 s.
  s.stale = s.interval_s != 0 && *s.age_s > s.interval_s * k * 2;
  s.skip_reason = string_of(d, "skip_reason");
  s.failing = s.skip_reason && is_failing_reason(*s.skip_reason);
  // Counts from the last good tick, not from the first bad one. If no good tick was seen it stays
  // empty, which render_row shows as no_ok_in_journal.
  if (s.failing && last_ok) s.failing_for_s = now > last_ok->ts_secs ? now - last_ok->ts_secs : 0;
  // Once a tick exists its own scheduler is reported; the argument serves only arms that have not
  // ticked.
  s.scheduler = string_of(d, "scheduler");
  s.last_ts = newest->ts;
  s.acted = unsigned_of(d, "acted");
  s.detail = string_of(d, "detail");
  s.producer_evidence = ProducerEvidence::observed;
  return s;
}

std::vector<ArmStatus> arms_from_rows(const std::vector<OJson>& rows, std::uint64_t now) {
  SeenMap newest, last_ok, retry;
  // Heal rows are converted once and kept here, so the fold may point into them.
  std::vector<std::unique_ptr<OJson>> converted;
  for (const auto& raw : rows) {
    const OJson* row = &raw;
    if (raw.is_object())
      if (auto t = raw.find("type"); t != raw.end() && t->is_string() && *t == "pr_heal_tick") {
        // The vector holds pointers so that its growth moves those and not the documents, to which
        // the fold already refers.
        converted.push_back(std::make_unique<OJson>(heal_tick_as_arm_row(raw)));
        row = converted.back().get();
      }
    if (!row->is_object()) continue;
    auto type = row->find("type"), data = row->find("data"), ts = row->find("ts");
    // Rows of other types, and ticks lacking an object as data, a text stamp, an arm name or a
    // readable time, are passed over without an error.
    if (type == row->end() || !type->is_string() || *type != "control_plane_tick") continue;
    if (data == row->end() || !data->is_object() || ts == row->end() || !ts->is_string()) continue;
    auto arm = string_of(*data, "arm");
    if (!arm) continue;
    auto secs = time_text::parse_rfc3339_unix(ts->get_ref<const std::string&>());
    if (!secs) continue;
    const Seen tick{&*ts, &*data, *secs};
    keep_newest(newest, *arm, tick);
    auto skip = string_of(*data, "skip_reason");
    if (*arm == "auto_continue" && skip && *skip == "select-unmeasured") {
      std::optional<std::string> project;
      if (auto detail = string_of(*data, "detail")) project = select_read::project_from_detail(*detail);
      // Retries are kept per project, the newest for each; ticks whose detail names no project
      // share the key "-".
      keep_newest(retry, project.value_or("-"), tick);
    }
    // A tick with no skip reason is good, and so is one with an unlisted reason.
    if (!skip || !is_failing_reason(*skip)) keep_newest(last_ok, *arm, tick);
  }
  std::vector<ArmStatus> out;
  out.reserve(KNOWN_ARMS.size() + newest.size());
  // Each known arm gets a status even if it never ticked, which is how a silent arm becomes
  // visible.
  for (const auto& spec : KNOWN_ARMS) {
    const std::string name(spec.arm);
    ArmStatus s = arm_status(spec.arm, std::string(spec.scheduler), spec.interval_s, find(newest, name),
                             find(last_ok, name), now);
    s.arm_key = opt_text(spec.arm_key);
    s.reader = opt_text(spec.reader);
    out.push_back(std::move(s));
  }
  std::vector<std::string> others;
  for (const auto& [name, _] : newest)
    if (!spec_of(name)) others.push_back(name);
  // The map has no fixed order, so sorting keeps the report the same from run to run.
  std::sort(others.begin(), others.end());
  for (const auto& name : others)
    out.push_back(arm_status(name, std::nullopt, 0, find(newest, name), find(last_ok, name), now));
  for (auto& s : out) {
    if (s.arm != "auto_continue") continue;
    // An interval of 0 would make the window below empty, so the 1800 of the table is used.
    const std::uint64_t w = s.interval_s == 0 ? 1800 : s.interval_s;
    std::vector<std::pair<std::string, Seen>> recent;
    // A retry older than two intervals has been given its chance and is dropped.
    for (const auto& [project, tick] : retry)
      if (tick.ts_secs + 2 * w >= now) recent.emplace_back(project, tick);
    // Oldest first, and by project name for equal stamps, since the map gives no order of its own.
    std::sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
      return a.second.ts_secs != b.second.ts_secs ? a.second.ts_secs < b.second.ts_secs : a.first < b.first;
    });
    for (auto& [project, tick] : recent) s.retries.push_back({project, tick.ts->get<std::string>()});
    break;
  }
  return out;
}

void fill_arm_values(std::vector<ArmStatus>& statuses, const std::filesystem::path& dir) {
  for (auto& s : statuses) {
    if (!s.arm_key) continue;
    std::optional<bool> on;
    if (*s.arm_key == "active_backlog.enabled")
      on = agents_config::active_backlog_enabled(dir);
    else if (*s.arm_key == "slot_cutover.enabled")
      on = agents_config::slot_cutover_enabled(dir);
    else if (*s.arm_key == "auto_heal.enabled")
      on = agents_config::auto_heal_enabled(dir);
    // Three outcomes are kept apart: on, off, and a setting that gave no value. A key without a
    // branch above also ends up as "unreadable".
    s.arm_value = on ? (*on ? "true" : "false") : "unreadable";
  }
}

bool needs_attention(const ArmStatus& s) {
  // An arm switched off on purpose is quiet even when it is stale, failing or unobserved.
  // "unreadable" does not silence it, and neither does a value that was not filled in.
  if (s.arm_key && s.arm_value && *s.arm_value == "false") return false;
  return s.producer_evidence == ProducerEvidence::unobserved || s.stale || s.failing;
}

std::optional<std::string> upstream_of(std::string_view arm) {
  // For example, slot_login_health gives slot_cutover; an unknown arm, or one without an upstream,
  // gives none.
  const ArmSpec* spec = spec_of(arm);
  return spec ? opt_text(spec->upstream) : std::nullopt;
}

namespace {

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A two-byte
// letter counts once, so columns line up where a byte count would pad too little.
std::size_t chars_of(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text wider than the column is kept whole, which pushes the rest of the line to the right.
std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = chars_of(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(const std::string& s, std::size_t width) {
  const std::size_t n = chars_of(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

// The first match wins, so the order is the ranking: a switched-off arm shows as unarmed whatever
// else holds, and an arm both stale and failing shows as STALE. The words that rest on cause or
// starved appear only if the caller has set those fields.
std::string_view state_word(const ArmStatus& s) {
  auto cause_is = [&](std::string_view c) { return s.cause && *s.cause == c; };
  if (s.arm_key && s.arm_value && *s.arm_value == "false") return "unarmed";
  if (s.producer_evidence == ProducerEvidence::unobserved) return "UNOBSERVED";
  if (cause_is("upstream_down")) return "UPSTREAM";
  if (s.stale) return "STALE";
  if (s.failing) return "FAIL";
  if (cause_is("fleet_stop") || cause_is("loops_paused")) return "PAUSED";
  if (cause_is("daemon_young")) return "pending";
  if (s.starved) return "starved";
  return "ok";
}

}  // namespace

// An arm "reap" last seen 42 s ago is padded to 16 characters, its state "ok" to 5, and "42s ago"
// gets three blanks in front to fill 10. The columns are minimum widths: UNOBSERVED has 10
// characters and slot_login_health 17, so those lines shift. Later fields appear only when they
// are set.
std::string render_row(const ArmStatus& s) {
  std::string line = pad_right(s.arm, 16) + " " + pad_right(std::string(state_word(s)), 5) + " " +
                     pad_left(s.age_s ? std::to_string(*s.age_s) + "s ago" : "never", 10);
  if (s.acted) line += " acted=" + std::to_string(*s.acted);
  if (s.skip_reason) line += " skip=" + *s.skip_reason;
  if (s.scheduler) line += " via=" + *s.scheduler;
  if (s.arm_key && s.arm_value) line += " key=" + *s.arm_key + "=" + *s.arm_value;
  if (s.detail) line += " " + *s.detail;
  // A failing arm gets one of two endings: the seconds since its last good tick, or a note that
  // the rows held none.
  if (s.failing)
    line += s.failing_for_s ? " failing_for=" + std::to_string(*s.failing_for_s) + "s" : " no_ok_in_journal";
  return line;
}

}  // namespace jiv::tick_ledger
