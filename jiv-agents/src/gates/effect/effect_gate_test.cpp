/*
 * Drives the effect gate through its two entrances: judge, which takes a tool payload and gives a
 * refusal text or nothing, and run_op, which takes an op name with JSON and answers in JSON. The
 * Gate tests keep the state root, events journal and approver list inside the test tree, then
 * check the refusal text together with the rows behind it. Approval is played by writing a
 * decisions row and making the same call again. The EffectDoor tests compare whole replies where
 * their exact form matters, and look into the store to see what was filed.
 */
#include "gates/effect/effect_gate.h"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"
#include "gates/effect/effect_requests.h"
#include "gates/effect/effect_store.h"
#include "hooks/core/payload.h"
#include "hooks/core/testing/payload_spellings.h"
#include "journal/event_store/journal_text.h"

namespace jiv::effect_gate {
namespace gate_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using time_text::Clock;

// The parse result is dereferenced unchecked, so a stamp must be a valid RFC 3339 time.
Clock::time_point at(const char* stamp) { return *time_text::parse_rfc3339(stamp); }

// Builds a Bash payload with a fixed session and tool use id, so that two calls with the same
// command and hour give the same request. Keys in extra are written last and replace a default of
// the same name.
Json call(const std::string& command, Json extra = Json::object()) {
  Json p{{"tool_name", "Bash"}, {"session_id", "ses_A"}, {"tool_use_id", "toolu_1"}, {"tool_input", {{"command", command}}}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// A state root of its own, the events journal the guard writes to, and the
// operator's configuration naming "ops" as an approver of outside messages.
struct Gate : ::testing::Test {
  fs::path cwd = testing::tree() / "w";
  fs::path state = testing::tree() / "state";
  fs::path events = testing::tree() / "ev" / "events.jsonl";
  // Held as an optional so that the scope can start in SetUp, once the paths it names exist as
  // members, and last for the test body.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(cwd);
    env.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_STATE_DIR", state.string()},
                                                                  {"JIV_EVENTS_PATH", events.string()}});
    testing::write_file(*agents_config::global_config_path(),
                        "[approvals.authorized_principals]\n\"external.communication\" = [\"ops\"]\n");
  }
  fs::path db() const { return state / "db" / "approvals.db"; }
  // A store that cannot be opened, or a query with no value, gives -1, which no expected row count
  // here equals.
  std::int64_t rows(const char* sql) {
    auto conn = open_db(db());
    return conn ? conn->query_int(sql).value().value_or(-1) : -1;
  }
  // Writes the row directly instead of through record_decision, which refuses a second decision on
  // a digest. The NULL transport makes verdict skip its check for an operator prompt, so the
  // outcome here rests on the principal.
  void decide(const std::string& digest, const std::string& principal, const std::string& decision = "approved") {
    auto conn = open_db(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->run("INSERT OR REPLACE INTO decisions VALUES (?, ?, ?, '2025-06-02T10:30:00+00:00', NULL)",
                          digest, principal, decision));
  }
};

// The digest a needs-approval text names.
std::string digest_of(const std::string& refusal) {
  // Takes the 64 hex characters after the first "request ", which is 8 characters long. The first
  // match is the right one because the digest comes before the closing words about a new request.
  // A text without the marker gives an empty string, which the size check then catches.
  const auto at = refusal.find("request ");
  return at == std::string::npos ? "" : refusal.substr(at + 8, 64);
}

TEST_F(Gate, ACallThatNeedsApprovalIsFiledOnceAndPassesOnceApproved) {
  const auto t = at("2025-06-02T10:17:03Z");
  const auto first = judge(call("gws gmail send --to ops-team"), cwd, t);
  ASSERT_TRUE(first);
  const std::string digest = digest_of(*first);
  ASSERT_EQ(digest.size(), 64u) << *first;
  EXPECT_EQ(*first, "effect-guard: Bash to ops-team needs approval (effect class external.communication, request " +
                        digest + ").\nApprove: jiv inbox approvals decide " + digest +
                        " --as <principal> --approve\nRetry the same call unchanged once approved; an edited call "
                        "files a new request.");
  EXPECT_EQ(rows("SELECT count(*) FROM requests"), 1);
  // The event was queued in the outbox with the request and drained after the commit, so an empty
  // outbox and the journal line below together show that it was delivered.
  EXPECT_EQ(rows("SELECT count(*) FROM outbox"), 0);
  const std::string journal = event_store::journal_text(events, {"approval_requested"});
  EXPECT_NE(journal.find(digest), std::string::npos) << journal;

  // The same call later in the hour: the same request, no new row.
  EXPECT_EQ(judge(call("gws gmail send --to ops-team"), cwd, at("2025-06-02T10:59:00Z")), first);
  // 10:17:03 and 10:59:00 both fall in the hour from 10:00, so both requests expire at 11:00 the
  // next day and hash to one digest.
  EXPECT_EQ(rows("SELECT count(*) FROM requests"), 1);
  // An approval by a principal not named for the class changes nothing.
  decide(digest, "someone");
  // The row says "approved", but the configuration lists ops alone for external.communication. The
  // text must equal the first refusal, digest included.
  EXPECT_EQ(judge(call("gws gmail send --to ops-team"), cwd, t), first);
  decide(digest, "ops");
  EXPECT_EQ(judge(call("gws gmail send --to ops-team"), cwd, t), std::nullopt);
  // The next hour is another request, refused again.
  const auto later = judge(call("gws gmail send --to ops-team"), cwd, at("2025-06-02T11:00:00Z"));
  ASSERT_TRUE(later);
  // At 11:00:00 the hour has turned: the expiry moves from 11:00 to 12:00 the next day, and as the
  // expiry is part of the digest, the approval given to the earlier request does not carry over.
  EXPECT_NE(digest_of(*later), digest);
  EXPECT_EQ(rows("SELECT count(*) FROM requests"), 2);

  // An approval whose expiry cannot be read is no approval, and says why.
  auto conn = open_db(db());
  // Changes the column but not the stored digest, so the call at t still finds this row. The
  // approval by ops must still be on file, because verdict looks at the decision before it parses
  // the expiry.
  ASSERT_TRUE(conn->run("UPDATE requests SET expires_at = 'never' WHERE request_digest = ?", digest));
  const auto unread = judge(call("gws gmail send --to ops-team"), cwd, t);
  ASSERT_TRUE(unread);
  // The store's complaint is added after the usual refusal, so the caller still learns how to
  // approve the call.
  EXPECT_TRUE(unread->ends_with("an edited call files a new request. (verdict unread: unreadable expires_at never: not "
                                "an RFC 3339 time)"))
      << *unread;
}

// The passing payloads cover a tool without an outside effect, a harmless pipeline, a tool_input
// that is not an object and a payload that is an array. The missing database file shows that the
// gate settles these before it opens a store.
TEST_F(Gate, WhatPassesWithoutAStoreAndWhatIsDeniedOutright) {
  // No effect: allowed, and no store is opened.
  for (const Json& p : {Json{{"tool_name", "Read"}, {"tool_input", {{"file_path", "a"}}}}, call("ls | head"),
                        Json{{"tool_input", 1}}, Json::array()})
    EXPECT_EQ(judge(p, cwd), std::nullopt) << p.dump();
  EXPECT_FALSE(fs::exists(db()));
  // A denied class is refused even with an approval on file, and files nothing.
  const auto denied = judge(call("sudo stripe charge"), cwd);
  // The leading sudo does not hide the payment command, and the text offers no digest and no
  // approve command.
  EXPECT_EQ(denied, "effect-guard: Bash is denied by core policy (effect class financial.payment); this call cannot be "
                    "approved");
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(Gate, ThePrincipalTheEffectIdAndTheStore) {
  const auto t = at("2025-06-02T10:17:03Z");
  Json p = call("gws gmail send --to x");
  // A missing session and an empty tool use id are the two gaps the gate has to fill before it can
  // build a request.
  p.erase("session_id");
  p["tool_use_id"] = "";
  ASSERT_TRUE(judge(p, cwd, t));
  auto conn = open_db(db());
  ASSERT_TRUE(conn);
  // One fallback name appears twice because hook_request copies the principal into attempt_id. The
  // queries need no WHERE, as this store holds a single request at this point.
  EXPECT_EQ(conn->query_text("SELECT principal_id || '|' || attempt_id FROM requests").value(),
            "unknown-session|unknown-session");
  const std::string effect_id = conn->query_text("SELECT effect_id FROM requests").value().value_or("");
  // With no tool use id to go by, the effect id is "tool-" and 16 more characters, 5 + 16 = 21.
  EXPECT_TRUE(effect_id.starts_with("tool-") && effect_id.size() == 21) << effect_id;
  EXPECT_EQ(conn->query_text("SELECT request_id FROM requests").value().value_or("").substr(0, 5), "hook-");

  // A store named by the payload counts only inside the state root's db directory.
  const auto outside = judge(call("gws gmail send --to x", {{"db", (testing::tree() / "mine.db").string()}}), cwd, t);
  EXPECT_EQ(outside, "effect-guard: the approvals store is unreadable (db " + (testing::tree() / "mine.db").string() +
                         " is outside the state root); refusing Bash to x");
  // The path is turned down before anything is opened, so no file is created there.
  EXPECT_FALSE(fs::exists(testing::tree() / "mine.db"));
  const fs::path inner = state / "db" / "other.db";
  EXPECT_TRUE(judge(call("gws gmail send --to x", {{"db", inner.string()}}), cwd, t));
  // The call is still refused for want of approval, but its request goes to the named file, which
  // is created on the way.
  EXPECT_TRUE(fs::exists(inner));
  // A store that cannot be opened refuses, naming the tool and the destination.
  fs::remove_all(state / "db");
  // With a plain file where the db directory belongs, approvals.db can be neither found nor
  // created.
  testing::write_file(state / "db", "not a directory");
  const auto broken = judge(call("gws gmail send --to x"), cwd, t);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->starts_with("effect-guard: the approvals store is unreadable (")) << *broken;
  EXPECT_TRUE(broken->ends_with("); refusing Bash to x")) << *broken;
}

// Every spelling of a call that still says it is judged as the plain form is;
// one that cannot be read is allowed, as the gate allows what it cannot read.
TEST_F(Gate, OddPayloadEncodingsAreJudgedAsThePlainForm) {
  const Json plain = call("gws gmail send --to ops-team");
  // The refusal of the plain form is the yardstick: an equal text means the same tool,
  // destination, class and digest were read from the odd spelling.
  const auto want = judge(plain, cwd);
  ASSERT_TRUE(want);
  for (const auto& s : testing::spellings_of(plain)) {
    SCOPED_TRACE(s.name + ": " + s.text);
    hook::StdinPayload in{s.text, ""};
    Json p = hook::tool_payload(in);
    // The fault is read after tool_payload has run, since it tells whether the text could be
    // parsed. It must be empty exactly for the spellings marked as judged.
    EXPECT_EQ(in.fault.empty(), s.judged) << in.fault;
    EXPECT_EQ(judge(p, cwd), s.judged ? want : std::nullopt);
  }
}

}  // namespace gate_test
}  // namespace jiv::effect_gate

namespace jiv::effect_gate {
namespace door_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Parsing into ordered JSON keeps the keys as the door wrote them, so a later dump can be compared
// as text.
Json ask(const char* op, const Json& payload) { return Json::parse(run_op(op, payload)); }

TEST(EffectDoor, ClassifyAndTheOpsItDoesNotKnow) {
  const std::pair<const char*, const char*> cases[] = {
      {"infrastructure.destructive", "deny"}, {"internal.draft", "allow"}, {"external.publication", "require_approval"}};
  // One class for each of the three words: deny, allow and require_approval.
  for (const auto& [cls, word] : cases) EXPECT_EQ(ask("effect-classify", {{"effect_class", cls}})["disposition"], word);
  EXPECT_EQ(run_op("effect-classify", Json::object()), R"({"error":"payload needs effect_class"})");
  EXPECT_EQ(run_op("effect-nothing", Json::object()), R"({"error":"unknown op effect-nothing"})");
}

TEST(EffectDoor, VerdictAndSubmitShareOneDigestAndFileOnce) {
  const fs::path state = testing::tree() / "state";
  testing::EnvScope env("JIV_STATE_DIR", state.string());
  const fs::path db = state / "db" / "approvals.db";
  const Json mail{{"command", "gws gmail send --to ops"}};
  // Without a tool_input there is no effect to map, and the door allows the call with a reason.
  EXPECT_EQ(ask("effect-verdict", {{"tool_name", "Bash"}}).dump(), R"({"verdict":"allow","reason":"no effect"})");
  EXPECT_EQ(ask("effect-verdict", {{"tool_name", "Bash"}, {"tool_input", {{"command", "stripe charge"}}}}).dump(),
            R"({"verdict":"deny","effect_class":"financial.payment"})");

  const Json v = ask("effect-verdict", {{"tool_name", "Bash"}, {"tool_input", mail}, {"session", "ses_A"}});
  EXPECT_EQ(v["verdict"], "refuse");
  const std::string digest = v["request_digest"];
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(v["decide_command"], "jiv inbox approvals decide " + digest + " --as <principal> --approve");
  auto conn = open_db(db);
  ASSERT_TRUE(conn);
  // Unlike judge, effect-verdict hands out a digest without filing it, so a decision on that
  // digest must wait for effect-submit.
  EXPECT_EQ(conn->query_int("SELECT count(*) FROM requests").value(), 0) << "a verdict files nothing";

  // The request the door's digest names: the session as principal and attempt,
  // effect id "door", this hour's expiry.
  const auto effect = effect_map::map_tool_call("Bash", mail);
  // Built with the same function the hook path uses, so that the fields and expiry follow its
  // rules. The request_id is replaced by "door-1" below, which leaves the digest alone.
  const EffectRequest r = hook_request("ses_A", "door", *effect, time_text::now());
  Json request = Json::object();
  for (const auto& [k, f] : std::vector<std::pair<const char*, std::string>>{
           {"request_id", "door-1"},          {"principal_id", r.principal_id}, {"work_order_id", r.work_order_id},
           {"attempt_id", r.attempt_id},      {"effect_id", r.effect_id},       {"effect_class", r.effect_class},
           {"destination", r.destination},    {"action_digest", r.action_digest}, {"created_at", r.created_at},
           {"expires_at", r.expires_at}})
    request[k] = f;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ask("effect-submit", {{"request", request}}).dump(),
              R"({"result":"submitted","request_digest":")" + r.request_digest() + "\"}");
  // The second submit found the digest already on file and answered as the first did.
  EXPECT_EQ(conn->query_int("SELECT count(*) FROM requests").value(), 1);

  // What the door refuses to file, and the store it refuses to use.
  Json missing = request;
  // created_at plays no part in the digest, yet the door still insists on it.
  missing.erase("created_at");
  EXPECT_EQ(ask("effect-submit", {{"request", missing}}).dump(), R"({"error":"request needs every bound field as a string"})");
  EXPECT_EQ(run_op("effect-submit", Json::object()), R"({"error":"payload needs request"})");
  Json long_lived = request;
  // hook_request sets an expiry at most 25 hours ahead; one decades away is turned down as
  // request_invalid.
  long_lived["expires_at"] = "2099-01-01T00:00:00+00:00";
  const Json invalid = ask("effect-submit", {{"request", long_lived}});
  EXPECT_EQ(invalid["reason"], "request_invalid");
  EXPECT_EQ(invalid["result"], "refused");
  Json pay = request;
  pay["effect_class"] = "financial.payment";
  pay["request_id"] = "door-2";
  const Json denied = ask("effect-submit", {{"request", pay}});
  EXPECT_EQ(denied["reason"], "denied_effect_class");
  // The detail reads the same as the error submit gives for a denied class, and the reason is the
  // part before its colon.
  EXPECT_EQ(denied["detail"], "denied_effect_class: effect class financial.payment is denied by core policy");
  const std::string elsewhere = (testing::tree() / "mine.db").string();
  EXPECT_EQ(ask("effect-submit", {{"request", request}, {"db", elsewhere}}).dump(),
            R"({"result":"refused","reason":"store_unavailable","detail":"db )" + elsewhere +
                R"( is outside the state root"})");
  // The two ops report the same refused path differently: submit puts the text in detail, verdict
  // puts it in reason.
  EXPECT_EQ(ask("effect-verdict", {{"tool_name", "Bash"}, {"tool_input", mail}, {"db", elsewhere}}).dump(),
            R"({"verdict":"refuse","reason":"db )" + elsewhere + R"( is outside the state root"})");
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace door_test
}  // namespace jiv::effect_gate
