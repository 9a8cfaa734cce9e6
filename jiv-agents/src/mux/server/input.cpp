// What reaches a pane from its clients: operator keystrokes for the focused
// pane, guarded input for a pane of the client's view, scripted and guarded
// sends, and answers to an agent's on-screen prompt, which are typed only while
// the screen still shows the prompt the client answered.
#include <cerrno>
#include <string>

#include "mux/journal/journal.h"
#include "mux/records/checks.h"
#include "mux/server/core.h"
#include "mux/server/human_input.h"
#include "mux/wire/records.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {

using proto::ServerVariant;

namespace {


proto::ServerMsg err_reply(uint32_t code, std::string text) {
  return server_msg(ServerVariant::Err, {uint64_t{code}, std::move(text)});
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The program a command line starts: its first word's last path part.
std::string program_of(std::string_view command) {
  std::string_view first = command.substr(0, command.find(' '));
  if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return std::string(first);
}

// Whether a command line runs `harness`: the harness rule of the census names it,
// or one of its first two words is that program (a harness the rule does not
// know, such as one started through its interpreter).
bool runs_harness(std::string_view command, std::string_view harness) {
  if (auto h = census::harness_of_command(command); h && *h == harness) return true;
  std::string_view rest = command;
  for (int i = 0; i < 2 && !rest.empty(); ++i) {
    const auto space = rest.find(' ');
    std::string word = ascii_lower(program_of(rest.substr(0, space)));
    if (auto dot = word.find('.'); dot != std::string::npos) word.resize(dot);
    if (word == harness) return true;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return false;
}

// Typed text reaches whatever program holds the pane's terminal: once a harness
// has exited and a shell holds the pane, mail would run as commands. A send on
// an agent's behalf goes on only while a process of the terminal's foreground
// group (read from the pane child, the leader of the terminal's session) runs
// the bound row's harness; the refusal otherwise, with nothing typed.
std::optional<std::string> foreground_refusal(uint64_t pane, int32_t child, const mux_agents::RegistryAgent& row) {
  const std::string name = "pane " + std::to_string(pane);
  const std::string harness = ascii_lower(row.harness.value_or(""));
  if (harness.empty()) return name + " is bound to " + row.name + ", whose row names no harness; nothing typed";
  auto stat = child > 0 ? census::read_stat(child) : std::nullopt;
  if (!stat || stat->state == 'Z') return name + " has no running program; nothing typed";
  const int32_t group = stat->tty_pgrp;
  if (group <= 0) return name + " shows no foreground program; nothing typed";
  std::string leader = "an unknown program";
  if (auto rows = census::ancestor_rows(static_cast<uint32_t>(group), 1); !rows.empty()) {
    if (runs_harness(rows.front().command, harness)) return std::nullopt;
    leader = program_of(rows.front().command);
  }
  for (const auto& r : census::process_table())
    if (r.stat.pgrp == group && runs_harness(r.command, harness)) return std::nullopt;
  return name + " runs " + leader + " in its foreground, not " + row.name + "'s harness " + harness +
         "; nothing typed";
}

// One copy of the whole chunk: a paste's chunks are kilobytes each.
std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two rows are one occupant when their names and jiv ids agree, or, without jiv
// ids, their harness sessions do (both having none counts as agreeing).
bool same_occupant(const mux_agents::RegistryAgent& a, const mux_agents::RegistryAgent& b) {
  if (a.name != b.name) return false;
  if (a.jiv_id || b.jiv_id) return a.jiv_id == b.jiv_id;
  return a.harness_session_id == b.harness_session_id;
}

std::vector<const mux_agents::RegistryAgent*> bound_rows(const std::vector<mux_agents::RegistryAgent>& rows,
                                                         std::string_view session, uint64_t pane) {
  std::vector<const mux_agents::RegistryAgent*> out;
  for (const auto& r : rows) {
    if (!r.mux || r.mux->session != session || r.mux->pane_id != pane) continue;
    bool seen = false;
    for (const auto* o : out) seen = seen || same_occupant(*o, r);
    if (!seen) out.push_back(&r);
  }
  return out;
}

}  // namespace

bool Core::focused_pane_of(uint64_t client, uint64_t& pane) const {
  for (const auto& c : clients_) {
    if (c.id != client) continue;
    const squad::Squad* s = ws_.squad(c.view_squad);
    if (!s) return false;
    for (const auto& t : s->tabs)
      if (t.id == c.view_tab) {
        pane = t.focus;
        return t.focus != 0;
      }
    return false;
  }
  return false;
}

bool Core::view_holds(const Client& c, uint64_t pane) const {
  const squad::Squad* s = ws_.squad(c.view_squad);
  if (!s) return false;
  for (const auto& t : s->tabs) {
    if (t.id != c.view_tab) continue;
    for (auto leaf : tree::leaves(t.root))
      if (leaf == pane) return true;
    return false;
  }
  return false;
}

bool Core::claimed_by_live_holder(uint64_t pane) {
  auto it = pane_claims_.find(pane);
  if (it == pane_claims_.end()) return false;
  if (it->second > 0 && process_proof::pid_confirmed_dead(static_cast<uint32_t>(it->second))) {
    pane_claims_.erase(it);
    return false;
  }
  return true;
}

void Core::handle_input(uint64_t client, const std::vector<uint8_t>& bytes) {
  uint64_t pane = 0;
  if (!focused_pane_of(client, pane)) return;
  if (claimed_by_live_holder(pane)) {
    notice(client, "busy: relay");
    return;
  }
  if (auto it = panes_.find(pane); it != panes_.end()) {
    PaneEntry& entry = it->second;
    if (entry.terminal->display_offset() != 0) {
      entry.terminal->scroll_to_bottom();
      broadcast_pane(pane);
    }
    if (!bytes.empty()) {
      auto w = entry.child->write_input(as_text(bytes));
      if (!w && w.error().kind == mux_pty::PtyError::WriteFailed && w.error().os_code == EWOULDBLOCK)
        notice(client, "pane not accepting input; keys dropped");
    }
  }
  input_tail(pane, bytes);
}

void Core::handle_pane_input(uint64_t client, uint64_t request, uint64_t pane,
                             const std::optional<std::string>& expected_identity, const std::vector<uint8_t>& bytes,
                             const GuardReading& rows) {
  const Client* c = find(client);
  if (!c) return;
  std::optional<std::string> error;
  if (!view_holds(*c, pane)) {
    error = "pane is no longer in the current view";
  } else if (claimed_by_live_holder(pane)) {
    error = "busy: relay";
  } else {
    proto::ServerMsg reply = pane_send(pane, bytes, false, expected_identity, rows, true);
    if (reply.variant == ServerVariant::Ok) {
      if (auto it = panes_.find(pane); it != panes_.end() && it->second.terminal->display_offset() != 0) {
        it->second.terminal->scroll_to_bottom();
        broadcast_pane(pane);
      }
      input_tail(pane, bytes);
    } else if (const auto* text = reply.variant == ServerVariant::Err ? reply.get("msg") : nullptr;
               text && std::holds_alternative<std::string>(text->data)) {
      error = std::get<std::string>(text->data);
    } else {
      error = "pane input failed";
    }
  }
  send_reliable(client, server_msg(ServerVariant::PaneInputResult, {proto::PaneInputResult{request, pane, error}}));
}

proto::ServerMsg Core::pane_send(uint64_t pane, const std::vector<uint8_t>& bytes, bool guarded,
                                 const std::optional<std::string>& expected_identity, const GuardReading& rows,
                                 bool hold_pass) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return err_reply(1, "no such pane: " + std::to_string(pane));
  PaneEntry& entry = it->second;
  // A seat whose viewer left the row's session would type into whatever runs there now.
  if (rows && portal_of(pane)) {
    const auto argv = entry.pid > 0 ? census::argv_of(entry.pid) : std::nullopt;
    if (auto refusal = portal_seat_refusal(pane, *rows, argv)) return err_reply(14, std::move(*refusal));
  }
  std::vector<const mux_agents::RegistryAgent*> bound;
  if (rows) bound = bound_rows(*rows, session_, pane);
  if (!expected_identity && rows && entry.name) {
    if (!jiv_id_for_pane_with_agents(pane, *rows))
      return err_reply(14, "pane " + std::to_string(pane) + " carries label " + *entry.name +
                               " but no session id resolves for it; re-address by session id through `jiv mux where`");
  }
  if (expected_identity) {
    const std::string label = entry.name.value_or("<unknown>");
    const std::string& want = *expected_identity;
    if (!rows) return err_reply(14, "addressed " + want + ", pane hosts " + label + "; " + rows.error());
    const bool pass = bound.size() == 1 && ((bound[0]->jiv_id && *bound[0]->jiv_id == want) ||
                                            (bound[0]->harness_session_id && *bound[0]->harness_session_id == want));
    if (!pass) {
      std::string id = "<unknown>";
      if (!bound.empty()) {
        if (bound[0]->jiv_id)
          id = *bound[0]->jiv_id;
        else if (bound[0]->harness_session_id)
          id = *bound[0]->harness_session_id;
      }
      std::string names;
      for (const auto* r : bound) names += (names.empty() ? "" : ", ") + r->name;
      return err_reply(14, "addressed " + want + ", pane hosts " + label + "; registry jiv_id " + id +
                               "; occupants: " + (names.empty() ? "<none>" : names));
    }
  }
  // A do-not-disturb hold (a bus-only delivery policy) keeps typed text out
  // unless the sender passes it; an unread registry cannot tell, so it lets it by.
  if (!hold_pass && rows)
    for (const auto* r : bound)
      if (!r->exited && r->bus_only)
        return err_reply(16,
                         "target is DND; use jiv agents mail send to queue durable until the hold lifts, or jiv "
                         "agents mail hold --off to release it");
  if (guarded) {
    if (!rows) return err_reply(6, rows.error());
    if (!bound.empty() && !bound[0]->exited) {
      // Done is the idle state; the states before it are busy, a row without one unknown.
      if (!bound[0]->state) return err_reply(6, "pane state unknown - rerun blocked");
      if (*bound[0]->state != mux_agents::WorkState::Done) return err_reply(6, "pane busy - rerun blocked");
    }
    if (claimed_by_live_holder(pane)) return err_reply(6, "busy: relay");
  }
  if ((guarded || expected_identity) && !bound.empty() && !bound[0]->exited)
    if (auto refusal = foreground_refusal(pane, entry.pid, *bound[0])) return err_reply(14, std::move(*refusal));
  if (auto w = entry.child->write_input(as_text(bytes)); !w)
    return err_reply(1, "pane " + std::to_string(pane) + " send failed: " + w.error().text());
  return server_msg(ServerVariant::Ok);
}

void Core::pane_answer(uint64_t client, uint64_t pane, const std::array<uint8_t, 32>& fingerprint,
                       uint16_t region_lines, const std::vector<uint8_t>& keystroke) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) {
    notice(client, "pane closed - answer not sent");
    return;
  }
  const std::string screen = vt::frame_text(it->second.terminal->frame());
  if (auto ok = proto::check_answer(screen, region_lines, fingerprint, keystroke); !ok) {
    notice(client, ok.error());
    return;
  }
  if (claimed_by_live_holder(pane)) {
    notice(client, "driven by relay - focus to answer");
    return;
  }
  (void)it->second.child->write_input(as_text(keystroke));
  touch(pane, "answer");
}

void Core::input_tail(uint64_t pane, const std::vector<uint8_t>& bytes) {
  // The terminal's own replies (focus, mouse, cursor and colour reports) are no person's doing.
  if (!human_input::has_human_keystroke(bytes)) return;
  const bool submits = human_input::is_submit(bytes);
  const auto events = mux_journal::pane_send_audit_events_path();
  if (human_input::touch_coalesce(human_input_, pane, std::chrono::steady_clock::now())) {
    touch(pane, "inject");
    if (!submits) mux_journal::queue_agents_event(events, witness_row(pane, "operator_typing"), touch_emit_failures_);
  }
  if (submits) mux_journal::queue_agents_event(events, witness_row(pane, "operator_submit"), touch_emit_failures_);
}

// The touch's journal row names the backlog node the human worked on, which
// needs the pane's witness; until the server has one, a touch records nothing.
void Core::touch(uint64_t pane, std::string_view source) {
  (void)pane;
  (void)source;
}

}  // namespace jiv::mux_server
