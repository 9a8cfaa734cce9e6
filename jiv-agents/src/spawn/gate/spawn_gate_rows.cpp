// The gate's rows: each measurement the probe took, beside its threshold, its
// verdict and the setting behind it; the refused answer built over them; and
// the lanes answer the lane rows are read from.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/lanes.h"
#include "spawn/gate/provider_cap.h"
#include "spawn/gate/share_reading.h"
#include "spawn/gate/spawn_gate_reservations.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::spawn_gate_verb {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The shape that all the measurement rows share. A missing key or note is left out of the object,
// not written as null.
Json row(const std::string& name, const std::string& measured, const std::string& threshold,
         const std::string& verdict, const std::optional<std::string>& key, const std::optional<std::string>& note) {
  Json r = Json::object();
  r["name"] = name;
  r["measured"] = measured;
  r["threshold"] = threshold;
  r["verdict"] = verdict;
  if (key) r["key"] = *key;
  if (note) r["note"] = *note;
  return r;
}

// Reads a count, giving nothing for a value that is no object, a missing member, null, a negative
// number or a fraction. Callers depend on this: a null cap reads as "no cap".
std::optional<std::uint64_t> non_negative(const Json& obj, const char* k) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(k);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A count stored from a signed integer has another JSON number type than an unsigned one, so a
  // value of 0 or more is accepted from either.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The shortest decimal that reads back to the same double: 90 for 90.0.
std::string shortest(double v) { return fmt::format("{}", v); }


}  // namespace

// The row refuses once the fleet is full: 8 slots of 8 refuse, 7 of 8 pass.
Json fleet_row(std::uint64_t slots, std::uint64_t cap) {
  return row("fleet-rows", std::to_string(slots), std::to_string(cap), slots >= cap ? "refuse" : "pass",
             "agents.max_live", "x-aaaa: rows are not what the machine spends; see the machine gates");
}

// Reports the memory check without deciding it. The refusal comes from the caller's term, of which
// only the presence counts, and the readings are turned into text beside it. A row can therefore
// show "unreadable" and still say "pass".
Json ram_floor_row(const spawn_gate::MemoryReading& m, const std::optional<std::pair<std::string, std::string>>& term,
                   double min_free_gb, double max_swap_pct) {
  // "off" only for a setting of 0 or less: one that is not a number stays on, as the verdict counts it.
  std::string ram = min_free_gb <= 0 ? "off"
                    : m.available_gb   ? fmt::format("{:.1f}GB", *m.available_gb)
                                       : "unreadable";
  std::string swap = "off", swapin = "off";
  // Written as a negation so that a NaN setting counts as on; the plain "greater than 0" would be
  // false for it and switch the check off.
  if (!(max_swap_pct <= 0)) {
    swap = m.swap_used_pct ? fmt::format("{:.1f}%", *m.swap_used_pct) : "unreadable";
    // The swap-in rate is shown only when swap use has reached its cap. With a cap of 90, a use of
    // 40% gives "not sampled (under cap)", while 95% shows the rate, 2097152 bytes per second
    // reading as "2.0 MiB/s". Unreadable swap use also gives the "not sampled" text.
    if (!m.swap_used_pct || *m.swap_used_pct < max_swap_pct)
      swapin = "not sampled (under cap)";
    else
      swapin = m.swapin_bytes_per_s ? fmt::format("{:.1f} MiB/s", *m.swapin_bytes_per_s / 1048576.0) : "unreadable";
  }
  // A setting that is not a number is on: neither comparison below holds for it.
  bool on = !(min_free_gb <= 0) || !(max_swap_pct <= 0);
  // A refusal wins over everything else. "skipped" appears only when both settings are off, so
  // that a check that never ran is not shown as a pass.
  std::string verdict = term ? "refuse" : on ? "pass" : "skipped: RAM and swap unchecked";
  return row("ram-floor", fmt::format("{} / swap {} / swap-in {}", ram, swap, swapin),
             fmt::format("{:.1f}GB / cap {}%", min_free_gb, shortest(max_swap_pct)), verdict,
             "agents.min_free_gb / agents.max_swap_pct", std::nullopt);
}

Json cpu_share_row(const spawn_gate::AdmissionPayload& a) {
  // "undecidable" is folded into "refuse", since a row knows only hold, refuse and pass here. Any
  // other verdict reads as a pass.
  std::string verdict = a.verdict == "hold"                                ? "hold"
                        : a.verdict == "refuse" || a.verdict == "undecidable" ? "refuse"
                                                                              : "pass";
  // When the instrument itself is the problem, the core numbers mean nothing, so neither they nor
  // the ceiling are printed.
  bool blind = a.axis == "cpu_instrument";
  std::string measured = blind ? "unreadable" : fmt::format("{:.2f}/{:.2f} cores", a.fleet_cores, a.capacity_cores);
  // The ceiling is a fraction: 0.75 is shown as 75%.
  std::string threshold = blind ? "-" : shortest(a.ceiling * 100) + "%";
  return row("cpu-share", measured, threshold, verdict, "agents.max_fleet_cpu_share", a.reason);
}

// Builds the rows in a fixed order: lanes by name, the fleet, memory if given, then the extra rows
// as they came. The lanes argument has the form that lanes_answer_at returns.
std::vector<Json> make_rows(const std::optional<Json>& lanes, std::uint64_t slots, std::uint64_t cap,
                            const std::optional<Json>& ram_row, const std::vector<Json>& extra) {
  std::vector<Json> out;
  if (lanes && lanes->is_object()) {
    // Holds pointers into the lanes value to avoid copying it. They stay valid because that value
    // is const and outlives this block.
    std::vector<std::pair<std::string, const Json*>> members;
    for (const auto& [k, v] : lanes->items()) members.emplace_back(k, &v);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [lane, v] : members) {
      auto live = non_negative(*v, "live");
      // The lanes object also has quota_source, which is a string beside the lane objects. It has
      // no "live" count, so it is passed over here and does not become a lane.
      if (!live) continue;
      auto c = non_negative(*v, "cap");
      // A lane without a cap is shown as "uncapped" and passes at any count. With a cap of 3, a
      // count of 3 refuses and 2 passes.
      out.push_back(row("provider-lane", fmt::format("{} ({})", *live, lane), c ? std::to_string(*c) : "uncapped",
                        c && *live >= *c ? "refuse" : "pass", "agents.provider_limits." + lane + ".lanes",
                        std::nullopt));
    }
  }
  out.push_back(fleet_row(slots, cap));
  if (ram_row) out.push_back(*ram_row);
  for (const auto& r : extra) out.push_back(r);
  return out;
}

// Completes a refused answer on top of the given one, keeping members that it does not set itself.
// The rows must explain the refusal, so one is added when none of them does.
Json refuse_with(const std::string& axis, const std::string& message, const Json& detail, std::vector<Json> rows,
                 Json answer) {
  bool stated = std::any_of(rows.begin(), rows.end(), [](const Json& r) {
    auto it = r.find("verdict");
    return it != r.end() && (*it == "hold" || *it == "refuse");
  });
  // Rows that all say "pass" or "skipped" would contradict the refusal, so the axis and message
  // are added as a row of their own.
  if (!stated) {
    Json v = Json::object();
    v["name"] = "gate-verdict";
    v["measured"] = axis;
    v["threshold"] = "accepted";
    v["verdict"] = "refuse";
    v["note"] = message;
    rows.push_back(std::move(v));
  }
  // Anything but an object is replaced, because members can be set only on an object.
  if (!answer.is_object()) answer = Json::object();
  answer["verdict"] = "refused";
  answer["reason"] = axis;
  answer["message"] = message;
  // The detail is copied after verdict, reason and message, so a member of the same name replaces
  // them. The rows are set after it and cannot be replaced that way.
  if (detail.is_object())
    for (const auto& [k, v] : detail.items()) answer[k] = v;
  Json list = Json::array();
  for (auto& r : rows) list.push_back(std::move(r));
  answer["rows"] = std::move(list);
  return answer;
}

// Keeps "not known" apart from "none": missing numbers become null, and a missing unattributed
// list is null where an empty one gives a count of 0. held_rows is the exception, being an empty
// array in both cases, so a reader must look at "held" to tell them apart.
Json share_json(const spawn_gate_lanes::ShareReading& s) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["leads"] = opt(s.leads);
  out["share"] = opt(s.share);
  out["held"] = opt(s.held);
  Json held = Json::array();
  if (s.held_rows)
    for (const auto& n : *s.held_rows) held.push_back(n);
  out["held_rows"] = std::move(held);
  if (s.unattributed) {
    Json u = Json::object();
    u["count"] = s.unattributed->size();
    Json rows = Json::array();
    for (const auto& n : *s.unattributed) rows.push_back(n);
    u["rows"] = std::move(rows);
    out["unattributed"] = std::move(u);
  } else {
    out["unattributed"] = nullptr;
  }
  return out;
}

// A missing member, a value that is not a string and an empty string all give nothing, so callers
// need not test for an empty result.
std::optional<std::string> opt_str_of(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// The second text of each pair says what the worker waits for. "watch:w1" becomes a watch of "w1",
// its 6-character prefix cut off; any other text is passed on whole as the question_id.
Json parked_rows(const std::vector<std::pair<std::string, std::string>>& held) {
  Json parked = Json::array();
  for (const auto& [n, why] : held) {
    Json p = Json::object();
    p["name"] = n;
    if (why.rfind("watch:", 0) == 0)
      p["watch"] = why.substr(6);
    else
      p["question_id"] = why;
    parked.push_back(std::move(p));
  }
  return parked;
}

LanesAnswer lanes_answer(const fs::path& cwd, const fs::path& registry, const std::optional<std::string>& name,
                         std::vector<std::string>& notes) {
  // The clock is read here and cut down to whole seconds, the unit of the snapshot's time.
  // lanes_answer_at takes the time as an argument, so its result can be had for any chosen moment.
  return lanes_answer_at(cwd, registry, name, notes, static_cast<std::int64_t>(time_text::now_epoch_ms() / 1000));
}

// Gathers the lanes from two sources, the configured caps and the providers of live agents, and
// then counts each one. A lane that cannot be counted ends the call with a fault naming it, so no
// partial answer is returned.
LanesAnswer lanes_answer_at(const fs::path& cwd, const fs::path& registry, const std::optional<std::string>& name,
                            std::vector<std::string>& notes, std::int64_t now) {
  auto home = paths::AgentsHome::from_env();
  std::string source = "no-snapshot";
  std::optional<std::map<std::string, std::string>> quota;
  if (auto snap = provider_cap::read_persisted_snapshot(home.path())) {
    std::int64_t age = 0;
    // A broken time in the snapshot could overflow the subtraction. The age is then set to the end
    // of the range on which the true result lies: a hugely negative measuring time gives the
    // largest age and counts as stale.
    if (__builtin_sub_overflow(now, snap->measured_at_epoch, &age))
      age = snap->measured_at_epoch < 0 ? INT64_MAX : INT64_MIN;
    // A snapshot is used up to an age of 1800 seconds, half an hour; at 1801 it is stale. One
    // measured after "now" has a negative age and is used as well.
    if (age < 1801) {
      quota = provider_cap::quota_states_from_snapshot(*snap);
      source = "snapshot";
    } else {
      // The quota map stays empty here, so the lanes read "unmeasured", but the source still tells
      // an old snapshot from none at all.
      source = "stale-snapshot";
    }
  }
  auto caps = spawn_gate_lanes::provider_lane_caps(cwd);
  std::vector<std::string> lanes;
  for (const auto& [lane, _] : caps) lanes.push_back(lane);
  // A registry that does not load adds no lanes, and the configured ones remain.
  if (auto reg = registry_read::load(registry)) {
    std::vector<std::string> seen;
    for (const auto& r : reg->agents)
      if (state::is_live(r.status) && r.provider && !r.provider->empty()) seen.push_back(*r.provider);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (auto& p : seen)
      if (std::find(lanes.begin(), lanes.end(), p) == lanes.end()) lanes.push_back(std::move(p));
  }
  // Sorting puts equal names side by side, which unique needs to drop them, and gives the answer a
  // stable lane order.
  std::sort(lanes.begin(), lanes.end());
  lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());

  // Both are read once before the loop, so every lane is counted against the same view of
  // questions and watches.
  auto journal = spawn_gate_lanes::read_questions_journal(registry, notes);
  auto watched = spawn_gate_lanes::watched_ids(registry, notes);
  Json out = Json::object();
  for (const auto& lane : lanes) {
    auto reading =
        spawn_gate_lanes::provider_live_count_with_questions(registry, lane, journal, watched, name, notes);
    if (!reading) return spawn_gate_lanes::LaneFault{lane, reading.error()};
    Json o = Json::object();
    auto cap = caps.find(lane);
    // Null covers both a lane found only through a live agent and a configured lane without a lane
    // number.
    o["cap"] = cap != caps.end() && cap->second ? Json(*cap->second) : Json(nullptr);
    o["live"] = reading->count;
    Json counted = Json::array();
    for (const auto& n : reading->live) counted.push_back(n);
    o["counted"] = std::move(counted);
    o["reserved"] = spawn_gate_reservations::reserved_receipt(reading->slot_claims);
    o["parked"] = parked_rows(reading->held);
    // Stays "unmeasured" without a fresh snapshot, and also when the snapshot says nothing about
    // this lane.
    std::string q = "unmeasured";
    if (quota)
      if (auto it = quota->find(lane); it != quota->end()) q = it->second;
    o["quota"] = q;
    out[lane] = std::move(o);
  }
  // Sits beside the lanes in the same object, so code that walks the members must skip it, as
  // make_rows does.
  out["quota_source"] = source;
  return out;
}

}  // namespace jiv::spawn_gate_verb
