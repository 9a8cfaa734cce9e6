// The probe answer: what the gate would say now, weighed axis by axis in the
// gate's order, without the gate mutex, a claim or a journal line, so that a
// caller's budget never waits on a running admission.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "config/agents_config/agents_limits.h"
#include "fleet/capacity/capacity.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/spawn_gate.h"
#include "spawn/gate/spawn_gate_lanes.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::spawn_gate_verb::probe {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Each reading runs its tools under its own deadline; the memory reading's
// tools (off /proc) share this one, so a hung tool ends the reading, not the caller.
constexpr auto kReadingBudget = std::chrono::seconds(30);

// NaN and infinity have no JSON spelling, so they go out as null instead of reaching the writer.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json opt_number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }

// A non-object and a missing key both give null, which lets the schema refusal pass a null receipt
// straight in without checking it first.
Json member_or_null(const Json& obj, const char* k) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(k);
  return it == obj.end() ? Json(nullptr) : *it;
}

// This feeds message text: a missing key leaves a gap in the sentence, while a key that is present
// is dumped as JSON, so 39 prints as 39.
std::string json_or_empty(const Json& obj, const char* k) {
  if (!obj.is_object()) return "";
  auto it = obj.find(k);
  return it == obj.end() ? "" : json_text::compact_dumps(*it, false);
}

// Only whole numbers of zero or more are printed; a negative, a fraction or a text gives "". The
// second number test is needed because a value stored as a signed integer is not flagged unsigned
// even when it is positive.
std::string decimal_or_empty(const Json& obj, const char* k) {
  if (!obj.is_object()) return "";
  auto it = obj.find(k);
  if (it == obj.end()) return "";
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
  return "";
}

// Plain decimal, never an exponent, with the fewest digits that read back.
std::string plain_decimal(double v) {
  // Whole values take this path so that an epoch such as 1800003600.0 prints as 1800003600, with
  // no fraction.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e300) return fmt::format("{:.0f}", v);
  auto s = fmt::format("{}", v);
  if (s.find('e') == std::string::npos) return s;
  // The default form turned to an exponent, so precision grows until the text parses back to the
  // same double. For 1e-07 the first six tries all read back as 0; the seventh gives 0.0000001 and
  // is returned.
  for (int prec = 1; prec < 400; ++prec) {
    auto f = fmt::format("{:.{}f}", v, prec);
    if (std::strtod(f.c_str(), nullptr) == v) return f;
  }
  return s;
}

// Registry rows come first, then reservations, one array element for each input. The array's
// length therefore equals the slot count that answer() adds up from the same two lists, and "kind"
// tells a reader which of the two shapes an element has.
Json slot_rows_of(const std::vector<state::RegistryEntry>& rows, const std::vector<spawn_gate::SlotReservation>& claims) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["kind"] = "registry";
    o["name"] = r.name;
    o["node"] = r.node ? Json(*r.node) : Json(nullptr);
    o["provider"] = r.provider ? Json(*r.provider) : Json(nullptr);
    out.push_back(std::move(o));
  }
  for (const auto& c : claims) {
    Json o = Json::object();
    o["kind"] = "reservation";
    o["name"] = c.name;
    o["holder"] = c.holder;
    o["pid"] = c.pid ? Json(*c.pid) : Json(nullptr);
    o["age_s"] = c.age_s ? Json(*c.age_s) : Json(nullptr);
    o["state"] = c.state;
    o["provider"] = c.model_provider ? Json(*c.model_provider) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

// The mode needs an array: {"only": ["cpu", "lanes"]} turns it on, while {"only": "lanes"} leaves
// it off. Elements that are not text are passed over, not rejected.
bool lanes_only(const Json& request) {
  if (!request.is_object()) return false;
  auto it = request.find("only");
  if (it == request.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_string() && e.get<std::string>() == "lanes") return true;
  return false;
}

Json texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json rows_json(std::vector<Json> rows) {
  Json a = Json::array();
  for (auto& r : rows) a.push_back(std::move(r));
  return a;
}

}  // namespace

// The axes are tried in a fixed order and the first refusal returns. ans fills up along the way
// and is handed to refuse_with, so moving a check changes both which reason wins and which fields
// a refusal can carry.
Json answer(const Json& request) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // An unreadable working directory does not end the probe; settings are then looked up from ".".
  if (ec) cwd = ".";
  auto home = paths::AgentsHome::from_env();
  const fs::path registry = home.registry_json();
  const auto caller_session = opt_str_of(request, "caller_session");
  const auto name = opt_str_of(request, "name");
  const auto route_provider = opt_str_of(request, "route_provider");
  const bool only_lanes = lanes_only(request);
  // max_live is the configured ceiling. The slot and share checks compare against cap.max_live,
  // which capacity::effective derives from it; the ceiling itself is only reported.
  const std::uint32_t max_live = agents_config::max_live(cwd);
  const auto cap = capacity::effective(home.path(), max_live);
  // The defaults apply only when a setting is absent. A configured 0 is kept as 0, and such a
  // threshold is left out of the accepted answer below.
  const double min_free_gb = spawn_gate::agents_float_setting(cwd, "min_free_gb").value_or(4.0);
  const double max_swap_pct = spawn_gate::agents_float_setting(cwd, "max_swap_pct").value_or(90.0);
  Json ans = Json::object();
  std::vector<std::string> warnings;
  std::optional<Json> ram_row;
  std::vector<Json> extra;
  std::optional<spawn_gate::AdmissionPayload> kept_cpu;

  // This must stay ahead of lanes_answer and live_rows, which read the same registry and would
  // otherwise work on a layout this program does not understand.
  if (auto r = spawn_gate_lanes::check_registry_schema(registry, warnings)) {
    Json receipt = r->receipt ? *r->receipt : Json(nullptr);
    Json detail = Json::object();
    detail["on_disk"] = member_or_null(receipt, "on_disk");
    detail["understood"] = member_or_null(receipt, "understood");
    return refuse_with("registry_schema",
                       fmt::format("registry schema {} ahead of schema {} this jiv understands; run jiv doctor update",
                                   json_or_empty(receipt, "on_disk"), json_or_empty(receipt, "understood")),
                       detail, {}, std::move(ans));
  }

  // A lane that cannot be counted is remembered here, not returned, so that a definite refusal
  // from a later axis outranks it. Until the fault is reported near the end, ans simply has no
  // "lanes" key.
  std::optional<spawn_gate_lanes::LaneFault> lane_fault;
  auto lanes = lanes_answer(cwd, registry, name, warnings);
  if (auto* obj = std::get_if<Json>(&lanes))
    ans["lanes"] = *obj;
  else
    lane_fault = std::get<spawn_gate_lanes::LaneFault>(lanes);

  auto incident = fleet_incident::verdict();
  // A stop that does not hold the "spawns" scope falls through, and the remaining axes are weighed
  // as usual.
  if (auto* s = std::get_if<fleet_incident::Stopped>(&incident); s && s->record.holds_scope("spawns")) {
    Json detail = Json::object();
    detail["generation"] = s->record.generation;
    return refuse_with("fleet-stop",
                       fmt::format("fleet incident stop is active (generation {}, reason: {})", s->record.generation,
                                   s->record.reason),
                       detail, {}, std::move(ans));
  }
  // An unreadable incident state refuses, because a stop that is in force could be hidden behind
  // the read error.
  if (auto* u = std::get_if<fleet_incident::Unavailable>(&incident)) {
    Json detail = Json::object();
    detail["detail"] = u->error;
    return refuse_with("fleet-stop-unavailable", fmt::format("fleet incident state is unreadable ({})", u->error),
                       detail, {}, std::move(ans));
  }

  // The quota lock is weighed only when the request names a route. The check gets its own note
  // list, so anything it adds there stays out of the answer's warnings.
  if (route_provider) {
    std::vector<std::string> dropped;
    if (auto r = spawn_gate_lanes::check_lane_quota_lock(home.path(), *route_provider, dropped)) {
      Json receipt = r->receipt ? *r->receipt : Json(nullptr);
      std::string resets = "unknown";
      // Without a numeric reset time the message says "unknown". A number goes through
      // plain_decimal so that a large epoch never appears with an exponent.
      if (receipt.is_object())
        if (auto it = receipt.find("resets_at"); it != receipt.end() && it->is_number())
          resets = plain_decimal(it->get<double>());
      // The receipt's lane can be narrower than the route asked for, such as anthropic:work for
      // the route anthropic; the route is the fallback when the receipt has no lane text.
      auto lane_text = receipt.is_object() && receipt.contains("lane") && receipt["lane"].is_string()
                           ? receipt["lane"].get<std::string>()
                           : *route_provider;
      return refuse_with("provider_quota_lock",
                         fmt::format("provider lane {} is rate-limited (resets_at {})", lane_text, resets), receipt,
                         {}, std::move(ans));
    }
  }

  auto rows = spawn_gate::live_rows(registry, warnings);
  auto claims = spawn_gate::live_worker_slot_claims(warnings);
  const std::uint64_t slots = rows.size() + claims.size();
  // The slot figures are stored before the next checks so that a refusal from any of them still
  // shows the counts it was based on.
  ans["effective"] = cap.max_live;
  ans["effective_ceiling"] = max_live;
  if (!cap.binding) ans["effective_note"] = "effective cap unknown, using ceiling";
  ans["slots"] = slots;
  ans["slot_rows"] = slot_rows_of(rows, claims);

  // Lanes-only mode skips the slot, blueprint, memory and CPU axes. The lead share and the lane
  // caps below still apply, and ram_row, extra and kept_cpu stay empty.
  if (!only_lanes) {
    // Equality already refuses, since one more worker would pass the cap: with 3 slots held and a
    // cap of 3 the answer is no.
    if (slots >= cap.max_live) {
      Json detail = Json::object();
      detail["count"] = slots;
      detail["max_live"] = cap.max_live;
      return refuse_with("max_live", fmt::format("{} live worker slots >= {}", slots, cap.clause()), detail,
                         {fleet_row(slots, cap.max_live)}, std::move(ans));
    }

    // This is a reference, not a second list, so notes from this fresh read of the registry join
    // those from the first one in the answer's warnings.
    std::vector<std::string>& again = warnings;
    auto bp_rows = spawn_gate::live_rows(registry, again);
    if (auto line =
            spawn_gate::check_blueprint_cap(cwd, registry, name.value_or(""), spawn_gate::gate_node(), bp_rows)) {
      // The check reports its refusal as JSON text. If that text does not parse, detail is null
      // and the refusal still goes out, with the axis "blueprint_cap", blank counts and the
      // general remedy.
      auto parsed = json_text::parse(*line);
      Json detail = parsed ? *parsed : Json(nullptr);
      std::string axis = opt_str_of(detail, "reason").value_or("blueprint_cap");
      // The detail may name either a fleet-wide or a per-territory cap; the fleet-wide one is
      // preferred when present.
      std::string cap_text = detail.is_object() && detail.contains("max_live")
                                 ? decimal_or_empty(detail, "max_live")
                                 : decimal_or_empty(detail, "max_live_per_territory");
      std::string remedy = detail.is_object() && detail.contains("remedy") && detail["remedy"].is_string()
                               ? detail["remedy"].get<std::string>()
                               : "plan it in a native subagent (law d-94853e86)";
      return refuse_with(axis,
                         fmt::format("{} live blueprint row(s) at cap {}; {}", decimal_or_empty(detail, "count"),
                                     cap_text, remedy),
                         detail, {}, std::move(ans));
    }

    // The clock starts here, so time spent on the earlier axes does not shorten the 30 seconds the
    // memory reading has.
    auto deadline = std::chrono::steady_clock::now() + kReadingBudget;
    auto mem = spawn_gate::read_memory(min_free_gb, max_swap_pct, spawn_gate::real_waits(), deadline);
    auto term = spawn_gate::ram_floor_term(mem, min_free_gb, max_swap_pct);
    // The row is kept before the term is tested, so the refusal just below and the later outcomes
    // that list rows all show the memory figures.
    ram_row = ram_floor_row(mem, term, min_free_gb, max_swap_pct);
    if (term) {
      Json detail = Json::object();
      detail["available_gb"] = opt_number(mem.available_gb);
      detail["min_free_gb"] = number(min_free_gb);
      detail["swap_used_pct"] = opt_number(mem.swap_used_pct);
      detail["max_swap_pct"] = number(max_swap_pct);
      // Bytes are turned into MiB, so 2097152 bytes per second is reported as 2; a rate that was
      // not measured stays null.
      detail["swapin_mib_per_s"] =
          mem.swapin_bytes_per_s ? number(*mem.swapin_bytes_per_s / 1048576.0) : Json(nullptr);
      return refuse_with(term->first, term->second, detail,
                         make_rows(std::nullopt, slots, cap.max_live, ram_row, {}), std::move(ans));
    }

    auto [raw, raw_error] = spawn_gate::footprint_cause_raw();
    // A failed footprint reading is passed on with its error, not handled here; it comes back as a
    // verdict on the admission.
    auto cpu = spawn_gate::check_cpu_axis(raw, raw_error);
    extra = {cpu_share_row(cpu.admission)};
    const auto& a = cpu.admission;
    if (a.verdict == "hold") {
      Json detail = Json::object();
      detail["axis"] = "fleet_cpu_share";
      detail["share_low"] = number(a.share_low);
      detail["ceiling"] = number(a.ceiling);
      return refuse_with("fleet_cpu_share", a.reason, detail,
                         make_rows(std::nullopt, slots, cap.max_live, ram_row, extra), std::move(ans));
    }
    if (a.verdict == "refuse" || a.verdict == "undecidable") {
      Json detail = Json::object();
      detail["axis"] = a.axis;
      detail["share_low"] = number(a.share_low);
      detail["share_high"] = number(a.share_high);
      // The reason code follows the axis, not the verdict: an unreadable instrument is told apart
      // from a share that could not be settled.
      return refuse_with(a.axis == "cpu_instrument" ? "cpu_instrument_unreadable" : "cpu_share_undecidable", a.reason,
                         detail, make_rows(std::nullopt, slots, cap.max_live, ram_row, extra), std::move(ans));
    }
    // Kept past this block so that the accepted answer can report the share and ceiling; it stays
    // empty in lanes-only mode, which drops both fields.
    kept_cpu = a;
  }

  auto share = spawn_gate_lanes::share_reading(registry, cap.max_live, caller_session);
  // Each figure must be known before the share can refuse, so a missing caller, lead count, share
  // or held count lets the probe go on. Holding exactly the share refuses: 3 held against a share
  // of 3.
  if (caller_session && share.leads && share.share && share.held && *share.held >= *share.share) {
    Json detail = Json::object();
    detail["lead"] = *caller_session;
    detail["held"] = *share.held;
    detail["share"] = *share.share;
    detail["max_live"] = cap.max_live;
    detail["leads"] = *share.leads;
    detail["held_rows"] = texts(share.held_rows.value_or(std::vector<std::string>{}));
    return refuse_with("lead_share",
                       fmt::format("this lead holds {} of {} across {} leads (share {}){}", *share.held,
                                   cap.clause(), *share.leads, *share.share,
                                   spawn_gate::held_rows_suffix(share.held_rows)),
                       detail, make_rows(std::nullopt, slots, cap.max_live, ram_row, extra), std::move(ans));
  }

  // Now that no other axis has refused, the fault decides. It is returned in a new object, so the
  // lane-independent figures already gathered in ans are dropped.
  if (lane_fault) {
    Json u = Json::object();
    u["verdict"] = "unknown";
    u["reason"] = "lane_count_unavailable";
    u["provider"] = lane_fault->provider;
    u["error"] = lane_fault->error;
    return u;
  }

  // This is a copy, because the refusal below moves ans in the same call that builds rows from the
  // lanes, and the order in which those arguments are evaluated is not fixed.
  const Json lanes_obj = ans.contains("lanes") ? ans["lanes"] : Json(nullptr);
  std::vector<std::string> at_cap;
  bool any_capped = false, all_full = true;
  if (lanes_obj.is_object())
    for (const auto& [lane, v] : lanes_obj.items()) {
      // This passes over quota_source, which is text beside the lane objects. The cap test after
      // it passes over uncapped lanes, whose cap is null.
      if (!v.is_object()) continue;
      auto c = v.find("cap");
      if (c == v.end() || !(c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)))
        continue;
      auto capv = c->get<std::uint64_t>();
      std::uint64_t live = 0;
      // A missing or malformed live count is taken as 0, which leaves the lane open unless its cap
      // is 0 as well.
      if (auto l = v.find("live");
          l != v.end() && (l->is_number_unsigned() || (l->is_number_integer() && l->get<std::int64_t>() >= 0)))
        live = l->get<std::uint64_t>();
      any_capped = true;
      if (live >= capv)
        at_cap.push_back(fmt::format("{} {}/{}", lane, live, capv));
      else
        all_full = false;
    }
  // One capped lane with room is enough to go on, and so is having no capped lane at all. Uncapped
  // lanes have no say: anthropic at 2/2 beside an uncapped openai still refuses.
  if (any_capped && all_full) {
    std::string list;
    for (std::size_t i = 0; i < at_cap.size(); ++i) list += (i ? ", " : "") + at_cap[i];
    Json detail = Json::object();
    detail["lanes"] = lanes_obj;
    return refuse_with("provider_cap", "every dispatch lane at cap: " + list, detail,
                       make_rows(lanes_obj, slots, cap.max_live, ram_row, extra), std::move(ans));
  }

  ans["verdict"] = "accepted";
  ans["warnings"] = texts(warnings);
  if (ans.contains("lanes")) ans["lanes"] = lanes_obj;
  ans["live_workers"] = slots;
  ans["max_live"] = cap.max_live;
  ans["share"] = share_json(share);
  if (kept_cpu) {
    ans["share_low"] = number(kept_cpu->share_low);
    ans["ceiling"] = number(kept_cpu->ceiling);
  }
  // A threshold of zero or less means that check is off, so it is left out instead of being shown
  // as a limit.
  if (min_free_gb > 0) ans["min_free_gb"] = number(min_free_gb);
  if (max_swap_pct > 0) ans["max_swap_pct"] = number(max_swap_pct);
  ans["rows"] = rows_json(make_rows(lanes_obj, slots, cap.max_live, ram_row, extra));
  return ans;
}

}  // namespace jiv::spawn_gate_verb::probe
