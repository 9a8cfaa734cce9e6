// The Core's side of the board's dispatch and one-step verbs: each request gets
// a task of its own off the Core, and the task's one notice comes back to the
// client that asked. The Core never waits on a read, a spawn or the store.
#include <algorithm>
#include <exception>
#include <thread>

#include "board/backlog_view/scope.h"
#include "board/store_client/store_client.h"
#include "evidence/scrape/scrape.h"
#include "mux/agents/dispatch_task.h"
#include "mux/journal/journal.h"
#include "mux/records/backlog_lane.h"
#include "mux/server/board_dispatch.h"
#include "mux/server/core.h"

namespace jiv::mux_server {

namespace {

// The notice must reach the Core: a full inbox is waited out, a closed one is a server that ended.
void post_notice(const std::shared_ptr<Inbox>& inbox, uint64_t client, std::string text) {
  (void)inbox->send_waiting(msg::Notice{client, std::move(text)});
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path's file name, a trailing "/" ignored; none for "/" or a path ending in "..".
std::optional<std::string> last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

bool holds_word(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool open_before = at == 0 || !alnum(text[at - 1]);
    const size_t end = at + word.size();
    if (open_before && (end == text.size() || !alnum(text[end]))) return true;
  }
  return false;
}

bool names_card(const proto::BacklogCard& c, const std::string& node) { return c.id == node || c.slug == node; }

}  // namespace

std::optional<std::pair<std::optional<std::string>, std::string>> node_registry_row(
    const std::vector<mux_agents::RegistryAgent>& rows, const std::string& node) {
  std::optional<std::pair<std::optional<std::string>, std::string>> first;
  for (const auto& row : rows) {
    if (row.mux || row.exited) continue;
    if (last_component(row.cwd) != node && !holds_word(row.name, node)) continue;
    if (row.attach_id) return std::pair{row.attach_id, row.name};
    if (!first) first = std::pair{std::optional<std::string>(), row.name};
  }
  return first;
}

std::string_view backlog_verb_label(proto::BacklogVerb verb) {
  switch (verb) {
    case proto::BacklogVerb::RankTop:
      return "float to top";
    case proto::BacklogVerb::Defer:
      return "defer";
    case proto::BacklogVerb::EndMission:
      return "end mission";
  }
  return "verb";
}

std::string run_backlog_verb(const std::filesystem::path& graph, const std::string& node, proto::BacklogVerb verb) {
  Result<std::string, std::string> done = Err(std::string());
  switch (verb) {
    case proto::BacklogVerb::RankTop:
      done = store_client::rank_top(graph, node);
      break;
    case proto::BacklogVerb::Defer:
      done = store_client::defer(graph, node, "deferred from the mux backlog sideline");
      break;
    case proto::BacklogVerb::EndMission:
      done = store_client::end_mission(graph, node);
      break;
  }
  if (done) return *done;
  return std::string(backlog_verb_label(verb)) + " " + node + ": " + done.error();
}

void Core::backlog_verb(uint64_t client, const std::string& node, proto::BacklogVerb verb) {
  if (!backlog_lane::find_card(backlog_, node)) {
    notice(client, backlog_lane::gone_notice(node));
    return;
  }
  if (!inbox_ || !blocking_) return notice(client, std::string(backlog_verb_label(verb)) + " " + node + ": unavailable");
  // The store may be slow: the call runs on a blocking thread, never on the Core.
  blocking_([inbox = inbox_, client, node, verb] {
    std::string text;
    try {
      text = run_backlog_verb(backlog_view::graph_path(), node, verb);
    } catch (const std::exception&) {
      text = std::string(backlog_verb_label(verb)) + " " + node + ": unavailable";
    }
    post_notice(inbox, client, std::move(text));
  });
}

std::optional<std::string> Core::inflight_hint(const std::string& node) const {
  const auto card = std::find_if(backlog_.begin(), backlog_.end(), [&](const proto::BacklogCard& c) {
    return names_card(c, node) && c.state == proto::CardState::InFlight;
  });
  if (card == backlog_.end()) return std::nullopt;
  if (auto row = node_registry_row(agent_rows_, card->id)) return "in flight - session " + row->second;
  if (auto worker = board_.claims.find(card->id); worker != board_.claims.end())
    return "in flight - worked by " + worker->second;
  return "card in flight - no session visible here";
}

std::optional<uint64_t> Core::node_pane(const std::string& node) const {
  std::optional<uint64_t> least;
  for (const auto& [id, pane] : panes_)
    if (pane.node == node && (!least || id < *least)) least = id;
  return least;
}

void Core::dispatch_card(uint64_t client, const std::string& node, std::optional<std::string> account, bool plan) {
  if (plan) {
    // A plan needs no ready card, only that nobody already works the node.
    if (auto hint = inflight_hint(node))
      return notice(client, node + " is already being worked (" + *hint + "); open its session instead");
    return dispatch_next(client, node, std::move(account), true);
  }
  const auto matching = [&](proto::CardState state) {
    return std::find_if(backlog_.begin(), backlog_.end(),
                        [&](const proto::BacklogCard& c) { return names_card(c, node) && c.state == state; });
  };
  if (matching(proto::CardState::Ready) != backlog_.end()) return dispatch_next(client, node, std::move(account));
  // A card somebody works leads to its agent rather than to a second one.
  if (auto flying = matching(proto::CardState::InFlight); flying != backlog_.end()) {
    if (auto pane = node_pane(flying->id)) {
      (void)command(client, proto::Command{proto::CommandVariant::FocusPane, {*pane}});
      return;
    }
    if (auto row = node_registry_row(agent_rows_, flying->id); row && row->first) {
      attach_agent_command(client, *row->first, proto::PanePlacement{});
      return;
    }
  }
  notice(client, inflight_hint(node).value_or("card not ready to dispatch"));
}

void Core::dispatch_next(uint64_t client, std::optional<std::string> node, std::optional<std::string> account,
                         bool plan) {
  if (!inbox_) return notice(client, "this server runs no dispatches");
  mux_agents::agent_launch::DispatchEnv env;
  env.jiv_bin = scrape::jiv_bin();
  env.append = [](const json_text::Json& e) {
    (void)mux_journal::append_agents_event(mux_journal::pane_send_audit_events_path(), e);
  };
  // A dispatch may wait up to its whole budget on its children: a thread of its
  // own keeps the pool that pane spawns run on free.
  std::thread([inbox = inbox_, env = std::move(env), client, node = std::move(node), account = std::move(account),
               plan] {
    std::string text;
    try {
      text = mux_agents::agent_launch::run_dispatch_one(node, account, plan, env);
    } catch (const std::exception&) {
      text = "grab work failed: the dispatch could not run";
    }
    post_notice(inbox, client, std::move(text));
  }).detach();
}

}  // namespace jiv::mux_server
