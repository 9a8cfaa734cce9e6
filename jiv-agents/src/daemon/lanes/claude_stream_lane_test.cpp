// The Claude stream lane's spawn with the real worker and the claude stand-in.
#include "daemon/lanes/claude_stream_lane.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/claude_stream_entry.h"
#include "daemon/lanes/spawn_handler.h"
#include "daemon/lanes/stream_client.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "home/paths/paths_daemon.h"
#include "journal/event_store/journal_text.h"
#include "os/process_proof/process_proof.h"

namespace jiv::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The home is read from the environment at every call, so contexts made within one test work on
// the same registry and journal, and only their options differ. The worker is a real program
// running beside the test, which is why the tests poll for what it does after a call has returned.
lane_testing::SettledCtx stream_ctx() {
  auto home = paths::AgentsHome::from_env();
  daemon::Ctx ctx{std::nullopt, home, daemon::Emitter{home.events_jsonl(), "daemon"}, {}, std::nullopt, {}, nullptr};
  ctx.options.worker_bin = testing::bin("jiv-agents-worker");
  return lane_testing::SettledCtx(std::move(ctx));
}

// Only the program path differs from a real command line. The session follows --resume, so a test
// that changes the session must build the argv from the same value.
Json stand_in_argv(const std::string& session) {
  return Json::array({testing::fake_bin("claude").string(), "-p", "--resume", session, "--input-format",
                      "stream-json", "--output-format", "stream-json"});
}

// Gives the request of a valid interactive spawn, so that a test names only what it wants to
// differ.
protocol::Request spawn(const std::string& name, const std::string& session, Json extra = Json::object()) {
  Json p = {{"name", name},         {"cwd", testing::tree().string()}, {"host_mode", "interactive"},
            {"provider", "claude"}, {"resume_id", session},            {"argv", stand_in_argv(session)}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return protocol::Request{3, "agent.spawn", std::move(p)};
}

// Gives the data part of the events of one type. The registry and the journal are checked apart,
// since a spawn that fails leaves an event but no row.
std::vector<Json> journaled(const daemon::Ctx& ctx, const std::string& type) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(ctx.emitter.journal, {type}));
  // Blank lines are skipped because parsing an empty text would throw.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line)["data"]);
  return out;
}

// A claim that is not live counts as no holder at all, even if a record of it is left. That makes
// `!claim_holder(s)` the test for a claim that was given back.
std::optional<std::string> claim_holder(const std::string& session) {
  auto [st, rec] = claims::status("session:" + session, std::nullopt);
  if (st != claims::ClaimState::Live || !rec) return std::nullopt;
  return rec->holder;
}

// What the lane's early-report hook saw when it was called.
struct FlushSeen {
  std::string session, name;
  bool row_written = false;
  size_t births = 0;
};
// The hook is a plain function with nothing captured, so its findings have to go into a variable
// outside the tests. A test that reads it clears it first, or it would count calls from an earlier
// test.
std::vector<FlushSeen> flushes;

// Takes its picture during the call. Looking at the registry and the journal only after the spawn
// had returned would show both the row and the birth, and say nothing about which came before the
// hook.
void record_flush(const daemon::Ctx& ctx, const std::string& session, const std::string& name) {
  auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
  flushes.push_back({session, name, reg && reg->find(name), journaled(ctx, "agent_spawned").size()});
}

// Polls until `done` holds, for about 30 seconds at the longest. The condition is tried before the
// clock is looked at, so it runs at least once, and one that already holds returns without a
// sleep.
template <class F>
bool settled_by(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Follows one worker through its whole life. The steps build on each other: the second spawn is
// only refused while the first worker lives, so the shutdown has to come last.
TEST(ClaudeStreamLane, a_spawn_starts_proves_and_records_a_worker_that_carries_turns_until_shut_down) {
  auto ctx = stream_ctx();
  ctx.flush_early_reports = &record_flush;
  flushes.clear();
  ::setenv("JIV_FAKE_DIR", (testing::tree() / "fake").c_str(), 1);
  auto r = handle_spawn(ctx, spawn("alpha-1", "S7", Json{{"node", "n-9"}}));
  ASSERT_TRUE(r.result) << (r.error ? r.error->text : "");
  // Comparing the whole text also pins the order of the keys and rules out further ones. The short
  // id is not the name: alpha-1 gives alpha1, and the socket, the log path and the claim holder
  // below are all built from the short form.
  EXPECT_EQ(r.result->dump(), R"({"short_id":"alpha1","harness":"claude","status":"live","lane":"stream"})");

  auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
  ASSERT_TRUE(reg);
  const auto* row = reg->find("alpha-1");
  // The fields below are read through this pointer, so a missing row must end the test here.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->short_id, "alpha1");
  EXPECT_EQ(row->harness, "claude");
  EXPECT_EQ(row->harness_session_id, "S7");
  EXPECT_EQ(row->status, state::AgentStatus::Live);
  EXPECT_EQ(row->host_mode, "interactive");
  EXPECT_EQ(row->origin, "spawn");
  EXPECT_EQ(row->node, "n-9");
  EXPECT_EQ(row->log_path, paths::timeline_jsonl(ctx.home, "alpha1")->string());
  ASSERT_TRUE(row->pid && row->pid_start_time);
  // A pid can be reused by another process. Reading the start time again from the running process
  // and finding the recorded one shows that the pid still means the process that was recorded.
  EXPECT_EQ(process_proof::process_start_time(*row->pid), row->pid_start_time) << "the worker itself";
  EXPECT_EQ(claim_holder("S7"), "stream:alpha1");

  auto born = journaled(ctx, "agent_spawned");
  // The exact count matters: a birth told twice would fail here. It is an ASSERT because the lines
  // below index the first element.
  ASSERT_EQ(born.size(), 1u);
  EXPECT_EQ(born[0]["name"], "alpha-1");
  EXPECT_EQ(born[0]["short_id"], "alpha1");
  EXPECT_EQ(born[0]["lane"], "stream");
  EXPECT_EQ(born[0]["session_uuid"], "S7");
  EXPECT_EQ(born[0]["node"], "n-9");
  // Reports the agent sent before its row existed are applied once the row is
  // written and before the birth is told.
  EXPECT_EQ(flushes.size(), 1u);
  // The count above is only an EXPECT and does not stop the test, so an empty vector has to be
  // kept from being indexed.
  if (!flushes.empty()) {
    EXPECT_EQ(flushes[0].session, "S7");
    EXPECT_EQ(flushes[0].name, "alpha-1");
    EXPECT_TRUE(flushes[0].row_written);
    EXPECT_EQ(flushes[0].births, 0u);
  }

  const fs::path sock = *paths::worker_sock(ctx.home, "alpha1");
  auto turn = drive_stream_turn(sock, "hello", 30s);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->reply, "reply to: hello");
  EXPECT_TRUE(turn->receipt);
  EXPECT_FALSE(turn->is_error);

  // A second spawn of the same session is refused while this one lives.
  auto again = handle_spawn(ctx, spawn("beta", "S7"));
  // The second spawn uses a fresh name, beta, so a clash of names cannot be what refuses it; only
  // the shared session S7 can. The text names the row that hosts the session, not the one asked
  // for.
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->text, "session 'S7' is already hosted by live stream thread 'alpha-1'; one writer per session");

  // The call hands back no outcome to check, so the end of the worker is read from its traces: the
  // socket goes, the row turns to Exited and the claim is released. Each is waited for on its own,
  // as they need not happen at the same moment.
  best_effort_worker_shutdown(sock);
  ASSERT_TRUE(settled_by([&] { return !fs::exists(sock); }));
  ASSERT_TRUE(settled_by([&] {
    // The registry is loaded anew in every round, since a copy taken once would never show a later
    // change.
    auto after = daemon::load_registry_offloaded(ctx.home.registry_json());
    return after && after->find("alpha-1") && after->find("alpha-1")->status == state::AgentStatus::Exited;
  }));
  EXPECT_TRUE(settled_by([] { return !claim_holder("S7"); })) << "the worker gives the claim back at its end";
  ::unsetenv("JIV_FAKE_DIR");
}

TEST(ClaudeStreamLane, failures_after_the_claim_give_it_back_and_stop_the_worker) {
  auto ctx = stream_ctx();
  struct Case {
    const char* what;
    Json argv;
    // Without a value the real worker from stream_ctx() is used.
    std::optional<fs::path> worker;
    protocol::ErrorCode code;
    std::string message;
    std::string event, reason;
  };
  const std::vector<Case> cases = {
      // The child is gone while its output stays open, so the worker still serves.
      {"the child exits at once", Json::array({"sh", "-c", "sleep 3 & exit 4"}), std::nullopt, protocol::ErrorCode::spawn_failed,
       "claude --resume child exited before adoption (bad/expired session id, auth failure, or dead cwd)",
       "agent_create_no_session", "resume_child_exited"},
      {"no worker program", stand_in_argv("S8"), testing::tree() / "no-worker", protocol::ErrorCode::spawn_failed,
       "could not launch stream worker: No such file or directory", "agent_spawn_failed", "binary_not_found"},
  };
  int n = 0;
  flushes.clear();
  for (const auto& c : cases) {
    // Every case gets a context of its own, so the worker path that one case replaces does not
    // carry over to the next.
    auto local = stream_ctx();
    local.flush_early_reports = &record_flush;
    if (c.worker) local.options.worker_bin = *c.worker;
    // A child that exits at once may still be running when the lane asks, on a
    // loaded machine, and is then rightly adopted: that attempt is shut down
    // and another made, under a session of its own.
    std::string name, session;
    protocol::Response r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      // The counter runs on across attempts and cases, giving fail1 with S8-1, then fail2 with
      // S8-2. No attempt can then be refused because of a name or session that an earlier one left
      // behind.
      name = "fail" + std::to_string(++n);
      session = "S8-" + std::to_string(n);
      r = handle_spawn(local, spawn(name, session, Json{{"argv", c.argv}}));
      if (r.error) break;
      // These names hold no hyphen and equal their short ids, so the name can be used directly to
      // find the socket.
      const auto adopted = *paths::worker_sock(local.home, name);
      best_effort_worker_shutdown(adopted);
      ASSERT_TRUE(settled_by([&] { return !fs::exists(adopted); })) << c.what;
      flushes.clear();  // the adopted attempt's own reports
    }
    // Also fails when all 20 attempts were adopted, since `r` then still holds the last success.
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->code, c.code) << c.what;
    EXPECT_EQ(r.error->text, c.message) << c.what;
    auto ev = journaled(local, c.event);
    ASSERT_FALSE(ev.empty()) << c.what;
    EXPECT_EQ(ev.back()["reason"], c.reason) << c.what;
    // The error may reach the caller before the worker has fully stopped, so the claim and the
    // socket are waited for instead of being looked at once.
    EXPECT_TRUE(settled_by([&] { return !claim_holder(session); })) << c.what;
    auto sock = *paths::worker_sock(local.home, name);
    EXPECT_TRUE(settled_by([&] { return !fs::exists(sock); })) << c.what;
    auto reg = daemon::load_registry_offloaded(local.home.registry_json());
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->find(name)) << c.what;
  }
  EXPECT_TRUE(flushes.empty()) << "a spawn that wrote no row has no reports to apply";
}

// Sets up one obstacle for each check that comes before the worker: a claim on S9 held by someone
// else and an exited row named taken. The blank session needs no setup.
TEST(ClaudeStreamLane, refusals_before_the_worker_starts) {
  auto ctx = stream_ctx();
  auto held = claims::acquire_with_session_witness("session:S9", "someone-else", claims::AcquireOpts{}, nullptr);
  ASSERT_TRUE(held.acquired());
  ASSERT_TRUE(daemon::update_registry_offloaded(ctx.home.registry_json(), [](state::Registry& reg) {
    // The row sits on S10 while the request for this name asks for S11, so only the name can
    // clash.
    auto e = state::RegistryEntry::make(std::string("S10"), state::Lineage{});
    e.name = "taken";
    e.short_id = "taken";
    e.harness = "claude";
    e.status = state::AgentStatus::Exited;
    reg.agents.push_back(e);
  }));
  struct Case {
    const char* what;
    protocol::Request req;
    protocol::ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank session", spawn("x1", "   "), protocol::ErrorCode::invalid_params,
       "claude has no fresh interactive host; adopt an idle session: `jiv agents promote <name> --from "
       "<session-uuid> --provider claude`"},
      {"name taken even by an exited row", spawn("taken", "S11"), protocol::ErrorCode::agent_exists,
       "agent taken already exists (short_id=taken); use `jiv agents rm` first"},
      {"claim held", spawn("x2", "S9"), protocol::ErrorCode::invalid_params,
       "session 'S9' is held by another writer (someone-else); refusing to double-adopt"},
  };
  for (const auto& c : cases) {
    auto r = handle_spawn(ctx, c.req);
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->code, c.code) << c.what;
    EXPECT_EQ(r.error->text, c.message) << c.what;
  }
  // A refused spawn must leave the other writer's claim as it was, neither taken over nor
  // released.
  EXPECT_EQ(claim_holder("S9"), "someone-else");
  EXPECT_TRUE(paths::scan_worker_sockets(ctx.home).empty()) << "no worker was started";
}

TEST(ClaudeStreamLane, an_ended_row_passes_the_early_checks_and_the_registry_write_decides) {
  testing::EnvScope fake("JIV_FAKE_DIR", (testing::tree() / "fake").string());
  auto ctx = stream_ctx();
  ASSERT_TRUE(daemon::update_registry_offloaded(ctx.home.registry_json(), [](state::Registry& reg) {
    auto e = state::RegistryEntry::make(std::string("S12"), state::Lineage{});
    e.name = "before";
    e.short_id = "before";
    e.harness = "claude";
    // The row has ended, so nothing hosts S12 any more, but it still occupies the session in the
    // registry. Its name differs from gamma, which leaves the session as the only clash.
    e.status = state::AgentStatus::Orphaned;
    reg.agents.push_back(e);
  }));
  // Not refused as hosted; the registry keeps one row per session, so the write
  // refuses, and the started worker is stopped and the claim given back.
  auto r = handle_spawn(ctx, spawn("gamma", "S12"));
  ASSERT_TRUE(r.error);
  // rfind with position 0 tests for a prefix. The text after it comes from the registry and is
  // left open.
  EXPECT_EQ(r.error->text.rfind("registry write: ", 0), 0u) << r.error->text;
  auto ev = journaled(ctx, "agent_spawn_failed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["reason"], "registry_write_failed");
  EXPECT_EQ(ev.back()["short_id"], "gamma");
  EXPECT_TRUE(settled_by([&] { return !fs::exists(*paths::worker_sock(ctx.home, "gamma")); }));
  EXPECT_TRUE(settled_by([] { return !claim_holder("S12"); }));

  // A session id with spaces around it is used as given.
  auto d = handle_spawn(ctx, spawn("delta", " S13 "));
  ASSERT_TRUE(d.result) << (d.error ? d.error->text : "");
  auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
  ASSERT_TRUE(reg && reg->find("delta"));
  // Only a session made up wholly of blanks is refused, as the refusals test shows with three
  // spaces. Here the spaces must survive in both the row and the claim key, or the two would name
  // different sessions.
  EXPECT_EQ(reg->find("delta")->harness_session_id, " S13 ");
  EXPECT_EQ(claim_holder(" S13 "), "stream:delta");
  const fs::path sock = *paths::worker_sock(ctx.home, "delta");
  best_effort_worker_shutdown(sock);
  EXPECT_TRUE(settled_by([&] { return !fs::exists(sock); }));
}

TEST(ClaudeStreamEntry, command_lines_of_the_child_and_the_worker) {
  EXPECT_EQ(claude_stream_json_resume_argv("S"),
            (std::vector<std::string>{"claude", "-p", "--resume", "S", "--input-format", "stream-json",
                                      "--output-format", "stream-json", "--include-partial-messages",
                                      "--replay-user-messages"}));
  // An empty child command still leaves the closing "--", which divides the worker's own flags
  // from the command of the child.
  auto w = claude_stream_worker_args("a1", "/h", "/w", "S", "stream:a1", {});
  EXPECT_EQ(w, (std::vector<std::string>{"--stream", "--short-id", "a1", "--home", "/h", "--cwd", "/w",
                                         "--session-uuid", "S", "--holder", "stream:a1", "--"}));
  EXPECT_EQ(claude_stream_worker_args("a1", "/h", "/w", "S", "stream:a1", {"claude", "-p"}).back(), "-p");
}

TEST(ClaudeStreamEntry, the_latest_claude_row_on_the_session_decides_the_child) {
  // Every row is on session S, so the cases differ only in harness, route, account, model and
  // order.
  auto row = [](const char* name, const char* harness, std::optional<std::string> route,
                std::optional<std::string> account, std::optional<std::string> model) {
    auto e = state::RegistryEntry::make(std::string("S"), state::Lineage{});
    e.name = name;
    e.harness = harness;
    e.route_settings_path = route;
    e.launch_account = account;
    e.model = model;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<state::RegistryEntry> rows;
    // The prefix "model " selects the branch in the loop below: "model m1" expects a command with
    // --model m1, and any other text is the exact refusal.
    std::string want;  // the refusal, or "model <m>"
  };
  // In the case of the later row, the older one has a route that would be refused by itself.
  // Getting m2 therefore shows that the older row is passed over entirely, not merged with the
  // newer one.
  const std::vector<Case> cases = {
      {"a recorded route", {row("r", "claude", "/routes/x.json", std::nullopt, "m1")},
       "r runs on a recorded route that the adopt lane cannot carry; resume it with jiv agents resume r, which "
       "restores the route"},
      {"a named account", {row("a", "claude", std::nullopt, "work", "m1")},
       "a launched on account work, which the adopt lane cannot carry; resume it with jiv agents resume a"},
      {"the default account is none", {row("d", "claude", std::nullopt, "default", "m1")}, "model m1"},
      {"the later row wins", {row("old", "claude", "/r.json", std::nullopt, "m1"), row("new", "claude", std::nullopt, std::nullopt, "m2")},
       "model m2"},
      {"a codex row is not read", {row("c", "codex", "/r.json", std::nullopt, "m1"), row("k", "claude", std::nullopt, std::nullopt, "m3")},
       "model m3"},
  };
  for (const auto& c : cases) {
    state::Registry reg;
    reg.agents = c.rows;
    auto argv = stream_child_argv("S", reg);
    if (c.want.rfind("model ", 0) == 0) {
      ASSERT_TRUE(argv) << c.what << ": " << argv.error();
      auto at = std::find(argv->begin(), argv->end(), "--model");
      ASSERT_NE(at, argv->end()) << c.what;
      EXPECT_EQ(at[1], c.want.substr(6)) << c.what;
      EXPECT_EQ(std::count(argv->begin(), argv->end(), "--model"), 1) << c.what;
      // The plain resume command has exactly ten elements, so this checks that the model is added
      // behind it and changes nothing in it.
      EXPECT_EQ(std::vector<std::string>(argv->begin(), argv->begin() + 10), claude_stream_json_resume_argv("S"));
    } else {
      ASSERT_FALSE(argv) << c.what;
      EXPECT_EQ(argv.error(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace jiv::lanes
