// Links under the pointer, scrollback search, command-block jumps and reruns,
// and what the server hands a client to copy or open.

#include <filesystem>
#include <string>
#include <system_error>

#include "mux/links/links.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace fs = std::filesystem;
using proto::ServerVariant;

namespace {
// A handle link: the prefix, then a handle name.
bool handle_link(std::string_view t, std::string_view prefix) {
  // Both prefixes passed in this file, "jiv-sender:" and "jiv-handle:", are 11 characters long,
  // which is where the minimum comes from. A bare prefix passes the first two tests and leaves an
  // empty name for is_handle_name to judge.
  return t.size() >= 11 && t.starts_with(prefix) && link::is_handle_name(t.substr(prefix.size()));
}

// The directory relative paths on screen mean: where the pane's program is now,
// else where the pane was started.
fs::path live_or_spawn_cwd(const PaneEntry& entry) {
  // The error_code overload keeps a failed read, such as for a process that has exited, from
  // throwing; the directory recorded in the entry is used instead.
  if (entry.pid > 0) {
    std::error_code ec;
    fs::path live = fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/cwd", ec);
    if (!ec && !live.empty()) return live;
  }
  return entry.cwd;
}
}  // namespace

// Shared by clicks and hovers. The directory is looked up on each call, so a relative path follows
// the program when it changes directory.
std::optional<vt::LinkSpan> Core::pane_link_span(uint64_t pane, uint16_t row, uint16_t col) const {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return std::nullopt;
  return it->second.terminal->link_span(row, col, live_or_spawn_cwd(it->second));
}

// Returns the target only for message ids, sender links and handle links. Any other link gives
// nullopt, just like a cell without a link.
std::optional<std::string> Core::claim_jiv_token_click(uint64_t pane, uint16_t row, uint16_t col) const {
  auto span = pane_link_span(pane, row, col);
  if (!span) return std::nullopt;
  const std::string& t = span->target;
  if (link::message_id_from_uri(t) || handle_link(t, "jiv-sender:") || handle_link(t, "jiv-handle:")) return t;
  return std::nullopt;
}

// A target of no accepted kind, or an unknown client, is dropped without a notice.
void Core::send_open_link(uint64_t client, const std::string& target) {
  // File links are the finders' "jiv-file:" form, the one the client's opener takes.
  const bool accepted = link::is_openable(target) || handle_link(target, "jiv-sender:") ||
                        handle_link(target, "jiv-handle:") || link::message_id_from_uri(target) ||
                        link::file_uri_parts(target);
  if (!accepted || !find(client)) return;
  send_reliable(client, server_msg(ServerVariant::OpenLink, {target}));
}

void Core::send_copy(uint64_t client, std::string text) {
  if (!find(client)) return;
  send_reliable(client, server_msg(ServerVariant::Copy, {std::move(text)}));
}

// A known client gets a reply in every case, with an empty cell list when there is no link to
// show. The echo value goes back unchanged, so the reply can be matched to its request.
void Core::link_hover(uint64_t client, uint64_t pane, uint16_t row, uint16_t col, uint64_t echo) {
  const Client* c = find(client);
  if (!c) return;
  std::optional<vt::LinkSpan> span;
  auto it = panes_.find(pane);
  // The binary search relies on the visible list being sorted by pane id; in an unsorted list a
  // pane on screen could be missed and its links would not show.
  const bool shown = std::binary_search(c->visible.begin(), c->visible.end(), pane);
  if (it != panes_.end() && it->second.terminal && !program_takes_mouse(it->second.terminal->modes()) && shown)
    span = pane_link_span(pane, row, col);
  // Each cell becomes its own pair: cells (3,5) and (3,6) go out as [[3,5],[3,6]].
  proto::List cells;
  if (span)
    for (const auto& [r, x] : span->cells)
      cells.items.push_back(proto::List{{uint64_t{r}, uint64_t{x}}});
  send_reliable(client, server_msg(ServerVariant::LinkHover, {pane, echo, std::move(cells)}));
}

void Core::send_search_result(uint64_t client, uint64_t pane, uint32_t total, uint32_t current) {
  send_reliable(client, server_msg(ServerVariant::SearchResult, {pane, uint64_t{total}, uint64_t{current}}));
}

// The search lives in the pane's terminal, not in the client, so one client's search changes the
// state others would step through. That is why the pane is broadcast after each change, while the
// counts go only to the client that asked.
void Core::search_nav(uint64_t client, uint64_t pane, const SearchNav& nav) {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) {
    notice(client, "pane not found");
    return;
  }
  vt::Pane& term = *it->second.terminal;
  switch (nav.op) {
    case SearchNav::Op::Open: {
      const auto [total, current] = term.search_open(nav.query);
      broadcast_pane(pane);
      send_search_result(client, pane, total, current);
      return;
    }
    case SearchNav::Op::Step: {
      // An empty result means no search is open; nothing changed, so nothing is broadcast.
      auto r = term.search_step(nav.dir == proto::BlockDir::Next);
      if (!r) {
        notice(client, "no active search");
        return;
      }
      broadcast_pane(pane);
      send_search_result(client, pane, r->first, r->second);
      return;
    }
    case SearchNav::Op::Clear:
      term.clear_search();
      broadcast_pane(pane);
      return;
  }
}

// Jump and Select finish inside the switch, and only Rerun goes on to the checks below it. Those
// checks all come before the single write, so a refused rerun sends the pane nothing.
void Core::block_nav(uint64_t client, uint64_t pane, BlockOp op, proto::BlockDir dir) {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) {
    notice(client, "pane not found");
    return;
  }
  PaneEntry& entry = it->second;
  vt::Pane& term = *entry.terminal;
  switch (op) {
    case BlockOp::Jump:
      if (term.block_jump(dir == proto::BlockDir::Next).kind == vt::JumpOutcome::Kind::NoBlocks) {
        notice(client, "no command blocks");
        return;
      }
      broadcast_pane(pane);
      return;
    case BlockOp::Select:
      if (!term.block_select(dir == proto::BlockDir::Next)) {
        notice(client, "no command blocks");
        return;
      }
      broadcast_pane(pane);
      return;
    case BlockOp::Rerun: break;
  }
  // Typing a command again into a pane whose agent is mid-turn would land in its prompt.
  if (const auto* row = mux_agents::hosting_row(agent_rows_, session_, pane); row && !row->exited) {
    if (row->state == mux_agents::WorkState::Working || row->state == mux_agents::WorkState::Blocked) {
      notice(client, "pane busy - rerun blocked");
      return;
    }
    // Working and Blocked were refused above, so of the remaining states only Done may go on. A
    // pane with no agent row, or whose agent has exited, skips these state checks.
    if (row->state != mux_agents::WorkState::Done) {
      notice(client, "pane state unknown - rerun blocked");
      return;
    }
  }
  // Applies whether or not an agent row was found, so a plain shell pane can be refused here too.
  if (claimed_by_live_holder(pane)) {
    notice(client, "busy: relay");
    return;
  }
  // The selected block wins, else the last one. With blocks 4, 5 and 6, selecting 5 reruns 5; with
  // no selection, or one whose block is no longer in the list, 6 is rerun.
  const vt::Block* block = nullptr;
  if (auto sel = term.selected_block())
    for (const auto& b : term.blocks())
      if (b.seq == *sel) block = &b;
  if (!block && !term.blocks().empty()) block = &term.blocks().back();
  // A selected block without a command ends here; the last block is not tried in its place.
  if (!block || !block->command) {
    notice(client, "block has no command to rerun");
    return;
  }
  // The carriage return acts as the Enter key; without it the command would only be typed at the
  // prompt.
  if (entry.child) (void)entry.child->write_input(*block->command + "\r");
}

// Gives one record per entry in panes_. The caller's rows and a single evidence value serve the
// whole loop, so all records are judged against the same agent data.
std::vector<proto::PaneInfo> Core::pane_infos_with_agents(const std::vector<mux_agents::RegistryAgent>& rows) const {
  std::vector<proto::PaneInfo> out;
  out.reserve(panes_.size());
  const auto evidence = member_evidence();
  for (const auto& [id, entry] : panes_) {
    proto::PaneInfo info;
    info.pane_id = id;
    // A pane that is in no tab is still listed, with its squad and tab fields left at their
    // defaults. Inside the branch the squad pointer is used unchecked, which relies on find_pane
    // naming a squad that exists.
    if (auto where = ws_.find_pane(id)) {
      const squad::Squad* s = ws_.squad(where->first);
      info.squad_id = s->id;
      info.squad_name = s->name;
      if (!s->origins.empty()) info.cwd = s->origins.front();
      const tree::Tab& tab = s->tabs[where->second];
      info.tab_id = tab.id;
      if (tab.name && !tab.name->empty()) info.tab_name = tab.name;
      // The stored index counts from 0 and the ordinal from 1, so the first tab is reported as 1.
      info.tab_ordinal = where->second + 1;
    }
    if (entry.pid > 0) info.child_pid = static_cast<uint32_t>(entry.pid);
    if (entry.terminal) {
      const vt::Pane& term = *entry.terminal;
      info.title = term.title();
      // A portal counts when the entry holds one or portal_of finds one. Without a terminal this
      // step is skipped, and the title and both idle flags keep their defaults.
      const auto flags = mux_agents::shell_flags({entry.program, term.marks_seen(), term.open_block().has_value(),
                                                  term.blocks().size(),
                                                  entry.portal_held.has_value() || portal_of(id).has_value()});
      info.shell_idle = flags.shell_idle;
      info.pristine_idle_shell = flags.pristine_idle_shell;
    }
    info.jiv_id = jiv_id_for_pane_with_agents(id, rows);
    auto orphaned = orphaned_worker_for_pane(id, rows, evidence);
    info.orphaned_worker = orphaned.orphaned;
    info.release = std::move(orphaned.release);
    // The session ids are filled in only when an agent row is bound to this pane in this session.
    if (const auto* bound = mux_agents::bound_row(rows, session_, id)) {
      info.harness_session_id = bound->harness_session_id;
      info.predecessor_session_ids = bound->predecessor_session_ids;
      info.forked_from_session_id = bound->forked_from_session_id;
    }
    info.name = entry.name;
    info.portal = portal_marker(id);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace jiv::mux_server
