/*
 * Runs the gate, the pause check and the directory refusals against real files in the home the
 * environment names. Gate tests seed a graph, place rival claims with hold, run the gate while
 * stderr is captured, then read the claim store back with holder_of to see what was reserved or
 * released. Pause tests write halt files and vary the registry row instead. Messages are compared
 * as text, so a change of wording in the gate has to be made here as well.
 */
#include "resume/routes/resume_gate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::resume_gate {
namespace {

namespace fs = std::filesystem;

// The parts are pasted in as raw JSON: extra has to begin with its own comma, and sessions is a
// comma-separated run of objects or nothing. The id is not escaped.
Json node(const std::string& id, const std::string& extra, const std::string& sessions) {
  return *json_text::parse(R"({"id":")" + id + R"(","status":"in_progress")" + extra + R"(,"sessions":[)" + sessions +
                           "]}");
}
// An execute entry of session S with no end time, which ties a node to the session that gate()
// resumes by default.
const std::string kExecS = R"({"phase":"execute","session_id":"S","harness":"pi","started_at":"2026-01-01T00:00:00Z"})";

// Takes the claim in the name of this test process for ten minutes. The assertion leaves only this
// helper when it fails, so the calling test is marked failed but runs on.
void hold(const std::string& key, const std::string& holder) {
  claims::AcquireOpts opts;
  opts.ttl_ms = 600'000;
  opts.pid = static_cast<std::int32_t>(::getpid());
  ASSERT_TRUE(claims::acquire_with_session_witness(key, holder, opts, nullptr).acquired()) << key;
}

// The claim's state is ignored, so a holder is reported for as long as a record exists. Nothing
// means there is no record.
std::optional<std::string> holder_of(const std::string& key) {
  auto [state, record] = claims::status(key, std::nullopt);
  if (!record) return std::nullopt;
  return record->holder;
}

struct Gated {
  Verdict verdict;
  std::string err;
};
// The gate has to run between the two capture calls, and the text is collected once it has
// returned, so err holds just this call's output.
Gated gate(const std::string& sid = "S") {
  ::testing::internal::CaptureStderr();
  auto v = gate_and_reserve(paths::AgentsHome::from_env(), "p1", sid);
  return {v, ::testing::internal::GetCapturedStderr()};
}

TEST(ResumeGate, HolderIsSelf) {
  EXPECT_TRUE(holder_is_self("target-session:ABC", "abc"));
  EXPECT_TRUE(holder_is_self("abc", "ABC"));
  EXPECT_TRUE(holder_is_self("session:x:abc", "x:abc"));  // only the first colon splits
  // With no colon the whole holder is compared, so a plain agent name is not taken for the
  // session.
  EXPECT_FALSE(holder_is_self("p1", "abc"));
  // The id has to match to its end; a shared beginning is not enough.
  EXPECT_FALSE(holder_is_self("target-session:abcd", "abc"));
}

// Each node fails one condition: n1 has the session only in a think phase, and n2 has the right
// execute entry but counts as finished through its completion time.
TEST(ResumeGate, ASessionWithoutAnOpenNodePassesAndReservesNothing) {
  graph_test::seed(
      {node("n1", "", R"({"phase":"think","session_id":"S"})"), node("n2", R"(,"completed_at":"2026-01-02")", kExecS)});
  // A fatal failure inside seed returns from seed alone, so the test has to stop itself before it
  // runs on a graph that was not written.
  if (::testing::Test::HasFatalFailure()) return;
  auto g = gate();
  EXPECT_FALSE(g.verdict.refused) << g.err;
  EXPECT_EQ(holder_of("node:n1"), std::nullopt);
  EXPECT_EQ(holder_of("node:n2"), std::nullopt);
}

// On n2 the phase, the session id and the end time all differ from the plain case, and the node
// must still be reserved.
TEST(ResumeGate, ReservesEachSessionNodeEvenAnEndedExecute) {
  graph_test::seed({node("n1", "", kExecS),
                    node("n2", "", R"({"phase":"EXECUTE","session_id":"s","ended_at":"2026-01-02T00:00:00Z"})")});
  if (::testing::Test::HasFatalFailure()) return;
  // Held by this session under other letter case: self, not a conflict.
  hold("node:n1", "target-session:s");
  auto g = gate();
  EXPECT_FALSE(g.verdict.refused) << g.err;
  // The holder is spelled with the id passed to the gate, "S", not with the "s" found in the
  // graph.
  EXPECT_EQ(holder_of("node:n2"), "target-session:S");
  auto [state, record] = claims::status("node:n2", std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reason, "resume reserve");
  EXPECT_EQ(record->pid, static_cast<std::int32_t>(::getpid()));
}

TEST(ResumeGate, AnotherHolderOfTheNodeOrOfItsPullRequestRefuses) {
  // The second node has no sessions at all, so pull request 41 is its only link to the session.
  graph_test::seed({node("n1", R"(,"pr_number":41)", kExecS), node("n2", R"(,"pr_number":41,"status":"done")", "")});
  if (::testing::Test::HasFatalFailure()) return;
  hold("node:n2", "session:other-9");
  // The first pass finds n1 free, then the second goes from n1 over PR 41 to n2 and meets
  // session:other-9 there.
  auto sibling = gate();
  EXPECT_TRUE(sibling.verdict.refused);
  EXPECT_EQ(sibling.verdict.code, 17);
  EXPECT_EQ(sibling.err,
            "jiv agents resume: refused: node n1 (PR #41) is now held by session:other-9 on node n2. Resuming 'p1' "
            "would put a second writer on that branch. Stop or hand off that holder first; read it with jiv agents "
            "truth other-9.\n");
  EXPECT_EQ(holder_of("node:n1"), std::nullopt);  // nothing reserved by a refused gate

  // Now both nodes are held. The session's own nodes are checked first, so the message names n1
  // and its holder although n2 is still taken.
  hold("node:n1", "other-8");
  auto own = gate();
  EXPECT_EQ(own.verdict.code, 17);
  EXPECT_NE(own.err.find("node n1 (PR #41) is now held by other-8 on node n1."), std::string::npos) << own.err;
}

TEST(ResumeGate, AReservationThatFailsRefusesAndGivesBackTheOthers) {
  const std::string long_id(300, 'x');  // too long a claim key: the store refuses it
  // Both nodes pass the holder checks, so the failure comes in the reservation loop. If n1 is
  // reached first, its claim has been taken by then and has to be given back.
  graph_test::seed({node("n1", "", kExecS), node(long_id, "", kExecS)});
  if (::testing::Test::HasFatalFailure()) return;
  auto g = gate();
  EXPECT_TRUE(g.verdict.refused);
  EXPECT_EQ(g.verdict.code, 17);
  EXPECT_NE(g.err.find("jiv agents resume: refused: reserve on node " + long_id + " failed ("), std::string::npos)
      << g.err;
  EXPECT_EQ(holder_of("node:n1"), std::nullopt);
}

TEST(ResumeGate, UnreadableHoldersRefuse) {
  // The node has no claim, which is what sends the search on to the registry; a live claim would
  // have answered before the file was opened.
  graph_test::seed({node("n1", "", kExecS)});
  if (::testing::Test::HasFatalFailure()) return;
  // A registry that cannot be read leaves a free node's holders unknown.
  fs::path registry = paths::AgentsHome::from_env().registry_json();
  fs::remove_all(registry);
  testing::write_file(registry, "{not json");
  auto g = gate();
  EXPECT_TRUE(g.verdict.refused) << g.err;
  EXPECT_EQ(g.verdict.code, 17);
  EXPECT_NE(g.err.find("jiv agents resume: refused: the holders of p1's nodes cannot be read (registry read failed"),
            std::string::npos)
      << g.err;
  EXPECT_EQ(holder_of("node:n1"), std::nullopt);

  // A graph that cannot be read hides which nodes the session works.
  const fs::path db = paths::AgentsHome::from_env().path().parent_path() / "db" / "graph.db";
  testing::write_file(db, "not a database\n");
  // SQLite keeps recent writes in these side files, so they go too and the garbage file is all
  // that is left to open.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  auto graph = gate();
  EXPECT_TRUE(graph.verdict.refused) << graph.err;
  EXPECT_EQ(graph.verdict.code, 17);
  // A search that may match only at position 0 is a prefix test. The start and the end are pinned,
  // while the reader's own error text in between is left open. The registry is still broken at
  // this point, but the graph is read first and so gives the reason.
  EXPECT_EQ(graph.err.rfind("jiv agents resume: refused: the holders of p1's nodes cannot be read (graph unreadable: ",
                            0),
            0u)
      << graph.err;
  EXPECT_TRUE(graph.err.ends_with("); not opening a possible second writer.\n")) << graph.err;
  EXPECT_TRUE(graph.verdict.reserved.keys.empty());
}

// A running resume of the same session holds n1: this call only renews it, so
// the reservation it names as its own, and gives back, is n2's alone.
TEST(ResumeGate, AReservationOnlyRenewedIsNotThisCallsToGiveBack) {
  graph_test::seed({node("n1", "", kExecS), node("n2", "", kExecS)});
  if (::testing::Test::HasFatalFailure()) return;
  // The holder is spelled exactly as the gate would write it; in another letter case this would
  // not count as a renewal.
  hold("node:n1", "target-session:S");
  auto g = gate();
  ASSERT_FALSE(g.verdict.refused) << g.err;
  EXPECT_EQ(g.verdict.reserved.holder, "target-session:S");
  EXPECT_EQ(g.verdict.reserved.keys, std::vector<std::string>{"node:n2"});
  EXPECT_EQ(holder_of("node:n2"), "target-session:S");
  // No session claim exists here, and that failed release must not keep the node key from being
  // given back.
  release_revival_claims("S", g.verdict.reserved);
  EXPECT_EQ(holder_of("node:n1"), "target-session:S");
  EXPECT_EQ(holder_of("node:n2"), std::nullopt);
}

TEST(ResumeGate, ReleaseRevivalClaims) {
  hold("session:S", "resume:" + std::to_string(::getpid()));
  hold("session:T", "resume:" + std::to_string(::getpid()));
  hold("node:a", "target-session:S");
  hold("node:b", "target-session:S2");
  hold("node:c", "target-session:S");
  // The list names a key of its own holder and one held by S2, and leaves out c, which has the
  // right holder. A key is released only when it is both listed and held by the named holder.
  release_revival_claims("S", {"target-session:S", {"node:a", "node:b"}});
  EXPECT_EQ(holder_of("session:S"), std::nullopt);
  EXPECT_EQ(holder_of("node:a"), std::nullopt);
  EXPECT_EQ(holder_of("node:b"), "target-session:S2");  // another holder's key stays
  EXPECT_EQ(holder_of("node:c"), "target-session:S");   // one the gate did not take stays
  // With an empty id no session claim is touched, but the listed node key is still released.
  release_revival_claims("", {"target-session:S", {"node:c"}});
  EXPECT_EQ(holder_of("node:c"), std::nullopt);
  EXPECT_EQ(holder_of("session:T"), "resume:" + std::to_string(::getpid()));
}

struct Paused {
  Verdict verdict;
  std::string err;
};
// Name, session id and directory are fixed, so the row alone decides which halts can match.
Paused pause(const std::string& row) {
  ::testing::internal::CaptureStderr();
  auto v = pause_refusal_for_entry(paths::AgentsHome::from_env(), "p1", "S", *json_text::parse(row), "/w");
  return {v, ::testing::internal::GetCapturedStderr()};
}

// The halt files pile up from step to step, so the order matters: each call sees the files written
// before it.
TEST(ResumeGate, PauseRefusals) {
  fs::path home = paths::AgentsHome::from_env().path();
  EXPECT_FALSE(pause(R"({"name":"p1"})").verdict.refused);
  // A machine stop that holds other scopes only leaves the loops running.
  testing::write_file(home / "fleet-stop.json",
                      R"({"version":1,"state":"stopped","generation":2,"changed_at":"","changed_by":"","reason":"r","holds":["spawns"]})");
  EXPECT_FALSE(pause(R"({"name":"p1"})").verdict.refused);

  testing::write_file(home / "fleet-stop.d/session-H9.json",
                      R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"hold","holds":["loops"],"target":"session:H9"})");
  // This row knows the session only as S, so the halt on H9 does not reach it.
  EXPECT_FALSE(pause(R"({"name":"p1"})").verdict.refused);
  // The id H9 comes from the row alone, as the session passed in is still S. This shows that the
  // ids recorded in the row are matched too.
  auto session = pause(R"({"harness_session_id":"H9","session_id":"H9"})");
  EXPECT_TRUE(session.verdict.refused);
  EXPECT_EQ(session.verdict.code, 19);
  EXPECT_EQ(session.err,
            "jiv agents resume: refused: p1 is paused by session:H9 at generation 4: hold. Clear the matching halt "
            "with jiv agents incident clear --session H9 --reason '<why>'.\n");

  testing::write_file(
      home / "fleet-stop.d/territory-core.json",
      R"({"version":1,"state":"stopped","generation":5,"changed_at":"","changed_by":"","reason":"t","holds":["loops"],"target":"territory:core"})");
  auto territory = pause(R"({"territory":"core"})");
  EXPECT_NE(territory.err.find("paused by territory:core at generation 5: t. Clear the matching halt with jiv agents "
                               "incident clear --territory core --reason '<why>'.\n"),
            std::string::npos)
      << territory.err;

  // A broken machine stop file may hide a halt on everything, so even the plain row that passed
  // before is now refused. It stays last because it replaces the readable file the earlier steps
  // rely on.
  testing::write_file(home / "fleet-stop.json", "{broken");
  auto unreadable = pause(R"({"name":"p1"})");
  EXPECT_TRUE(unreadable.verdict.refused);
  EXPECT_EQ(unreadable.verdict.code, 19);
  EXPECT_EQ(unreadable.err.rfind("jiv agents resume: refused: cannot verify the loop pause for p1: ", 0), 0u)
      << unreadable.err;
}

TEST(ResumeGate, DirectoryRefusals) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(missing_cwd_refusal("p1", ""), 13);
  EXPECT_EQ(missing_cwd_refusal("p1", "S"), 13);
  EXPECT_EQ(gone_cwd_refusal("/gone", "p1"), 13);
  auto err = ::testing::internal::GetCapturedStderr();
  // The name is quoted in these messages, unlike in the pause and unreadable-holder refusals,
  // which print it plain.
  EXPECT_NE(err.find("jiv agents resume: agent 'p1' has no recorded cwd and no session id. The row holds nothing "
                     "resumable"),
            std::string::npos);
  EXPECT_NE(err.find("jiv agents resume: agent 'p1' has no recorded cwd. the row is the resume handle and still "
                     "carries the session id"),
            std::string::npos);
  EXPECT_NE(err.find("jiv agents resume: cwd '/gone' for 'p1' is no longer reachable. Check whether"),
            std::string::npos);
}

}  // namespace
}  // namespace jiv::resume_gate
