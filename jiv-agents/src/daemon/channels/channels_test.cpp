#include "daemon/channels/channels.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "journal/event_store/query.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace channels_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;

Ctx ctx() {
  Ctx c{std::nullopt, paths::AgentsHome::from_env(), {}, {}, std::nullopt, {}};
  c.emitter.journal = t::tree() / "events.jsonl";
  return c;
}

fs::path fake_dir() { return t::tree() / "fake"; }

struct FakeJiv {
  t::EnvScope env{{{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake_dir().string()}}};
  FakeJiv() { fs::create_directories(fake_dir() / "knobs"); }
  void knob(const std::string& name, const std::string& value) const {
    t::write_file(fake_dir() / "knobs" / name, value);
  }
};

std::vector<Json> jsonl(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (auto v = json_text::parse(line)) out.push_back(*v);
  return out;
}

void add_row(const std::string& name, std::optional<std::string> cc_session, std::optional<std::string> channel = {}) {
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = "claude";
    e.harness_session_id = name + "-0000-4000-8000-000000000000";
    e.status = state::AgentStatus::Live;
    e.cc_session_id = cc_session;
    e.mcp_channel_id = channel;
    r.agents.push_back(e);
  }));
}

state::Registry registry() {
  auto r = load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(r);
  return r ? *r : state::Registry{};
}

const state::RegistryEntry& row(const state::Registry& reg, const std::string& name) { return *reg.find(name); }

protocol::Request request(const std::string& verb, Json params) {
  protocol::Request r;
  r.id = 3;
  r.method = "channel." + verb;
  r.params = std::move(params);
  return r;
}

std::string registered(const Json& params) {
  auto r = handle_register_channel(ctx(), request("register_channel", params));
  EXPECT_TRUE(r.result) << (r.error ? r.error->message() : "");
  return r.result ? r.result->at("mcp_channel_id").get<std::string>() : "";
}

void expect_error(const protocol::Response& r, protocol::ErrorCode code, const std::string& text) {
  ASSERT_TRUE(r.error) << json_text::compact_dumps(*r.result);
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.error->code, code);
  EXPECT_EQ(r.error->message(), text);
}

TEST(Channels, RegisterFindsTheRowByNameElseByTheFirstSessionMatchAndJournalsTheId) {
  add_row("a", "cc-1");
  add_row("b", "cc-1");
  add_row("c", std::nullopt);
  std::string first = registered({{"cc_session_id", "cc-1"}});
  std::string named = registered({{"cc_session_id", "cc-9"}, {"name", "c"}});
  EXPECT_NE(first, named);
  auto reg = registry();
  EXPECT_EQ(row(reg, "a").mcp_channel_id, first);
  EXPECT_FALSE(row(reg, "b").mcp_channel_id) << "only the first session match is changed";
  EXPECT_EQ(row(reg, "c").mcp_channel_id, named);
  EXPECT_EQ(row(reg, "c").cc_session_id, "cc-9");
  std::vector<std::string> journaled;
  event_store::EventQuery q;
  q.types = {"channel_registered"};
  auto rows = event_store::query_events(ctx().emitter.journal, q);
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& r : *rows) journaled.push_back((*json_text::parse(r.line))["data"]["mcp_channel_id"]);
  EXPECT_EQ(journaled, (std::vector<std::string>{first, named}));
}

TEST(Channels, RefusalsOfEachMethod) {
  add_row("a", "cc-1", "ch-a");
  struct Case {
    const char* verb;
    Json params;
    protocol::ErrorCode code;
    const char* text;
  } cases[] = {
      {"register_channel", Json::object(), protocol::ErrorCode::invalid_params, "missing `cc_session_id`"},
      {"register_channel", {{"cc_session_id", 7}}, protocol::ErrorCode::invalid_params, "missing `cc_session_id`"},
      // A name that finds nothing is not retried by session, though row a carries cc-1.
      {"register_channel", {{"cc_session_id", "cc-1"}, {"name", "zz"}}, protocol::ErrorCode::channel_unknown,
       "no agent matched cc_session_id/name for registration"},
      {"register_channel", {{"cc_session_id", "cc-none"}}, protocol::ErrorCode::channel_unknown,
       "no agent matched cc_session_id/name for registration"},
      {"unregister_channel", Json::object(), protocol::ErrorCode::invalid_params, "missing `mcp_channel_id`"},
      {"unregister_channel", {{"mcp_channel_id", "ch-zz"}}, protocol::ErrorCode::channel_unknown,
       "unknown channel id"},
      {"push_to_channel", {{"mcp_channel_id", nullptr}}, protocol::ErrorCode::invalid_params,
       "missing `mcp_channel_id`"},
      {"push_to_channel", {{"mcp_channel_id", "ch-a"}, {"envelope", nullptr}}, protocol::ErrorCode::invalid_params,
       "`envelope` must be a JSON object"},
      {"push_to_channel", {{"mcp_channel_id", "ch-a"}, {"envelope", "x"}}, protocol::ErrorCode::invalid_params,
       "`envelope` must be a JSON object"},
      {"push_to_channel", {{"mcp_channel_id", "ch-zz"}}, protocol::ErrorCode::channel_unknown,
       "channel id not registered (channel server should re-register)"},
      {"open_channel", Json::object(), protocol::ErrorCode::unknown_method,
       "unknown channel verb in `channel.open_channel`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + json_text::compact_dumps(c.params));
    expect_error(dispatch_channel(ctx(), request(c.verb, c.params)), c.code, c.text);
  }
  auto reg = registry();
  EXPECT_EQ(row(reg, "a").mcp_channel_id, "ch-a");
  EXPECT_EQ(row(reg, "a").cc_session_id, "cc-1");
}

TEST(Channels, ReRegisteringGivesANewIdAndTheOldOneIsRefused) {
  FakeJiv fake;
  add_row("a", "cc-1");
  std::string old_id = registered({{"cc_session_id", "cc-1"}});
  std::string new_id = registered({{"cc_session_id", "cc-1"}});
  EXPECT_NE(old_id, new_id);
  EXPECT_EQ(row(registry(), "a").mcp_channel_id, new_id);
  expect_error(handle_push_to_channel(ctx(), request("push_to_channel", {{"mcp_channel_id", old_id}})),
               protocol::ErrorCode::channel_unknown, "channel id not registered (channel server should re-register)");
  auto bare = handle_push_to_channel(ctx(), request("push_to_channel", {{"mcp_channel_id", new_id}}));
  ASSERT_TRUE(bare.result);
  EXPECT_EQ(json_text::compact_dumps(*bare.result), R"({"routed":true})");
  EXPECT_TRUE(jsonl(fake_dir() / "calls.jsonl").empty()) << "a push without an envelope runs nothing";
}

TEST(Channels, UnregisterClearsEveryRowCarryingTheId) {
  add_row("a", "cc-1", "ch-x");
  add_row("b", "cc-2", "ch-x");
  add_row("c", "cc-3", "ch-y");
  auto r = handle_unregister_channel(ctx(), request("unregister_channel", {{"mcp_channel_id", "ch-x"}}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(json_text::compact_dumps(*r.result), R"({"unregistered":true})");
  auto reg = registry();
  EXPECT_FALSE(row(reg, "a").mcp_channel_id);
  EXPECT_FALSE(row(reg, "b").mcp_channel_id);
  EXPECT_EQ(row(reg, "b").cc_session_id, "cc-2");
  EXPECT_EQ(row(reg, "c").mcp_channel_id, "ch-y");
  expect_error(handle_unregister_channel(ctx(), request("unregister_channel", {{"mcp_channel_id", "ch-x"}})),
               protocol::ErrorCode::channel_unknown, "unknown channel id");
}

TEST(Channels, PushDeliversTheCompactEnvelopeOnTheSendVerbsStandardInput) {
  FakeJiv fake;
  add_row("a", "cc-1", "ch-a");
  Json envelope = Json::parse(R"({"text":"héllo","n":1.5,"z":[1]})");
  auto r = handle_push_to_channel(ctx(), request("push_to_channel", {{"mcp_channel_id", "ch-a"}, {"envelope", envelope}}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(json_text::compact_dumps(*r.result), R"({"routed":true,"delivered":true})");
  auto calls = jsonl(fake_dir() / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], (Json{"agents", "mcp", "send", "--session-id", "ch-a"}));
  EXPECT_EQ(calls[0]["stdin"], R"({"text":"héllo","n":1.5,"z":[1]})");
}

TEST(Channels, AFailedSendIsAnAnswerWithItsReason) {
  FakeJiv fake;
  add_row("a", "cc-1", "ch-a");
  fake.knob("FAKE_JIV_EXIT", "1");
  const auto push = [&] {
    auto r = handle_push_to_channel(ctx(), request("push_to_channel", {{"mcp_channel_id", "ch-a"}, {"envelope", {{"k", 1}}}}));
    EXPECT_TRUE(r.result);
    return r.result ? *r.result : Json();
  };
  fake.knob("FAKE_JIV_STDERR", "first line\n  second line  \n\n");
  EXPECT_EQ(json_text::compact_dumps(push()), R"({"routed":true,"delivered":false,"reason":"second line"})");
  fs::remove(fake_dir() / "knobs" / "FAKE_JIV_STDERR");
  EXPECT_EQ(push()["reason"], "`jiv agents mcp send` exited exit status: 1");
}

TEST(Channels, ASendThatNeverExitsIsKilledAndAnsweredAsTimedOut) {
  FakeJiv fake;
  add_row("a", "cc-1", "ch-a");
  fake.knob("FAKE_JIV_HANG", "1");
  auto r = push_to_channel_within(ctx(), request("push_to_channel", {{"mcp_channel_id", "ch-a"}, {"envelope", Json::object()}}), 1);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(json_text::compact_dumps(*r.result),
            R"({"routed":true,"delivered":false,"reason":"`jiv agents mcp send` timed out after 1s"})");
  auto calls = jsonl(fake_dir() / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  const int pid = calls[0].value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the hung send is gone";
}

TEST(Channels, SendFailureReasonTakesTheLastLineElseTheStatus) {
  struct Case {
    int status;
    std::string err;
    std::string reason;
  } cases[] = {
      {1 << 8, "a\nb\n", "b"},
      {1 << 8, "  only \r\n", "only"},
      {1 << 8, "\xff bad\n", "\xEF\xBF\xBD bad"},
      {2 << 8, "", "`jiv agents mcp send` exited exit status: 2"},
      {9, " \n ", "`jiv agents mcp send` exited signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_failure_reason(c.status, c.err), c.reason) << c.err;
}

TEST(Channels, RegistrationsRacingEachOtherAreAllKept) {
  constexpr int kRows = 8;
  for (int i = 0; i < kRows; ++i) add_row("r" + std::to_string(i), "cc-" + std::to_string(i));
  std::vector<std::string> ids(kRows);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRows; ++i)
    threads.emplace_back([&, i] {
      auto r = handle_register_channel(ctx(), request("register_channel", {{"cc_session_id", "cc-" + std::to_string(i)}}));
      if (r.result) ids[i] = r.result->at("mcp_channel_id").get<std::string>();
    });
  for (auto& th : threads) th.join();
  auto reg = registry();
  for (int i = 0; i < kRows; ++i) {
    ASSERT_FALSE(ids[i].empty()) << i;
    EXPECT_EQ(row(reg, "r" + std::to_string(i)).mcp_channel_id, ids[i]) << i;
  }
}

}  // namespace channels_test
}  // namespace jiv::daemon
