/*
 * Drives handle_watch directly against a registry under the test environment's home, covering an
 * absent registry, an unchanged one, a changed one and one that cannot be fully decoded. Most of
 * the flow is a round trip: rows are committed, the token is taken from an answer, and it goes
 * back as since in a later request, where a null doc means nothing changed.
 */
#include "daemon/core/watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace watch_test {

Ctx ctx() { return Ctx{std::nullopt, paths::AgentsHome::from_env(), {}, {}, std::nullopt, {}}; }

protocol::Request watch(Json params = Json::object()) {
  protocol::Request r;
  r.id = 9;
  r.method = "agent.watch";
  r.params = std::move(params);
  return r;
}

void add_row(const std::string& name) {
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = "codex";
    // The id is built from the name, so rows with different names never share a session id.
    e.harness_session_id = name + "-0000-4000-8000-000000000000";
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }));
}

// A document without agents, or a row without a name, makes at throw, which fails the calling
// test.
std::vector<std::string> row_names(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& row : doc.at("agents")) out.push_back(row.at("name").get<std::string>());
  return out;
}

TEST(Watch, NoRegistryAnswersAnEmptyDocumentUnderANullVersionWhateverSinceHolds) {
  // The null case matters most: it equals the null version a caller was last given, yet the
  // document is still sent, because the empty answer returns before since is looked at.
  for (Json since : {Json(nullptr), Json("x"), Json{{"mtime_nanos", 1}, {"len", 0}}}) {
    auto r = handle_watch(ctx(), watch({{"since", since}}));
    ASSERT_TRUE(r.result) << r.error->message();
    EXPECT_EQ(json_text::compact_dumps(*r.result), R"({"version":null,"doc":{"agents":[]}})");
  }
}

TEST(Watch, AnEqualTokenAnswersNoDocumentAndAChangeAnswersTheWholeRegistry) {
  add_row("a");
  auto first = handle_watch(ctx(), watch());
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.id, 9u);
  Json token = first.result->at("version");
  ASSERT_TRUE(token.is_object());
  EXPECT_EQ(row_names(first.result->at("doc")), std::vector<std::string>{"a"});

  auto same = handle_watch(ctx(), watch({{"since", token}}));
  ASSERT_TRUE(same.result);
  EXPECT_EQ(same.result->at("version"), token);
  EXPECT_TRUE(same.result->at("doc").is_null());

  add_row("b");
  // The token sent is the one from before the second row, and the answer holds both rows, not just
  // the new one.
  auto changed = handle_watch(ctx(), watch({{"since", token}}));
  ASSERT_TRUE(changed.result);
  EXPECT_NE(changed.result->at("version"), token);
  EXPECT_EQ(row_names(changed.result->at("doc")), (std::vector<std::string>{"a", "b"}));
}

TEST(Watch, EveryCommitByAnotherConnectionMovesTheTokenOfAWarmWatcher) {
  add_row("a");
  Json token = handle_watch(ctx(), watch()).result->at("version");
  for (int i = 0; i < 12; ++i) {
    // Unchanged polls first, so the watcher answers from what it saw last.
    for (int k = 0; k < 3; ++k) {
      auto same = handle_watch(ctx(), watch({{"since", token}}));
      ASSERT_TRUE(same.result);
      ASSERT_TRUE(same.result->at("doc").is_null()) << "poll " << k << " of round " << i;
    }
    // The commit comes from another thread, on a connection of its own.
    std::thread writer([&] { add_row("w" + std::to_string(i)); });
    // Joining first means the commit is complete before the poll, so an unmoved token is a real
    // failure and not a race.
    writer.join();
    auto changed = handle_watch(ctx(), watch({{"since", token}}));
    ASSERT_TRUE(changed.result);
    ASSERT_NE(changed.result->at("version"), token) << "round " << i;
    ASSERT_FALSE(changed.result->at("doc").is_null());
    // The first row plus one for each round so far: round 0 holds a and w0, which is 2, and round
    // 11 holds 13.
    EXPECT_EQ(changed.result->at("doc").at("agents").size(), static_cast<size_t>(i) + 2);
    // Carrying the new token on lets the next round's unchanged polls compare against the latest
    // commit.
    token = changed.result->at("version");
  }
}

TEST(Watch, SinceIsComparedAsJsonValues) {
  add_row("a");
  Json token = handle_watch(ctx(), watch()).result->at("version");
  ASSERT_TRUE(token.at("mtime_nanos").is_number_integer());
  // Only these two members are copied, so the equality expected below also shows that the token
  // holds nothing else.
  Json reordered = Json::object();
  reordered["len"] = token["len"];
  reordered["mtime_nanos"] = token["mtime_nanos"];
  Json as_float = token;
  // The value is the same but its JSON type is not: a length of 120 sent back as 120.0 counts as a
  // different token and costs a full document.
  as_float["len"] = static_cast<double>(token["len"].get<int64_t>());
  struct Case {
    const char* what;
    Json params;
    bool doc_null;
  } cases[] = {
      {"members in another order", {{"since", reordered}}, true},
      {"a number written as a float", {{"since", as_float}}, false},
      {"no since", Json::object(), false},
      {"since null", {{"since", nullptr}}, false},
      {"since of another shape", {{"since", Json::array({1, 2})}}, false},
      {"params not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    auto r = handle_watch(ctx(), watch(c.params));
    ASSERT_TRUE(r.result) << c.what;
    EXPECT_EQ(r.result->at("doc").is_null(), c.doc_null) << c.what;
    // The current version comes back in every case, so a caller whose since was unusable can still
    // poll cheaply next time.
    EXPECT_EQ(r.result->at("version"), token) << c.what;
  }
}

TEST(Watch, ARegistryThatLosesRowsInDecodingIsAFailedReadNotAPartialDocument) {
  // A newer writer's document this reader can partly decode: two rows of three.
  Json good = {{"name", "a"}, {"cwd", "/w"}, {"harness", "codex"}, {"status", "live"}};
  // The third row has a number for its name and lacks the other members, while the first two are
  // well formed.
  Json doc = {{"schema_version", 41}, {"min_writer_version", 40}, {"agents", {good, good, {{"name", 5}}}}};
  testing::write_file(paths::AgentsHome::from_env().registry_json(), json_text::compact_dumps(doc));
  auto r = handle_watch(ctx(), watch());
  // The streamed dump is evaluated only if the assertion fails, which is when there is a result to
  // print.
  ASSERT_TRUE(r.error) << json_text::compact_dumps(*r.result);
  // Searching backwards from position 0 can match only at the start, so this checks the message's
  // prefix and leaves the rest free.
  EXPECT_EQ(r.error->message().rfind("registry read failed: ", 0), 0u) << r.error->message();
  EXPECT_FALSE(r.result);
}

}  // namespace watch_test
}  // namespace jiv::daemon
