/*
 * Drives the thread connection against a fake app-server on a socket, and checks the pure message
 * functions directly. A Lane starts the server, connects and then answers each request with the
 * frames a test has filed under its method. Tests fill `by_method` before they send, then look at
 * the reply, the parked queue and the filed turn results. Failures are compared by their message
 * text, which covers the kind of error as well.
 */
#include "drivers/codex/codex_thread.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_thread {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;
using namespace std::chrono_literals;

Json J(const char* text) { return Json::parse(text); }

// A thread connection to a server that answers each request with the frames
// the test gives for its method.
struct Lane {
  // Members are destroyed in reverse order, so the connection in `thread` goes before the server
  // it talks to.
  FakeAppServer server{tree() / "codex.sock"};
  std::map<std::string, std::vector<AppFrame>> by_method;
  std::optional<CodexThread> thread;
  Lane() {
    // The script captures `this` and looks up `by_method` at each request. Frames added after
    // construction are therefore seen, but a Lane must not be copied or moved.
    server.set_script([this](const std::string&, const std::string& method, const std::string&) {
      // Answers the handshake here, so that tests needn't script it. A method without an entry
      // gets no frames.
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      auto it = by_method.find(method);
      return it == by_method.end() ? std::vector<AppFrame>{} : it->second;
    });
    auto conn = codex_inject::connect_app_server(server.socket());
    EXPECT_TRUE(conn.has_value());
    // A failed connection leaves `thread` empty, as a constructor can't use ASSERT. Each test that
    // uses a Lane asserts on `thread` before it goes on.
    if (conn) thread.emplace(std::move(*conn));
  }
};

// Folds reply and error into one string, so an unexpected success shows its JSON in the failure
// output.
std::string msg_of(const Result<Json, ThreadDriverError>& r) { return r ? r->dump() : r.error().message(); }

TEST(CodexThreadRequest, ParksWhatIsNotTheReplyAndFilesCompletionsByTurn) {
  Lane lane;
  ASSERT_TRUE(lane.thread);
  CodexThread& t = *lane.thread;
  EXPECT_EQ(t.take_id(), 2u);
  EXPECT_EQ(t.next_id, 3u);
  // Of the seven frames the last is the reply. The ping is skipped, the two completions of "t1" go
  // to the map, and the two item notifications and the frame with the string id "2" make the three
  // parked ones.
  lane.by_method["thread/goal/get"] = {
      AppFrame::of(R"({"method":"item/started","params":{"n":1}})"),
      AppFrame::of(R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted"}}})"),
      {AppFrame::Kind::Ping, "", 0},
      AppFrame::of(R"(  {"method":"item/completed","params":{"n":2}}  )"),
      AppFrame::of(
          R"({"method":"turn/completed","params":{"turn":{"id":"t1","items":[{"text":"a"},{},{"text":"b"}]}}})"),
      AppFrame::of(R"({"id":"2","result":"string id"})"),
      AppFrame::of(R"({"id":2,"result":{"goal":null}})"),
  };
  auto reply = request_value(t, 2, R"({"id":2,"method":"thread/goal/get","params":{"threadId":"th"}})");
  ASSERT_OK(reply);
  EXPECT_EQ(reply->dump(), R"({"id":2,"result":{"goal":null}})");
  ASSERT_EQ(t.parked.size(), 3u);
  EXPECT_EQ(t.parked[0]["params"]["n"], 1);
  EXPECT_EQ(t.parked[1]["params"]["n"], 2);
  EXPECT_EQ(t.parked[2]["id"], "2");
  ASSERT_EQ(t.turn_results.size(), 1u);
  EXPECT_EQ(t.turn_results.at("t1").status, "completed");  // the later completion replaced the first
  // The item without "text" adds nothing, and the other two are joined with no separator.
  EXPECT_EQ(t.turn_results.at("t1").text, "ab");
}

TEST(CodexThreadRequest, FailuresOfTheConnection) {
  struct Case {
    const char* name;
    std::vector<AppFrame> frames;
    std::string want;
  };
  // In the first case the string "2" is not the number 2, so the frame is parked and the wait runs
  // out. The other two end the wait at once with a protocol error.
  const Case cases[] = {
      {"only another id", {AppFrame::of(R"({"id":"2","result":{}})")}, "codex app-server response timed out"},
      {"not JSON", {AppFrame::of("{oops")}, "codex app-server protocol: app-server emitted a non-JSON frame"},
      {"closed",
       {{AppFrame::Kind::Close, "", 0}},
       "codex app-server protocol: codex app-server daemon closed the connection"},
  };
  for (const auto& c : cases) {
    // Each case gets a new server and connection, since one of them closes its own.
    Lane lane;
    ASSERT_TRUE(lane.thread);
    lane.by_method["thread/read"] = c.frames;
    // The short limit keeps the case that times out from waiting the default 60 seconds.
    auto r = request_value(*lane.thread, 2, R"({"id":2,"method":"thread/read","params":{}})", 300ms);
    EXPECT_EQ(msg_of(r), c.want) << c.name;
  }
}

TEST(CodexThreadRequest, ALateReplyIsParkedByTheNextWait) {
  Lane lane;
  ASSERT_TRUE(lane.thread);
  CodexThread& t = *lane.thread;
  // This reply comes only after the 50 ms of the first wait are over.
  lane.by_method["thread/read"] = {{AppFrame::Kind::Text, R"({"id":2,"result":"late"})", 500}};
  lane.by_method["thread/compact/start"] = {AppFrame::of(R"({"id":3,"result":{}})")};
  EXPECT_EQ(msg_of(request_value(t, 2, R"({"id":2,"method":"thread/read","params":{}})", 50ms)),
            "codex app-server response timed out");
  auto next = request_value(t, 3, R"({"id":3,"method":"thread/compact/start","params":{}})");
  ASSERT_OK(next);
  // The late frame was read while waiting for id 3. It is neither lost nor returned as the answer
  // to that request.
  ASSERT_EQ(t.parked.size(), 1u);
  EXPECT_EQ(t.parked[0]["result"], "late");
}

TEST(CodexThreadRead, ZeroLimitAndNoReader) {
  Lane lane;
  ASSERT_TRUE(lane.thread);
  // Nothing has been sent, and with no time left the call returns without waiting for a message.
  EXPECT_EQ(msg_of(read_value(*lane.thread, 0ms)), "codex app-server response timed out");
  // From here on reading is refused whatever the limit, while write_frame doesn't look at the
  // flag.
  lane.thread->has_reader = false;
  EXPECT_EQ(msg_of(read_value(*lane.thread, 1s)),
            "codex app-server protocol: actor owns the read pump; legacy reads are unavailable");
  ASSERT_OK(write_frame(*lane.thread, R"({"method":"noop"})"));  // writing still works
}

TEST(TurnCompleted, Shapes) {
  struct Case {
    const char* message;
    const char* turn_id;  // nullptr: not a completion
    const char* status;
    const char* text;
    bool error;
  };
  // The cases cover the turn inside "params" and the flat form with "turnId". An error overrides
  // the status "completed", a null error doesn't, and "items" of the wrong type hides the list
  // beside it. An "id" that is empty or a number rejects the message although "turnId" is usable.
  const Case cases[] = {
      {R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"interrupted"}}})", "t", "interrupted", "",
       false},
      {R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"completed","error":{"m":1}}}})", "t",
       "failed", "", true},
      {R"({"method":"turn/completed","params":{"turnId":"u"}})", "u", "completed", "", false},
      {R"({"method":"turn/completed","params":{"turnId":"u","error":null,"status":7}})", "u", "completed", "", false},
      {R"({"method":"turn/completed","params":{"turn":{"id":"t","items":[{"text":"a"},{"x":1},{"text":"b"}]}}})", "t",
       "completed", "ab", false},
      {R"({"method":"turn/completed","params":{"turn":{"id":"t","items":{}},"items":[{"text":"p"}]}})", "t",
       "completed", "", false},
      {R"({"method":"turn/completed","params":{"turn":{"id":""},"turnId":"u"}})", nullptr, "", "", false},
      {R"({"method":"turn/completed","params":{"turn":{"id":3},"turnId":"u"}})", nullptr, "", "", false},
      {R"({"method":"turn/completed"})", nullptr, "", "", false},
      {R"({"method":"turn/started","params":{"turnId":"u"}})", nullptr, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_turn_completed_value(J(c.message));
    // Leaves before the comparisons below, which need a result and a non-null `turn_id`.
    if (!c.turn_id) {
      EXPECT_FALSE(r) << c.message;
      continue;
    }
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->turn_id, c.turn_id) << c.message;
    EXPECT_EQ(r->status, c.status) << c.message;
    EXPECT_EQ(r->text, c.text) << c.message;
    EXPECT_EQ(r->error.has_value(), c.error) << c.message;
    EXPECT_EQ(r->raw, J(c.message));
  }
}

// A reply without "error" comes back whole, id included, not just its "result". An error with no
// message string, or a null one, gets the fallback text.
TEST(ProviderResponse, AnyErrorMemberIsAnError) {
  EXPECT_EQ(provider_response(J(R"({"id":1,"result":{}})")).value(), J(R"({"id":1,"result":{}})"));
  EXPECT_EQ(provider_response(J(R"({"id":1,"error":{"message":"busy"}})")).error(), "busy");
  EXPECT_EQ(provider_response(J(R"({"id":1,"error":{"code":1}})")).error(), "unknown app-server error");
  EXPECT_EQ(provider_response(J(R"({"id":1,"error":null})")).error(), "unknown app-server error");
}

TEST(ThreadDriverErrorText, Forms) {
  // Built by hand because the struct has factory functions only for the Protocol and Timeout
  // kinds.
  EXPECT_EQ((ThreadDriverError{ThreadDriverError::Kind::Io, "Broken pipe"}).message(),
            "codex app-server I/O failed: Broken pipe");
  EXPECT_EQ(ThreadDriverError::timeout().message(), "codex app-server response timed out");
  EXPECT_EQ(ThreadDriverError::protocol("x").message(), "codex app-server protocol: x");
}

}  // namespace
}  // namespace jiv::codex_thread
