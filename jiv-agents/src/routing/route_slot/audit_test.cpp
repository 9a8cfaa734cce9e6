/*
 * Exercises the routing audit from three sides: the verifier over hand-built snapshots, the window
 * parser, and the loader over live state on disk. The verifier tests start from one session that
 * passes every check and break it, so a failure points at the check that moved. The live-state
 * test writes a journal, decisions and registry rows into a temporary tree, loads them into a
 * snapshot and hands that to the verifier, which ties the two halves together.
 */
#include "routing/route_slot/audit.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "graph/api/decision_writes.h"
#include "registry/row/registry_doc.h"
#include "registry/state/update.h"

namespace jiv::route_slot {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;

// The defaults agree with good_session and snapshot_of, so a test overrides just the value it
// wants to be wrong. Callers dump the result to a string, because a decision record carries its
// evidence as JSON text.
Json evidence(const std::string& view = "claude-native", const std::string& fp = "fp-1",
              const std::string& sid = "s-1") {
  return Json{{"view", view}, {"fingerprint", fp}, {"session_id", sid}};
}

// The baseline that passes: the receipt fingerprint equals the one in snapshot_of, the requested
// model equals the observed one, and the first view record is live. Changing a value here shifts
// what the table of failing cases proves.
Json good_session() {
  return Json{
      {"session_id", "s-1"},
      {"name", "w1"},
      {"harness", "claude"},
      {"model", "opus"},
      {"model_basis", "verified"},
      {"requested_model", "opus"},
      {"account", "acct-1"},
      {"receipt_fingerprint", "fp-1"},
      {"view_records",
       Json::array({Json{{"subject", "routing-view:s-1"}, {"decision", evidence().dump()}, {"lifecycle", "live"}}})}};
}

// Pins the current configuration fingerprint to fp-1, so a receipt or confirmation becomes
// outdated by naming another one, such as fp-0.
Json snapshot_of(std::vector<Json> sessions, Json policy = Json{{"enforce_inventory", true}}) {
  return Json{{"fingerprint", "fp-1"}, {"policy", policy}, {"sessions", sessions}};
}

// Boundary kinds in answer order. A fully proven answer has no boundaries key, and the contains
// check turns that into an empty list instead of reading a missing key.
std::vector<std::string> kinds(const Json& answer) {
  std::vector<std::string> out;
  if (answer.contains("boundaries"))
    for (const auto& b : answer["boundaries"]) out.push_back(b["boundary"].get<std::string>());
  return out;
}

TEST(AuditVerify, EverySessionConfirmedVerifies) {
  auto [answer, status] = audit_verify(snapshot_of({good_session()}));
  EXPECT_EQ(status, 0);
  // Comparing the whole text also pins the key order and the absence of a boundaries key.
  EXPECT_EQ(
      answer.dump(),
      R"({"verdict":"ROUTING_POLICY_VERIFIED","sessions":[{"session_id":"s-1","harness":"claude","account":"acct-1","model":"opus","model_basis":"verified"}]})");
}

// Each row edits the good session and must produce exactly one boundary, even where the edit
// spoils several things. Emptying both account and receipt reports just the account, and array
// evidence reports just the bad view, so the table also fixes which check comes first.
TEST(AuditVerify, EachCheckAndItsBoundary) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string kind, detail;
  };
  // Returns a reference into the session, so edits through it change the first view record in
  // place. Some rows capture this lambda by reference, so it must outlive the loop below.
  auto view = [](Json& s) -> Json& { return s["view_records"][0]; };
  const std::vector<Case> cases = {
      {"no session id", [](Json& s) { s.erase("session_id"); }, "missing-session-id", "w1"},
      {"no session id, no name", [](Json& s) { s.erase("session_id"), s.erase("name"); }, "missing-session-id", "?"},
      {"no account, no receipt", [](Json& s) { s["account"] = "", s["receipt_fingerprint"] = ""; },
       "missing-account-identity", "session s-1 names no account record"},
      {"missing receipt fingerprint", [](Json& s) { s.erase("receipt_fingerprint"); }, "no-receipt",
       "session s-1 has no spawn decision receipt in the journal"},
      {"stale receipt", [](Json& s) { s["receipt_fingerprint"] = "fp-0"; }, "stale-receipt",
       "session s-1 launched on fingerprint fp-0, config is now fp-1"},
      {"a basis of another case", [](Json& s) { s["model_basis"] = "Verified"; }, "unobserved-requested-model",
       R"(session s-1 model "opus" carries basis "Verified"; a requested label is not an observation)"},
      {"misrouted", [](Json& s) { s["requested_model"] = "sonnet"; }, "misrouted-model",
       R"(session s-1 requested model "sonnet" but was observed on "opus")"},
      {"unrouted: no operator view", [](Json& s) { s["view_records"] = Json::array(); }, "missing-operator-view",
       "no decision record under routing-view:s-1; the operator must confirm that exact session in the named view"},
      {"only the first view record is judged",
       [&](Json& s) {
         // The retracted record comes first and a live copy is appended after it. The expected
         // boundary shows that the later live record does not rescue the session.
         view(s)["lifecycle"] = "retracted";
         s["view_records"].push_back(good_session()["view_records"][0]);
       },
       "view-record-not-live",
       R"(routing-view:s-1 is "retracted"; a retracted or superseded confirmation verifies nothing)"},
      {"unparseable evidence", [&](Json& s) { view(s)["decision"] = "{nope"; }, "view-record-unparseable",
       "routing-view:s-1 decision text is not the JSON evidence shape"},
      {"evidence that is an array", [&](Json& s) { view(s)["decision"] = "[1]"; }, "view-record-bad-view",
       R"(routing-view:s-1 names view ""; expected claude-native or codex-native)"},
      {"a harness with no native view",
       [&](Json& s) { s["harness"] = "opencode", view(s)["decision"] = evidence("codex-native").dump(); },
       "view-harness-mismatch",
       R"(routing-view:s-1 names view "codex-native" but the session's harness "opencode" is only observable from "no known native view")"},
      {"another fingerprint", [&](Json& s) { view(s)["decision"] = evidence("claude-native", "fp-0").dump(); },
       "view-fingerprint-mismatch",
       "routing-view:s-1 was confirmed under a different configuration fingerprint than the current one"},
      {"another session", [&](Json& s) { view(s)["decision"] = evidence("claude-native", "fp-1", "s-2").dump(); },
       "view-session-mismatch", R"(routing-view record names session "s-2", not "s-1")"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one edit from leaking into the next.
    Json s = good_session();
    c.edit(s);
    auto [answer, status] = audit_verify(snapshot_of({s}));
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_EQ(answer["verdict"], "ROUTING_POLICY_INCOMPLETE") << c.what;
    // With no session proven the key is left out altogether, not given as an empty list.
    EXPECT_FALSE(answer.contains("sessions")) << c.what;
    // Must be an ASSERT, since the next lines index the first boundary.
    ASSERT_EQ(answer["boundaries"].size(), 1u) << c.what;
    EXPECT_EQ(answer["boundaries"][0]["boundary"], c.kind) << c.what;
    EXPECT_EQ(answer["boundaries"][0]["detail"], c.detail) << c.what;
  }
}

TEST(AuditVerify, PolicyAndSessionsPresent) {
  // An empty snapshot is judged, not rejected: the absent policy and absent sessions give one
  // boundary each. The size of 2 below means the answer holds just a verdict and boundaries.
  auto [empty, s0] = audit_verify(Json::object());
  EXPECT_EQ(s0, 1);
  EXPECT_EQ(kinds(empty), (std::vector<std::string>{"routing-not-enforced", "no-launch"}));
  EXPECT_EQ(empty.size(), 2u);
  // Enforcement counts only as the boolean true; the string "true", the number 1 and a policy that
  // is not an object all fail. The proven session is still listed, so a policy failure changes the
  // verdict without discarding session results.
  for (const Json& off : {Json{{"enforce_inventory", "true"}}, Json{{"enforce_inventory", 1}}, Json::array()}) {
    auto [answer, status] = audit_verify(snapshot_of({good_session()}, off));
    EXPECT_EQ(status, 1) << off;
    EXPECT_EQ(answer["sessions"].size(), 1u);
    EXPECT_EQ(kinds(answer), std::vector<std::string>{"routing-not-enforced"});
  }
  Json unrouted = good_session();
  unrouted["view_records"] = Json::array();
  // The policy boundary comes before the session ones, and the good session adds none.
  auto [mixed, s1] = audit_verify(snapshot_of({good_session(), unrouted}, Json::object()));
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(kinds(mixed), (std::vector<std::string>{"routing-not-enforced", "missing-operator-view"}));
}

// Outer blanks and a sign are accepted, while fractions, compound forms and a unit without a
// number are not. In the last row the number itself fits in 64 bits but its product with 86400
// seconds does not, so overflow must yield none.
TEST(AuditWindow, SuffixesAndBareSeconds) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"90", 90},
      {" 2h ", 7200},
      {"7d", 604800},
      {"-5m", -300},
      {"30s", 30},
      {"+3m", 180},
      {"1.5h", std::nullopt},
      {"5m30s", std::nullopt},
      {"m", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999d", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_window(text), want) << text;
}

// The snapshot from live state: receipts in the window, routing-view decisions
// with their retractions and supersessions, and the node's rows.
TEST(AuditSnapshot, FromLiveState) {
  const fs::path state = tree() / "state";
  const fs::path registry = state / "agents" / "registry.json";
  const auto now = time_text::now();
  // The window used below is 30 minutes, so five minutes ago falls inside it and two hours ago
  // outside.
  const std::string fresh = time_text::rfc3339_seconds(now - std::chrono::minutes(5));
  const std::string old = time_text::rfc3339_seconds(now - std::chrono::hours(2));
  // The journal mixes a CRLF ending and a line that is not JSON with good entries, and neither may
  // stop the reading. w1 has two receipts in the window, fp-0 then fp-1, while the single one for
  // w2 is too old.
  write_file(
      state / "events.jsonl",
      Json{{"kind", "spawn_defaults_applied"}, {"ts", fresh}, {"name", "w1"}, {"fingerprint", "fp-0"}}.dump() + "\r\n" +
          Json{{"kind", "spawn_defaults_applied"}, {"ts", fresh}, {"name", "w1"}, {"fingerprint", "fp-1"}}.dump() +
          "\nnot json\n" +
          Json{{"kind", "spawn_defaults_applied"}, {"ts", old}, {"name", "w2"}, {"fingerprint", "fp-1"}}.dump() + "\n");
  const fs::path graph = state / "graph.json";
  auto decide = [&](const std::string& id, const std::string& subject, Json extra = Json::object()) {
    // The session id is cut from the subject, so the evidence names the same session as the record
    // it sits in.
    const std::string sid = subject.substr(std::string("routing-view:").size());
    Json d = {{"decision_id", id}, {"subject", subject}, {"decision", evidence("claude-native", "fp-1", sid).dump()}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    auto recorded = backlog::api::decision_record(graph, Json{{"type", "operator_decision"}, {"data", d}});
    // An ASSERT inside a lambda returns from the lambda alone: the test is marked failed but
    // carries on.
    ASSERT_TRUE(recorded) << recorded.error().message();
  };
  // A retraction stored before the decision it names still kills it.
  auto retracted = backlog::api::decision_retract(
      graph, Json{{"type", "decision_retracted"}, {"data", {{"retraction_id", "r-1"}, {"target_decision_id", "d-3"}}}});
  ASSERT_TRUE(retracted) << retracted.error().message();
  decide("d-1", "routing-view:s-1");
  decide("d-2", "routing-view:s-1");
  decide("d-3", "routing-view:s-1");
  // Serves two purposes: it is the confirmation for session j-2, and it supersedes d-2, which
  // belongs to another subject.
  decide("d-4", "routing-view:j-2", Json{{"supersedes", "d-2"}});
  auto row = [&](const std::string& name, std::optional<std::string> sid, const std::string& created,
                 const std::string& node = "n-1") {
    state::RegistryEntry e;
    e.name = name;
    e.node = node;
    e.harness = "claude";
    e.harness_session_id = std::move(sid);
    e.jiv_id = "j-2";
    // The loader is later given project /src/app, so this directory pins that a prefix need not
    // end at a path separator.
    e.cwd = "/src/app2/w";
    e.created_at = created;
    e.model = "opus";
    e.model_basis = "verified";
    e.account_record_id = "acct-1";
    // A row without a harness session id is expected to appear in the snapshot under its jiv_id,
    // j-2.
    if (!e.harness_session_id) e.log_path = "/w/" + name + ".log";
    return e;
  };
  auto put = state::update_registry(registry, [&](state::Registry& r) {
    // Two of the five rows survive: w3 is older than the window, w4 belongs to another node, and
    // the creation time of w5 is not a timestamp.
    r.agents = {row("w1", "s-1", fresh), row("w2", std::nullopt, fresh), row("w3", "s-3", old),
                row("w4", "s-4", fresh, "n-2"), row("w5", "s-5", "yesterday")};
  });
  ASSERT_TRUE(put) << put.error().message();
  const Json facts = {{"fingerprint", "fp-1"}, {"policy", {{"enforce_inventory", true}}}, {"extra", 1}};

  auto snap = audit_load_snapshot(facts, state, registry, "/src/app", "n-1", 30 * 60);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ((*snap)["fingerprint"], "fp-1");
  ASSERT_EQ((*snap)["sessions"].size(), 2u);
  const Json& w1 = (*snap)["sessions"][0];
  EXPECT_EQ(w1["session_id"], "s-1");
  EXPECT_EQ(w1["receipt_fingerprint"], "fp-1") << "the later receipt wins";
  ASSERT_EQ(w1["view_records"].size(), 1u);
  EXPECT_EQ(w1["view_records"][0]["decision_id"], "d-1")
      << "d-3 is retracted by a row stored before it; d-2 is superseded from another subject, which still kills it";
  const Json& w2 = (*snap)["sessions"][1];
  EXPECT_EQ(w2["session_id"], "j-2");
  EXPECT_EQ(w2["receipt_fingerprint"], "") << "its only receipt is outside the window";
  ASSERT_EQ(w2["view_records"].size(), 1u);
  EXPECT_EQ(w2["view_records"][0]["decision_id"], "d-4");
  // w1 is proven and stays listed, while w2 lacks a receipt in the window, so the verdict fails on
  // that one boundary.
  auto [answer, status] = audit_verify(*snap);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(kinds(answer), std::vector<std::string>{"no-receipt"});
  EXPECT_EQ(answer["sessions"][0]["session_id"], "s-1");

  // With project and node both empty the result is a bare object, without even the fingerprint
  // from the facts. The last call below also has an empty project but names a node, and it does go
  // on to the registry.
  EXPECT_EQ(*audit_load_snapshot(facts, state, registry, "", "", 60), Json::object());
  EXPECT_EQ((*audit_load_snapshot(facts, state, registry, "/elsewhere", "n-1", 1800))["sessions"].size(), 0u);
  // A plain file used as a directory makes the registry path unreadable, which must surface as an
  // error and not as an empty registry. Only the prefix is compared.
  write_file(tree() / "plain", "");
  auto broken = audit_load_snapshot(facts, state, tree() / "plain" / "registry.json", "", "n-1", 60);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("registry unreadable: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace jiv::route_slot
