#include "tracker/door/door.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "tracker/core/testing/stand_in_path.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::compact_dumps;
using jiv::tracker::backend_name;
using jiv::tracker::Json;
using jiv::tracker::run_door;

namespace {

// Comparing dumped text pins the order of the members as well as their values.
std::string door(const char* request) { return compact_dumps(run_door(Json::parse(request))); }

void seed_graph(std::vector<Json> rows) { jiv::graph_test::seed_at(jiv::org_board::scope::graph_json_path(), std::move(rows)); }

}  // namespace

TEST(TrackerBackendChoice, NameFromTheRequestElseTheSetting) {
  unsetenv("JIV_TRACKER_BACKEND");
  EXPECT_EQ(backend_name(std::nullopt), "graph");
  setenv("JIV_TRACKER_BACKEND", "", 1);
  EXPECT_EQ(backend_name(std::nullopt), "graph");
  setenv("JIV_TRACKER_BACKEND", " \t ", 1);
  EXPECT_EQ(backend_name(std::nullopt), "graph");
  // Blank-only values count as unset, but a value with text keeps its blanks: " github" is
  // returned with its leading one.
  setenv("JIV_TRACKER_BACKEND", " github", 1);
  EXPECT_EQ(backend_name(std::nullopt), " github");
  // An explicit name wins unchanged, the empty one too.
  EXPECT_EQ(backend_name(std::string()), "");
  EXPECT_EQ(backend_name(std::string("linear")), "linear");
  // The request names no backend, so the setting " github" is used. The two spaces in the message
  // are the message's own and the one from the value.
  EXPECT_EQ(door(R"({"tracker":"list-open"})"),
            R"({"error":"unknown tracker backend:  github. Available: graph, github, linear"})");
  unsetenv("JIV_TRACKER_BACKEND");
  for (const char* name : {"graph", "github", "linear"}) {
    ASSERT_OK_AND_ASSIGN(auto built, jiv::tracker::backend(name));
    EXPECT_EQ(built->name(), name);
  }
  EXPECT_EQ(jiv::tracker::backend("GitHub").error().message(),
            "unknown tracker backend: GitHub. Available: graph, github, linear");
}

TEST(TrackerDoor, RequestRefusals) {
  unsetenv("JIV_TRACKER_BACKEND");
  struct Case {
    const char* request;
    const char* answer;
  };
  // Rows with two faults pin the order of the checks: id first, then backend, then operation. An
  // id that is not a string, such as 5, counts as missing.
  const Case cases[] = {
      {R"({"tracker":"read"})", R"({"error":"read needs an id"})"},
      {R"({"tracker":"close","id":5})", R"({"error":"close needs an id"})"},
      // The id is checked before anything else, the backend and the operation included.
      {R"({"tracker":"read","id":"a:b","backend":"nope"})",
       R"({"error":"id \"a:b\" contains ':' - the claim-key partition character"})"},
      {R"({"tracker":"list-open","id":"x\"y:z"})",
       R"({"error":"id \"x\\\"y:z\" contains ':' - the claim-key partition character"})"},
      // The backend is built before the operation is looked at.
      {R"({"tracker":"frob","backend":"nope"})", R"({"error":"unknown tracker backend: nope. Available: graph, github, linear"})"},
      {R"({"tracker":"read","id":"N1","backend":""})", R"({"error":"unknown tracker backend: . Available: graph, github, linear"})"},
      {R"({"tracker":5})", R"({"error":"unknown tracker op "})"},
      {R"({"tracker":"frob"})", R"({"error":"unknown tracker op frob"})"},
      {R"({"tracker":"close","id":"N1","backend":"graph"})", R"({"error":"the graph backend closes through jiv backlog done"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(door(c.request), c.answer) << c.request;
}

TEST(TrackerDoor, AnswersOverTheGraph) {
  unsetenv("JIV_TRACKER_BACKEND");
  seed_graph({Json{{"id", "N1"}, {"title", "First"}, {"plan_path", "plans/n1.md"}}, Json{{"id", "N2"}, {"title", "Second"}}});
  // The id holds no colon, so it passes the check in front, and list-open then makes no use of it.
  const Json listed = run_door(Json::parse(R"({"tracker":"list-open","backend":"graph","id":"ignored"})"));
  ASSERT_EQ(listed.at("candidates").size(), 2u);
  // Twelve members are the eight of a node (id to size) plus priority, rank, created_at and
  // closed_at. Both rows have the same count, so the plan_path of N1 adds none.
  for (const auto& c : listed.at("candidates")) EXPECT_EQ(c.size(), 12u) << c.dump();
  EXPECT_EQ(listed.at("candidates").at(0).at("id"), "N1");
  EXPECT_EQ(door(R"({"tracker":"read","id":"N2"})"),
            R"({"node":{"id":"N2","title":"Second","state":"open","parent":null,"blocked_by":[],"details":null,)"
            R"("url":null,"size":null}})");
  // A missing item is answered without an "error" member, so callers have to look for both keys.
  EXPECT_EQ(door(R"({"tracker":"read","id":"N9"})"), R"({"not_found":true})");
  const Json snap = run_door(Json::parse(R"({"tracker":"snapshot"})"));
  EXPECT_EQ(snap.at("backend"), "graph");
  EXPECT_EQ(snap.at("entries").at(0).at("status"), "ready");
  EXPECT_TRUE(fs::exists(t::tree() / "home/.jiv/sidecar/.snapshot/graph-.json"));
}

TEST(TrackerDoor, StaleSnapshotsOnlyForTrue) {
  unsetenv("JIV_TRACKER_BACKEND");
  seed_graph({Json{{"id", "N1"}, {"title", "First"}}});
  // This good snapshot has to come before the damage below: the stale answer at the end is served
  // from what it left behind.
  ASSERT_TRUE(run_door(Json::parse(R"({"tracker":"snapshot"})")).contains("entries"));
  // A graph that cannot be read any more.
  fs::path db = jiv::org_board::scope::graph_json_path();
  // The database lies beside the JSON path under the same name, with the extension "db".
  db.replace_extension("db");
  fs::remove(db);
  // SQLite's write-ahead log and shared-memory file go too, so that the text written next is all
  // there is to open.
  for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side);
  t::write_file(db, std::string(4096, 'x'));
  // Each of these could pass for true under a loose test. The answer must hold the error alone,
  // with no old entries beside it.
  for (const char* flag : {R"("true")", "1", "null"}) {
    const Json answer = run_door(Json::parse(std::string(R"({"tracker":"snapshot","stale_ok":)") + flag + "}"));
    ASSERT_TRUE(answer.contains("error")) << flag << " " << answer.dump();
    EXPECT_EQ(answer.size(), 1u);
  }
  const Json stale = run_door(Json::parse(R"({"tracker":"snapshot","stale_ok":true})"));
  EXPECT_TRUE(stale.contains("stale_since")) << stale.dump();
  EXPECT_EQ(stale.at("entries").at(0).at("id"), "N1");
  // The failure that made the old data necessary is still reported next to it.
  EXPECT_EQ(stale.at("errors").size(), 1u);
}

TEST(TrackerDoor, CloseOnGitHubAnswersTheIdAsSent) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  t::RunOptions o;
  o.env["JIV_FAKE_DIR"] = fake.string();
  // The seeding runs as a process of its own, so the issue reaches the later calls through files
  // under the fake directory. As the first one of acme/app it gets number 1.
  auto seeded = t::run({t::fake_bin("fake-github").string(), "issue", "open", "acme/app", "--title", "T"}, o);
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  std::string closed, again, missing;
  {
    jiv::tracker::testing::StandInPath stand_ins(fake);
    // "#001" is parsed to issue 1, which the following read finds closed, while the answer repeats
    // "acme/app#001".
    closed = door(R"({"tracker":"close","backend":"github","id":"acme/app#001"})");
    again = door(R"({"tracker":"read","backend":"github","id":"acme/app#1"})");
    missing = door(R"({"tracker":"read","backend":"github","id":"acme/app#7"})");
  }
  EXPECT_EQ(closed, R"({"closed":"acme/app#001"})");
  EXPECT_NE(again.find(R"("state":"closed")"), std::string::npos) << again;
  EXPECT_EQ(missing, R"({"not_found":true})");
}
