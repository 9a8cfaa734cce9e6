// The Core's side of the board's dispatch and one-step verbs: each request gets
// a task of its own off the Core, and the task's one notice comes back to the
// client that asked. The Core never waits on a read, a spawn or the store.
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

}  // namespace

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

void Core::dispatch_node(uint64_t client, std::optional<std::string> node, std::optional<std::string> account,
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
