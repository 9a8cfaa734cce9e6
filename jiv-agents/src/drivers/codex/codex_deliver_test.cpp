#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "drivers/codex/codex_inject.h"
#include "fakes/codex_app_server.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::codex_inject {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;

// A Codex home with a scripted app-server: each method answers with the frames
// its queue holds next (the last one repeats), the reply carrying the request's id.
struct CodexHome {
  jiv::testing::EnvScope env{{{"CODEX_HOME", (tree() / "codex").string()},
                              {"JIV_WORKER_ADD_DIRS", std::nullopt},
                              {"UV_CACHE_DIR", std::nullopt},
                              {"XDG_CACHE_HOME", std::nullopt}}};
  // The script's state is declared before the server, so the server's threads are
  // joined before it goes, and is read and written under the lock: the script runs
  // on the server's threads while the test sets replies and reads counts.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> replies;  // "{id}" stands for the request's id
  std::map<std::string, int> served;
  FakeAppServer server{tree() / "codex" / "app-server-control" / "app-server-control.sock"};
  CodexHome() {
    server.set_script([this](const std::string&, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      std::unique_lock<std::mutex> lock(mu);
      auto it = replies.find(method);
      if (it == replies.end() || it->second.empty()) return std::vector<AppFrame>{};
      int n = served[method]++;
      std::string r = it->second[std::min<std::size_t>(n, it->second.size() - 1)];
      lock.unlock();
      if (r == "close") return std::vector<AppFrame>{{AppFrame::Kind::Close, "", 0}};
      for (auto at = r.find("{id}"); at != std::string::npos; at = r.find("{id}")) r.replace(at, 4, id);
      return std::vector<AppFrame>{AppFrame::of(r)};
    });
  }
  void reply(const std::string& method, std::vector<std::string> texts) {
    std::lock_guard<std::mutex> lock(mu);
    replies[method] = std::move(texts);
  }
  int times_served(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = served.find(method);
    return it == served.end() ? 0 : it->second;
  }
  // The requests after initialize, in order.
  std::vector<std::string> sent(std::size_t n) {
    auto all = server.received_at_least(n + 2);
    std::vector<std::string> out;
    for (const auto& m : all)
      if (m.find("\"initialize\"") == std::string::npos && m != R"({"method":"initialized"})") out.push_back(m);
    return out;
  }
};

constexpr const char* kTurnOk = R"({"id":{id},"result":{"turn":{"id":"turn-1"}}})";

std::string outcome(const Result<void, ReviewStartError>& r) { return r ? "delivered" : r.error().message(); }

TEST(CodexDeliver, ANativeVerbIsRefusedWithoutAConnection) {
  CodexHome home;
  EXPECT_EQ(outcome(deliver_via_codex_daemon("th", "/model gpt")),
            "native-command: use jiv mux command <selector> --text <verb> --proof <compact|goal-active|screen>");
  EXPECT_EQ(home.server.connections(), 0);
}

TEST(CodexDeliver, ATurnWithoutRootsCarriesNoPolicy) {
  CodexHome home;
  home.reply("thread/read", {R"({"id":{id},"result":{"thread":{"cwd":""}}})"});
  home.reply("turn/start", {kTurnOk});
  EXPECT_EQ(outcome(deliver_via_codex_daemon("th", "  hello")), "delivered");
  auto sent = home.sent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"id":1,"method":"thread/read","params":{"threadId":"th","includeTurns":false}})");
  EXPECT_EQ(sent[1],
            R"({"id":3,"method":"turn/start","params":{"threadId":"th","input":[{"type":"text","text":"  hello"}]}})");
}

TEST(CodexDeliver, AWorkspaceSandboxGetsTheWritableRoots) {
  CodexHome home;
  // The cache root counts only as an existing directory; the plan root of a directory
  // that does not exist yet is its future .jiv/plans.
  std::filesystem::create_directories(tree() / "uv");
  jiv::testing::EnvScope dirs({{"JIV_WORKER_ADD_DIRS", "/state/a:/state/b"},
                               {"UV_CACHE_DIR", (tree() / "uv").string()},
                               {"JIV_BIN", (tree() / "no-jiv").string()}});
  home.reply("thread/resume", {
      R"({"id":{id},"result":{"thread":{"id":"th","path":"/r"},"sandbox":{"type":"workspaceWrite","writableRoots":["/state/a"],"networkAccess":false}}})"});
  home.reply("turn/start", {kTurnOk});
  EXPECT_EQ(outcome(deliver_seed_via_codex_daemon("th", "seed", tree() / "no-repo")), "delivered");
  auto sent = home.sent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"id":2,"method":"thread/resume","params":{"threadId":"th","excludeTurns":true}})");
  auto turn = nlohmann::ordered_json::parse(sent[1]);
  const std::string plans = (tree() / "no-repo/.jiv/plans").string();
  const std::string uv = std::filesystem::canonical(tree() / "uv").string();
  EXPECT_EQ(turn["params"]["sandboxPolicy"].dump(), R"({"type":"workspaceWrite","writableRoots":["/state/a",")" +
                                                        plans + R"(","/state/b",")" + uv +
                                                        R"("],"networkAccess":true})");
  // Another sandbox type: no policy rides on the turn.
  CodexHome other;
  other.reply("thread/resume", {R"({"id":{id},"result":{"sandbox":{"type":"readOnly"}}})"});
  other.reply("turn/start", {kTurnOk});
  EXPECT_EQ(outcome(deliver_seed_via_codex_daemon("th", "seed", tree() / "no-repo")), "delivered");
  EXPECT_FALSE(nlohmann::ordered_json::parse(other.sent(2).at(1))["params"].contains("sandboxPolicy"));
}

TEST(CodexDeliver, AFullAccessRowSkipsTheQuestions) {
  CodexHome home;
  auto agents = paths::AgentsHome::from_env();
  ASSERT_OK(state::update_registry_void(agents.registry_json(), [](state::Registry& reg) {
    state::RegistryEntry row;
    row.name = "th";
    row.cwd = "/w";
    row.harness = "codex";
    row.harness_session_id = "s-1";
    row.sandbox_posture = "danger-full-access";
    reg.agents.push_back(row);
  }));
  EXPECT_TRUE(recorded_posture_is_full_access("th"));
  EXPECT_FALSE(recorded_posture_is_full_access("someone-else"));
  home.reply("turn/start", {kTurnOk});
  EXPECT_EQ(outcome(deliver_via_codex_daemon("th", "go")), "delivered");
  auto sent = home.sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(sent[0])["params"]["sandboxPolicy"].dump(), R"({"type":"dangerFullAccess"})");
}

TEST(CodexDeliver, TurnReplyOutcomesAndTheOneRecovery) {
  struct Case {
    const char* name;
    std::vector<std::string> turn;
    std::vector<std::string> resume;
    std::string want;
    int turns_sent;
  };
  const std::string not_found = R"({"id":{id},"error":{"message":"Thread NOT FOUND"}})";
  const std::string resumed = R"({"id":{id},"result":{"thread":{"id":"th","path":"/r.jsonl"}}})";
  const Case cases[] = {
      {"ok", {kTurnOk}, {}, "delivered", 1},
      {"number turn id", {R"({"id":{id},"result":{"turn":{"id":7}}})"}, {}, "unexpected-response", 1},
      {"server error", {R"({"id":{id},"error":{"message":"busy"}})"}, {}, "server-error: busy", 1},
      {"error without message", {R"({"id":{id},"error":{"code":1}})"}, {}, "unexpected-response", 1},
      {"closed after turn/start", {"close"}, {}, "turn-start-unacked", 1},
      {"not loaded, resumed", {not_found, kTurnOk}, {resumed}, "delivered", 2},
      {"not loaded twice", {not_found}, {resumed}, "thread-not-loaded", 2},
      {"resumed another thread",
       {not_found},
       {R"({"id":{id},"result":{"thread":{"id":"other","path":"/r"}}})"},
       "thread-resume-mismatch",
       1},
      {"resume refused", {not_found}, {R"({"id":{id},"error":{"message":"gone"}})"}, "server-error: gone", 1},
      {"resume unusable", {not_found}, {R"({"id":{id},"result":{}})"}, "unexpected-response", 1},
  };
  for (const auto& c : cases) {
    CodexHome home;
    home.reply("thread/read", {R"({"id":{id},"result":{"thread":{}}})"});
    home.reply("turn/start", c.turn);
    home.reply("thread/resume", c.resume);
    EXPECT_EQ(outcome(deliver_via_codex_daemon("th", "hi")), c.want) << c.name;
    EXPECT_EQ(home.times_served("turn/start"), c.turns_sent) << c.name;
  }
}

TEST(CodexDeliver, AServerThatNeverAnswersEndsInIoError) {
  CodexHome home;
  home.reply("thread/read", {R"({"id":{id},"result":{"thread":{}}})"});
  EXPECT_EQ(outcome(deliver("th", "hi", std::nullopt, 300ms)), "io-error");
}

TEST(CodexDeliver, NoDaemon) {
  jiv::testing::EnvScope env("CODEX_HOME", (tree() / "empty-codex").string());
  EXPECT_EQ(outcome(deliver_via_codex_daemon("th", "hi")), "no-daemon");
}

}  // namespace
}  // namespace jiv::codex_inject
