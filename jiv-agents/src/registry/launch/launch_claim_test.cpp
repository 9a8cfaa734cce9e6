/*
 * Checks how a child session finds the record of the launch that started it, using real files
 * under a test directory. Fixture writes pending records and builds the child sessions that claim
 * looks them up for. The tests go from the time window, through matching by name and ambiguity, to
 * stamping the launcher's session on a graph node. They follow one record from pending to claimed,
 * then ask for it again by the child's session id.
 */
#include "registry/launch/launch_claim.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "registry/launch/launch_recognition.h"

namespace jiv::launch_record {
namespace {

namespace fs = std::filesystem;
using Json = graph_store::Json;

// One node row per id, for a graph store of the test.
graph_store::Rows nodes(std::initializer_list<const char*> ids) {
  graph_store::Rows rows;
  for (const char* id : ids)
    rows.push_back(Json{{"id", id},
                        {"slug", std::string("s") + id},
                        {"title", "T"},
                        {"type", "task"},
                        {"status", "ready"},
                        {"priority", "p2"}});
  return rows;
}

// The paths come from the shared test tree, so two fixtures in one test see the same files. A test
// that makes a second one removes home first when it needs an empty start.
struct Fixture {
  fs::path home = testing::tree() / "agents";
  fs::path work = testing::tree() / "work";
  Fixture() { fs::create_directories(work); }

  // A pending record of a launch in the work directory, as a hook leaves it.
  void pending(const std::string& file, std::optional<std::string> name, int64_t at,
               std::optional<std::string> node = std::nullopt, const std::string& harness = "claude") {
    Record r;
    // The record holds the resolved directory, while child() passes the work path as it stands.
    r.launch = Launch{harness, std::move(name), std::move(node), canonical(work.string())};
    r.launcher_session = "parent-s";
    r.launcher_harness = "codex";
    r.launcher_cwd = "/launcher";
    r.launched_at_ms = at;
    r.command = "claude --bg";
    fs::create_directories(pending_dir(home));
    ASSERT_OK(write_atomic(pending_dir(home) / (file + ".json"), r));
  }
  ChildSession child(std::string session, std::optional<std::string> name, int64_t now) const {
    return {"claude", std::move(session), work.string(), std::move(name), now};
  }
};

TEST(LaunchClaim, TheClaimWindowRunsFromFiveSecondsAheadToTenMinutesBack) {
  struct Case {
    int64_t launched_at;
    bool claimed;
  };
  // The child asks at 600,000 ms. A launch at 605,000 is 5,000 ms ahead and one at 0 is 600,000 ms
  // back; both ends still count, and one millisecond beyond either does not.
  const Case cases[] = {{0, true}, {-1, false}, {605'000, true}, {605'001, false}};
  int i = 0;
  for (auto c : cases) {
    Fixture f;
    fs::remove_all(f.home);
    f.pending("r", std::nullopt, c.launched_at);
    // A new session id per case keeps an earlier claim from answering for this one.
    auto r = claim(f.home, f.child("s" + std::to_string(i++), std::nullopt, 600'000));
    EXPECT_EQ(r.has_value(), c.claimed) << c.launched_at;
  }
}

TEST(LaunchClaim, NamedLaunchesGoOldestFirstToTheirNamedChildOnly) {
  Fixture f;
  f.pending("a", "w1", 2000);
  // Written second but launched first, so launch time decides and not the file name or the order
  // of writing.
  f.pending("b", "w1", 1000);
  f.pending("c", std::nullopt, 1500);
  auto r = claim(f.home, f.child("child-1", "w1", 3000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->launched_at_ms, 1000);
  EXPECT_EQ(r->child_session, "child-1");
  EXPECT_EQ(r->claimed_at_ms, 3000);
  EXPECT_FALSE(fs::exists(pending_dir(f.home) / "b.json"));
  EXPECT_TRUE(fs::exists(pending_dir(f.home) / "c.json"));  // the unnamed one is never tried
  // The claimed file answers every later question for the child.
  EXPECT_EQ(claimed_edge(f.home, "child-1"), r);
  // a.json is still pending under the same name, so an equal result shows that a repeated claim
  // does not use up a second launch.
  EXPECT_EQ(claim(f.home, f.child("child-1", "w1", 3000)), r);

  // An unnamed child never takes a named launch.
  Fixture g;
  // c.json, an unnamed launch, is still pending in the same directory and would be a candidate for
  // the unnamed child below.
  fs::remove_all(g.home);
  g.pending("n", "w1", 1000);
  EXPECT_FALSE(claim(g.home, g.child("child-2", std::nullopt, 2000)));
}

TEST(LaunchClaim, TwoUnnamedCandidatesAreAmbiguousAndABadSessionNeverClaims) {
  Fixture f;
  f.pending("a", std::nullopt, 1000);
  f.pending("b", std::nullopt, 1100);
  // Neither record bears the child's name and two unnamed ones fit equally, so none is picked and
  // the files stay pending.
  EXPECT_FALSE(claim(f.home, f.child("child-1", "w1", 2000)));
  EXPECT_TRUE(fs::exists(pending_dir(f.home) / "a.json"));
  for (const char* bad : {"", "a/b"}) {
    EXPECT_FALSE(claim(f.home, f.child(bad, std::nullopt, 2000))) << bad;
    EXPECT_FALSE(claimed_edge(f.home, bad)) << bad;
  }
  // Letter case of the harness matters.
  ChildSession upper = f.child("child-3", std::nullopt, 2000);
  upper.harness = "Claude";
  EXPECT_FALSE(claim(f.home, upper));
}

TEST(LaunchClaim, TheNodeIsStampedOnceUnderTheGraphBackend) {
  Fixture f;
  fs::path graph = testing::tree() / "state" / "graph.json";
  fs::create_directories(graph.parent_path());
  ASSERT_OK(backlog::authoritative_sync(graph, {}, nodes({"ab-1111"})));

  // A node that the graph lacks is an outcome of its own, not an error: the call succeeds and the
  // kind tells.
  ASSERT_OK_AND_ASSIGN(auto missing, stamp_node(graph, "ab-4040", "s", std::nullopt, std::nullopt));
  EXPECT_EQ(missing.kind, StampOutcome::Kind::NotInGraph);

  testing::EnvScope backend("JIV_TRACKER_BACKEND", std::nullopt);
  f.pending("a", std::nullopt, 1000, "ab-1111");
  ASSERT_TRUE(claim_and_stamp(f.home, graph, f.child("child-1", std::nullopt, 2000)));
  // The second stamp names another session but gets back "parent-s", the launcher_session of the
  // pending record, so the claim stamped the launcher and the first stamp holds.
  ASSERT_OK_AND_ASSIGN(auto again, stamp_node(graph, "ab-1111", "other", std::nullopt, std::nullopt));
  EXPECT_EQ(again.kind, StampOutcome::Kind::AlreadyStamped);
  EXPECT_EQ(again.session, "parent-s");

  // Under another tracker the claim stands and nothing is stamped.
  ASSERT_OK(backlog::authoritative_sync(graph, {}, nodes({"ab-1111", "ab-2222"})));
  // The leading space makes the value differ from "graph", and the test expects it to count as
  // another tracker.
  testing::EnvScope tracker("JIV_TRACKER_BACKEND", " graph");
  f.pending("b", std::nullopt, 1000, "ab-2222");
  ASSERT_TRUE(claim_and_stamp(f.home, graph, f.child("child-2", std::nullopt, 2000)));
  // Stamped, not AlreadyStamped, proves that the claim above left ab-2222 untouched.
  ASSERT_OK_AND_ASSIGN(auto untouched, stamp_node(graph, "ab-2222", "third", std::nullopt, std::nullopt));
  EXPECT_EQ(untouched.kind, StampOutcome::Kind::Stamped);
}

}  // namespace
}  // namespace jiv::launch_record
