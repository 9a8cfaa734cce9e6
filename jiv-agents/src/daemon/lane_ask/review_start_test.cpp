/*
 * Tests the review-start handler against a fake app-server on a socket and a registry file under
 * the test's own directory. A test writes its rows with `store_rows`, and where a live actor is
 * needed it resumes the row through the fake's launcher first. The handler then finds that actor
 * in the context's thread table and does not launch an app-server of its own. The cases cover the
 * parameter checks, the rows that are refused, a review that is answered and one that is not.
 */
#include "daemon/lane_ask/review_start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "daemon/lanes/thread_actors.h"
#include "fakes/codex_app_server.h"
#include "registry/state/update.h"

namespace jiv::lane_ask::review_tests {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using testing::tree;
using OJson = nlohmann::ordered_json;

constexpr const char* kThread = "thr-0123456789";

// An app-server that resumes the thread and answers a review start with `review_reply` (none: silence).
struct ReviewServer {
  // Held in an optional so that a test can destroy the server early and so end a request that
  // still waits for a reply.
  std::optional<FakeAppServer> server;
  std::optional<std::string> review_reply;
  explicit ReviewServer(std::optional<std::string> reply) : review_reply(std::move(reply)) {
    server.emplace(tree() / "app" / "control.sock");
    // The script keeps `this`, so a `ReviewServer` must stay where it was built while the server
    // runs. Copying or moving it would leave the script reading the old object.
    server->set_script([this](const std::string&, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      // The reply must name `kThread`, since a resume is refused when the thread id that comes
      // back differs from the recorded one.
      if (method == "thread/resume") {
        return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{"thread":{"id":")" + kThread +
                                                  R"(","path":"/r/x.jsonl"}}})")};
      }
      if (method == "review/start") {
        // An empty list of frames sends nothing back, so the request stays open.
        if (!review_reply) return std::vector<AppFrame>{};
        std::string r = *review_reply;
        // Puts the request's own id in place of the first `{id}`, four characters long, so that
        // the reply is matched to its request. With id 7, `{"id":{id},` becomes `{"id":7,`. A
        // reply text must contain the marker, or `replace` throws.
        r.replace(r.find("{id}"), 4, id);
        return std::vector<AppFrame>{AppFrame::of(r)};
      }
      return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{}})")};
    });
  }
  internal::ThreadLauncher launcher() {
    return [this](const fs::path& cwd) { return lanes::LaneThread::connect(server->socket(), cwd, std::nullopt); };
  }
  // Picks the received frames by method. Parsing runs without exceptions, so text that is no JSON
  // becomes a discarded value, fails the object test and is skipped, as is a frame without a
  // `method`.
  std::vector<OJson> sent(const std::string& method) {
    std::vector<OJson> out;
    for (const auto& r : server->received())
      if (auto j = OJson::parse(r, nullptr, false); j.is_object() && j.value("method", "") == method) out.push_back(j);
    return out;
  }
};

// Each context gets a new, empty actor table, so no actor is carried from one test to the next.
lane_testing::SettledCtx test_ctx() {
  auto home = paths::AgentsHome::from_env();
  return lane_testing::SettledCtx(daemon::Ctx{std::nullopt, home, daemon::Emitter{home.events_jsonl(), "daemon"},
                                                {}, std::nullopt, {}, std::make_shared<daemon::ThreadActorTable>()});
}

// A row that passes as a hosted Codex thread: harness "codex", a session id and no `mux`. The
// tests change single fields to get the refused kinds. The working directory is really created,
// because a resume is refused when it does not exist.
state::RegistryEntry thread_row() {
  state::RegistryEntry e;
  e.name = "cx";
  e.harness = "codex";
  e.host_mode = "interactive";
  e.harness_session_id = kThread;
  fs::create_directories(tree() / "w");
  e.cwd = (tree() / "w").string();
  e.status = state::AgentStatus::Live;
  return e;
}

// Returns void because `ASSERT_TRUE` needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void store_rows(const std::vector<state::RegistryEntry>& rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (const auto& e : rows) r.agents.push_back(e);
  });
  ASSERT_TRUE(w) << w.error().message();
}

protocol::Request review(daemon::Json params) { return {6, "agent.review-start", std::move(params)}; }

TEST(ReviewStart, ParametersAreCheckedBeforeTheRegistryIsRead) {
  // With a registry that cannot be parsed, a parameter check placed after the read would show up
  // as a registry error and fail its case.
  testing::write_file(paths::AgentsHome::from_env().registry_json(), "{broken");
  struct Case {
    const char* name;
    daemon::Json params;
    std::string want;  // empty: the checks pass and the registry read fails
  };
  const Case cases[] = {
      {"no thread", {{"target", "uncommittedChanges"}}, "missing `thread_id`"},
      {"a blank thread", {{"thread_id", "   "}, {"target", "uncommittedChanges"}}, "missing `thread_id`"},
      {"no target", {{"thread_id", "cx"}}, "missing `target`"},
      {"a blank target", {{"thread_id", "cx"}, {"target", " \t"}}, "missing `target`"},
      {"a bad target", {{"thread_id", "cx"}, {"target", "everything"}}, "invalid review target"},
      {"a capital Detached",
       {{"thread_id", "cx"}, {"target", "uncommittedChanges"}, {"delivery", "Detached"}},
       "delivery must be inline or detached"},
      {"a numeric delivery is inline", {{"thread_id", "cx"}, {"target", "uncommittedChanges"}, {"delivery", 3}}, ""},
  };
  auto ctx = test_ctx();
  for (const auto& c : cases) {
    auto r = handle_review_start(ctx, review(c.params));
    ASSERT_TRUE(r.error) << c.name;
    if (c.want.empty()) {
      // `rfind` with position 0 can match only at the start, so this is a prefix test. The rest of
      // the message is left open.
      EXPECT_EQ(r.error->text.rfind("registry read failed: ", 0), 0u) << c.name << ": " << r.error->text;
    } else {
      EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << c.name;
      EXPECT_EQ(r.error->text, c.want) << c.name;
    }
  }
}

TEST(ReviewStart, RowsThatAreNoHostedThreadAreRefusedWithWhatToDo) {
  // Both rows start as valid hosted threads, and each is spoiled in one respect: the first gains a
  // pane, the second has another harness. Names and session ids are kept distinct so that a
  // look-up can match only one of them.
  auto pane = thread_row();
  pane.name = "paned";
  pane.harness_session_id = "thr-pane-0123456789";
  pane.mux = state::MuxRef{"work", 7};
  auto claude = thread_row();
  claude.name = "cl";
  claude.harness = "claude";
  claude.harness_session_id = "sess-claude";
  store_rows({pane, claude});
  auto ctx = test_ctx();
  struct Case {
    const char* thread;
    protocol::ErrorCode code;
    std::string want;
  };
  // The last case shows that the name is not trimmed: " cl " gets past the blank check, finds no
  // row, and appears in the message with its spaces.
  const Case cases[] = {
      {"paned", protocol::ErrorCode::invalid_status,
       "agent paned is a pane worker; review reaches no pane. Review a hosted thread (`--substrate thread`), or kill "
       "the pane: `jiv mux pane kill work:7`."},
      {"cl", protocol::ErrorCode::invalid_status, "agent cl is not a hosted Codex thread"},
      {" cl ", protocol::ErrorCode::agent_not_found, "Codex thread  cl  not found"},
  };
  for (const auto& c : cases) {
    auto r = handle_review_start(ctx, review({{"thread_id", c.thread}, {"target", "commit:abc"}}));
    ASSERT_TRUE(r.error) << c.thread;
    EXPECT_EQ(r.error->code, c.code) << c.thread;
    EXPECT_EQ(r.error->text, c.want) << c.thread;
  }
}

TEST(ReviewStart, TheActorsReviewIsTheAnswer) {
  ReviewServer s(R"({"id":{id},"result":{"turn":{"id":"rv-1"},"reviewThreadId":"thr-review"}})");
  auto row = thread_row();
  store_rows({row});
  auto ctx = test_ctx();
  // Puts the actor into the table beforehand. The handler asks for the same row name, finds it
  // live and sends its review over the fake's connection.
  ASSERT_OK(internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  // Found by its full session id as well as by its name.
  auto r = handle_review_start(ctx, review({{"thread_id", kThread}, {"target", "baseBranch:main"},
                                            {"delivery", "detached"}}));
  ASSERT_TRUE(r.result) << r.error->text;
  EXPECT_EQ(r.result->dump(),
            std::string(R"({"turn_id":"rv-1","review_thread_id":"thr-review","harness_session_id":")") + kThread +
                "\"}");
  // The answer alone would not show what was asked for, so the frame that reached the server is
  // checked too: one request, with the delivery and target type taken from the parameters.
  auto sent = s.sent("review/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["delivery"], "detached");
  EXPECT_EQ(sent[0]["params"]["target"]["type"], "baseBranch");
}

TEST(ReviewStart, AnUnansweredReviewIsBoundedAndTheActorKeepsRunning) {
  ReviewServer s(std::nullopt);
  auto row = thread_row();
  store_rows({row});
  auto ctx = test_ctx();
  ASSERT_OK_AND_ASSIGN(auto actor, internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  // Goes through the internal form to set a bound of one second. The public handler would hold the
  // test for the full `kReviewStartWait`.
  auto r = internal::handle_review_start_within(ctx, review({{"thread_id", "cx"}, {"target", "uncommittedChanges"}}),
                                                std::chrono::seconds(1));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::internal);
  EXPECT_EQ(r.error->text, "review start timed out after 1s");
  // The timeout must end only the wait. The actor is still alive and is still the one the table
  // holds under "cx", so later requests can use it.
  EXPECT_TRUE(actor->alive());
  EXPECT_EQ(ctx.thread_actors->find("cx"), actor);
  // The app-server going away ends the review still waiting, so the actor can be settled.
  s.server.reset();
}

}  // namespace
}  // namespace jiv::lane_ask::review_tests
