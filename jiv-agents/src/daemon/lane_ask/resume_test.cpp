/*
 * Drives the reopening of Codex threads, the asks sent to them and the recovery walk against a
 * scripted app-server on a local socket. A test sets the server's answers, stores registry rows
 * under the test home and builds a context with an empty actor table. It then checks the returned
 * value, the stored row, the event journal or the requests the server received. A hook that runs
 * before the resume reply lets a test change the registry in the middle of a reopen.
 */
#include "daemon/lane_ask/thread_resume.h"

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/ask.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lane_ask/thread_ops.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "daemon/lanes/thread_actors.h"
#include "daemon/lanes/turn_recovery.h"
#include "daemon/probes/codex_thread_end.h"
#include "fakes/codex_app_server.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/update.h"

namespace jiv::lane_ask {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using testing::tree;
using OJson = nlohmann::ordered_json;

// Stands for a full session id: the resume refuses "short", and the recovery passes over a row
// that holds "12345678".
constexpr const char* kThread = "thr-0123456789";
// The thread id the app-server echoes back: the one the resume asked for.
constexpr const char* kSameThread = "{thread}";

// An app-server whose answers the test sets per method; `{id}` is the request's id.
struct ResumeServer {
  FakeAppServer server{tree() / "app" / "control.sock"};
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  // Runs after a thread/resume request has arrived and before its frames go out. The resuming
  // caller is still waiting for that reply, so what the hook changes is in place when the reopen
  // goes on.
  std::function<void()> before_resume_reply;

  ResumeServer() {
    // Builds the answer to one request: the thread id is read from its params, the frames stored
    // for its method are copied, and the placeholders in them are filled in. A method with no
    // stored answer gets no frames.
    server.set_script([this](const std::string& request, const std::string& method, const std::string& id) {
      // With exceptions turned off, malformed text parses to a discarded value, which is not an
      // object, so the thread id falls back to empty.
      auto req = OJson::parse(request, nullptr, false);
      std::string thread = req.is_object() && req.contains("params") && req["params"].is_object()
                               ? req["params"].value("threadId", "")
                               : "";
      // The handshake is answered with the fixed id "init" before the answers are looked up, so a
      // test need not set it.
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      std::vector<std::string> frames;
      std::function<void()> hook;
      {
        // Frames and hook are copied under the lock, and the hook runs after its release. A hook
        // that waits for a second request, as in the concurrent test, would otherwise keep that
        // request out until its own wait ran down.
        std::lock_guard<std::mutex> lock(mu);
        auto it = answers.find(method);
        if (it != answers.end()) frames = it->second;
        if (method == "thread/resume") hook = before_resume_reply;
      }
      if (hook) hook();
      std::vector<AppFrame> out;
      for (std::string f : frames) {
        // Each marker is replaced until none is left; 4 and 8 are the lengths of {id} and
        // {thread}. With request id 1, "id":{id} becomes "id":1, with no quotes added.
        for (size_t p; (p = f.find("{id}")) != std::string::npos;) f.replace(p, 4, id);
        for (size_t p; (p = f.find("{thread}")) != std::string::npos;) f.replace(p, 8, thread);
        out.push_back(AppFrame::of(f));
      }
      return out;
    });
  }
  // Replaces the method's earlier frames. One request may be given several, which is how a turn's
  // start reply is followed by its completion notice.
  void on(const std::string& method, std::vector<std::string> frames) {
    std::lock_guard<std::mutex> lock(mu);
    answers[method] = std::move(frames);
  }
  void resume_answers(const std::string& thread, const std::string& extra = "") {
    // The extra text lands inside the result, after the thread object, so it has to bring its own
    // leading comma, as in ,"sandbox":{"type":"readOnly"}.
    on("thread/resume",
       {R"({"id":{id},"result":{"thread":{"id":")" + thread + R"(","path":"/r/rollout.jsonl"})" + extra + "}}"});
  }
  std::vector<OJson> sent(const std::string& method) {
    std::vector<OJson> out;
    for (const auto& r : server.received()) {
      auto j = OJson::parse(r, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  internal::ThreadLauncher launcher() {
    // The launcher points back at this server and must not outlive it. Each call makes a new
    // connection, so the server's connection count shows whether a resume got as far as launching.
    return [this](const fs::path& cwd) { return lanes::LaneThread::connect(server.socket(), cwd, std::nullopt); };
  }
};

// The home comes from the environment, as it does in the row helpers, so they share one registry
// and journal. The actor table is new on each call, so no actor carries over from an earlier
// context.
lane_testing::SettledCtx lane_ctx() {
  auto home = paths::AgentsHome::from_env();
  return lane_testing::SettledCtx(daemon::Ctx{std::nullopt, home, daemon::Emitter{home.events_jsonl(), "daemon"},
                                                {}, std::nullopt, {}, std::make_shared<daemon::ThreadActorTable>()});
}

state::RegistryEntry thread_row(const std::string& name = "t") {
  state::RegistryEntry e;
  e.name = name;
  e.harness = "codex";
  e.host_mode = "interactive";
  // Other names get an id built from the name, so that several rows in one registry stay distinct:
  // "ok" gives "thr-ok-0123456789".
  e.harness_session_id = name == "t" ? std::string(kThread) : "thr-" + name + "-0123456789";
  // The resume refuses a row whose cwd does not exist, so the directory is made first. The path is
  // then stored with a space on either side, which the first test expects to be gone from the
  // request.
  fs::create_directories(tree() / "w");
  e.cwd = " " + (tree() / "w").string() + " ";
  e.status = state::AgentStatus::Live;
  return e;
}

void store_rows(const std::vector<state::RegistryEntry>& rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    // Rows are added to those already stored, not put in their place, so a test that loops over
    // cases needs a new name for each.
    for (const auto& e : rows) r.agents.push_back(e);
  });
  // A fatal assertion in a helper returns from the helper alone; the calling test runs on with the
  // failure recorded.
  ASSERT_TRUE(w) << w.error().message();
}

state::RegistryEntry stored_row(const std::string& name) {
  auto reg = daemon::load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg);
  const auto* r = reg ? reg->find(name) : nullptr;
  EXPECT_TRUE(r) << name;
  // A missing row has already been recorded as a failure; the empty entry lets the caller's field
  // checks run without a null pointer.
  return r ? *r : state::RegistryEntry{};
}

std::vector<OJson> journaled(const std::string& type) {
  // Takes the journal text for one event type and keeps the data of each line that parses as an
  // object. Ordered JSON preserves the key order, which the comparisons of dumped text depend on.
  std::istringstream in(event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {type}));
  std::vector<OJson> out;
  for (std::string line; std::getline(in, line);)
    if (auto e = OJson::parse(line, nullptr, false); e.is_object()) out.push_back(e["data"]);
  return out;
}

TEST(ThreadResume, RecordsWhatTheReopenedThreadReported) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_sandbox;
    std::string reply_extra;
    std::vector<std::string> granted;
    std::optional<std::string> permission;
    std::string want_sandbox;
    std::string want_source;
    bool want_event;
  };
  // A stored sandbox that is absent or "unknown" gives way to the type in the reply, and a real
  // one is kept. The event is expected in the two cases where the reply's type was taken. Without
  // a sandbox in the reply the row reads "unknown", and its policy source is "requested" instead
  // of "resolved".
  const Case cases[] = {
      {"absent takes the type",
       std::nullopt,
       R"(,"sandbox":{"type":"workspaceWrite"})",
       {},
       std::nullopt,
       "workspaceWrite",
       "resolved",
       true},
      {"unknown takes the type",
       "unknown",
       R"(,"sandbox":{"type":"readOnly"})",
       {},
       std::nullopt,
       "readOnly",
       "resolved",
       true},
      {"a real value stays",
       "danger-full-access",
       R"(,"sandbox":{"type":"readOnly"})",
       {"/g"},
       std::nullopt,
       "danger-full-access",
       "resolved",
       false},
      {"no sandbox in the reply", "", "", {}, "yolo", "unknown", "requested", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one registry and one journal, so a name of its own (t1 to t4) keeps each
    // case's row and events apart.
    const std::string name = "t" + std::to_string(++n);
    ResumeServer s;
    s.resume_answers(kSameThread, c.reply_extra);
    auto row = thread_row(name);
    row.resolved_sandbox = c.stored_sandbox;
    row.granted_writable_roots = c.granted;
    row.requested_permission_mode = c.permission;
    row.model = "gpt-5";
    store_rows({row});
    auto ctx = lane_ctx();
    auto actor = internal::ensure_codex_thread_handle_with(ctx, row, s.launcher());
    ASSERT_TRUE(actor) << c.name << ": " << actor.error();
    // The returned handle must be the one in the table, since later calls look the actor up there
    // by name.
    EXPECT_EQ(ctx.thread_actors->find(name), *actor) << c.name;
    auto after = stored_row(name);
    EXPECT_EQ(after.resolved_sandbox, c.want_sandbox) << c.name;
    EXPECT_EQ(after.turn_policy_source, c.want_source) << c.name;
    EXPECT_EQ(after.requested_permission_mode, c.permission) << c.name;
    // The granted roots follow the thread's own, each once.
    for (const auto& g : c.granted)
      EXPECT_EQ(std::count(after.granted_writable_roots.begin(), after.granted_writable_roots.end(), g), 1) << c.name;
    std::vector<OJson> ev;
    // Events of earlier cases are still in the journal, so they are filtered by name before the
    // count. In the third case two events are present, for t1 and t2, and the count for t3 is 0.
    for (auto& e : journaled("codex_thread_resumed_without_state_grant"))
      if (e["name"] == name) ev.push_back(e);
    EXPECT_EQ(ev.size(), c.want_event ? 1u : 0u) << c.name;
    if (c.want_event) {
      EXPECT_EQ(ev[0].dump(),
                R"({"name":")" + name + R"(","lane":"thread","session_id":")" + *row.harness_session_id + "\"}");
    }
    auto req = s.sent("thread/resume");
    ASSERT_EQ(req.size(), 1u) << c.name;
    // Numbered requests start at 1 on the connection, because the handshake uses the id "init".
    EXPECT_EQ(req[0]["id"], 1);
    EXPECT_EQ(req[0]["params"]["threadId"], *row.harness_session_id);
    EXPECT_EQ(req[0]["params"]["cwd"], (tree() / "w").string()) << "the cwd is trimmed";
    EXPECT_EQ(req[0]["params"]["model"], "gpt-5");
  }
}

TEST(ThreadResume, ALiveActorIsReturnedWithoutAnyWork) {
  ResumeServer s;
  s.resume_answers(kThread);
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  ASSERT_OK_AND_ASSIGN(auto first, internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  const int connections = s.server.connections();
  // With the directory gone, a second run of the resume checks would be refused. Success below
  // therefore shows that the live actor is found before the cwd is looked at.
  fs::remove_all(tree() / "w");
  ASSERT_OK_AND_ASSIGN(auto again, internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  EXPECT_EQ(first, again);
  EXPECT_EQ(s.server.connections(), connections);
}

TEST(ThreadResume, RefusalsLeaveNoTrace) {
  fs::create_directories(tree() / "w");
  testing::write_file(tree() / "plain-file", "x");
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&)> edit;
    std::string reply_thread;
    std::string refusal;
  };
  const std::string w = (tree() / "w").string();
  const Case cases[] = {
      {"not a thread row", [](auto& e) { e.short_id = "sid1"; }, kSameThread, "agent 'r1' is not a Codex thread"},
      {"identity refused", [](auto& e) { e.harness_session_id = "short"; }, kSameThread,
       "codex thread row 'r2' requires a full harness_session_id, got \"short\""},
      {"cwd is a file", [](auto& e) { e.cwd = (tree() / "plain-file").string(); }, kSameThread,
       "codex thread 'r3' cwd " + (tree() / "plain-file").string() + " no longer exists; resume refused"},
      {"bad harness args", [](auto& e) { e.harness_args = {"--yolo"}; }, kSameThread,
       "codex thread 'r4' stored harness_args refuse to re-parse: harness token \"--yolo\" is not one the codex "
       "thread lane carries (-c/--config key=value, --add-dir dir); the spawn front door owns the -- fence and should "
       "have routed it to the pane"},
      {"another thread answered", [](auto&) {}, "thr-999999999",
       std::string("codex thread 'r5' resume refused: codex app-server protocol: thread/resume returned "
                   "thr-999999999, expected thr-r5-0123456789")},
  };
  int n = 0;
  for (const auto& c : cases) {
    ResumeServer s;
    // The reply carries a sandbox type that an accepted resume would have stored, so the unset
    // field checked below shows that the refusal came before the row was written.
    s.resume_answers(c.reply_thread, R"(,"sandbox":{"type":"readOnly"})");
    const std::string name = "r" + std::to_string(++n);
    auto row = thread_row(name);
    // The edit is made before the row is stored, so the stored row and the argument agree and the
    // refusal comes from the edited field, not from a difference between the two.
    c.edit(row);
    // A row with a short id needs a worker reference the registry accepts; the resume reads only the copy.
    if (row.short_id.empty()) store_rows({row});
    auto ctx = lane_ctx();
    auto r = internal::ensure_codex_thread_handle_with(ctx, row, s.launcher());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
    EXPECT_TRUE(ctx.thread_actors->names().empty()) << c.name;
    EXPECT_TRUE(journaled("codex_thread_resumed_without_state_grant").empty()) << c.name;
    if (row.short_id.empty()) {
      EXPECT_FALSE(stored_row(name).resolved_sandbox) << c.name;
    }
  }
}

TEST(ThreadResume, ConcurrentCallsShareOneActor) {
  ResumeServer s;
  s.resume_answers(kThread);
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  // Both calls miss the table and reopen the thread; the first to install wins.
  std::atomic<int> waiting{0};
  // Holds each reply until both requests have arrived, so neither call can install an actor before
  // the other has missed the table. The wait ends after 200 steps of 10 ms, about two seconds, so
  // a lone request fails the count below and does not hang the test.
  s.before_resume_reply = [&] {
    ++waiting;
    for (int i = 0; i < 200 && waiting.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Both start as errors, so a result that was not assigned fails the check after the joins.
  Result<ActorPtr, std::string> a = Err(std::string()), b = Err(std::string());
  std::thread ta([&] { a = internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()); });
  std::thread tb([&] { b = internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  // Two resumes went out, yet both callers hold the same actor: the call that comes second to
  // install returns the handle already there.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(s.sent("thread/resume").size(), 2u);
  EXPECT_EQ(ctx.thread_actors->names(), (std::vector<std::string>{"t"}));
}

TEST(ThreadResume, ARowThatEndsDuringTheReopenGetsNoActor) {
  ResumeServer s;
  s.resume_answers(kThread);
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  // A stop lands while the app-server is answering.
  s.before_resume_reply = [] {
    (void)state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& reg) {
      // The caller's copy of the row still says live, and the stored one has now ended. The reopen
      // can notice this just by reading the registry again before it installs the actor.
      if (auto* r = reg.find_mut("t")) r->status = state::AgentStatus::Exited;
    });
  };
  auto r = internal::ensure_codex_thread_handle_with(ctx, row, s.launcher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "codex thread 't' changed in the registry while it was resumed; resume abandoned");
  EXPECT_TRUE(ctx.thread_actors->names().empty());
  EXPECT_EQ(stored_row("t").status, state::AgentStatus::Exited);
}

protocol::Request ask_of(daemon::Json params) { return protocol::Request{4, "agent.ask", std::move(params)}; }

TEST(CodexAsk, TheTurnsReceiptIsTheReply) {
  ResumeServer s;
  s.resume_answers(kThread);
  // One request gets two frames, the start reply and then the completion notice, so the turn ends
  // without further input. The ask's reply is the text of the agentMessage item, here "four".
  s.on("turn/start",
       {R"({"id":{id},"result":{"turn":{"id":"turn-7","status":"inProgress"}}})",
        std::string(R"({"method":"turn/completed","params":{"threadId":")") + kThread +
            R"(","turn":{"id":"turn-7","status":"completed","items":[{"type":"agentMessage","text":"four"}]}}})"});
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  ASSERT_OK(internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  auto r = handle_ask(ctx, ask_of({{"name", "t"}, {"message", "two and two?"}}));
  ASSERT_TRUE(r.result) << r.error->text;
  // The object is compared as text, so the order in which the ask sets its keys is part of the
  // check.
  EXPECT_EQ(r.result->dump(), std::string(R"({"reply":"four","backend":"codex-thread","turn_id":"turn-7",)") +
                                  R"("status":"completed","harness_session_id":")" + kThread + "\"}");
  auto turn = s.sent("turn/start");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["params"]["input"][0]["text"], "two and two?");
  // The thread's session id finds the same agent.
  auto by_session = handle_ask(ctx, ask_of({{"name", kThread}, {"message", "again"}}));
  ASSERT_TRUE(by_session.result);
}

TEST(CodexAsk, ATurnStillRunningAnswersInFlight) {
  // Cuts the ask's wait to 50 ms. The script sends no completion, so the wait runs out and the
  // turn id comes from the actor's current turn, not from a receipt.
  testing::EnvScope env(std::map<std::string, std::optional<std::string>>{{"JIV_CODEX_ASK_WAIT_MS", "50"}});
  ResumeServer s;
  s.resume_answers(kThread);
  s.on("turn/start", {R"({"id":{id},"result":{"turn":{"id":"turn-slow","status":"inProgress"}}})"});
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  ASSERT_OK(internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  auto r = handle_ask(ctx, ask_of({{"name", "t"}, {"message", "long job"}}));
  ASSERT_TRUE(r.result) << r.error->text;
  EXPECT_EQ(r.result->dump(), std::string(R"({"reply":null,"backend":"codex-thread","turn_id":"turn-slow",)") +
                                  R"("status":"in_flight","harness_session_id":")" + kThread + "\"}");
}

TEST(CodexAsk, ARefusedTurnStartIsAnInvalidStatus) {
  ResumeServer s;
  s.resume_answers(kThread);
  // The error takes the place of the acceptance, so the ask ends before it waits for a receipt.
  // That path answers invalid_status, while a turn that fails after its acceptance answers
  // internal.
  s.on("turn/start", {R"({"id":{id},"error":{"code":-32000,"message":"thread busy elsewhere"}})"});
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  ASSERT_OK(internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  auto r = handle_ask(ctx, ask_of({{"name", "t"}, {"message", "x"}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_status);
  EXPECT_NE(r.error->text.find("thread busy elsewhere"), std::string::npos) << r.error->text;
}

TEST(TurnRecovery, FailedTurnsPastTheBoundFailTheWaitersAndReportBlocked) {
  ResumeServer s;
  s.resume_answers(kThread);
  s.on("turn/start",
       {R"({"id":{id},"result":{"turn":{"id":"turn-bad","status":"inProgress"}}})",
        std::string(R"({"method":"turn/completed","params":{"threadId":")") + kThread +
            R"(","turn":{"id":"turn-bad","status":"failed","error":{"message":"backend overloaded"}}}})"});
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  // The last argument sets the bound to one failed turn in a row, so the first failure already
  // stops the recovery and the waiting ask gets an error.
  ASSERT_OK(internal::ensure_codex_thread_handle_with(ctx, row, s.launcher(), 1));
  auto r = handle_ask(ctx, ask_of({{"name", "t"}, {"message", "x"}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::internal);
  EXPECT_NE(r.error->text.find("codex turn retry interrupted"), std::string::npos) << r.error->text;
  // The report and the turn's event are written by tasks of their own.
  std::optional<state::InsideLegReport> leg;
  // Polls for about ten seconds at most, 1000 steps of 10 ms, until both writes are seen. Leaving
  // on the report alone could read the journal before its event was there.
  for (int i = 0; i < 1000; ++i) {
    leg = stored_row("t").inside_leg;
    if (leg && leg->state == state::InsideLegState::Blocked && !journaled("codex_turn_error").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->state, state::InsideLegState::Blocked);
  EXPECT_EQ(leg->reason, lanes::recovery_stopped_reason(1));
  // The recovery stopped before any retry turn was started.
  EXPECT_EQ(s.sent("turn/start").size(), 1u);
  EXPECT_EQ(journaled("codex_turn_error").size(), 1u);
}

TEST(ThreadOps, StopAndRemovalReachTheHostedActor) {
  ResumeServer s;
  s.resume_answers(kThread);
  s.on("turn/start", {R"({"id":{id},"result":{"turn":{"id":"turn-run","status":"inProgress"}}})"});
  // The interrupt request is answered first, and the turn's end follows as a second frame. The
  // status in that notice is what how_ended reports below.
  s.on("turn/interrupt",
       {R"({"id":{id},"result":{}})", std::string(R"({"method":"turn/completed","params":{"threadId":")") + kThread +
                                          R"(","turn":{"id":"turn-run","status":"interrupted"}}})"});
  auto row = thread_row();
  store_rows({row});
  auto ctx = lane_ctx();
  // Puts the thread functions behind daemon::codex_thread_ops(), so it has to run before the calls
  // made through it.
  install_codex_thread_ops();
  const auto& ops = daemon::codex_thread_ops();
  EXPECT_FALSE(ops.hosted(ctx, "t"));
  ASSERT_OK_AND_ASSIGN(auto actor, internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  EXPECT_TRUE(ops.hosted(ctx, "t"));
  ASSERT_OK(actor->submit("long work"));
  // The turn id may not be known yet when submit returns. This waits up to five seconds for it, so
  // that the interrupt meets a running turn.
  for (int i = 0; i < 500 && !actor->current_turn_id(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto answer = ops.interrupt(ctx, "t", std::chrono::seconds(20));
  EXPECT_EQ(answer.kind, daemon::InterruptAnswer::Kind::interrupted);
  EXPECT_EQ(answer.how_ended, "interrupted");
  ops.shutdown(ctx, "t");
  // The test still holds its handle after the shutdown, so a message can be tried on the ended
  // actor, which must refuse it.
  EXPECT_FALSE(actor->submit("after the end"));
  ops.remove(ctx, "t");
  EXPECT_FALSE(ops.hosted(ctx, "t"));
  EXPECT_EQ(ops.interrupt(ctx, "t", std::chrono::seconds(1)).kind, daemon::InterruptAnswer::Kind::actor_gone);
}

// Failed does not count as an ended status, so that row is reopened and goes live, while the
// exited row is passed over. The short session id gives no thread identity, so its row is skipped
// before a connection is opened and keeps its status without an error event.
TEST(ThreadRecovery, EachRowEndsLiveOrphanedOrUntouched) {
  ResumeServer s;
  s.resume_answers(kSameThread);
  auto ok = thread_row("ok");
  // Both process fields are filled so that their clearing after a successful reopen can be seen.
  ok.pid = 4242;
  ok.pid_start_time = 99;
  auto failed = thread_row("was-failed");
  failed.status = state::AgentStatus::Failed;
  auto gone = thread_row("gone");
  // This directory is not created, so the row is refused before a request goes out. That leaves
  // two resume requests at the end, for "ok" and "was-failed".
  gone.cwd = (tree() / "deleted").string();
  auto ended = thread_row("ended");
  ended.status = state::AgentStatus::Exited;
  auto short_id = thread_row("short");
  short_id.harness_session_id = "12345678";
  store_rows({ok, failed, gone, ended, short_id});
  auto ctx = lane_ctx();
  internal::recover_codex_threads_with(ctx, s.launcher());

  auto okr = stored_row("ok");
  EXPECT_EQ(okr.status, state::AgentStatus::Live);
  EXPECT_FALSE(okr.pid);
  EXPECT_FALSE(okr.pid_start_time);
  EXPECT_EQ(stored_row("was-failed").status, state::AgentStatus::Live);
  EXPECT_EQ(stored_row("gone").status, state::AgentStatus::Orphaned);
  EXPECT_EQ(stored_row("ended").status, state::AgentStatus::Exited);
  EXPECT_EQ(stored_row("short").status, state::AgentStatus::Live);
  EXPECT_EQ(ctx.thread_actors->names(), (std::vector<std::string>{"ok", "was-failed"}));
  auto errors = journaled("daemon_recovery_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].dump(), R"({"op":"resume_codex_thread","name":"gone","error":"codex thread 'gone' cwd )" +
                                  (tree() / "deleted").string() + R"( no longer exists; resume refused"})");
  // Rows are reopened one after another, in stored order.
  EXPECT_EQ(s.sent("thread/resume").size(), 2u);
}

TEST(ThreadRecovery, ARowStoppedDuringTheRecoveryIsNotRestored) {
  ResumeServer s;
  s.resume_answers(kSameThread);
  store_rows({thread_row("a")});
  s.before_resume_reply = [] {
    (void)state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& reg) {
      if (auto* r = reg.find_mut("a")) r->status = state::AgentStatus::Exited;
    });
  };
  auto ctx = lane_ctx();
  internal::recover_codex_threads_with(ctx, s.launcher());
  // The reopen fails here, and the failure branch would mark the row orphaned. It compares the row
  // again inside the update, finds it ended and leaves the stop in place.
  EXPECT_EQ(stored_row("a").status, state::AgentStatus::Exited);
  EXPECT_TRUE(ctx.thread_actors->names().empty());
}

TEST(ThreadRecovery, AnUnreadableRegistryIsJournaledOnce) {
  ResumeServer s;
  // A plain file stands where a directory is needed, so the registry path below it cannot be read.
  // This differs from a registry that is merely absent, which gives no error.
  testing::write_file(tree() / "blocker", "not a directory");
  auto home = paths::AgentsHome::from_env();
  // The registry path and the emitter use different homes, so the error event can still be written
  // and read back while the registry is out of reach.
  daemon::Ctx ctx{std::nullopt,
                  paths::AgentsHome::at(tree() / "blocker" / "agents"),
                  daemon::Emitter{home.events_jsonl(), "daemon"},
                  {},
                  std::nullopt,
                  {},
                  std::make_shared<daemon::ThreadActorTable>()};
  internal::recover_codex_threads_with(ctx, s.launcher());
  auto errors = journaled("daemon_recovery_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["op"], "resume_codex_thread_registry");
  EXPECT_FALSE(errors[0]["error"].get<std::string>().empty());
  // The walk returns on the failed load, before the launcher is called.
  EXPECT_EQ(s.server.connections(), 0);
}

TEST(ThreadRecovery, NoThreadRowsMeansNoEventAndNoWrite) {
  ResumeServer s;
  auto ctx = lane_ctx();
  // With nothing stored, the load succeeds with no rows, so the loop body does not run.
  internal::recover_codex_threads_with(ctx, s.launcher());
  EXPECT_TRUE(journaled("daemon_recovery_error").empty());
  EXPECT_EQ(s.server.connections(), 0);
}

}  // namespace
}  // namespace jiv::lane_ask
