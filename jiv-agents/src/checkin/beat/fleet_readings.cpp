/*
 * Takes readings for the check-in, each returned as a JSON value or an error text. Three of them
 * run jiv through the injected JivRun and parse what it prints, while the others call the
 * libraries for the journals, the parked pull requests and the state root directly. A run's exit
 * code is not consulted here: what counts is whether the output parses, and standard error ends up
 * in the failure text. The readings share no state and can be taken in any order, but steps within
 * one depend on each other, as when arms are annotated from findings collected just before.
 */
#include "checkin/beat/fleet_readings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/records/members.h"
#include "config/agents_config/agents_settings.h"
#include "home/paths/paths.h"
#include "loops/arm_repair/readouts.h"
#include "loops/arm_repair/repair.h"
#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/explain.h"
#include "loops/tick_ledger/journal_read.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "home/state_root_drift/state_root_drift.h"
#include "os/env/env.h"
#include "pr_watch/park/park.h"
#include "registry/state/decode.h"
#include "teams/team_split/team_split.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

// The trimmed standard output of a run as one JSON value, or the reading's
// failure: "{what} payload did not parse: {why}: {stderr}".
Result<Json, std::string> payload(const VerbOutput& out, const std::string& what) {
  std::string why;
  auto doc = json_text::parse(text::trim(out.out, text::Blanks::Unicode), &why);
  if (!doc)
    return Err(what + " payload did not parse: " + why + ": " +
               std::string(text::trim(out.err, text::Blanks::Unicode)));
  return *doc;
}

// Brings two vocabularies to one, so that the footprint's "pass" equals the gate's "admit".
// "undecidable" counts as a refusal. Anything else gives no meaning, which r_capacity treats as
// nothing to compare.
std::optional<std::string> meaning(const Json& verdict) {
  if (!verdict.is_string()) return std::nullopt;
  const std::string v = verdict.get<std::string>();
  if (v == "pass" || v == "admit") return "admit";
  if (v == "hold") return "hold";
  if (v == "refuse" || v == "undecidable") return "refuse";
  return std::nullopt;
}

// Each lane becomes "name live/cap quota". {"live":2,"cap":4,"quota":"ok"} under codex gives
// "codex 2/4 ok", and {"live":1} under claude gives "claude 1/- unmeasured".
std::string lanes_of(const Json& gate) {
  const Json& lanes = member_ref(gate, "lanes");
  std::vector<std::string> texts;
  if (lanes.is_object())
    for (const auto& [name, lane] : lanes.items()) {
      // This member sits among the lanes but is not one. It is skipped by name, since it would be
      // listed if it held a "live" count.
      if (name == "quota_source") continue;
      auto live = count_member(lane, "live");
      // A lane without a usable count is dropped whole, for instance with a live of 1.5 or -1. If
      // that empties the list, the result is "lanes unreadable".
      if (!live) continue;
      auto cap = count_member(lane, "cap");
      const Json& quota = member_ref(lane, "quota");
      texts.push_back(name + " " + std::to_string(*live) + "/" + (cap ? std::to_string(*cap) : std::string("-")) + " " +
                      (quota.is_string() ? quota.get<std::string>() : std::string("unmeasured")));
    }
  if (texts.empty()) return "lanes unreadable";
  // Sorting the finished texts makes the result independent of the member order in the payload.
  std::sort(texts.begin(), texts.end());
  return text::join(texts, ", ");
}

std::string json_text_of(const Json& o, const char* key) {
  const Json& v = member_ref(o, key);
  // A missing member and a member that is null both come back as null from member_ref, so contains
  // tells them apart: missing gives empty text, present gives "null". Texts keep their JSON
  // quotes.
  return v.is_null() && !(o.is_object() && o.contains(key)) ? std::string() : v.dump();
}

std::vector<std::string> team_lines(const Json& org) {
  std::vector<std::string> out;
  const Json& teams = member_ref(org, "teams");
  if (!teams.is_array()) return out;
  for (const auto& t : teams) {
    const Json& s = member_ref(t, "status");
    const std::string status = s.is_string() ? s.get<std::string>() : std::string();
    const Json& a = member_ref(t, "agree");
    std::optional<bool> agree = a.is_boolean() ? std::optional<bool>(a.get<bool>()) : std::nullopt;
    // A team is passed over when it is live and agree is true. A missing agree is not taken as
    // agreement, so such a team is listed with "agree None".
    if (status == "live" && agree == std::optional<bool>(true)) continue;
    const Json& reason = member_ref(t, "reason");
    out.push_back(json_text_of(t, "holder") + " scope " + json_text_of(t, "scope") + " status " + status + " agree " +
                  (agree ? (*agree ? "Some(true)" : "Some(false)") : "None") +
                  (reason.is_string() ? " (" + reason.get<std::string>() + ")" : std::string()));
  }
  return out;
}

}  // namespace

ValueOrError r_capacity(const JivRun& jiv) {
  auto foot_run = jiv({"doctor", "footprint", "--json"});
  if (!foot_run) return foot_run.error();
  // Blank output is caught before parsing, so the error carries the cause from standard error and
  // not a parser message about empty text. The gate has not been run at this point.
  if (text::trim(foot_run->out, text::Blanks::Unicode).empty())
    return "footprint unavailable: " + stderr_cause(foot_run->err);
  std::string why;
  auto footprint = json_text::parse(text::trim(foot_run->out, text::Blanks::Unicode), &why);
  if (!footprint) return "footprint payload did not parse: " + why;
  auto gate_run = jiv({"agents", "gate-status"});
  if (!gate_run) return gate_run.error();
  auto gate = payload(*gate_run, "gate");
  if (!gate) return gate.error();
  // The contains check comes first because indexing a non-const Json by pointer would add the
  // missing members to the footprint.
  const Json foot_verdict = footprint->contains(Json::json_pointer("/admission/verdict"))
                                ? (*footprint)[Json::json_pointer("/admission/verdict")]
                                : Json(nullptr);
  const Json& gv = member_ref(*gate, "verdict");
  const std::string gate_verdict = gv.is_string() ? gv.get<std::string>() : std::string();
  Json gate_cpu = nullptr;
  const Json& rows = member_ref(*gate, "rows");
  if (rows.is_array())
    for (const auto& r : rows)
      if (member_ref(r, "name") == "cpu-share") {
        gate_cpu = member_ref(r, "verdict");
        break;
      }
  const Json& reason = member_ref(*gate, "reason");
  // The footprint's verdict is compared with the gate's cpu-share row, not with the gate's overall
  // verdict. "hold" against "refuse" disagrees, "undecidable" against "refuse" does not, and an
  // unknown word on either side gives false.
  const auto a = meaning(foot_verdict), b = meaning(gate_cpu);
  const Json& unparsed = member_ref(*footprint, "unparsed_lines");
  Json v = Json::object();
  v["footprint"] = foot_verdict;
  v["gate"] = gate_verdict;
  // The reason is kept just for a gate that did not accept. With "accepted", an empty verdict or a
  // reason that is not text, this is null.
  v["gate_axis"] = !gate_verdict.empty() && gate_verdict != "accepted" && reason.is_string() ? reason : Json(nullptr);
  v["gate_cpu"] = gate_cpu;
  v["disagree"] = a && b && *a != *b;
  v["unparsed_lines"] = unparsed.is_number_integer() ? unparsed.get<std::int64_t>() : 0;
  v["lanes"] = lanes_of(*gate);
  return v;
}

ValueOrError r_team(const JivRun& jiv, const fs::path& registry) {
  auto run = jiv({"agents", "org", "--json"});
  if (!run) return run.error();
  auto org = payload(*run, "org");
  if (!org) return org.error();
  const Json summary = member_ref(*org, "summary").is_null() ? Json::object() : member_ref(*org, "summary");
  const std::vector<std::string> lines = team_lines(*org);
  Json v = Json::object();
  v["total"] = member_ref(summary, "total");
  v["splits"] = member_ref(summary, "splits");
  v["disagreements"] = member_ref(summary, "disagreements");
  Json anomalies = Json::array();
  auto reg = state::load_registry(registry);
  // A registry that cannot be loaded does not fail the reading. The two counts become null, which
  // keeps them apart from a true 0, and the failure heads the anomalies before the team lines.
  if (!reg) {
    const std::string why = reg.error().message();
    v["double_ruled"] = nullptr;
    v["stale_teamed"] = nullptr;
    v["split_read_error"] = why;
    anomalies.push_back("team split read failed: " + why);
    for (const auto& l : lines) anomalies.push_back(l);
  } else {
    const auto splits = team_split::read_team_splits(reg->agents);
    const auto fields = team_split::team_split_fields(
        splits, team_split::dead_call_readings(reg->agents, splits.stale, time_text::host_boot_epoch_ms()));
    v["double_ruled"] = splits.splits.size();
    v["stale_teamed"] = splits.stale.size();
    v["split_read_error"] = nullptr;
    // The team lines go between the splits and the stale entries, so the three kinds stay grouped
    // in the list.
    for (const auto& l : fields.splits) anomalies.push_back(l);
    for (const auto& l : lines) anomalies.push_back(l);
    for (const auto& l : fields.stale) anomalies.push_back(l);
  }
  v["anomalies"] = anomalies;
  return v;
}

ValueOrError r_drain(const JivRun& jiv, const std::string& scope) {
  auto run = jiv({"agents", "org", "drain", scope});
  if (!run) return run.error();
  auto doc = payload(*run, "drain");
  if (!doc) return doc.error();
  // An absent member is a success with the value null, not an error.
  return member_ref(*doc, "undelivered");
}

ValueOrError r_state_root_drift() {
  fs::path root;
  if (auto set = env::var("JIV_RECLAIM_STATE_ROOT"))
    root = *set;
  else {
    const fs::path home = paths::AgentsHome::from_env().path();
    // The root is the directory that holds the agents home. A home with no parent part, such as a
    // bare relative name, is used as it is.
    root = home.has_parent_path() ? home.parent_path() : home;
  }
  auto report = state_root_drift::drift_report(root);
  if (!report) return report.error();
  return Json{{"undocumented", report->undocumented}, {"entries", report->entries}};
}

ValueOrError r_control_plane(const std::filesystem::path& cwd) {
  const auto home = paths::AgentsHome::from_env();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch would give a negative count, which the cast alone would turn into
  // a huge time. The arms and the trace both use this one value, so they are judged at the same
  // instant.
  const std::uint64_t now = secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
  const auto journals = tick_ledger::journals(home);
  auto arms = tick_ledger::read_arms(journals, now);
  tick_ledger::fill_arm_values(arms, cwd);
  const auto trace = tick_ledger::read_tick_trace_live(journals, arms, now);
  // The check-in does not probe the daemon: no arm is explained by a daemon that
  // is down, drifted or freshly started.
  tick_ledger::explain_inner(arms, tick_ledger::DaemonLiveness::up(UINT64_MAX, false), trace);
  auto findings = stuck_work::collect(cwd);
  // The one failure this reading returns. The findings are needed twice below, for the repair
  // facts and for the attention lines.
  if (!findings) return findings.error();
  arm_repair::annotate(arms, arm_repair::RepairFacts::live(*findings));
  Json attention = Json::array();
  for (auto& line : arm_repair::control_plane_attention(arms, trace, agents_config::notify_arm_failing_after_s(cwd),
                                                        *findings))
    attention.push_back(std::move(line));
  Json out = Json::object();
  out["attention"] = std::move(attention);
  return out;
}

ValueOrError r_parked(const std::filesystem::path& cwd) {
  const auto paths = pr_park::Paths::resolve(cwd);
  const auto ctx = pr_park::Ctx::live(cwd, paths);
  Json rows = Json::array();
  for (const auto& r : pr_park::list_rows(pr_park::parked_rows(paths), ctx)) {
    // Rows in other buckets are skipped, so with nothing open the result is an empty "rows" and
    // still a success.
    if (r.bucket != "open") continue;
    Json row = Json::object();
    row["key"] = r.key;
    row["node"] = r.node;
    row["reason_detail"] = r.reason_detail;
    row["age_hours"] = r.age_hours;
    rows.push_back(std::move(row));
  }
  return Json{{"rows", std::move(rows)}};
}

}  // namespace jiv::lead_checkin
