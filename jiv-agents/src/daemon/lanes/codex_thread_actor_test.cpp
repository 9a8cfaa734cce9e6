#include "daemon/lanes/codex_thread_actor.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/lanes/lane_thread.h"
#include "fakes/codex_app_server.h"

namespace jiv::lanes {
namespace {

using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;
using namespace std::chrono_literals;

// `extra` is spliced into the turn object after its items, so it must bring its own leading comma:
// `,"error":{...}` becomes the turn's error.
std::string completed(const std::string& turn, const std::string& status, const std::string& extra = "") {
  return R"({"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":")" + turn + R"(","status":")" +
         status + R"(","items":[{"type":"agentMessage","text":"said )" + turn + "\"}]" + extra + "}}}";
}
// The id goes in without quotes and so reads as a JSON number. Passing "{id}" gives a template
// that is valid JSON only once the script has put the request's id in.
std::string ok(const std::string& id, const std::string& result = "{}") {
  return "{\"id\":" + id + ",\"result\":" + result + "}";
}
std::string turn_reply(const std::string& id, const std::string& turn) {
  return ok(id, R"({"turn":{"id":")" + turn + R"(","status":"inProgress"}})");
}

// A stand-in app-server scripted per method: each request of a method takes the
// next answer queued for it (the last one repeats), with `{id}` replaced.
struct Server {
  FakeAppServer server{tree() / "app.sock"};
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<std::string>>> answers;
  // Requests seen so far per method, which is the index of the next answer.
  std::map<std::string, size_t> used;

  Server() {
    server.set_script([this](const std::string&, const std::string& method, const std::string& id) {
      // Answered before the tables are looked at, so the handshake needs no scripting and uses up
      // no answer.
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      std::lock_guard<std::mutex> lock(mu);
      auto it = answers.find(method);
      // An empty list leaves the request without a reply; tests use this or a missing completion
      // to keep things pending.
      if (it == answers.end() || it->second.empty()) return std::vector<AppFrame>{};
      size_t& n = used[method];
      // Clamps to the last answer: with two queued, requests one to four get answers 0, 1, 1 and
      // 1. The list is never empty here, so `size() - 1` can't wrap.
      const auto& pick = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      std::vector<AppFrame> out;
      // Each frame is copied, because the template must keep its placeholder for a later request
      // that repeats this answer.
      for (std::string f : pick) {
        // A marker rather than a frame: it makes the server close the connection at this point in
        // the answer.
        if (f == "<close>") {
          out.push_back({AppFrame::Kind::Close, "", 0});
          continue;
        }
        // Replaces each placeholder wherever it stands, so a quoted "{id}" turns into a string id
        // and a bare one into a number.
        for (size_t p; (p = f.find("{id}")) != std::string::npos;) f.replace(p, 4, id);
        out.push_back(AppFrame::of(f));
      }
      return out;
    });
  }
  // Each call adds one whole answer, which may hold several frames; calls for the same method
  // serve successive requests.
  void on(const std::string& method, std::vector<std::string> frames) {
    std::lock_guard<std::mutex> lock(mu);
    answers[method].push_back(std::move(frames));
  }
  // The methods received after the initialize exchange, in order.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server.received()) {
      auto m = nlohmann::ordered_json::parse(r).value("method", "");
      if (m != "initialize" && m != "initialized") out.push_back(m);
    }
    return out;
  }
};

// The callbacks' log, in the order they were made: the actor's thread adds to it while the test's
// thread reads copies.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
};

struct Harness {
  Server s;
  Calls calls;
  std::shared_ptr<CodexThreadActor> actor;
  // The actor's thread calls back into `calls`: it is stopped before they go.
  ~Harness() {
    // The pointer is null when `start` failed or the test dropped its handle. The result is
    // ignored because the actor may have ended already, for instance through the test's own
    // shutdown.
    if (actor) (void)actor->shutdown();
  }

  // An assertion that fails in here returns from `start` only, leaving `actor` null.
  void start() {
    auto t = LaneThread::connect(s.server.socket(), tree(), 77u);
    ASSERT_OK(t);
    // No thread/start is exchanged, so the thread id is filled in before the actor takes the
    // connection.
    t->conn.thread_id = "thr-1";
    actor = into_actor(
        std::move(*t), [this](const TurnReceipt& r) { calls.add("done " + r.turn_id + " " + r.status); },
        [this](ThreadTurnPhase p) { calls.add(p == ThreadTurnPhase::Working ? "working" : "finished"); });
  }
};

// Folds the four outcomes into one result. A closed or timed-out wait gets a bracketed text, so a
// failing assertion shows which it was and can't be mistaken for the actor's own error.
Result<TurnReceipt, std::string> get(DoneReply& r) {
  auto w = wait_turn(r, std::chrono::milliseconds(20000));
  if (w.kind == TurnWait::Kind::Receipt) return w.receipt;
  if (w.kind == TurnWait::Kind::Error) return Err(w.error);
  return Err(std::string(w.kind == TurnWait::Kind::Closed ? "<closed>" : "<timed out>"));
}

TEST(CodexThreadActor, a_submitted_turn_runs_to_its_receipt_past_frames_that_only_look_like_replies) {
  Harness h;
  // A string id and a completion that carries an id are replies to nobody; the
  // real completion arrives after the turn-start reply.
  h.s.on("turn/start",
         {R"({"id":"{id}","result":{}})", R"({"id":999,"method":"turn/completed","params":{"turn":{"id":"t1"}}})",
          turn_reply("{id}", "t1"), completed("t1", "completed")});
  h.start();
  ASSERT_OK_AND_ASSIGN(auto reply, h.actor->submit("hello"));
  ASSERT_OK_AND_ASSIGN(auto receipt, get(reply));
  EXPECT_EQ(receipt.turn_id, "t1");
  EXPECT_EQ(receipt.status, "completed");
  EXPECT_EQ(receipt.text, "said t1");
  // Read without polling, so the actor must withdraw the published id before it answers the
  // receipt.
  EXPECT_EQ(h.actor->current_turn_id(), std::nullopt);
  auto sent = h.s.server.received();
  auto start = nlohmann::ordered_json::parse(sent.back());
  // Connecting leaves the next request id at 2, so the actor's first request carries 2.
  EXPECT_EQ(start["id"], 2);
  EXPECT_EQ(start["params"]["input"][0]["text"], "hello");
  EXPECT_EQ(h.actor->daemon_pid(), 77u);
  // Ending the actor before the log is read makes sure that callbacks still due after the reply
  // are in it.
  ASSERT_OK(h.actor->shutdown());
  EXPECT_EQ(h.calls.get(), (std::vector<std::string>{"working", "finished", "done t1 completed"}));
}

TEST(CodexThreadActor, a_message_while_a_turn_runs_steers_it_and_both_callers_get_its_receipt) {
  Harness h;
  // No completion is scripted here: t1 stays in flight until the interrupt's answer ends it.
  h.s.on("turn/start", {turn_reply("{id}", "t1")});
  h.s.on("turn/steer", {ok("{id}", R"({"turnId":"t1"})")});
  h.s.on("turn/interrupt", {ok("{id}"), completed("t1", "interrupted")});
  h.start();
  std::promise<Result<std::string, std::string>> first_accept;
  auto first_id = first_accept.get_future();
  ASSERT_OK_AND_ASSIGN(auto first, h.actor->submit_with_accept("go", std::move(first_accept)));
  // Once the first id is answered t1 is running, so the second message has to be a steer.
  ASSERT_OK(first_id.get());
  std::promise<Result<std::string, std::string>> accept;
  auto accepted = accept.get_future();
  ASSERT_OK_AND_ASSIGN(auto second, h.actor->submit_with_accept("also this", std::move(accept)));
  auto steered = accepted.get();
  ASSERT_OK(steered);
  // A steer's accept slot yields the id of the turn it joined, not a new one.
  EXPECT_EQ(*steered, "t1");
  EXPECT_EQ(h.actor->current_turn_id(), "t1");
  ASSERT_OK_AND_ASSIGN(auto out, h.actor->interrupt());
  EXPECT_EQ(out.kind, InterruptOutcome::Kind::Ended);
  ASSERT_TRUE(out.receipt);
  EXPECT_EQ(out.receipt->status, "interrupted");  // the server's receipt, not a made-up one
  ASSERT_OK_AND_ASSIGN(auto r1, get(first));
  ASSERT_OK_AND_ASSIGN(auto r2, get(second));
  EXPECT_EQ(r1.turn_id, "t1");
  EXPECT_EQ(r2.turn_id, "t1");
  EXPECT_EQ(h.s.methods(), (std::vector<std::string>{"turn/start", "turn/steer", "turn/interrupt"}));
  // Indexes 0 and 1 are the initialize exchange and 2 is turn/start, which makes 3 the steer.
  auto steer = nlohmann::ordered_json::parse(h.s.server.received()[3]);
  EXPECT_EQ(steer["params"]["expectedTurnId"], "t1");
}

TEST(CodexThreadActor, a_refused_steer_whose_turn_ended_meanwhile_starts_a_new_turn_with_the_text) {
  Harness h;
  h.s.on("turn/start", {turn_reply("{id}", "t1")});
  h.s.on("turn/start", {turn_reply("{id}", "t2"), completed("t2", "completed")});
  // The refusal comes first and t1's completion after it, so the actor learns that the turn has
  // ended only by reading on past the error. The text is then sent again as a turn/start, which
  // takes the second queued answer.
  h.s.on("turn/steer", {R"({"id":{id},"error":{"message":"no active turn"}})", completed("t1", "completed")});
  h.start();
  ASSERT_OK_AND_ASSIGN(auto first, h.actor->submit("one"));
  ASSERT_OK_AND_ASSIGN(auto second, h.actor->submit("two"));
  ASSERT_OK_AND_ASSIGN(auto r1, get(first));
  ASSERT_OK_AND_ASSIGN(auto r2, get(second));
  // The first caller keeps t1's receipt; only the refused message moves to t2.
  EXPECT_EQ(r1.turn_id, "t1");
  EXPECT_EQ(r2.turn_id, "t2");
  auto last = nlohmann::ordered_json::parse(h.s.server.received().back());
  EXPECT_EQ(last["method"], "turn/start");
  EXPECT_EQ(last["params"]["input"][0]["text"], "two");
}

TEST(CodexThreadActor, an_interrupt_with_no_turn_writes_nothing) {
  Harness h;
  h.start();
  ASSERT_OK_AND_ASSIGN(auto out, h.actor->interrupt());
  EXPECT_EQ(out.kind, InterruptOutcome::Kind::NoTurn);
  // Shutting down first rules out a late write before the received methods are checked.
  ASSERT_OK(h.actor->shutdown());
  EXPECT_TRUE(h.s.methods().empty());
}

TEST(CodexThreadActor, a_failed_turn_waits_for_its_retry_and_its_waiters_follow_the_next_turn) {
  Harness h;
  // The status says "completed", but the error object makes the receipt "failed", as the log below
  // shows.
  h.s.on("turn/start", {turn_reply("{id}", "t1"), completed("t1", "completed", R"(,"error":{"message":"backend"})")});
  h.s.on("turn/start", {turn_reply("{id}", "t2"), completed("t2", "completed")});
  h.start();
  ASSERT_OK_AND_ASSIGN(auto first, h.actor->submit("one"));
  // The failure is not an answer: the first caller is still waiting while the retry is pending.
  EXPECT_EQ(wait_turn(first, 200ms).kind, TurnWait::Kind::TimedOut);
  ASSERT_OK_AND_ASSIGN(auto second, h.actor->submit("two"));
  ASSERT_OK_AND_ASSIGN(auto r2, get(second));
  ASSERT_OK_AND_ASSIGN(auto r1, get(first));
  EXPECT_EQ(r1.turn_id, "t2");
  EXPECT_EQ(r2.turn_id, "t2");
  ASSERT_OK(h.actor->shutdown());
  // The failed turn reaches the done callback but brings no "finished"; that comes once, when t2
  // ends and before its receipt is reported.
  EXPECT_EQ(h.calls.get(), (std::vector<std::string>{"working", "done t1 failed", "working", "working", "finished",
                                                     "done t2 completed"}));
}

// Each way of ending the wait has its own reason text, and the turn id with the note on the
// surviving thread is appended to it. The interrupt case needs a failed turn with its retry
// pending, while the other two need a turn still running.
TEST(CodexThreadActor, waiters_are_told_why_the_actor_let_their_turn_go) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"interrupt cancels a pending retry",
       [](Harness& h) {
         auto out = h.actor->interrupt();
         ASSERT_OK(out);
         EXPECT_EQ(out->kind, InterruptOutcome::Kind::NoTurn);
       },
       "codex turn retry interrupted"},
      {"shutdown", [](Harness& h) { ASSERT_OK(h.actor->shutdown()); }, "codex thread actor shut down"},
      {"every handle dropped", [](Harness& h) { h.actor.reset(); }, "codex thread actor handles all dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (std::string(c.name).starts_with("interrupt"))
      h.s.on("turn/start", {turn_reply("{id}", "t1"), completed("t1", "failed")});
    else
      h.s.on("turn/start", {turn_reply("{id}", "t1")});
    h.start();
    std::promise<Result<std::string, std::string>> accept;
    auto accepted = accept.get_future();
    ASSERT_OK_AND_ASSIGN(auto reply, h.actor->submit_with_accept("x", std::move(accept)));
    // The turn must have been accepted before the act, since the expected text names t1.
    ASSERT_OK(accepted.get());
    if (std::string(c.name).starts_with("interrupt")) {
      // Until the failure is routed (its receipt reported) the turn is still in flight.
      auto routed = [&] {
        for (const auto& line : h.calls.get())
          if (line.starts_with("done t1")) return true;
        return false;
      };
      for (int i = 0; i < 20000 && !routed(); ++i) std::this_thread::sleep_for(1ms);
      // The receipt may be reported before the published id is withdrawn, so this waits for that
      // too; only then does the interrupt find no turn. Each loop gives up after 20000 sleeps of 1
      // ms, about 20 s at the least.
      for (int i = 0; i < 20000 && h.actor->current_turn_id(); ++i) std::this_thread::sleep_for(1ms);
    }
    c.act(h);
    auto r = get(reply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message + " (turn t1; the daemon-owned thread and its transcript survive)");
  }
}

TEST(CodexThreadActor, a_closed_connection_ends_the_actor_and_later_callers_hear_it_is_gone) {
  Harness h;
  // The connection closes after the start is confirmed, so the error can name t1.
  h.s.on("turn/start", {turn_reply("{id}", "t1"), "<close>"});
  h.start();
  ASSERT_OK_AND_ASSIGN(auto first, h.actor->submit("one"));
  auto r = get(first);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "codex app-server daemon closed the connection (turn t1; the daemon-owned thread and its "
            "transcript survive)");
  // The waiter is answered before the actor's thread has finished, so `alive` may stay true for a
  // moment.
  for (int i = 0; i < 20000 && h.actor->alive(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(h.actor->alive());
  // The refusal comes from the call itself; there is no reply to wait on.
  auto late = h.actor->submit("three");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kActorGone);
  EXPECT_EQ(h.actor->interrupt().error(), kActorGone);
}

TEST(CodexThreadActor, a_refused_turn_start_answers_every_slot_with_the_reason_and_leaves_the_actor_idle) {
  Harness h;
  // An empty server message is replaced by "unknown app-server error", so the caller still gets a
  // readable reason.
  h.s.on("turn/start", {R"({"id":{id},"error":{"message":""}})"});
  h.start();
  std::promise<Result<std::string, std::string>> accept;
  auto accepted = accept.get_future();
  ASSERT_OK_AND_ASSIGN(auto reply, h.actor->submit_with_accept("x", std::move(accept)));
  auto a = accepted.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "codex app-server protocol: unknown app-server error");
  auto r = get(reply);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), a.error());
  EXPECT_EQ(h.actor->current_turn_id(), std::nullopt);
  ASSERT_OK(h.actor->shutdown());
  // A start that was refused announces no phase and no receipt, and unlike a failed turn it isn't
  // retried.
  EXPECT_TRUE(h.calls.get().empty());
}

TEST(CodexThreadActor, a_review_starts_beside_the_turn_in_flight_and_reports_the_parsers_words) {
  Harness h;
  h.s.on("turn/start", {turn_reply("{id}", "t1")});
  h.s.on("review/start", {ok("{id}", R"({"turn":{"id":"rv-1"},"reviewThreadId":"thr-r"})")});
  h.s.on("review/start", {R"({"id":{id},"error":{"message":"no diff"}})"});
  // The reply has a turn id but no review thread id, which counts as "not-confirmed" rather than
  // as a started review.
  h.s.on("review/start", {ok("{id}", R"({"turn":{"id":"rv-3"}})")});
  h.start();
  ASSERT_OK_AND_ASSIGN(auto turn, h.actor->submit("work"));
  // Submitted without an accept slot, so polling the published id is how the test learns that t1
  // is in flight.
  for (int i = 0; i < 20000 && !h.actor->current_turn_id(); ++i) std::this_thread::sleep_for(1ms);
  auto first = h.actor->review(codex_inject::ReviewTarget{codex_inject::ReviewTarget::UncommittedChanges{}}, true);
  ASSERT_OK(first);
  EXPECT_EQ(first->turn_id, "rv-1");
  EXPECT_EQ(first->review_thread_id, "thr-r");
  EXPECT_EQ(h.actor->current_turn_id(), "t1");  // the review's turn is not the one in flight
  auto refused = h.actor->review(codex_inject::ReviewTarget{codex_inject::ReviewTarget::Custom{"x"}}, false);
  EXPECT_EQ(refused.error(), "server-error: no diff");
  auto half = h.actor->review(codex_inject::ReviewTarget{codex_inject::ReviewTarget::Custom{"x"}}, false);
  EXPECT_EQ(half.error(), "not-confirmed");
  // Index 3 is the first review/start, after the initialize exchange and the turn/start.
  auto sent = nlohmann::ordered_json::parse(h.s.server.received()[3]);
  EXPECT_EQ(sent["params"]["delivery"], "detached");
  ASSERT_OK(h.actor->shutdown());
}

// The delay is 5 s times 2^(failures - 1): the sixth failure gives 160 s, and the seventh would
// give 320 s but is held at 300. The largest count checks that the doubling doesn't overflow.
TEST(CodexThreadActor, retry_delays_double_from_five_seconds_up_to_five_minutes) {
  const std::vector<std::pair<uint32_t, int>> cases = {{1, 5},   {2, 10},  {3, 20},          {6, 160},
                                                       {7, 300}, {8, 300}, {UINT32_MAX, 300}};
  for (auto [failures, secs] : cases) EXPECT_EQ(retry_delay(failures).count(), secs) << failures;
}

TEST(LaneThread, the_start_request_parks_what_arrives_before_its_reply) {
  Server s;
  // Three frames come before the real reply. The string id "1" must not match the numeric 1 that
  // was asked for.
  s.on("thread/start", {R"({"method":"thread/started","params":{}})", R"({"id":"1","result":{}})",
                        completed("t0", "completed"), ok("{id}", R"({"thread":{"id":"thr-1"}})")});
  auto t = LaneThread::connect(s.server.socket(), tree(), std::nullopt);
  ASSERT_OK(t);
  // Id 1 is left free for the thread/start request, which is written by hand below.
  EXPECT_EQ(t->conn.next_id, 2u);
  ASSERT_OK_AND_ASSIGN(auto reply, t->request(R"({"id":1,"method":"thread/start","params":{}})", 1));
  EXPECT_EQ(reply, R"({"id":1,"result":{"thread":{"id":"thr-1"}}})");
  // The notification and the string-id reply are parked in order of arrival, while t0's completion
  // is filed under its turn id instead, so two are parked and not three.
  ASSERT_EQ(t->conn.parked.size(), 2u);
  EXPECT_EQ(t->conn.parked[1]["id"], "1");
  EXPECT_EQ(t->conn.turn_results.count("t0"), 1u);
}

TEST(LaneThread, connect_and_request_failures_say_what_happened) {
  auto missing = LaneThread::connect(tree() / "none.sock", tree(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "codex app-server daemon at " + (tree() / "none.sock").string() + " refused the connection: no-daemon");
  Server s;
  // A frame that isn't JSON fails the request at once instead of being skipped or parked.
  s.on("thread/start", {"not json at all"});
  auto t = LaneThread::connect(s.server.socket(), tree(), std::nullopt);
  ASSERT_OK(t);
  auto r = t->request(R"({"id":1,"method":"thread/start","params":{}})", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "codex app-server protocol: app-server emitted a non-JSON frame");
}

}  // namespace
}  // namespace jiv::lanes
