// The Core's side of a composer launch: the answer at once (a repeat gets the
// launch's state, a malformed request its refusal, any other "starting"), the
// launch task started off the Core, and the outcome delivered to the client that
// asked, offered again every 200 ms while its queue is full, before the desk
// settles it.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/time_text/time_text.h"
#include "evidence/scrape/scrape.h"
#include "mux/agents/launch_task.h"
#include "mux/journal/journal.h"
#include "mux/rows/registry_rows.h"
#include "mux/server/core.h"
#include "mux/wire/records.h"
#include "os/env/env.h"

namespace jiv::mux_server {

namespace {

namespace al = mux_agents::agent_launch;
using proto::LaunchState;

constexpr auto kRedeliverAfter = std::chrono::milliseconds(200);
constexpr uint8_t kLastRetry = 24;

// `jiv-agents`: JIV_AGENTS_BIN, else the one beside the jiv this server runs as, else PATH's.
std::string agents_bin(const std::string& jiv) {
  if (auto v = env::var("JIV_AGENTS_BIN")) return *v;
  std::error_code ec;
  if (jiv.find('/') != std::string::npos) {
    const auto beside = std::filesystem::path(jiv).parent_path() / "jiv-agents";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return "jiv-agents";
}

proto::ServerMsg update_msg(const proto::AgentLaunchUpdate& u) {
  return server_msg(proto::ServerVariant::AgentLaunch, {proto::RawJson{proto::records::launch_update_text(u)}});
}

// The update must reach the Core: a full inbox is waited out, a closed one ends the server anyway.
void post(const std::shared_ptr<Inbox>& inbox, msg::LaunchUpdate m) { (void)inbox->send_waiting(std::move(m)); }

}  // namespace

void Core::agent_launch(uint64_t client, const proto::AgentLaunchRequest& request) {
  const uint64_t id = request.request_id;
  if (auto known = launch_desk_.in_flight_or_done(client, id)) {
    send_best_effort(client, update_msg({id, std::move(*known)}));
    return;
  }
  auto refusal = al::validate_launch_request(request);
  if (!refusal && !inbox_) refusal = "this server runs no launches";
  if (refusal) {
    proto::AgentLaunchUpdate u{id, LaunchState::refused(std::move(*refusal))};
    launch_desk_.settle(client, id, u);
    send_best_effort(client, update_msg(u));
    return;
  }
  if (request.force)
    mux_journal::queue_agents_event(mux_journal::pane_send_audit_events_path(),
                                    al::forced_launch_event(request, time_text::now_rfc3339_like()));
  launch_desk_.mark_started(client, id, al::placement_of(request));
  send_best_effort(client, update_msg({id, LaunchState::starting()}));
  al::LaunchEnv env;
  env.jiv_bin = scrape::jiv_bin();
  env.agents_bin = agents_bin(env.jiv_bin);
  env.session = session_;
  env.epoch_now = [] { return time_text::now_epoch_secs(); };
  env.registry_text = [] { return agents_view::registry_text(); };
  env.append = [](const json_text::Json& e) {
    (void)mux_journal::append_agents_event(mux_journal::pane_send_audit_events_path(), e);
  };
  env.launched = launched_names_;
  // A launch may wait minutes on its children: it gets a thread of its own, so slow
  // launches never hold the pool that pane spawns run on.
  std::thread([inbox = inbox_, env = std::move(env), request, client] {
    LaunchState state = al::run_launch(request, env);
    post(inbox, msg::LaunchUpdate{client, {request.request_id, std::move(state)}, 0});
  }).detach();
}

void Core::agent_launch_update(uint64_t client, proto::AgentLaunchUpdate update, uint8_t attempt) {
  const uint64_t id = update.request_id;
  Client* c = find(client);
  if (c && c->outbox->try_push(update_msg(update)) != Outbox::Push::queued) {
    if (attempt <= kLastRetry) {
      // Offered again later: the launch stays in flight and keeps its placement meanwhile.
      std::thread([inbox = inbox_, client, update = std::move(update), attempt] {
        std::this_thread::sleep_for(kRedeliverAfter);
        post(inbox, msg::LaunchUpdate{client, update, static_cast<uint8_t>(attempt + 1)});
      }).detach();
      return;
    }
    (void)launch_desk_.take_placement(client, id);
    launch_desk_.settle(client, id, std::move(update));
    return;
  }
  const auto placement = launch_desk_.take_placement(client, id);
  if (c && placement && update.state.kind == LaunchState::Kind::launched)
    reach_launched_portal(client, update.state.name, *placement);
  launch_desk_.settle(client, id, std::move(update));
}

bool Core::claim_row_spawn(const std::string& row_key) { return spawn_claims_.insert(row_key).second; }

Result<uint64_t, std::string> Core::register_spawned(uint64_t pane, const std::vector<std::string>& argv,
                                                     uint16_t rows, uint16_t cols, std::string cwd,
                                                     SpawnedPane spawned, const std::string& preload) {
  auto reg = register_pane(pane, std::move(spawned.child), rows, cols, std::move(cwd));
  if (!reg) return Err(reg.error());
  PaneEntry& entry = panes_.at(pane);
  apply_argv_facts(entry, argv);
  entry.rc_dir = spawned.rc_dir;
  if (spawned.keeper_error) {
    entry.unkept = true;
    // An interactive shell (no argv) tells the operator a plain shell opened in
    // its place; a program that lost its keeper is also logged, since it may be
    // an agent whose session now ends with this server.
    if (argv.empty()) {
      notice_all(keeper_fallback_notice(pane, *spawned.keeper_error));
    } else {
      const std::string text = "keeper unavailable for pane " + std::to_string(pane) + " (" +
                               *spawned.keeper_error + "); running unkept inline";
      std::fprintf(stderr, "jiv mux: %s\n", text.c_str());
      notice_all(text);
    }
  }
  if (!spawned.handshake.empty()) entry.terminal->feed(spawned.handshake);
  if (!preload.empty()) entry.terminal->feed(preload);
  return Result<uint64_t, std::string>(pane);
}

}  // namespace jiv::mux_server
