// The control arms that act on one pane: a script's send, the kill, and the
// writer claim with its release. A claim binds the pane's writer interlock to a
// process, so only the asking process or one of its ancestors (the agent whose
// verb this is) may take it, and only the holder, one of its descendants, or
// anyone once the holder is dead may drop it.

#include <cstdio>

#include "base/json_text/json_text.h"
#include "mux/agents/row_table.h"
#include "mux/server/core.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {

namespace {

// How far up the parent links a claim looks for the holder.
constexpr std::size_t kAncestry = 64;

// `candidate` is `pid` or one of its ancestors, read now from the kernel.
bool self_or_ancestor(uint32_t candidate, int32_t pid) {
  if (pid <= 0 || candidate == 0) return false;
  if (candidate == static_cast<uint32_t>(pid)) return true;
  for (const auto& row : census::ancestor_rows(static_cast<uint32_t>(pid), kAncestry))
    if (row.pid == candidate) return true;
  return false;
}

std::string no_such_pane(uint64_t pane) { return "no such pane: " + std::to_string(pane); }

std::string held_by(uint64_t pane, int32_t holder) {
  return "pane " + std::to_string(pane) + " writer claim held by pid " + std::to_string(holder);
}


// One row's receipt: which pane and workspace hold it and why it has no pane or
// how it is shown, keys in their declared order.
std::string receipt_of(const proto::AgentRow& row, const squad::Session& ws) {
  std::string out = "{\"name\":";
  json_text::append_compact_string(out, row.name, false);
  if (row.harness) {
    out += ",\"harness\":";
    json_text::append_compact_string(out, *row.harness, false);
  }
  if (row.squad) {
    out += ",\"squad\":[" + std::to_string(*row.squad) + ",";
    const squad::Squad* s = ws.squad(*row.squad);
    if (s && s->name)
      json_text::append_compact_string(out, *s->name, false);
    else
      out += "null";
    out += "]";
  }
  if (row.pane_id) out += ",\"pane\":" + std::to_string(*row.pane_id);
  out += std::string(",\"exited\":") + (row.exited ? "true" : "false");
  out += std::string(",\"tombstone\":") + (row.tombstone ? "true" : "false");
  if (const auto reason = mux_agents::row_table::receipt_reason(row)) {
    out += ",\"reason\":";
    json_text::append_compact_string(out, *reason, false);
  }
  out += std::string(",\"resumable\":") + (row.resumable ? "true" : "false") + "}";
  return out;
}

}  // namespace

void Core::control_agent_rows(msg::Control& m) {
  if (agent_rows_.empty() && !(m.guard && *m.guard))
    return m.reply->send(control_err(7, "agent registry unavailable; no row set to publish"));
  proto::List rows;
  for (const auto& row : agent_row_table()) rows.items.emplace_back(proto::RawJson{receipt_of(row, ws_)});
  m.reply->send(server_msg(proto::ServerVariant::AgentRowsReceipt, {std::move(rows)}));
}

void Core::control_pane_send(msg::Control& m) {
  static const GuardReading unread = Err(std::string("agents registry read failed - target agent state unknown"));
  const auto& v = m.verb;
  m.reply->send(pane_send(verb_u64(v, "pane"), verb_field<proto::Bytes>(v, "bytes").value_or(proto::Bytes{}),
                          verb_bool(v, "guarded"),
                          verb_opt_text(v, "expected_identity"), m.guard ? *m.guard : unread,
                          verb_bool(v, "hold_pass")));
}

bool Core::control_pane_kill(msg::Control& m) {
  const uint64_t pane = verb_u64(m.verb, "pane");
  if (!panes_.count(pane)) {
    m.reply->send(control_err(1, no_such_pane(pane)));
    return false;
  }
  if (const auto target = verb_opt_text(m.verb, "hand_off_to")) return hand_off_pane(pane, *target, *m.reply);
  const bool stop = close_pane_for(pane, "killed", true);
  m.reply->send(server_msg(proto::ServerVariant::Ok));
  return stop;
}

void Core::control_pane_claim(msg::Control& m) {
  const uint64_t pane = verb_u64(m.verb, "pane");
  const auto asked = static_cast<uint32_t>(verb_u64(m.verb, "holder_pid"));
  if (!panes_.count(pane)) return m.reply->send(control_err(1, no_such_pane(pane)));
  if (!claimable_panes_.count(pane))
    return m.reply->send(control_err(4, "pane " + std::to_string(pane) +
                                            " is not claim-eligible (only agent panes spawned with --claim carry "
                                            "the writer interlock)"));
  if (!self_or_ancestor(asked, m.peer_pid))
    return m.reply->send(control_err(4, "pane " + std::to_string(pane) + " writer claim for pid " +
                                            std::to_string(asked) + " refused: it is not the asking process (pid " +
                                            std::to_string(m.peer_pid) + ") or one of its ancestors"));
  auto it = pane_claims_.find(pane);
  const bool free = it == pane_claims_.end() || static_cast<uint32_t>(it->second) == asked ||
                    (it->second > 0 && process_proof::pid_confirmed_dead(static_cast<uint32_t>(it->second)));
  if (!free) return m.reply->send(control_err(4, held_by(pane, it->second)));
  pane_claims_[pane] = static_cast<int32_t>(asked);
  m.reply->send(server_msg(proto::ServerVariant::Ok));
}

void Core::control_pane_release(msg::Control& m) {
  const uint64_t pane = verb_u64(m.verb, "pane");
  auto it = pane_claims_.find(pane);
  if (it != pane_claims_.end()) {
    const int32_t holder = it->second;
    const bool may = holder <= 0 || self_or_ancestor(static_cast<uint32_t>(holder), m.peer_pid) ||
                     process_proof::pid_confirmed_dead(static_cast<uint32_t>(holder));
    if (!may) return m.reply->send(control_err(4, held_by(pane, holder)));
    pane_claims_.erase(it);
  }
  m.reply->send(server_msg(proto::ServerVariant::Ok));
}

}  // namespace jiv::mux_server
