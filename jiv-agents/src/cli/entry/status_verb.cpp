/*
 * Gathers the state of the control-plane arms from local files, asks a running daemon for its
 * status, and prints both as one JSON object or as text. The arms are read first, then explained
 * by the outcome of the call, and only then turned into JSON, so `arms` and `arms_attention` carry
 * the same explanation. Reports go to standard output, while errors and the drift warning go to
 * standard error. The exit code is 0 for an answer, 13 for no daemon, 1 for another failed call, 2
 * for refused words, and a mapped code when the daemon replies with an error.
 */
#include "cli/entry/status_verb.h"

#include <cstdio>

#include "base/text/visible.h"
#include "cli/entry/entry.h"
#include "client/rpc/client.h"
#include "client/rpc/daemon_restart.h"
#include "client/rpc/usage.h"
#include "harness/leaves/harness_leaves.h"
#include "loops/arm_repair/readouts.h"
#include "loops/arm_repair/repair.h"
#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/explain.h"
#include "protocol/wire/drift.h"
#include "spawn/gate/axes.h"

namespace jiv::status_verb {

using Json = json_text::Json;

namespace {

// A missing key, a negative number, a fraction or a string gives nothing. The sign is tested
// before the cast, so a `pid` of -1 is left out of the report and does not wrap to
// 18446744073709551615.
std::optional<uint64_t> u64(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

Json arms_json(const std::vector<tick_ledger::ArmStatus>& statuses) {
  Json out = Json::array();
  for (const auto& s : statuses) out.push_back(s.json());
  return out;
}

// The daemon as the status call found it: up with its uptime and whether it runs
// the installed build, down when nothing listens, else not known.
tick_ledger::DaemonLiveness liveness(const Result<protocol::Response, client::ClientError>& outcome) {
  // Only `not_running` proves the daemon down. Another failed call proves nothing about it, so the
  // arms must not be blamed on a dead daemon.
  if (!outcome)
    return outcome.error().kind == client::ClientError::Kind::not_running ? tick_ledger::DaemonLiveness::down()
                                                                          : tick_ledger::DaemonLiveness::not_read();
  if (outcome->error || !outcome->result) return tick_ledger::DaemonLiveness::not_read();
  const Json& payload = *outcome->result;
  const Json* daemon = payload.is_object() && payload.contains("daemon") ? &payload["daemon"] : nullptr;
  auto uptime = daemon ? u64(*daemon, "uptime_secs") : std::nullopt;
  // A payload without a usable uptime counts as not read, even though something answered.
  if (!uptime) return tick_ledger::DaemonLiveness::not_read();
  // Only proven drift is passed on; an unknown build counts here as not drifted.
  return tick_ledger::DaemonLiveness::up(*uptime, client::drift_from_status(payload) == drift::DriftState::drifted);
}

// The stuck work of the project the caller stands in.
Json stuck_work_value() {
  // The error-code form keeps a deleted working directory from throwing; the lookup then falls
  // back to ".".
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return stuck_work::status_value(ec ? std::filesystem::path(".") : cwd);
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }


// The payload goes to standard output and the reason to standard error, so `--json` output still
// parses. The code comes back unchanged, so `run` can return this call directly.
int degraded(const Json& arms, const Json& attention, bool json, const std::string& reason, int code) {
  Json payload = degraded_status_payload(arms, attention);
  if (json)
    out(json_text::indented_dumps(payload, 2) + "\n");
  else
    print_status_human(payload, arms);
  std::fprintf(stderr, "jiv-agents: %s\n", text::visible_controls(reason, text::LineFeeds::Keep).c_str());
  return code;
}

}  // namespace

// `daemon` is present but null, which makes `print_status_human` leave out the daemon, agents and
// machine lines. The stuck work is read afresh on each call.
Json degraded_status_payload(const Json& arms, const Json& attention) {
  Json p = Json::object();
  p["schema_version"] = 1;
  p["daemon"] = nullptr;
  p["arms"] = arms;
  p["arms_attention"] = attention;
  p["stuck_work"] = stuck_work_value();
  return p;
}

// The arm lines come from `arms`, not from the payload's own `arms` key. All text is collected in
// one string, so the control-character pass at the end covers every line.
void print_status_human(const Json& payload, const Json& arms) {
  std::string s = "control-plane arms:\n";
  for (const auto& a : arms)
    if (a.is_object() && a.contains("line") && a["line"].is_string()) s += "  " + a["line"].get<std::string>() + "\n";
  s += "  loop detail: jiv agents loops table\n";
  if (payload.is_object() && payload.contains("stuck_work"))
    for (const auto& line : stuck_work::render_lines(payload["stuck_work"])) s += line + "\n";
  const Json* d = payload.is_object() && payload.contains("daemon") ? &payload["daemon"] : nullptr;
  if (d && d->is_object()) {
    std::string state = d->contains("state") && (*d)["state"].is_string() ? (*d)["state"].get<std::string>() : "?";
    s += "daemon: " + state;
    if (auto pid = u64(*d, "pid")) s += " pid=" + std::to_string(*pid);
    if (auto up = u64(*d, "uptime_secs")) s += " uptime=" + std::to_string(*up) + "s";
    s += "\n";
    if (payload.contains("agents") && payload["agents"].is_object()) {
      const Json& ag = payload["agents"];
      std::string by = ag.contains("by_status") && ag["by_status"].is_object()
                           ? json_text::compact_dumps(ag["by_status"])
                           : std::string("{}");
      // Missing figures get defaults: `{"total":2}` prints `total=2 by_status={}`, and a missing
      // total prints 0.
      s += "agents: total=" + std::to_string(u64(ag, "total").value_or(0)) + " by_status=" + by + "\n";
    }
    // These notes are read on this machine at print time and are not part of the payload, so the
    // JSON form does not have them.
    auto notes = spawn_gate::machine_reading_notes();
    s += "machine: " + notes.machine_line + "\n";
    if (notes.keeper_note) s += *notes.keeper_note + "\n";
  }
  // The arm lines and the daemon's state are stored text; the layout's own line feeds stay.
  out(text::visible_controls(s, text::LineFeeds::Keep));
}

int run(std::span<const std::string> rest) {
  bool caps = false, family = false, json = false;
  std::vector<std::string> others;
  // The first pass looks only for the two capability flags, since they decide who judges the
  // remaining words.
  for (const auto& w : rest) {
    if (w == "--capabilities")
      caps = true;
    else if (w == "--target-family")
      family = true;
  }
  if (caps && family) {
    std::fputs("jiv-agents: status takes one of --capabilities or --target-family, not both\n", stderr);
    return 2;
  }
  if (caps || family) {
    const std::string_view flag = caps ? "--capabilities" : "--target-family";
    // Every occurrence of the chosen flag is removed and the rest handed on, so `status --json
    // --capabilities` passes `--json` to the capability verb.
    for (const auto& w : rest)
      if (w != flag) others.push_back(w);
    return caps ? capability_leaves::run_capabilities(others) : capability_leaves::run_target_family(others);
  }
  for (const auto& w : rest) {
    if (w == "--json" || w == "-J")
      json = true;
    else
      others.push_back(w);
  }
  if (!others.empty()) {
    std::string joined;
    for (size_t i = 0; i < others.size(); ++i) joined += (i ? " " : "") + others[i];
    std::fprintf(stderr, "jiv-agents: status takes no arguments other than --json/-J (got: %s)\n", joined.c_str());
    return 2;
  }
  auto home = paths::AgentsHome::from_env();
  auto readout = arm_repair::arms_readout(home);
  protocol::Request req;
  req.method = "agent.status";
  auto outcome = client::call_if_running(home, req);
  // Every arm is explained by what the call showed of the daemon, reachable or not.
  auto statuses = readout.arms;
  // Fills in the statuses in place, so it must run before both lists are built from them.
  arm_repair::explain(statuses, liveness(outcome), readout.trace);
  const Json arms = arms_json(statuses);
  const Json attention = arms_json(arm_repair::arms_attention(statuses));
  if (!outcome) {
    if (outcome.error().kind == client::ClientError::Kind::not_running)
      return degraded(arms, attention, json, "daemon not running", 13);
    return degraded(arms, attention, json, outcome.error().message(), 1);
  }
  // An error reply prints no report, not even a degraded one, with or without `--json`.
  if (outcome->error) {
    std::fprintf(stderr, "jiv-agents: %s\n",
                 text::visible_controls(outcome->error->message(), text::LineFeeds::Keep).c_str());
    return usage::exit_code_for(outcome->error->code);
  }
  Json payload = *outcome->result;
  auto state = client::drift_from_status(payload);
  if (payload.is_object()) {
    // The local readings replace any values the daemon sent under these names.
    payload["arms"] = arms;
    payload["arms_attention"] = attention;
    payload["stuck_work"] = stuck_work_value();
    payload["drift"] = state == drift::DriftState::fresh     ? "fresh"
                       : state == drift::DriftState::drifted ? "drifted"
                                                             : "unknown";
  }
  if (json)
    out(json_text::indented_dumps(payload, 2) + "\n");
  else
    print_status_human(payload, arms);
  std::optional<uint64_t> pid;
  if (payload.is_object() && payload.contains("daemon")) pid = u64(payload["daemon"], "pid");
  // The warning follows the report and leaves the exit code at 0.
  if (auto w = drift::drift_warning(state, pid)) std::fprintf(stderr, "%s\n", w->c_str());
  return 0;
}

}  // namespace jiv::status_verb
