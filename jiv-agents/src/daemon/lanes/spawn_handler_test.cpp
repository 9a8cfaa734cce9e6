#include "daemon/lanes/spawn_handler.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/codex_thread_lane.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "daemon/lanes/thread_actors.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The home is read from the environment at the time of the call, and the journal path is derived
// from it. The actor table is put in place before the context is moved into its wrapper, because
// tests reach the actors through `ctx.thread_actors`.
lane_testing::SettledCtx make_ctx() {
  auto home = paths::AgentsHome::from_env();
  daemon::Ctx ctx{std::nullopt, home, daemon::Emitter{home.events_jsonl(), "daemon"}, {}, std::nullopt, {}, nullptr};
  ctx.options.notify_on_blocked = false;
  ctx.thread_actors = std::make_shared<daemon::ThreadActorTable>();
  return lane_testing::SettledCtx(std::move(ctx));
}

// The fixed id 7 lets a test check that a reply carries the id of its request.
protocol::Request spawn_req(Json params) {
  protocol::Request r;
  r.id = 7;
  r.method = "agent.spawn";
  r.params = std::move(params);
  return r;
}

// Gives the `data` object of each journal line of one type. Empty lines are skipped because
// `Json::parse` throws on them.
std::vector<Json> events(const daemon::Ctx& ctx, const std::string& type) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(ctx.emitter.journal, {type}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line)["data"]);
  return out;
}

// The cases share one context, so the events of earlier cases stay in the journal and each case
// has to compare against the count before its own call.
TEST(SpawnHandler, refusals_name_their_fix_and_journal_a_reason_when_a_spawn_was_meant) {
  auto ctx = make_ctx();
  const std::string dir = testing::tree().string();
  testing::write_file(testing::tree() / "file", "x");
  struct Case {
    const char* name;
    Json params;
    protocol::ErrorCode code;
    std::string message;
    std::string reason;  // the agent_spawn_failed reason; empty: no event
  };
  // The reason `*` stands for "the same text as the reply message". In these literals a list of
  // key and value pairs becomes a JSON object, while `{"-c", "sandbox_mode=..."}` stays an array
  // of two strings, since its elements are not pairs. The directory cases ask for substrate
  // `thread` but are refused before any routing.
  const std::vector<Case> cases = {
      {"no name", {{"cwd", dir}}, protocol::ErrorCode::invalid_params, "missing `name`", ""},
      {"leading apostrophe",
       {{"name", "'a"}, {"cwd", dir}},
       protocol::ErrorCode::invalid_params,
       "name must be 1-64 chars of [A-Za-z0-9_'-]",
       ""},
      {"65 letters",
       {{"name", std::string(65, 'a')}, {"cwd", dir}},
       protocol::ErrorCode::invalid_params,
       "name must be 1-64 chars of [A-Za-z0-9_'-]",
       ""},
      {"no cwd",
       {{"name", "a"}, {"substrate", "thread"}},
       protocol::ErrorCode::invalid_params,
       "missing `cwd`: pass the agent's working directory (an existing directory) as `cwd`",
       "cwd_missing"},
      {"empty cwd",
       {{"name", "a"}, {"cwd", ""}, {"substrate", "thread"}},
       protocol::ErrorCode::invalid_params,
       "`cwd` is empty: pass the agent's working directory (an existing directory)",
       "cwd_empty"},
      {"cwd is a file",
       {{"name", "a"}, {"cwd", dir + "/file"}, {"substrate", "thread"}},
       protocol::ErrorCode::invalid_params,
       "cwd " + dir + "/file is not an existing directory: pass the agent's working directory",
       "cwd_not_a_directory"},
      {"owner without origin",
       {{"name", "a"}, {"cwd", dir}, {"owner", {{"kind", "operator"}, {"tty", "t"}}}},
       protocol::ErrorCode::invalid_params,
       "origin and owner must arrive together on the spawn request",
       ""},
      {"pane hosting retired",
       {{"name", "a"}, {"cwd", dir}, {"host_mode", "interactive"}, {"provider", "codex"}},
       protocol::ErrorCode::invalid_params,
       "daemon PTY hosting was retired at G4 : spawn a mux-hosted agent pane with `jiv agents spawn --substrate "
       "pane`, or use `--substrate bg|headless`. The daemon serves only claude stream-json adoption "
       "(host_mode=interactive, mode=stream_json).",
       "daemon_pty_hosting_retired"},
      {"claude stream lane without a session",
       {{"name", "a"}, {"cwd", dir}, {"host_mode", "interactive"}, {"provider", "claude"}},
       protocol::ErrorCode::invalid_params,
       "claude has no fresh interactive host; adopt an idle session: `jiv agents promote <name> --from "
       "<session-uuid> --provider claude`",
       "claude_host_needs_from"},
      {"role level out of range",
       {{"name", "a"}, {"cwd", dir}, {"substrate", "thread"}, {"role_level", 3}, {"role_scope", "s"}},
       protocol::ErrorCode::invalid_params,
       "role_level must be an integer 0..=2",
       "role_level must be an integer 0..=2"},
      {"a harness flag the thread lane does not carry",
       {{"name", "a"},
        {"cwd", dir},
        {"substrate", "thread"},
        {"harness_args", {"--dangerously-bypass-approvals-and-sandbox"}}},
       protocol::ErrorCode::invalid_params,
       "harness token \"--dangerously-bypass-approvals-and-sandbox\" is not one the codex thread lane carries "
       "(-c/--config key=value, --add-dir dir); the spawn front door owns the -- fence and should have routed it to "
       "the pane",
       "*"},
      {"a -c override that widens the sandbox",
       {{"name", "a"},
        {"cwd", dir},
        {"substrate", "thread"},
        {"harness_args", {"-c", "sandbox_mode=danger-full-access"}}},
       protocol::ErrorCode::invalid_params,
       "harness_args -c sandbox_mode=danger-full-access conflicts with the thread's sandbox posture "
       "(workspace-write, never); choose the posture with `permission_mode` or `yolo`, and writable directories "
       "with `state_dirs` or --add-dir",
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = events(ctx, "agent_spawn_failed").size();
    auto r = handle_spawn(ctx, spawn_req(c.params));
    EXPECT_EQ(r.id, 7u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message(), c.message);
    auto after = events(ctx, "agent_spawn_failed");
    // An empty reason is checked too: the count must not move, so a stray event for a request
    // without a usable name would fail here.
    if (c.reason.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      // The count is asserted first, which also guarantees that `back()` has an element to return.
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back()["reason"], c.reason == "*" ? c.message : c.reason);
    }
  }
  // No refusal made anything: no row, no actor.
  EXPECT_TRUE(ctx.thread_actors->names().empty());
}

TEST(SpawnHandler, a_thread_spawn_for_a_harness_without_a_daemon_thread_is_refused_by_its_contract_row) {
  auto ctx = make_ctx();
  auto r = handle_spawn(
      ctx,
      spawn_req({{"name", "c"}, {"cwd", testing::tree().string()}, {"substrate", "thread"}, {"provider", "claude"}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params);
  // `rfind(text, 0) == 0` is a test for "starts with". Only the start is fixed here, because the
  // rest of the sentence depends on the lane that the contract gives claude.
  EXPECT_EQ(r.error->message().rfind("thread spawn refused: harness claude ", 0), 0u) << r.error->message();
  auto failed = events(ctx, "agent_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["substrate"], "thread");
  EXPECT_EQ(failed[0]["provider"], "claude");
}

TEST(SpawnHandler, roles_need_both_halves_and_a_small_level) {
  // A scope of blanks counts as no scope, so alone it means no role. A null level still counts as
  // a level given, hence "a level with no scope". The text `"1"` is refused although it reads as a
  // number in range.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "none"},
      {{{"role_scope", "   "}}, "none"},
      {{{"role_scope", " team-a "}, {"role_level", 1}}, "1 team-a"},
      {{{"role_scope", "s"}}, "a role needs both role_level and role_scope; got a scope with no level"},
      {{{"role_level", 1}}, "a role needs both role_level and role_scope; got a level with no scope"},
      {{{"role_level", nullptr}}, "a role needs both role_level and role_scope; got a level with no scope"},
      {{{"role_level", 3}, {"role_scope", "s"}}, "role_level must be an integer 0..=2"},
      {{{"role_level", -1}, {"role_scope", "s"}}, "role_level must be an integer 0..=2"},
      {{{"role_level", "1"}, {"role_scope", "s"}}, "role_level must be an integer 0..=2"},
  };
  for (const auto& [params, want] : cases) {
    auto r = role_from_params(params);
    // Folds the three outcomes into one comparable text: the error, `none` for no role, or level
    // and scope. The scope ` team-a ` with level 1 becomes `1 team-a`, which also shows that the
    // scope is trimmed.
    std::string got = !r ? r.error() : (!*r ? "none" : std::to_string((*r)->level) + " " + (*r)->scope);
    EXPECT_EQ(got, want) << params.dump();
  }
}

TEST(SpawnHandler, the_recovery_blocker_is_the_first_unfinished_recovery_node) {
  auto rows = [](const char* text) {
    std::vector<Json> out;
    for (auto& v : Json::parse(text)) out.push_back(v);
    return out;
  };
  const char* slug = "codex-turn-that-ends-error-is";
  (void)slug;
  EXPECT_EQ(codex_lead_recovery_blocker(rows(R"([{"id":"n1","slug":"other"}])")), std::nullopt);
  // A status of `done` clears n1 and a merge status of `merged` clears n2. Being archived does not
  // clear n3, so it is the blocker.
  EXPECT_EQ(codex_lead_recovery_blocker(rows(
                R"([{"id":"n1","slug":"codex-turn-that-ends-error-is","status":"done"},
                    {"id":"n2","slug":"codex-turn-that-ends-error-is","merge_status":"merged"},
                    {"id":"n3","slug":"codex-turn-that-ends-error-is","status":"open","archived":true}])")),
            "n3");
  // The first matching node has a number for its id. The expected answer is nothing, not the later
  // n4.
  EXPECT_EQ(codex_lead_recovery_blocker(rows(R"([{"id":5,"slug":"codex-turn-that-ends-error-is"},
                                                  {"id":"n4","slug":"codex-turn-that-ends-error-is"}])")),
            std::nullopt);
}

TEST(SpawnHandler, a_target_spawn_outside_the_canonical_checkout_keeps_the_handlers_directory) {
  auto dir = testing::tree().string();
  // All three calls give the directory back unchanged: a target command with a node, one with an
  // empty node, and text that has no command prefix.
  EXPECT_EQ(resolve_target_cwd(dir, std::string("n1"), "/jiv:target go").value(), dir);
  EXPECT_EQ(resolve_target_cwd(dir, std::string(""), "/target go").value(), dir);
  EXPECT_EQ(resolve_target_cwd(dir, std::string("n1"), "target go").value(), dir);
  // This directory is never created. The answer has to be an error that names the node and the
  // path, not a fallback to some other directory.
  auto gone = resolve_target_cwd(dir + "/missing", std::string("n1"), "$target");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "node n1: target worktree disappeared before thread start: " + dir + "/missing");
}

TEST(SpawnHandler, sandbox_overrides_may_repeat_the_posture_but_never_widen_it) {
  const codex_posture::CodexPosture ws{};
  // A value equal to the default posture passes and a different one is refused. Writable roots are
  // refused both as a dotted key and as a nested object, so neither spelling gets past the check.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"sandbox_mode":"workspace-write","approval_policy":"never","model_reasoning_summary":"auto"})", true},
      {R"({"sandbox_mode":"danger-full-access"})", false},
      {R"({"approval_policy":"on-request"})", false},
      {R"({"sandbox_workspace_write.writable_roots":["/"]})", false},
      {R"({"sandbox_workspace_write":{"writable_roots":["/"]}})", false},
      {R"({"sandbox_workspace_write.network_access":true})", true},
  };
  for (auto [config, allowed] : cases)
    EXPECT_EQ(check_sandbox_overrides(Json::parse(config), ws).has_value(), allowed) << config;
}

// The Codex stand-in program as the app-server, its turns held until interrupted.
struct FakeCodex {
  fs::path fake = testing::tree() / "fake-codex";
  testing::EnvScope env{{{"JIV_CODEX_BIN", testing::fake_bin("codex").string()},
                         {"JIV_FAKE_DIR", (testing::tree() / "fake-codex").string()},
                         {"CODEX_HOME", std::nullopt},
                         {"FAKE_CODEX_TURNS", "hold"},
                         {"FAKE_CODEX_DAEMON_LIFETIME_MS", "60000"},
                         {"JIV_TEST_HERMETIC", "1"}}};
  FakeCodex() { fs::create_directories(fake); }
  // A destructor's body runs before the members are destroyed, so `env` is still in force when the
  // stop command runs.
  ~FakeCodex() { testing::run({testing::fake_bin("codex").string(), "app-server", "daemon", "stop"}); }
  // Reads the whole log again on each pass, up to 2000 times with 5 ms between, which is at least
  // 10 seconds. On a timeout it returns what there is, so the caller has to check the size before
  // indexing.
  std::vector<Json> requests(size_t want) {
    std::vector<Json> out;
    for (int i = 0; i < 2000; ++i) {
      out.clear();
      std::ifstream in(fake / "app-server-requests.jsonl");
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
};

TEST(SpawnHandler, a_thread_spawn_files_its_actor_and_a_steer_and_an_interrupt_reach_the_thread) {
  FakeCodex codex;
  auto ctx = make_ctx();
  auto work = testing::tree() / "work";
  fs::create_directories(work);
  // A repository: the thread is filed under the project the app-server makes for it.
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", work.string(), "init", "-q"}).exit_code, 0);
  // The blank `account` is expected to be filed as `default`, whereas the blanks at the start of
  // `message` must survive. Provider, model, effort and the `-c` pair are each looked for again in
  // the row or in the requests sent.
  auto r = handle_spawn(ctx, spawn_req({{"name", "w1"},
                                        {"cwd", work.string()},
                                        {"substrate", "thread"},
                                        {"provider", "codex"},
                                        {"model", "gpt-5"},
                                        {"effort", "high"},
                                        {"message", "  build it"},
                                        {"account", "  "},
                                        {"harness_args", {"-c", "model_reasoning_summary=auto"}}}));
  ASSERT_TRUE(r.result) << (r.error ? r.error->message() : "");
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(
      r.result->dump(),
      R"({"short_id":"","harness":"codex","harness_session_id":"thr-app-1","session_id":"thr-app-1","status":"live","lane":"thread"})");

  // Loads the registry from its file, so the checks below cover what was saved.
  auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
  ASSERT_OK(reg);
  ASSERT_EQ(reg->agents.size(), 1u);
  const auto& row = reg->agents[0];
  EXPECT_EQ(row.name, "w1");
  EXPECT_EQ(row.harness, "codex");
  EXPECT_EQ(row.harness_session_id, "thr-app-1");
  // The reply gives the thread id under both names, but the row keeps it only as
  // `harness_session_id`.
  EXPECT_EQ(row.session_id, std::nullopt);
  EXPECT_EQ(row.host_mode, "interactive");
  EXPECT_EQ(row.substrate, "thread");
  EXPECT_EQ(row.model, "gpt-5");
  EXPECT_EQ(row.requested_effort, "high");
  EXPECT_EQ(row.account_record_id, "default");
  EXPECT_EQ(row.sandbox_posture, "workspace-write");
  EXPECT_EQ(row.resolved_sandbox, "workspaceWrite");
  EXPECT_EQ(row.turn_policy_source, "resolved");
  // The request has neither provenance nor `spawned_by_session`, the case in which
  // `lineage_from_request` sets this text.
  EXPECT_EQ(row.lineage_reason, "daemon mint: spawn request carried no parent edge");
  EXPECT_EQ(row.harness_args, (std::vector<std::string>{"-c", "model_reasoning_summary=auto"}));
  EXPECT_TRUE(row.jiv_id);

  auto actor = ctx.thread_actors->find("w1");
  ASSERT_TRUE(actor);
  EXPECT_EQ(ctx.thread_actors->find_by_session("thr-app-1")->first, "w1");
  // Four requests are due by now: listing projects, creating one, starting the thread and starting
  // the first turn.
  auto sent = codex.requests(4);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "project/list");
  EXPECT_EQ(sent[1]["method"], "project/create");
  // The project root is sent as a canonical path, while the `agent_spawned` event checked further
  // down keeps the directory as the request spelled it.
  EXPECT_EQ(sent[1]["params"]["roots"][0]["path"], fs::canonical(work).string());
  // Drops the two project requests, so that index 0 is the thread start and index 1 the turn
  // start.
  sent.erase(sent.begin(), sent.begin() + 2);
  EXPECT_EQ(sent[0]["method"], "thread/start");
  EXPECT_EQ(sent[0]["params"]["projectId"], "proj-1");
  EXPECT_EQ(sent[0]["params"]["model"], "gpt-5");
  // The argument pair `-c`, `model_reasoning_summary=auto` arrives as a member of a config object.
  EXPECT_EQ(sent[0]["params"]["config"].dump(), R"({"model_reasoning_summary":"auto"})");
  EXPECT_EQ(sent[1]["method"], "turn/start");
  EXPECT_EQ(sent[1]["params"]["input"][0]["text"], "  build it");  // the seed goes as it came
  EXPECT_EQ(sent[1]["params"]["effort"], "high");

  // The turn id may appear only after the spawn has returned, and the steer below is expected to
  // join that turn. The wait is bounded at 20000 steps of 1 ms; if no id comes, the next check
  // fails.
  for (int i = 0; i < 20000 && !actor->current_turn_id(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(actor->current_turn_id(), "turn-1");
  std::promise<Result<std::string, std::string>> accept;
  // The future has to be taken before the promise is moved into the call below.
  auto accepted = accept.get_future();
  ASSERT_OK_AND_ASSIGN(auto steer_reply, actor->submit_with_accept("and test it", std::move(accept)));
  EXPECT_EQ(accepted.get().value_or("?"), "turn-1");
  ASSERT_OK_AND_ASSIGN(auto out, actor->interrupt());
  EXPECT_EQ(out.kind, InterruptOutcome::Kind::Ended);
  ASSERT_TRUE(out.receipt);
  EXPECT_EQ(out.receipt->status, "interrupted");
  auto w = wait_turn(steer_reply, 20000ms);
  EXPECT_EQ(w.kind, TurnWait::Kind::Receipt);
  sent = codex.requests(6);
  // Two project requests, the thread start, the turn start, the steer and the interrupt make
  // exactly six, so an extra request would fail here.
  ASSERT_EQ(sent.size(), 6u);
  // With the project requests dropped again, the steer is at index 2 and the interrupt at index 3.
  sent.erase(sent.begin(), sent.begin() + 2);
  EXPECT_EQ(sent[2]["method"], "turn/steer");
  EXPECT_EQ(sent[2]["params"]["expectedTurnId"], "turn-1");
  EXPECT_EQ(sent[3]["method"], "turn/interrupt");
  EXPECT_EQ(sent[3]["params"]["turnId"], "turn-1");

  auto born = events(ctx, "agent_spawned");
  ASSERT_EQ(born.size(), 1u);
  EXPECT_EQ(born[0]["harness_session_id"], "thr-app-1");
  EXPECT_EQ(born[0]["cwd"], work.string());
  EXPECT_EQ(born[0]["node"], nullptr);

  // The same name again: refused before anything is written or filed.
  auto again = handle_spawn(ctx, spawn_req({{"name", "w1"}, {"cwd", work.string()}, {"substrate", "thread"}}));
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, protocol::ErrorCode::agent_exists);
  // The id `thr-app-2` shows that the app-server had already handed out a second thread when the
  // name was refused. The table must still hold the first actor.
  EXPECT_EQ(again.error->message(), "agent w1 or Codex thread thr-app-2 already exists");
  EXPECT_EQ(ctx.thread_actors->find("w1"), actor);
  ASSERT_OK(actor->shutdown());
}

TEST(SpawnHandler, an_app_server_that_is_not_there_fails_the_spawn_and_records_no_row) {
  FakeCodex codex;
  // No program to start the app-server with.
  testing::EnvScope dead(
      std::map<std::string, std::optional<std::string>>{{"JIV_CODEX_BIN", (testing::tree() / "no-codex").string()}});
  auto ctx = make_ctx();
  auto r = handle_spawn(ctx, spawn_req({{"name", "w2"}, {"cwd", testing::tree().string()}, {"substrate", "thread"}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::spawn_failed);
  EXPECT_EQ(r.error->message().rfind("codex app-server daemon unavailable: ", 0), 0u) << r.error->message();
  auto failed = events(ctx, "agent_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lane"], "thread");
  EXPECT_EQ(failed[0]["reason"], r.error->message());
  // An absent row must show as a registry that loads and is empty, not as a failed load.
  auto reg = daemon::load_registry_offloaded(ctx.home.registry_json());
  ASSERT_OK(reg);
  EXPECT_TRUE(reg->agents.empty());
}

TEST(ThreadActorTable, a_conditional_insert_checks_under_the_lock_and_files_nothing_when_the_row_is_gone) {
  daemon::ThreadActorTable table;
  // Null actors are enough here, because the table is tested only on names, on the answer of the
  // condition and on pointer equality.
  EXPECT_FALSE(table.insert_if("a", nullptr, [] { return false; }));
  EXPECT_TRUE(table.names().empty());
  EXPECT_TRUE(table.insert_if("a", nullptr, [] { return true; }));
  EXPECT_EQ(table.names(), std::vector<std::string>{"a"});
  // The name has to match as well as the pointer: `b` was never filed, so its null does not count
  // as the same actor.
  EXPECT_FALSE(table.remove_if_same("b", nullptr));
  EXPECT_TRUE(table.remove_if_same("a", nullptr));
  EXPECT_TRUE(table.names().empty());
}

}  // namespace
}  // namespace jiv::lanes
