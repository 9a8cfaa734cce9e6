// Retiring one harness session that ended for good: the worker panes that still
// show it close, its members in the store are tombstoned, and the tabs left
// empty are named in the answer. Someone typing into one of those panes in the
// last minute holds the whole retirement back.
#include <algorithm>
#include <chrono>

#include "mux/server/connection.h"
#include "mux/server/control.h"
#include "mux/server/core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {

namespace lk = mux_agents::lookups;

namespace {

// Compared with a strict less-than: typing 59 seconds ago still holds the session back, typing
// exactly 60 seconds ago does not.
constexpr auto kTypingHold = std::chrono::seconds(60);

proto::Value texts(const std::vector<std::string>& items) {
  proto::List list;
  for (const auto& s : items) list.items.emplace_back(s);
  return proto::Value(std::move(list));
}

// A tab as it was before any pane closed. The label is kept with the ids because the tab's name
// can no longer be read once the tab is gone.
struct TabMark {
  uint64_t squad_id, tab_id;
  std::string label;
};

}  // namespace

// Returns whether a pane was closed, not whether the retirement succeeded; the reply carries that.
bool Core::handle_retire_session(const std::string& harness, const std::string& session_id, ReplySender& reply) {
  const auto tables = lookup_tables();
  std::vector<uint64_t> matching;
  std::vector<std::string> labels;
  for (const auto& [id, entry] : panes_) {
    // A pane that sits in no tab has no place but is still looked up, so a detached worker is
    // found as well.
    std::optional<lk::PanePlace> place;
    if (const auto where = ws_.find_pane(id)) {
      const squad::Squad* s = ws_.squad(where->first);
      place = lk::PanePlace{s->id, s->name, s->key, s->origins, s->tabs[where->second].name};
    }
    const auto ctx = lk::worker_member_context(tables, id, place, entry.name);
    // Both harness and session id must match, since an id is only meant within its harness.
    if (!ctx || ctx->harness != harness || ctx->harness_session_id != session_id) continue;
    matching.push_back(id);
    labels.push_back(entry.name ? *entry.name : "pane " + std::to_string(id));
  }
  std::vector<TabMark> before;
  for (const auto& s : ws_.squads)
    for (const auto& t : s.tabs) {
      const bool named_tab = t.name && !t.name->empty();
      // An unnamed tab 4 in a squad named core becomes "core/tab 4"; in an unnamed squad it is
      // just "tab 4".
      std::string label = s.name && !s.name->empty()
                              ? *s.name + "/" + (named_tab ? *t.name : "tab " + std::to_string(t.id))
                              : (named_tab ? *t.name : "tab " + std::to_string(t.id));
      before.push_back({s.id, t.id, std::move(label)});
    }
  const auto now = std::chrono::steady_clock::now();
  // The check goes over all matching panes before the first one closes, so a hold never leaves the
  // session half retired.
  for (uint64_t pane : matching)
    if (const auto typed = human_input_.find(pane); typed != human_input_.end() && now - typed->second < kTypingHold) {
      // The last number is the count of all matching panes, even if only one was typed into;
      // everything else is zero or empty.
      reply.send(server_msg(proto::ServerVariant::SessionRetired,
                            {uint64_t{0}, uint64_t{0}, texts({}), texts({}), uint64_t{matching.size()}}));
      return false;
    }
  bool changed = false;
  // The ids were collected earlier, so each is looked up again in case an earlier close took it
  // along.
  for (uint64_t pane : matching)
    if (panes_.count(pane)) {
      (void)close_pane_for(pane, "session retired", false);
      changed = true;
    }
  std::vector<std::string> tabs_removed;
  for (const auto& mark : before) {
    const squad::Squad* s = ws_.squad(mark.squad_id);
    const bool gone = !s || std::none_of(s->tabs.begin(), s->tabs.end(),
                                         [&](const tree::Tab& t) { return t.id == mark.tab_id; });
    if (gone) tabs_removed.push_back(mark.label);
  }
  // The store is written after the panes have closed. A failed write therefore cannot undo them,
  // and the error path below returns changed so the closes still count.
  auto retired = squad_store::retire_session_members_with_generations(&generations_, harness, session_id);
  if (!retired) {
    reply.send(control_err(17, "retire-session: store write failed: " + retired.error().text));
    return changed;
  }
  (void)persist_result(Result<squad_store::SnapshotBatch, squad_store::StoreError>(retired->batch));
  (void)reload_members_from_store();
  reply.send(server_msg(proto::ServerVariant::SessionRetired,
                        {retired->retired, uint64_t{matching.size()}, texts(labels), texts(tabs_removed),
                         uint64_t{0}}));
  return changed;
}

}  // namespace jiv::mux_server
