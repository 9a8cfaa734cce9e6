/*
 * These tests drive the do-row functions through their stream-taking overloads, so each skip line
 * can be compared exactly. A claim record, a holder string and identity variables go in; the
 * resulting coordinates, or the node's session rows read back from the graph store, are checked.
 * The first tests look at how coordinates are derived, including the effort found in the shared
 * registry. The later ones run open, close and rollback against a seeded graph, then the inputs
 * that must leave the graph untouched. A fixed clock supplies end stamps, while start stamps come
 * from the claim's own acquisition time.
 */
#include "claims/verbs/do_rows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/testing/claim_fixtures.h"
#include "claims/verbs/testing/identity_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace claim_do_rows_test {

namespace cc = jiv::claim_cli;
namespace claims = jiv::claims;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using jiv::claim_verbs::testing::identity_env;

// 2023-11-14T22:13:20.500Z: the milliseconds must not reach the stamp.
constexpr std::int64_t kAcquiredAt = 1'700'000'000'500;
// This is kAcquiredAt cut to whole seconds: 1'700'000'000'500 ms is 1'700'000'000 s with 500 ms
// dropped.
constexpr const char* kStarted = "2023-11-14T22:13:20Z";

// Claims built here share one acquisition time, so the expected start is kStarted unless a test
// overwrites acquired_at. A harness of nullopt leaves the choice to the caller's identity
// variables.
claims::ClaimRecord node_claim(const std::string& key, std::optional<std::string> harness) {
  auto r = claims::testing::ttl_claim(key, "w", kAcquiredAt);
  r.harness = std::move(harness);
  return r;
}

// Each case sets the record, the holder and the environment against each other to fix their
// precedence. The holder's target session wins over the environment's, and the record's harness
// wins over the environment's, but a blank value counts as absent. A missing harness or session
// prints the skip line, whereas a key without a node id gives none silently.
TEST(DoRowCoordinates, ComeFromTheRecordTheHolderAndTheCallersIdentity) {
  struct Case {
    const char* name;
    std::string key, holder;
    std::optional<std::string> record_harness, env_harness, env_session;
    std::optional<cc::DoRowCoordinates> want;
    std::string err;
  };
  // The "acquire" label passed below becomes the "claim acquire:" lead of this line.
  const std::string skip =
      "claim acquire: no owned identity for the execute provenance row of ab-12; the row is "
      "skipped. Skipped.\n";
  // In the first case " s-t " is trimmed to "s-t" and the record's "codex" beats the environment's
  // "claude". In the second, only the first colon splits the key, so "node:a:b" yields "a:b".
  const Case cases[] = {
      {"a target session outranks the caller's own", "node:ab-12", "target-session: s-t ", "codex", "claude", "s-env",
       cc::DoRowCoordinates{"ab-12", "codex", "s-t", kStarted, std::nullopt}, ""},
      {"the id is everything after the first colon", "node:a:b", "w", std::nullopt, "claude", "s-env",
       cc::DoRowCoordinates{"a:b", "claude", "s-env", kStarted, std::nullopt}, ""},
      {"a blank record harness falls back to the identity's", "node:ab-12", "w", "  ", "gemini", "s-env",
       cc::DoRowCoordinates{"ab-12", "gemini", "s-env", kStarted, std::nullopt}, ""},
      {"a blank target session falls back to the identity's", "node:ab-12", "target-session:   ", "claude", "claude",
       "s-env", cc::DoRowCoordinates{"ab-12", "claude", "s-env", kStarted, std::nullopt}, ""},
      {"no harness anywhere", "node:ab-12", "target-session:s-t", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, skip},
      {"no session anywhere", "node:ab-12", "w", "claude", std::nullopt, std::nullopt, std::nullopt, skip},
      {"nothing after the colon", "node:", "w", "claude", "claude", "s-env", std::nullopt, ""},
      {"no colon", "node", "w", "claude", "claude", "s-env", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The scope lives inside the loop so that each case sees its own identity values.
    t::EnvScope env(identity_env(c.env_harness, c.env_session));
    std::ostringstream err;
    auto got = cc::do_row_coordinates(c.key, node_claim(c.key, c.record_harness), c.holder, "acquire", err);
    EXPECT_EQ(err.str(), c.err) << c.name;
    // This has to be an assertion rather than an expectation, since the comparisons below
    // dereference both optionals. Once the two agree, an empty result has nothing further to
    // compare.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->node_id, c.want->node_id) << c.name;
    EXPECT_EQ(got->harness, c.want->harness) << c.name;
    EXPECT_EQ(got->session_id, c.want->session_id) << c.name;
    EXPECT_EQ(got->start_stamp, c.want->start_stamp) << c.name;
    EXPECT_EQ(got->effort, c.want->effort) << c.name;
  }
}

TEST(DoRowCoordinates, EffortIsTheFirstMatchingRowOfTheSharedRegistry) {
  // Row b has a blank harness and a blank common session id, so it can match only through its
  // provider and codex_session_id. Row g matches the same codex session "s-c" through the common
  // field but comes later, so "high" must win over "low". Rows a and b also pad their efforts with
  // blanks to show trimming.
  Json rows = Json::array({
      {{"name", "a"}, {"harness", "claude"}, {"harness_session_id", "s-a"}, {"effort", " max "}},
      {{"name", "b"},
       {"harness", ""},
       {"provider", "codex"},
       {"harness_session_id", ""},
       {"codex_session_id", "s-c"},
       {"effort", " high "}},
      {{"name", "c"}, {"harness", "gemini"}, {"gemini_session_id", "s-g"}, {"effort", "   "}},
      {{"name", "d"}, {"harness", "pi"}, {"pi_session_id", "s-p"}, {"effort", "low"}},
      {{"name", "e"}, {"harness", "claude"}, {"claude_session_uuid", "s-u"}, {"effort", "low"}},
      {{"name", "g"}, {"harness", "codex"}, {"harness_session_id", "s-c"}, {"effort", "low"}},
  });
  // The registry has to be on disk before the first lookup, because the coordinates take the
  // effort from it.
  t::write_file(jiv::paths::AgentsHome::shared_registry_json(), Json{{"schema_version", 40}, {"agents", rows}}.dump());
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"claude", "s-a", "max"},
      // The provider names the harness and the harness's own field the session; the
      // first matching row ends the walk before the later row with the common field.
      {"codex", "s-c", "high"},
      {"gemini", "s-g", std::nullopt},  // a blank effort is none
      {"pi", "s-p", std::nullopt},      // a harness without a field of its own matches only the common one
      {"claude", "s-u", "low"},
      {"claude", "S-A", std::nullopt},  // ids match byte for byte
      {"codex", "s-a", std::nullopt},
  };
  // With no identity in the environment, the harness can come only from the record and the session
  // only from the holder, so a match is due to the registry walk alone.
  t::EnvScope env(identity_env(std::nullopt, std::nullopt));
  for (const auto& [harness, session, effort] : cases) {
    std::ostringstream err;
    auto got = cc::do_row_coordinates("node:ab-12", node_claim("node:ab-12", harness),
                                      std::string("target-session:") + session, "acquire", err);
    // Finding no effort must not cost the claim its row: coordinates are required even for pairs
    // that match nothing, such as "claude" with "S-A".
    ASSERT_TRUE(got) << harness << " " << session << " " << err.str();
    EXPECT_EQ(got->effort, effort) << harness << " " << session;
  }
}

// The node's session rows as the graph store keeps them.
Json sessions_of(const std::string& id) {
  // The result has two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when the node is absent. Both end in a null value, which does not equal the empty array
  // returned for a node without sessions.
  auto row = jiv::graph_store::read_one(jiv::graph_test::graph(), id);
  EXPECT_TRUE(row) << row.error().message();
  if (!row || !*row) return Json();
  Json s = (**row).value("sessions", Json::array());
  // A stored null counts as no sessions, the same as a missing field.
  return s.is_null() ? Json::array() : s;
}

// Builds the expected row. Its field order matters, because ordered_json objects are equal only
// when their keys come in the same order; decided() therefore copies the fields in this order.
Json execute_row(std::optional<std::string> ended) {
  Json r = {{"phase", "execute"}, {"harness", "claude"}, {"session_id", "s-1"}, {"started_at", kStarted}};
  if (ended) r["ended_at"] = *ended;
  return r;
}

// Only the fields the do row decides: the store may add its own around them.
Json decided(const Json& sessions) {
  Json out = Json::array();
  for (const auto& s : sessions) {
    Json r = Json::object();
    // A null field is dropped, so an open row compares equal whether the store writes a null
    // ended_at or leaves the field out.
    for (const char* f : {"phase", "harness", "session_id", "started_at", "ended_at"})
      if (s.contains(f) && !s[f].is_null()) r[f] = s[f];
    out.push_back(r);
  }
  return out;
}

enum class Step { Open, Close, Rollback };

// Each case is a sequence of steps on one node, and the rows and messages are compared only after
// the last step. Opening and closing must meet in a single row, and rollback may remove that row
// only while it has no end stamp.
TEST(DoRows, OpenCloseAndRollBackTheNodesExecuteRow) {
  jiv::graph_test::seed({Json{{"id", "ab-12"}, {"title", "work"}}});
  t::EnvScope env(identity_env(std::nullopt, std::nullopt));
  // The clock decides only the end stamp: 00:00:00.250 is written as 00:00:00, without its
  // fraction. The start still comes from the record, so the two stamps lie in different years and
  // cannot be mistaken for each other.
  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2024-01-01T00:00:00.250Z"));
  const std::string closed = "2024-01-01T00:00:00Z";
  const std::string no_open =
      "claim release: no open execute row to roll back for ab-12 (none was opened, or the "
      "row is already closed).\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Json want;
    std::string err;
  };
  // A lone close must produce the same row as open followed by close, which works because the
  // release call receives everything the row needs. Both rollback failures share one message, as
  // neither finds an open row.
  const Case cases[] = {
      {"opened", {Step::Open}, Json::array({execute_row(std::nullopt)}), ""},
      {"opened then closed is one row with both stamps",
       {Step::Open, Step::Close},
       Json::array({execute_row(closed)}),
       ""},
      {"closed without an open row appends it whole", {Step::Close}, Json::array({execute_row(closed)}), ""},
      {"opened then rolled back leaves nothing", {Step::Open, Step::Rollback}, Json::array(), ""},
      {"a closed row is not rolled back",
       {Step::Open, Step::Close, Step::Rollback},
       Json::array({execute_row(closed)}),
       no_open},
      {"nothing to roll back", {Step::Rollback}, Json::array(), no_open},
  };
  // The same record and holder serve every step, so open, close and rollback derive identical
  // coordinates and address the same row.
  auto rec = node_claim("node:ab-12", "claude");
  const std::string holder = "target-session:s-1";
  for (const auto& c : cases) {
    // Each case starts from a node without session rows.
    auto cleared = jiv::graph_test::whole_mutation(jiv::graph_test::graph(), std::nullopt, [](auto& rows) {
      // The graph is seeded once for the whole test, so rows left by one case would otherwise be
      // found by the next.
      for (auto& r : rows)
        if (r.value("id", "") == "ab-12") r["sessions"] = Json::array();
    });
    ASSERT_TRUE(cleared) << cleared.error().message();
    std::ostringstream err;
    // All steps write to one stream, so the expected text also proves that the earlier steps of a
    // sequence stayed silent.
    for (Step s : c.steps) {
      if (s == Step::Open) cc::stamp_do_on_acquire("node:ab-12", rec, holder, err);
      if (s == Step::Close) cc::stamp_do_on_release("node:ab-12", rec, holder, err);
      if (s == Step::Rollback) cc::rollback_do_on_release("node:ab-12", rec, holder, err);
    }
    EXPECT_EQ(err.str(), c.err) << c.name;
    EXPECT_EQ(decided(sessions_of("ab-12")), c.want) << c.name;
  }
}

// Covers three kinds of skip: a node the graph lacks, a row the store refuses and a claim without
// an identity. Each message names the verb and the step, so the same cause reads differently for
// open, close and rollback.
TEST(DoRows, EverySkipIsOneLineAndWritesNothing) {
  jiv::graph_test::seed({Json{{"id", "ab-12"}, {"title", "work"}}});
  t::EnvScope env(identity_env(std::nullopt, std::nullopt));
  // The refusal cases pair this id with harness codex; the store takes its form for a claude id
  // and rejects the mismatch.
  const std::string uuid = "0b0c6d3e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  struct Case {
    const char* name;
    std::string key, harness, holder;
    Step step;
    std::string err;
    // The defaulted member comes last so that a case names it only when its start time matters.
    std::int64_t acquired_at = kAcquiredAt;
  };
  // A start the calendar cannot hold gives no stamp, which the store then refuses.
  constexpr std::int64_t kBeyond = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"open, node not in graph", "node:ab-99", "claude", "target-session:s-1", Step::Open,
       "claim acquire: execute provenance open skipped for ab-99 (node not in graph); the row was not written. "
       "Skipped.\n"},
      {"close, node not in graph", "node:ab-99", "claude", "target-session:s-1", Step::Close,
       "claim release: execute provenance stamp skipped for ab-99 (node not in graph); the row was not written. "
       "Skipped.\n"},
      {"rollback, node not in graph", "node:ab-99", "claude", "target-session:s-1", Step::Rollback,
       "claim release: execute provenance rollback skipped for ab-99 (node not in graph); nothing was removed. "
       "Skipped.\n"},
      {"open, the store refuses the row", "node:ab-12", "codex", "target-session:" + uuid, Step::Open,
       "claim acquire: execute provenance open skipped for ab-12: session_id " + uuid +
           " is a claude id; refusing harness codex\n"},
      {"close, the store refuses the row", "node:ab-12", "codex", "target-session:" + uuid, Step::Close,
       "claim release: execute provenance stamp skipped for ab-12: session_id " + uuid +
           " is a claude id; refusing harness codex\n"},
      {"open, a start beyond the calendar", "node:ab-12", "claude", "target-session:s-1", Step::Open,
       "claim acquire: execute provenance open skipped for ab-12: started_at must be an ISO-8601 timestamp, got "
       "\"\"\n",
       kBeyond},
      {"rollback, a start beyond the calendar", "node:ab-12", "claude", "target-session:s-1", Step::Rollback,
       "claim release: execute provenance rollback skipped for ab-12: started_at must be an ISO-8601 timestamp, "
       "got \"\"\n",
       kBeyond},
      {"rollback, no identity", "node:ab-12", "", "w", Step::Rollback,
       "claim release --rollback-do: no owned identity for the execute provenance row of ab-12; the row is "
       "skipped. Skipped.\n"},
  };
  for (const auto& c : cases) {
    // An empty harness in a case stands for a record that has none. Together with the holder "w",
    // which names no target session, it leaves the last case without any identity.
    auto rec = node_claim(c.key, c.harness.empty() ? std::nullopt : std::optional<std::string>(c.harness));
    rec.acquired_at = c.acquired_at;
    std::ostringstream err;
    if (c.step == Step::Open) cc::stamp_do_on_acquire(c.key, rec, c.holder, err);
    if (c.step == Step::Close) cc::stamp_do_on_release(c.key, rec, c.holder, err);
    if (c.step == Step::Rollback) cc::rollback_do_on_release(c.key, rec, c.holder, err);
    EXPECT_EQ(err.str(), c.err) << c.name;
    // The seeded node is checked even when a case names ab-99, so a row written to the wrong node
    // would show up too.
    EXPECT_EQ(sessions_of("ab-12"), Json::array()) << c.name;
  }
}

// A regular file stands where the state directory should be, so no store can be created beneath
// it. Only the start of the message and its single newline are pinned, because the rest is the
// underlying error text. The file's content is read back to show that it was not replaced.
TEST(DoRows, AGraphStoreThatCannotBeOpenedIsASkipLine) {
  t::write_file(t::tree() / "not-a-dir", "x");
  t::EnvScope env(identity_env("claude", "s-1"));
  t::EnvScope state("JIV_STATE_DIR", (t::tree() / "not-a-dir").string());
  std::ostringstream err;
  cc::stamp_do_on_release("node:ab-12", node_claim("node:ab-12", "claude"), "w", err);
  const std::string lead = "claim release: execute provenance stamp skipped for ab-12: ", got = err.str();
  EXPECT_EQ(got.rfind(lead, 0), 0u) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  EXPECT_EQ(t::read_file(t::tree() / "not-a-dir"), "x");
}

}  // namespace claim_do_rows_test
