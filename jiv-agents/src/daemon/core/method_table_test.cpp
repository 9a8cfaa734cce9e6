#include "daemon/core/method_table.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/list_rows/list_rows.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace {

Ctx ctx() {
  return Ctx{std::optional<uint64_t>(42),     paths::AgentsHome::from_env(), {}, {}, std::nullopt,
             std::chrono::steady_clock::now()};
}

protocol::Request req(std::string method) {
  protocol::Request r;
  r.id = 9;
  r.method = std::move(method);
  return r;
}

TEST(AgentDispatch, StatusCountsRowsByStatusInFirstSeenOrder) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& r) {
    for (auto [name, st] :
         std::vector<std::pair<std::string, state::AgentStatus>>{{"a", state::AgentStatus::Busy},
                                                                 {"b", state::AgentStatus::PermanentDead},
                                                                 {"c", state::AgentStatus::Busy},
                                                                 {"d", state::AgentStatus::Restarting}}) {
      state::RegistryEntry e;
      e.name = name;
      e.cwd = "/w";
      e.status = st;
      e.log_path = "/l/" + name;
      if (name == "c") e.mcp_channel_id = "ch";
      r.agents.push_back(e);
    }
  });
  ASSERT_OK(w);
  auto r = dispatch_agent(ctx(), req("agent.status"));
  ASSERT_TRUE(r.result);
  const Json& doc = *r.result;
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(json_text::compact_dumps(doc["agents"]),
            R"({"total":4,"by_status":{"busy":2,"permanentdead":1,"restarting":1}})");
  EXPECT_EQ(doc["restarts"]["queue_depth"], 1);
  EXPECT_EQ(doc["channels"]["registered"], 1);
  EXPECT_EQ(doc["daemon"]["state"], "serving");
  EXPECT_EQ(doc["daemon"]["pid"], ::getpid());
  EXPECT_EQ(doc["daemon"]["version"], "0.4.1-rc.2");
  EXPECT_TRUE(doc["daemon"]["exe_path"].is_null());
  EXPECT_EQ(doc["daemon"]["pid_start_time"], 42);
}

TEST(AgentDispatch, EmptyRegistryStatus) {
  auto r = dispatch_agent(ctx(), req("agent.status"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(json_text::compact_dumps((*r.result)["agents"]), R"({"total":0,"by_status":{}})");
}

TEST(AgentDispatch, UnknownVerbsAndUnbuiltVerbs) {
  // No method outside the protocol is answered, not even one the client once offered asks through.
  for (std::string m : {"agent.Status", "agent.status ", "agent.status.x", "agent.", "agent.thread_ask"}) {
    auto r = dispatch_agent(ctx(), req(m));
    ASSERT_TRUE(r.error) << m;
    EXPECT_EQ(r.error->code, protocol::ErrorCode::unknown_method);
    EXPECT_EQ(r.error->message(), "unknown agent verb in `" + m + "`");
    EXPECT_EQ(r.id, 9u);
  }
  // Both switchboard words reach the delivery, which checks its parameters first.
  for (std::string m : {"agent.switchboard", "agent.switchboard_v2"}) {
    auto r = dispatch_agent(ctx(), req(m));
    ASSERT_TRUE(r.error) << m;
    EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << m;
    EXPECT_EQ(r.error->message(), "missing `to`") << m;
  }
}

TEST(AgentDispatch, TruthAnswersEveryHandleItIsGiven) {
  auto bad = req("agent.truth");
  bad.params = Json{{"handles", "x"}};
  auto r = dispatch_agent(ctx(), bad);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(json_text::compact_dumps(*r.result), R"({"answers":{},"measured":true})");
  auto two = req("agent.truth");
  two.params = Json{{"handles", {"nobody", "nobody"}}};
  r = dispatch_agent(ctx(), two);
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["answers"].size(), 1u);
  EXPECT_EQ((*r.result)["answers"]["nobody"]["reason"], "not-found");
}

// The daemon answers over the registry it shares between requests: a row's
// name resolves to its session, and the answers keep the order of first mention.
TEST(AgentDispatch, TruthResolvesRegistryRowsInTheOrderAsked) {
  ASSERT_OK(state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [](state::Registry& reg) {
    state::RegistryEntry e;
    e.name = "lead";
    e.harness = "gemini";
    e.harness_session_id = "g-lead";
    e.status = state::AgentStatus::Live;
    reg.agents.push_back(e);
  }));
  auto asked = req("agent.truth");
  asked.params = Json{{"handles", {"nobody", "lead", "nobody"}}};
  auto r = dispatch_agent(ctx(), asked);
  ASSERT_TRUE(r.result);
  const Json& answers = (*r.result)["answers"];
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.begin().key(), "nobody");
  EXPECT_EQ(answers["nobody"]["reason"], "not-found");
  EXPECT_EQ(answers["lead"]["session_id"], "g-lead");
  EXPECT_EQ(answers["lead"]["reason"], "no-records");
}

// The conversion door checks its name before it takes any lock.
TEST(AgentDispatch, ConvertReachesItsHandler) {
  auto r = dispatch_agent(ctx(), req("agent.convert"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params);
  EXPECT_EQ(r.error->message(), "convert needs a name");
}

TEST(AgentDispatch, BothSessionReportSpellingsReachTheHandler) {
  for (std::string m : {"agent.session-report", "agent.session_report"}) {
    auto r = dispatch_agent(ctx(), req(m));
    ASSERT_TRUE(r.error) << m;
    EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << m;
    EXPECT_EQ(r.error->message(), "missing `harness`") << m;
  }
}

Result<void, state::StateError> add_row(const std::string& name) {
  return state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.log_path = "/l/" + name;
    r.agents.push_back(e);
  });
}

uint64_t total_of(const protocol::Response& r) {
  return r.result ? (*r.result)["agents"]["total"].get<uint64_t>() : 999;
}

// The answers given without the blocking pool come only from a cache that
// matches the store's current revision; a write in between sends the request
// back to the full load.
TEST(AgentDispatch, QuickAnswersComeOnlyFromAFreshCache) {
  ASSERT_TRUE(add_row("a"));
  EXPECT_FALSE(dispatch_agent_quick(ctx(), req("agent.status")));  // nothing loaded yet
  EXPECT_EQ(total_of(dispatch_agent(ctx(), req("agent.status"))), 1u);
  auto quick = dispatch_agent_quick(ctx(), req("agent.status"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->id, 9u);
  EXPECT_EQ(total_of(*quick), 1u);

  ASSERT_TRUE(add_row("b"));
  EXPECT_FALSE(dispatch_agent_quick(ctx(), req("agent.status")));  // stale: never answered from it
  EXPECT_EQ(total_of(dispatch_agent(ctx(), req("agent.status"))), 2u);
  quick = dispatch_agent_quick(ctx(), req("agent.status"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(total_of(*quick), 2u);

  // The list from the fresh cache is the list the pool gives when it has no
  // row to measure; rows to measure, a cwd filter, which resolves
  // directories, and the retired sessions, read from disk, are left to the pool.
  auto list = req("agent.list");
  list.params = Json{{"provider", "nobody"}};
  auto quick_list = dispatch_agent_quick(ctx(), list);
  ASSERT_TRUE(quick_list && quick_list->result);
  EXPECT_EQ(json_text::compact_dumps(*quick_list->result),
            json_text::compact_dumps(*dispatch_agent(ctx(), list).result));
  list.params["all"] = true;
  EXPECT_FALSE(dispatch_agent_quick(ctx(), list)) << "retired sessions";
  list.params.erase("provider");
  EXPECT_FALSE(dispatch_agent_quick(ctx(), list)) << "rows to measure";
  list.params["cwd"] = "/w";
  EXPECT_FALSE(dispatch_agent_quick(ctx(), list));

  // Verbs with blocking or unknown work are never answered here.
  for (std::string m : {"agent.spawn", "agent.stop", "agent.Status", "agent.status.x", "agent."})
    EXPECT_FALSE(dispatch_agent_quick(ctx(), req(m))) << m;
}

TEST(AgentDispatch, UnreadableRegistryIsAnErrorNeverZeroCounts) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "a";
    e.cwd = "/w";
    e.log_path = "/l/a";
    r.agents.push_back(e);
  });
  ASSERT_TRUE(w);
  auto db = testing::tree() / "home/.jiv/db/graph.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  // A truncated store: without its write-ahead log, which may still hold every
  // page while another connection of this process keeps it open.
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
  std::filesystem::resize_file(db, 100);
  auto r = dispatch_agent(ctx(), req("agent.status"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message().rfind("registry read failed: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::daemon
