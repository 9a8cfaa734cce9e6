/*
 * Drives the grant rules with literal JSON: the checks on one record, the walk from node rows to a
 * verdict, the proof of an attended session, and the decisions read for a head. Small builders
 * nest a grant in a do row and do rows in a node, while counting doubles stand in for the claim
 * store and the configuration. The tables pair an input with the state or the exact text expected,
 * so rewording a reason breaks them. One test goes to disk: it writes an events journal and points
 * the environment at it before a witness is built.
 */
#include "merge/grants/grant_verdict.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::merge_grant {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using claims::ClaimState;

// Dereferences the parse result unchecked, so each literal passed here has to be well-formed JSON.
Json j(const char* text) { return *json_text::parse(text); }

// Fills exactly the four keys a valid record carries. The defaults describe a dispatcher's grant
// that names no agent session, which keeps the attended-turn rule out of a case unless it asks for
// it.
Json grant(bool approved, const std::string& at, const std::string& source = "dispatch",
           const std::string& by = "daemon") {
  return Json{{"approved", approved}, {"source", source}, {"recorded_by", by}, {"recorded_at", at}};
}

// Takes the grant as any JSON value, so a case can pass null or an array. The default phase is the
// one whose grants count; a row with "plan" is passed over, whatever its grant holds.
Json do_row(Json g, const std::string& phase = "execute") {
  return Json{{"phase", phase}, {"harness", "claude"}, {"session_id", "s-1"}, {"merge_grant", std::move(g)}};
}

Json node(const std::string& id, std::int64_t pr, std::vector<Json> sessions) {
  return Json{{"id", id}, {"pr_number", pr}, {"pr_url", "https://github.com/o/r/pull/" + std::to_string(pr)},
              {"sessions", Json(std::move(sessions))}};
}

TEST(GrantRecord, CanonicalStampsAndTheFirstRuleBroken) {
  // The date is checked for range but the clock only for digits: 99:99:99 is expected to pass,
  // while month 13 and day 32 below are expected to fail.
  for (const char* ok : {"2025-01-02T03:04:05Z", "2025-12-31T99:99:99Z"}) EXPECT_TRUE(is_canonical_stamp(ok)) << ok;
  // One spelling alone is accepted: "+00:00" for the Z, a lower-case z, a blank for the T or an
  // unpadded month fails, even where it names the same instant.
  for (const char* bad : {"2025-01-02T03:04:05+00:00", "2025-1-2T03:04:05Z", "2025-13-02T03:04:05Z",
                          "2025-01-32T03:04:05Z", "2025-01-02 03:04:05Z", "2025-01-02T03:04:05z", "2025-01-02T0a:04:05Z",
                          ""})
    EXPECT_FALSE(is_canonical_stamp(bad)) << bad;

  struct Case {
    const char* grant;
    std::optional<std::string> reason;
  };
  // Only the first broken rule is reported. The record with two extra keys also lacks `source`,
  // yet the unknown keys are named; a blank source hides the numeric `recorded_by` beside it. Key
  // lists come out sorted, so "note", "extra" in the input reads ["extra", "note"]. Blanks around
  // a stamp are tolerated, and a bad stamp is quoted with its quotes and newlines escaped.
  const Case cases[] = {
      {R"({"approved":true,"source":"s","recorded_by":"b","recorded_at":" 2025-01-02T03:04:05Z "})", std::nullopt},
      {R"([1])", "merge_grant is not a mapping"},
      {R"({"approved":true,"recorded_by":"b","recorded_at":"2025-01-02T03:04:05Z","note":"x","extra":1})",
       R"(merge_grant carries unknown keys: ["extra", "note"])"},
      {R"({"approved":true,"recorded_at":"2025-01-02T03:04:05Z"})",
       R"(merge_grant is missing keys: ["recorded_by", "source"])"},
      {R"({"approved":"true","source":"s","recorded_by":"b","recorded_at":"2025-01-02T03:04:05Z"})",
       "merge_grant.approved is not a boolean"},
      {R"({"approved":true,"source":"  ","recorded_by":7,"recorded_at":"2025-01-02T03:04:05Z"})",
       "merge_grant.source is not a non-empty string"},
      {R"({"approved":true,"source":"s","recorded_by":7,"recorded_at":"2025-01-02T03:04:05Z"})",
       "merge_grant.recorded_by is not a non-empty string"},
      {R"({"approved":false,"source":"s","recorded_by":"b","recorded_at":"2025-01-02T03:04:05+00:00"})",
       R"(merge_grant.recorded_at is not the canonical UTC stamp the writer mints: "2025-01-02T03:04:05+00:00")"},
      {R"({"approved":false,"source":"s","recorded_by":"b","recorded_at":"a\"b\n"})",
       R"(merge_grant.recorded_at is not the canonical UTC stamp the writer mints: "a\"b\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(malformed_grant_reason(j(c.grant)), c.reason) << c.grant;
}

// The claim and configuration doubles count their calls: each is asked at most
// once, and only where the Part's road needs it.
struct Doubles {
  // The defaults let an approved grant through: a free claim, both settings on and no posture
  // block. A case changes only what it is about.
  ClaimState claim = ClaimState::Free;
  LiveConfig config{true, true, std::nullopt};
  int claim_calls = 0, config_calls = 0;
  // The closure keeps `this`, so the object has to stay in place until the verdict has been
  // computed.
  std::function<ClaimState(std::string_view)> claim_of() {
    return [this](std::string_view id) {
      ++claim_calls;
      // Checked inside the closure, so a claim asked for under any other node id fails the test.
      EXPECT_EQ(id, "n-1");
      return claim;
    };
  }
  std::function<LiveConfig()> config_of() {
    return [this] {
      ++config_calls;
      return config;
    };
  }
};

// The call counts pin the order of the decision. An ambiguous node, a malformed grant, disagreeing
// grants and a refusal end at 0 and 0; a claim that holds or cannot be read ends at 1 and 0; the
// configuration is reached at 1 and 1. A node without a grant still asks for the claim, so its
// answer carries a claim state.
TEST(VerdictForPr, EveryRoadOfTheVerdict) {
  // `t2` is the newest stamp wherever a case expects a grant in the verdict; the last check of the
  // loop relies on that.
  const std::string t1 = "2025-01-01T00:00:00Z", t2 = "2025-01-02T03:04:05Z";
  struct Case {
    const char* what;
    std::vector<Json> rows;
    std::int64_t pr;
    ClaimState claim;
    LiveConfig config;
    std::string state, reason;
    std::optional<std::string> claim_state;
    int claim_calls, config_calls;
  };
  const LiveConfig on{true, true, std::nullopt};
  // Several cases break two rules at once to show which wins. With `{false, true, "x"}` the switch
  // is blamed and not the posture text, and with `{true, false, "x"}` the grant setting is. A
  // malformed grant ends the walk although a valid approval follows it. Nodes n-2 and n-1 are
  // given in that order but reported sorted.
  const std::vector<Case> cases = {
      {"no node", {node("n-1", 7, {})}, 8, ClaimState::Free, on, "absent", "no graph-linked node carries this PR",
       std::nullopt, 0, 0},
      {"two nodes", {node("n-2", 7, {}), node("n-1", 7, {})}, 7, ClaimState::Free, on, "unknown",
       "2 nodes link to this PR (n-1, n-2); an ambiguous scope never grants", std::nullopt, 0, 0},
      {"a malformed grant stops the walk",
       {node("n-1", 7, {do_row(j(R"({"approved":true,"note":1})")), do_row(grant(true, t2))})}, 7, ClaimState::Free, on,
       "unknown", R"(merge_grant carries unknown keys: ["note"] (node n-1))", std::nullopt, 0, 0},
      {"only execute rows count; a null grant is none",
       {node("n-1", 7, {do_row(j("[1]"), "plan"), do_row(nullptr)})}, 7, ClaimState::Stale, on, "absent",
       "no do row on the node records a merge grant", "stale", 1, 0},
      {"newest grants disagree", {node("n-1", 7, {do_row(grant(true, t2)), do_row(grant(false, t2))})}, 7,
       ClaimState::Free, on, "unknown",
       "newest durable grants disagree at 2025-01-02T03:04:05Z (approved=[true, false]); an ambiguous verdict never "
       "grants",
       std::nullopt, 0, 0},
      {"the newest refuses", {node("n-1", 7, {do_row(grant(true, t1)), do_row(grant(false, t2))})}, 7,
       ClaimState::Free, on, "refused",
       "newest durable grant records approved=false (source: dispatch, recorded 2025-01-02T03:04:05Z)", std::nullopt, 0,
       0},
      {"a live claim holds", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Live, on, "held",
       "node claim is live; only a positively not-live holder transfers execution", "live", 1, 0},
      {"a suspect claim holds", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Suspect, on, "held",
       "node claim is suspect; only a positively not-live holder transfers execution", "suspect", 1, 0},
      {"an unreadable claim", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Corrupted, on, "unknown",
       "node claim unreadable", "corrupted", 1, 0},
      {"the switch is off", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Free, {false, true, "x"},
       "held",
       "receipt recorded an approved dispatch but live config resolves auto_merge.enabled=false; the standing switch "
       "revokes stored receipts",
       "free", 1, 1},
      {"the grant setting is not dispatch", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Free,
       {true, false, "x"}, "held",
       "live config resolves auto_merge.grant not dispatch; the recorded receipt does not widen it", "free", 1, 1},
      {"the posture floor", {node("n-1", 7, {do_row(grant(true, t2))})}, 7, ClaimState::Free,
       {true, true, "posture below the floor"}, "held", "posture below the floor", "free", 1, 1},
      {"an older refusal, a newer approval, a stale claim",
       {node("n-1", 7, {do_row(grant(false, t1)), do_row(grant(true, t2))})}, 7, ClaimState::Stale, on, "granted",
       "newest durable grant approved (source: dispatch, recorded 2025-01-02T03:04:05Z), claim stale, live config "
       "grants dispatch",
       "stale", 1, 1},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the counters start at zero.
    Doubles d;
    d.claim = c.claim;
    d.config = c.config;
    // The witness is empty because these grants are recorded by "daemon", not in an agent session.
    // Calling it would throw `std::bad_function_call` and fail the test.
    const Verdict v = verdict_for_pr(c.rows, c.pr, std::nullopt, d.claim_of(), d.config_of(), nullptr);
    EXPECT_EQ(v.state, c.state) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
    EXPECT_EQ(v.claim_state, c.claim_state) << c.what;
    EXPECT_EQ(d.claim_calls, c.claim_calls) << c.what;
    EXPECT_EQ(d.config_calls, c.config_calls) << c.what;
    // These three states rest on one chosen record, which must be the newest. The assertion comes
    // first because the next line dereferences the optional.
    if (c.state == "granted" || c.state == "held" || c.state == "refused") {
      ASSERT_TRUE(v.grant) << c.what;
      EXPECT_EQ(v.grant->at("recorded_at"), t2) << c.what;
    }
  }
}

TEST(VerdictForPr, AnOperatorsGrantFromAnAgentSessionNeedsTheOperatorsPromptThere) {
  // 2025-01-02T03:04:05Z in milliseconds.
  const std::int64_t at_ms = 1735787045000;
  const fs::path journal = testing::tree() / "agents" / "events.jsonl";
  // Builds one journal line. Its `ts` is the same for every prompt, so only the session and
  // `submit_ms` can make the cases differ.
  const auto submit = [](const std::string& session, std::int64_t ms) {
    return R"({"ts":"2025-01-02T03:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"m","pane":"%1","via":"pane","resolution":"ok","harness_session":")" +
           session + R"(","submit_ms":)" + std::to_string(ms) + "}}\n";
  };
  // With the grant stamped 03:04:05, the prompts fall at 02:59:05 and 02:44:05: the first has to
  // lie inside the window and the second outside it.
  testing::write_file(journal, submit("ses_Attended", at_ms - 5 * 60 * 1000) + submit("ses_Late", at_ms - 20 * 60 * 1000));
  testing::EnvScope home("JIV_AGENTS_HOME", journal.parent_path().string());
  const std::string stamp = "2025-01-02T03:04:05Z";
  struct Case {
    const char* what;
    std::string source, recorded_by;
    std::string state;
  };
  // The source is matched without regard to case and up to a colon: "operator:jo" and "Operator"
  // are held to the prompt rule and refused here, while "operators-team" in the same unprompted
  // session is granted.
  const Case cases[] = {
      {"prompted in that session 5 minutes before", "operator", "session:ses_Attended", "granted"},
      {"no prompt in that session", "operator:jo", "session:ses_Other", "refused"},
      {"the prompt was 20 minutes before", "Operator", "session:ses_Late", "refused"},
      {"recorded outside every agent session", "operator", "operator", "granted"},
      {"a dispatcher's grant is the configuration's matter", "dispatch", "session:ses_Other", "granted"},
      {"a source that only begins with the word", "operators-team", "session:ses_Other", "granted"},
  };
  for (const auto& c : cases) {
    Doubles d;
    const Verdict v = verdict_for_pr({node("n-1", 7, {do_row(grant(true, stamp, c.source, c.recorded_by))})}, 7,
                                     std::nullopt, d.claim_of(), d.config_of(), journal_witness());
    EXPECT_EQ(v.state, c.state) << c.what << ": " << v.reason;
    if (c.state == "refused") {
      EXPECT_TRUE(v.reason.starts_with("approval not written in an attended operator turn")) << v.reason;
      // The prompt rule decides before the claim and the configuration are asked. The counters
      // only grow, so a sum of 0 means neither was called.
      EXPECT_EQ(d.claim_calls + d.config_calls, 0) << c.what;
    }
  }
}

TEST(HeadGrant, TheDecisionsReadForOneHead) {
  struct Case {
    std::optional<std::string> payload;
    HeadGrant want;
  };
  // One row that does not authorize is enough for a conflict, even beside one that does. The text
  // is compared exactly: a single trailing blank turns an authorization into a conflict. A row
  // from another authority is skipped, not counted against the head, so on its own it leaves the
  // grant absent.
  const Case cases[] = {
      {std::nullopt, {HeadGrant::Kind::unreadable, "the decisions read did not answer"}},
      {"null", {HeadGrant::Kind::unreadable, "malformed decisions payload"}},
      {"[]", {HeadGrant::Kind::unreadable, "malformed decisions payload"}},
      {R"({"decisions":[]})", {HeadGrant::Kind::absent, ""}},
      {R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"}]})", {HeadGrant::Kind::granted, ""}},
      {R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"},)"
       R"({"subject":"x","authority_source":"operator"}]})",
       {HeadGrant::Kind::conflicting, ""}},
      {R"({"decisions":[{"decision":"merge authorized for this head ","authority_source":"operator"}]})",
       {HeadGrant::Kind::conflicting, ""}},
      // Only the operator's rows are decisions of the head.
      {R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"agent"}]})",
       {HeadGrant::Kind::absent, ""}},
  };
  // No row here names an agent session, so the empty witness is not needed.
  for (const auto& c : cases) EXPECT_EQ(head_grant_status(c.payload, nullptr), c.want) << c.payload.value_or("(none)");
}

TEST(HeadGrant, AnOperatorRowFromAnAgentSessionNeedsTheOperatorsPromptThere) {
  // The witness answers for session "ses_A" between 03:54:05 and 04:04:05 only.
  const std::int64_t at_ms = 1735787045000;  // 2025-01-02T03:04:05Z
  // Compares both bounds exactly, which pins the window to end at the row's `ts` and to begin
  // `kAttendedWindowMs` earlier. Other bounds would turn the attended case into a conflict.
  const Witness witness = [&](std::string_view session, std::int64_t since, std::int64_t until) {
    return session == "ses_A" && since == at_ms - kAttendedWindowMs && until == at_ms;
  };
  // `trace` is spliced in behind the last member, so it must be empty or start with a comma.
  const auto row = [](const std::string& trace) {
    return R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator",)"
           R"("ts":"2025-01-02T03:04:05Z")" + trace + "}]}";
  };
  struct Case {
    const char* what;
    std::string payload;
    HeadGrant::Kind kind;
  };
  // An operator's row without its prompt is not skipped like an agent's row: it still counts, does
  // not authorize, and so makes the head conflicting.
  const Case cases[] = {
      {"the operator's own terminal", row(""), HeadGrant::Kind::granted},
      {"an attended agent session", row(R"(,"trace":{"actor_session":"ses_A"})"), HeadGrant::Kind::granted},
      {"an agent session without the prompt", row(R"(,"trace":{"actor_session":"ses_B"})"),
       HeadGrant::Kind::conflicting},
  };
  for (const auto& c : cases) EXPECT_EQ(head_grant_status(c.payload, witness).kind, c.kind) << c.what;
}

}  // namespace
}  // namespace jiv::merge_grant
