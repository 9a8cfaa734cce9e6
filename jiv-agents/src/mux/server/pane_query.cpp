// What scripts ask of the panes without changing them: the pane listing, where
// an agent's panes are, a pane's text, and what a wait on a pane starts from.
// Each answer is built on the Core from its own state and the agent rows the
// connection read for this very request.

#include <algorithm>
#include <string>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "mux/server/control.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
using proto::ServerVariant;

namespace {

proto::ServerMsg registry_unavailable() { return control_err(7, "agent registry unavailable"); }

// The identity a row stands for: its session id, else its harness session.
const std::optional<std::string>& identity_of(const mux_agents::RegistryAgent& row) {
  // Both arms are members of `row`, so the returned reference lives as long as the row does.
  return row.jiv_id ? row.jiv_id : row.harness_session_id;
}

// Matches on either id: "ses_an" hits "ses_ann" with `prefix` set and misses it otherwise. An
// empty id would be a prefix of every id that is set, so callers must rule it out first.
bool names_id(const mux_agents::RegistryAgent& row, std::string_view id, bool prefix) {
  auto hit = [&](const std::optional<std::string>& s) { return s && (prefix ? s->starts_with(id) : *s == id); };
  return hit(row.jiv_id) || hit(row.harness_session_id);
}

// The pane's screen, rendered only when it changed since the last read of it.
// The reads of panes that are gone go when another pane's is first kept.
ScreenRead& screen_read(std::map<uint64_t, ScreenRead>& reads, const std::map<uint64_t, PaneEntry>& panes,
                        uint64_t pane, const vt::Pane& term) {
  auto [it, fresh] = reads.try_emplace(pane);
  // The pane asked for must be in `panes`, which both callers check first; otherwise this sweep
  // would erase the very entry `it` points to. Erasing other keys leaves a map iterator valid.
  if (fresh) std::erase_if(reads, [&](const auto& kv) { return !panes.count(kv.first); });
  ScreenRead& read = it->second;
  if (read.stamp != term.change_stamp()) {
    read.stamp = term.change_stamp();
    read.text = term.screen_text();
    // The kept answer and its encoded frame were made from the old text, so they go with it.
    read.answer.reset();
    read.frame.clear();
  }
  return read;
}

}  // namespace

// Runs one pane query and replies to its connection. Listing, location and read answer at once,
// while a wait hands a copy of the reply sender to start_wait and is answered later.
void Core::pane_query_control(msg::Control& m) {
  const proto::ControlVerb& verb = m.verb;
  ReplySender& reply = *m.reply;
  // The connection's registry read; an unreadable registry reaches the arms as none.
  const std::vector<mux_agents::RegistryAgent>* rows = m.guard && *m.guard ? &**m.guard : nullptr;
  // A verb without a pane gives 0 here; the listing and location arms do not use it.
  const uint64_t pane = verb_field<uint64_t>(verb, "pane").value_or(0);
  switch (verb.variant) {
    case proto::ControlVariant::PaneLs:
      reply.send(pane_ls_from_fresh_agents(rows));
      return;
    case proto::ControlVariant::PaneWhere:
      reply.send(pane_where_from_fresh_agents(verb_field<std::string>(verb, "jiv_id").value_or(""), rows));
      return;
    case proto::ControlVariant::PaneRead: {
      std::optional<uint16_t> lines;
      if (auto n = verb_field<uint64_t>(verb, "lines")) lines = static_cast<uint16_t>(*n);
      const auto block = verb_field<proto::BlockSel>(verb, "block");
      proto::ServerMsg answer = pane_read(pane, lines, block, rows);
      // Looked up only after pane_read, because that call is what creates or refreshes the entry.
      auto read = screen_reads_.find(pane);
      // Only a successful read of the whole screen can reuse a frame. Tail and block reads give
      // other text than the one kept in screen_reads_, and errors carry none.
      if (lines || block || answer.variant != ServerVariant::PaneText || read == screen_reads_.end())
        return reply.send(std::move(answer));
      // A script polling an unchanged screen gets the frame the same answer was encoded to before.
      if (!read->second.answer || !(*read->second.answer == answer)) {
        // An unchanged screen is not enough to reuse the frame: the pane's name or its agent may
        // have changed, and both are part of the answer. That is why whole answers are compared.
        // If encoding fails, the plain answer is sent instead.
        auto frame = proto::encode_msg(answer);
        if (!frame) return reply.send(std::move(answer));
        // Copied, not moved, because the same answer is still sent below.
        read->second.answer = answer;
        read->second.frame = std::move(*frame);
      }
      reply.send(std::move(answer), read->second.frame);
      return;
    }
    case proto::ControlVariant::PaneWait: {
      // The plan fixes the starting point of the wait: the feed, the text on screen and the newest
      // block. The limits from the request are added after it.
      std::optional<WaitPlan> plan = wait_plan(pane);
      if (!plan) {
        reply.send(control_err(1, "no such pane: " + std::to_string(pane)));
        return;
      }
      plan->quiet_ms = verb_field<uint64_t>(verb, "quiet_ms");
      // `prepared` carries no type, so this cast relies on the connection having put a compiled
      // regex there for this verb. Without a pattern the null pointer stays null.
      plan->pattern = std::static_pointer_cast<const regex::Regex>(m.prepared);
      plan->timeout_ms = verb_field<uint64_t>(verb, "timeout_ms").value_or(0);
      plan->command_done = verb_field<bool>(verb, "command_done").value_or(false);
      // The shared copy keeps the sender alive after this message is gone. Through it the wait can
      // also notice that its requester has left.
      std::shared_ptr<ReplySender> sender = m.reply;
      start_wait(
          std::move(*plan), [sender] { return sender->closed(); },
          [sender](proto::WaitOutcome outcome) { sender->send(server_msg(ServerVariant::WaitDone, {outcome})); });
      return;
    }
    default:
      reply.send(control_err(4, "not built yet: " + control_verb_name(verb)));
      return;
  }
}

proto::ServerMsg Core::pane_ls_from_fresh_agents(const std::vector<mux_agents::RegistryAgent>* rows) const {
  // An unreadable registry is refused instead of listing the panes as if none had an agent.
  if (!rows) return registry_unavailable();
  std::vector<proto::PaneInfo> infos = pane_infos_with_agents(*rows);
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.pane_id < b.pane_id; });
  proto::List list;
  list.items.reserve(infos.size());
  for (auto& info : infos) list.items.emplace_back(proto::Record(std::move(info)));
  return server_msg(ServerVariant::PaneList, {std::move(list)});
}

// Looks for an exact id first and tries prefixes only if there is none, so a full id is found even
// when it is also the start of a longer one. The answer repeats the query as given, trimmed, not
// the full id it matched.
proto::ServerMsg Core::pane_where_from_fresh_agents(std::string_view query,
                                                    const std::vector<mux_agents::RegistryAgent>* rows) const {
  if (!rows) return registry_unavailable();
  const std::string id(text::trim(query, text::Blanks::Unicode));
  const proto::ServerMsg not_located = control_err(8, "jiv_id not located: " + id);
  // Without this an empty query would go on to the prefix search and match every row that has an
  // id.
  if (id.empty()) return not_located;
  std::vector<const mux_agents::RegistryAgent*> candidates;
  for (const auto& row : *rows)
    if (names_id(row, id, false)) candidates.push_back(&row);
  if (candidates.empty()) {
    std::vector<std::string> distinct;
    for (const auto& row : *rows) {
      if (!names_id(row, id, true)) continue;
      candidates.push_back(&row);
      if (const auto& who = identity_of(row)) distinct.push_back(*who);
    }
    // Several rows may stand for one agent, so identities are counted, not rows: two rows of
    // "ses_ann" leave one name and go on, while "ses_ann" and "ses_andy" leave two and the query
    // "ses_an" is refused.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > 1) return not_located;  // a prefix of two agents names neither
  }
  std::optional<uint64_t> squad_id;
  std::optional<std::string> squad_name;
  proto::List tabs, ordinals, panes;
  std::vector<uint64_t> listed;
  for (const auto* row : candidates) {
    // Rows without a mux binding, or bound to another session, say nothing about this server's
    // panes. A pane that has since left the tree is skipped below.
    if (!row->mux || row->mux->session != session_) continue;
    const uint64_t pane = row->mux->pane_id;
    const auto where = ws_.find_pane(pane);
    if (!where) continue;
    const squad::Squad* s = ws_.squad(where->first);
    const tree::Tab& tab = s->tabs[where->second];
    // One workspace is reported, that of the first pane found; the name comes from the first
    // located workspace that has one.
    if (!squad_id) squad_id = s->id;
    if (!squad_name && s->name) squad_name = s->name;
    panes.items.emplace_back(pane);
    // Panes are all listed, but each tab only once, so `tabs` and `ordinals` stay in step. Panes 7
    // and 8 in one tab give two panes, one tab and one ordinal.
    if (std::find(listed.begin(), listed.end(), tab.id) != listed.end()) continue;
    listed.push_back(tab.id);
    tabs.items.emplace_back(proto::List{{tab.id, text_or_none(tab.name)}});
    ordinals.items.emplace_back(uint64_t{where->second + 1});
  }
  // The agent may be known and still have no pane here; that gets the same refusal as an unknown
  // id.
  if (!squad_id) return not_located;
  return server_msg(ServerVariant::PaneLocation, {id, *squad_id, text_or_none(squad_name), std::move(tabs),
                                                  std::move(ordinals), std::move(panes)});
}

// Unlike the listing, this works without a registry: the agent is then given as null. A block
// selection takes precedence over `lines`.
proto::ServerMsg Core::pane_read(uint64_t pane, std::optional<uint16_t> lines,
                                 const std::optional<proto::BlockSel>& block,
                                 const std::vector<mux_agents::RegistryAgent>* rows) const {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return control_err(1, "no such pane: " + std::to_string(pane));
  const vt::Pane& term = *it->second.terminal;
  const proto::Value name = text_or_none(it->second.name);
  const proto::Value who =
      text_or_none(rows ? jiv_id_for_pane_with_agents(pane, *rows) : std::optional<std::string>());
  if (block) {
    auto read = term.read_block(*block);
    if (!read) return control_err(5, "pane " + std::to_string(pane) + ": no such block");
    const vt::BlockMeta& m = read->second;
    proto::BlockMeta meta{m.seq, m.exit, m.complete, m.truncated, m.implicit};
    return server_msg(ServerVariant::PaneText,
                      {pane, std::move(read->first), proto::Record(std::move(meta)), name, who});
  }
  // A tail is read afresh each time, while the whole screen comes from the kept read, which is
  // rendered again only after a change.
  std::string text = lines ? term.read_tail(*lines) : screen_read(screen_reads_, panes_, pane, term).text;
  return server_msg(ServerVariant::PaneText, {pane, std::move(text), proto::Value(), name, who});
}

// Gives nothing unless the pane has an entry, a terminal and a feed; the caller reports each of
// these as a missing pane.
std::optional<WaitPlan> Core::wait_plan(uint64_t pane) const {
  auto it = panes_.find(pane);
  auto feed = wait_ticks_.find(pane);
  if (it == panes_.end() || !it->second.terminal || feed == wait_ticks_.end()) return std::nullopt;
  const vt::Pane& term = *it->second.terminal;
  WaitPlan plan;
  // Subscribing comes before the text is taken, so a change made after `start_text` shows up on
  // the feed.
  plan.feed = feed->second->subscribe();
  // A copy of its own, because the kept text is overwritten at the next read after a change while
  // the wait is still using this one.
  plan.start_text = std::make_shared<const std::string>(screen_read(screen_reads_, panes_, pane, term).text);
  // The newest block marks where the wait began; if the pane has no blocks yet, the baseline stays
  // unset.
  if (!term.blocks().empty()) plan.baseline = term.blocks().back().seq;
  return plan;
}

}  // namespace jiv::mux_server
