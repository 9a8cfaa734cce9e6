/*
 * Tests the request functions directly against a real store in the test tree, without the gate in
 * front. The first test fixes what the digest covers, the second that filing is done once or not
 * at all, the third each reason verdict has to say no, and the last how record_decision and
 * verdict fit together. Times are passed in as fixed stamps, so the hour and expiry boundaries can
 * be hit exactly. Some rows are written or altered by plain SQL to reach states that the functions
 * themselves would not produce.
 */
#include "gates/effect/effect_requests.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"
#include "gates/effect/effect_store.h"
#include "journal/event_store/journal_text.h"

namespace jiv::effect_gate {
namespace {

namespace fs = std::filesystem;
using time_text::Clock;

Clock::time_point at(const char* stamp) { return *time_text::parse_rfc3339(stamp); }

// Dereferenced unchecked: the command must map to an effect. Each call maps it anew and gives the
// same action digest, on which the comparisons below depend.
effect_map::MappedEffect send() { return *effect_map::map_bash_command("gws gmail send --to ops-team"); }

// The table name is joined into the SQL because a placeholder cannot stand for one; callers here
// pass literals. A missing value gives -1.
std::int64_t count(store_conn::Conn& conn, const char* table) {
  return conn.query_int(std::string("SELECT count(*) FROM ") + table).value().value_or(-1);
}

TEST(EffectRequest, TheDigestNamesTheEffectAndItsHour) {
  // The odd microseconds show that created_at keeps the fraction, while the expiry is built from
  // the bare hour.
  const EffectRequest r = hook_request("ses_A", "tool-1", send(), at("2025-06-02T10:17:03.250001Z"));
  EXPECT_EQ(r.request_id, "hook-" + send().action_digest.substr(0, 16));
  EXPECT_EQ(r.work_order_id, "unclaimed");
  EXPECT_EQ(r.attempt_id, "ses_A");
  EXPECT_EQ(r.created_at, "2025-06-02T10:17:03.250001+00:00");
  // 10:00 on the 2nd plus 90,000 seconds, or 25 hours, is 11:00 on the 3rd.
  EXPECT_EQ(r.expires_at, "2025-06-03T11:00:00+00:00");
  // With no fraction to show, the text ends at the seconds.
  EXPECT_EQ(hook_request("ses_A", "tool-1", send(), at("2025-06-02T10:00:00Z")).created_at, "2025-06-02T10:00:00+00:00");
  EXPECT_EQ(r.request_digest().size(), 64u);

  EffectRequest other = r;
  other.request_id = "another";
  other.created_at = "2025-06-02T10:59:59+00:00";
  // The two fields changed above are the ones that named_fields leaves out.
  EXPECT_EQ(other.request_digest(), r.request_digest());
  EXPECT_EQ(hook_request("ses_A", "tool-1", send(), at("2025-06-02T10:59:59Z")).request_digest(), r.request_digest());
  // One second separates this from the line above, but it crosses the hour, so the expiry becomes
  // 12:00 and the digest changes with it.
  EXPECT_NE(hook_request("ses_A", "tool-1", send(), at("2025-06-02T11:00:00Z")).request_digest(), r.request_digest());
}

TEST(EffectRequest, SubmitFilesOnceAndFailsWhole) {
  const fs::path db = testing::tree() / "db" / "approvals.db";
  const fs::path journal = testing::tree() / "events.jsonl";
  auto conn = open_db(db);
  ASSERT_TRUE(conn);
  const EffectRequest r = hook_request("ses_A", "tool-1", send(), at("2025-06-02T10:17:03Z"));
  auto filed = submit(*conn, db, journal, r);
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(*filed, r.request_digest());
  EXPECT_EQ(count(*conn, "requests"), 1);
  EXPECT_EQ(count(*conn, "outbox"), 0) << "the event went on to the journal";
  const std::string text = event_store::journal_text(journal, {"approval_requested"});
  // The match runs across the start of the data object, so it also fixes the key order: the digest
  // first, then the request id.
  EXPECT_NE(text.find(R"("source":"approvals","data":{"request_digest":")" + *filed + R"(","request_id":")"),
            std::string::npos)
      << text;

  // The same digest again, under another id: found, nothing added.
  EffectRequest again = r;
  again.request_id = "other-id";
  // The call succeeds with the old digest, so a caller cannot tell a repeat from a first filing.
  EXPECT_EQ(submit(*conn, db, journal, again).value(), *filed);
  EXPECT_EQ(count(*conn, "requests"), 1);

  // A new digest under a used id: the store's refusal, and nothing is left behind.
  EffectRequest clash = hook_request("ses_B", "tool-2", send(), at("2025-06-02T10:17:03Z"));
  clash.request_id = r.request_id;
  auto refused = submit(*conn, db, std::nullopt, clash);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("UNIQUE"), std::string::npos) << refused.error();
  EXPECT_EQ(count(*conn, "requests"), 1);
  // The insert failed before the event was queued and the transaction was rolled back, so there is
  // nothing left for a later drain to send.
  EXPECT_EQ(count(*conn, "outbox"), 0);

  // A denied class fails before the store is touched.
  EffectRequest pay = hook_request("ses_A", "tool-3", *effect_map::map_bash_command("stripe charge"),
                                   at("2025-06-02T10:17:03Z"));
  EXPECT_EQ(submit(*conn, db, journal, pay).error(),
            "denied_effect_class: effect class financial.payment is denied by core policy");
  // Still the one row from the first filing.
  EXPECT_EQ(count(*conn, "requests"), 1);
}

TEST(EffectVerdict, OnlyAnAttestedUnexpiredApprovalByAnAuthorisedPrincipal) {
  // The operator's own configuration names the approvers; a project file an
  // agent can edit is not read.
  const fs::path state = testing::tree() / "state";
  // verdict finds the operator's prompts in events.jsonl under the agents home, so that directory
  // has to be redirected as well.
  testing::EnvScope env({{"JIV_STATE_DIR", state.string()},
                         {"JIV_AGENTS_HOME", (testing::tree() / "agents").string()}});
  ASSERT_TRUE(agents_config::global_config_path());
  // Covers three situations: a list for the class, a list for any class, and a list for a class
  // that policy denies, which must not help.
  testing::write_file(*agents_config::global_config_path(),
                      "[approvals.authorized_principals]\n\"external.communication\" = [\"ops\"]\n\"*\" = [\"root\"]\n"
                      "\"financial.payment\" = [\"ops\"]\n");
  const fs::path project = testing::tree() / "project";
  testing::write_file(project / ".jiv" / "config.toml",
                      "[approvals.authorized_principals]\n\"external.communication\" = [\"agent\"]\n");
  // Must agree with the decided_at text in the rows below, because the prompts are placed relative
  // to it.
  const std::int64_t decided_ms = 1748859600000;  // 2025-06-02T10:20:00Z
  // The ts is the same 10:15:00 in both rows and only submit_ms moves. The late prompt is
  // therefore rejected by its submit_ms, as its ts alone would fall within the ten minutes.
  const auto submit_row = [](const std::string& session, std::int64_t ms) {
    return R"({"ts":"2025-06-02T10:15:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"m","pane":"%1","via":"pane","resolution":"ok","harness_session":")" +
           session + R"(","submit_ms":)" + std::to_string(ms) + "}}\n";
  };
  // One prompt at 10:15:00, inside the ten minutes before the decision, and one at 10:00:00,
  // outside them.
  testing::write_file(testing::tree() / "agents" / "events.jsonl",
                      submit_row("ses_Attended", decided_ms - 5 * 60 * 1000) +
                          submit_row("ses_Late", decided_ms - 20 * 60 * 1000));

  const fs::path db = testing::tree() / "db" / "approvals.db";
  auto conn = open_db(db);
  ASSERT_TRUE(conn);
  const EffectRequest r = hook_request("ses_A", "tool-1", send(), at("2025-06-02T10:17:03Z"));
  const std::string digest = submit(*conn, db, std::nullopt, r).value();
  // Well before the expiry at 11:00 the next day, so no case below fails for being late.
  const auto now = at("2025-06-02T12:00:00Z");
  struct Case {
    const char* what;
    std::string decision, principal;
    std::optional<std::string> transport;
    // Every row of the table sets this, and the loop dereferences it without a check.
    std::optional<bool> approved;  ///< none: an error
  };
  // Each refused case departs from an accepted one in a single respect, so the answer shows which
  // check took effect.
  const std::vector<Case> cases = {
      {"approved by a listed principal", "approved", "ops", std::nullopt, true},
      {"approved by a principal listed for every class", "approved", "root", std::nullopt, true},
      {"another case is not approved", "Approved", "ops", std::nullopt, false},
      {"declined", "declined", "ops", std::nullopt, false},
      {"listed only in the project file", "approved", "agent", std::nullopt, false},
      {"an attended agent session", "approved", "ops", "session:ses_Attended", true},
      {"an agent session without the prompt", "approved", "ops", "session:ses_Other", false},
      {"the prompt 20 minutes before", "approved", "ops", "session:ses_Late", false},
      {"another transport", "approved", "ops", "cli", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn->run("DELETE FROM decisions"));
    // Written by plain SQL because record_decision could not store "Approved" or a NULL transport.
    // With no column names given, the values must follow the table's order, with the principal
    // before the decision.
    ASSERT_TRUE(conn->run("INSERT INTO decisions VALUES (?, ?, ?, ?, ?)", digest, c.principal, c.decision,
                          "2025-06-02T10:20:00+00:00", c.transport));
    EXPECT_EQ(verdict(*conn, project, digest, now).value(), *c.approved) << c.what;
  }
  // Expiry: at the instant itself it no longer counts; an unreadable one is an error.
  ASSERT_TRUE(conn->run("DELETE FROM decisions"));
  ASSERT_TRUE(conn->run("INSERT INTO decisions VALUES (?, 'ops', 'approved', '2025-06-02T10:20:00+00:00', NULL)", digest));
  // One microsecond before the expiry still counts; the next line asks at the instant itself.
  EXPECT_TRUE(verdict(*conn, project, digest, at("2025-06-03T10:59:59.999999Z")).value());
  EXPECT_FALSE(verdict(*conn, project, digest, at("2025-06-03T11:00:00Z")).value());
  ASSERT_TRUE(conn->run("UPDATE requests SET expires_at = 'soon' WHERE request_digest = ?", digest));
  // This is an error and not a plain no, so a caller can report why the approval was ignored.
  EXPECT_EQ(verdict(*conn, project, digest, now).error(), "unreadable expires_at soon: not an RFC 3339 time");
  // A denied class is never approved, whatever the row says; no request, no approval.
  ASSERT_TRUE(conn->run("UPDATE requests SET expires_at = '2025-06-03T11:00:00+00:00', effect_class = "
                        "'financial.payment' WHERE request_digest = ?",
                        digest));
  // The expiry was made readable again because it is parsed before the class is checked. The
  // configuration lists ops for financial.payment, so the refusal comes from the policy and not
  // from the list.
  EXPECT_FALSE(verdict(*conn, project, digest, now).value());
  // A digest that is not on file is an ordinary no, not an error.
  EXPECT_FALSE(verdict(*conn, project, std::string(64, '0'), now).value());
}

// The approval verb's write: one decision per filed request, with its event,
// and the verdict reads what it wrote (an agent session's decision counting only
// against that session's operator turn).
TEST(EffectDecision, OneDecisionPerFiledRequestWithItsEventAndItsSession) {
  const fs::path state = testing::tree() / "state";
  testing::EnvScope env({{"JIV_STATE_DIR", state.string()},
                         {"JIV_AGENTS_HOME", (testing::tree() / "agents").string()}});
  ASSERT_TRUE(agents_config::global_config_path());
  testing::write_file(*agents_config::global_config_path(),
                      "[approvals.authorized_principals]\n\"external.communication\" = [\"ops\"]\n");
  const fs::path db = testing::tree() / "db" / "approvals.db";
  const fs::path journal = testing::tree() / "events.jsonl";
  auto conn = open_db(db);
  ASSERT_TRUE(conn);
  const auto decided = at("2025-06-02T10:20:00Z");
  // Filed at the instant used for the decisions, so the request stays open until 11:00 the next
  // day and the verdicts at 11:00 today fall inside its life.
  const std::string digest = submit(*conn, db, std::nullopt, hook_request("ses_A", "t", send(), decided)).value();

  // The braces fill Decision in order: digest, principal, approve, transport. An unfiled digest is
  // refused before a row is written.
  EXPECT_EQ(record_decision(*conn, db, journal, {std::string(64, '0'), "ops", true, "cli"}, decided).error(),
            "no effect request was filed under " + std::string(64, '0'));
  EXPECT_EQ(count(*conn, "decisions"), 0);

  // From an agent session the operator never prompted: written, but no approval.
  ASSERT_TRUE(record_decision(*conn, db, journal, {digest, "ops", true, "session:ses_Unattended"}, decided));
  EXPECT_FALSE(verdict(*conn, testing::tree(), digest, at("2025-06-02T11:00:00Z")).value());
  const std::string text = event_store::journal_text(journal, {"approval_decided"});
  // The match includes the closing brace after transport, so it fixes the complete data object,
  // its key order and the whole-second form of the time.
  EXPECT_NE(text.find(R"("type":"approval_decided","source":"approvals","data":{"request_digest":")" + digest +
                      R"(","deciding_principal_id":"ops","decision":"approved","decided_at":"2025-06-02T10:20:00Z","transport":"session:ses_Unattended"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(count(*conn, "outbox"), 0);

  // A second decision, either way, is refused and changes nothing.
  for (bool approve : {true, false})
    EXPECT_EQ(record_decision(*conn, db, journal, {digest, "ops", approve, "cli"}, decided).error(),
              "request " + digest + " is already decided (approved)");
  // The first decision stays, even though it does not count as an approval.
  EXPECT_EQ(count(*conn, "decisions"), 1);

  // The operator's own shell: the decision counts.
  ASSERT_TRUE(conn->run("DELETE FROM decisions"));
  ASSERT_TRUE(record_decision(*conn, db, journal, {digest, "ops", true, "cli"}, decided));
  // Same principal, digest and time as the unattended case; the "cli" transport alone turns the
  // answer to yes, as it calls for no prompt.
  EXPECT_TRUE(verdict(*conn, testing::tree(), digest, at("2025-06-02T11:00:00Z")).value());
  ASSERT_TRUE(conn->run("DELETE FROM decisions"));
  ASSERT_TRUE(record_decision(*conn, db, journal, {digest, "ops", false, "cli"}, decided));
  // With approve false the stored word is "declined", and verdict then says no though the
  // principal is listed.
  EXPECT_EQ(conn->query_text("SELECT decision FROM decisions").value(), std::optional<std::string>("declined"));
  EXPECT_FALSE(verdict(*conn, testing::tree(), digest, at("2025-06-02T11:00:00Z")).value());
}

}  // namespace
}  // namespace jiv::effect_gate
