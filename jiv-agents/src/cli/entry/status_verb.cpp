#include "cli/entry/status_verb.h"

#include <cstdio>

#include "base/text/visible.h"
#include "cli/entry/entry.h"
#include "client/rpc/client.h"
#include "client/rpc/daemon_restart.h"
#include "client/rpc/usage.h"
#include "loops/stuck_work/stuck_work.h"
#include "protocol/wire/drift.h"
#include "spawn/gate/axes.h"

namespace jiv::status_verb {

using Json = json_text::Json;

namespace {

// The arms of the tick ledger and their attention subset come from the arm
// readouts; until those land the lists are empty.
Json arms_readout(const paths::AgentsHome&) { return Json::array(); }
Json arms_attention(const Json&) { return Json::array(); }

// The stuck work of the project the caller stands in.
Json stuck_work_value() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return stuck_work::status_value(ec ? std::filesystem::path(".") : cwd);
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::optional<uint64_t> u64(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

int degraded(const Json& arms, bool json, const std::string& reason, int code) {
  Json payload = degraded_status_payload(arms);
  if (json)
    out(json_text::indented_dumps(payload, 2) + "\n");
  else
    print_status_human(payload, arms);
  std::fprintf(stderr, "jiv-agents: %s\n", text::visible_controls(reason, text::LineFeeds::Keep).c_str());
  return code;
}

}  // namespace

Json degraded_status_payload(const Json& arms) {
  Json p = Json::object();
  p["schema_version"] = 1;
  p["daemon"] = nullptr;
  p["arms"] = arms;
  p["arms_attention"] = arms_attention(arms);
  p["stuck_work"] = stuck_work_value();
  return p;
}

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
      s += "agents: total=" + std::to_string(u64(ag, "total").value_or(0)) + " by_status=" + by + "\n";
    }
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
  if (caps) return entry::refuse_pending("status --capabilities", "the harness conformance reader");
  if (family) return entry::refuse_pending("status --target-family", "the harness conformance reader");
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
  Json arms = arms_readout(home);
  protocol::Request req;
  req.method = "agent.status";
  auto outcome = client::call_if_running(home, req);
  if (!outcome) {
    if (outcome.error().kind == client::ClientError::Kind::not_running)
      return degraded(arms, json, "daemon not running", 13);
    return degraded(arms, json, outcome.error().message(), 1);
  }
  if (outcome->error) {
    std::fprintf(stderr, "jiv-agents: %s\n",
                 text::visible_controls(outcome->error->message(), text::LineFeeds::Keep).c_str());
    return usage::exit_code_for(outcome->error->code);
  }
  Json payload = *outcome->result;
  auto state = client::drift_from_status(payload);
  if (payload.is_object()) {
    payload["arms"] = arms;
    payload["arms_attention"] = arms_attention(arms);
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
  if (auto w = drift::drift_warning(state, pid)) std::fprintf(stderr, "%s\n", w->c_str());
  return 0;
}

}  // namespace jiv::status_verb
