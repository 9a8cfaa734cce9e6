/*
 * Checks spawn records from their text form through to admission. The first tests turn JSON text
 * or an in-memory value into an origin, owner or provenance record and compare the compact text
 * written back, or the error text. The validation tests build whole requests from small helpers
 * and expect either the same request back or one exact refusal message. The last test joins both
 * steps: origin and owner texts are read, held to the request rules, weighed against proof from
 * the process ancestry, and written out afresh.
 */
#include "registry/identity/spawn_contract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"

namespace jiv::spawn_contract {
namespace {

// The two ids differ only in the first digit of the third group, 4 against 7. That digit is the
// UUID version, and the validation rows below expect 4 to point to the harness 'claude' and 7 to
// 'codex'.
const char* const kClaudeId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const char* const kCodexId = "aaaaaaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";

// Reads `text` as the record its first word names and writes it back as compact text.
std::string round_trip(const std::string& which, const std::string& text) {
  // Success and failure both come back as one string, so a table row needs just a single expected
  // value. Any word other than "origin" or "owner" is read as provenance, so a misspelt name in a
  // row goes to that reader and is not caught here.
  if (which == "origin") {
    auto r = read_origin_text(text);
    return r ? to_text(*r) : "ERR " + r.error().text;
  }
  if (which == "owner") {
    auto r = read_owner_text(text);
    return r ? to_text(*r) : "ERR " + r.error().text;
  }
  auto r = read_provenance_text(text);
  return r ? to_text(*r) : "ERR " + r.error().text;
}

// Reading is lenient about form and writing is not. An object may hold `kind` after its other keys
// and carry unknown keys, and an array gives the tag first and then the fields by position. The
// written form puts `kind` first, drops unknown keys and spells an absent `invocation` or
// `start_token` as null. So `["operator","/dev/ttys1"]` comes back as an object with `kind` and
// `tty`.
TEST(SpawnRecords, ReadAndWriteBack) {
  struct Case {
    const char* which;
    const char* text;
    const char* want;  // the written form, or "ERR " and the error text ("@" stands for the end position)
  };
  // Array lengths in errors leave out the tag: `["session","claude","s"]` has three items but is
  // reported as length 2, against the 3 fields of a session. Number limits are tested at the edge:
  // pid 4294967296 is one above the largest u32 and is refused, while start_token
  // 18446744073709551615, the largest unsigned 64-bit value, survives unchanged. A pid of 0 reads
  // here without error, because that rule belongs to validation.
  const Case cases[] = {
      {"owner", R"({"kind":"session","harness":"claude","session_id":"s","cwd":"/w"})",
       R"({"kind":"session","harness":"claude","session_id":"s","cwd":"/w"})"},
      {"owner", R"({"kind":"team","harness":"claude","session_id":"s","cwd":"/w"})",
       "ERR unknown variant `team`, expected one of `session`, `mission`, `role`, `operator`, `test_run` @"},
      {"owner", R"({"kind":"role","project":"p","scope":"s"})", R"({"kind":"role","project":"p","scope":"s"})"},
      {"owner", R"({"project":"p","scope":"s","kind":"role"})", R"({"kind":"role","project":"p","scope":"s"})"},
      {"owner", R"({"kind":"role","kind":"role","project":"p","scope":"s"})",
       "ERR duplicate field `kind` at line 1 column 21"},
      {"owner", R"({"kind":"mission","project":"p"})", "ERR missing field `mission` @"},
      {"owner", R"({"project":"p"})", "ERR missing field `kind` @"},
      {"owner", R"({"kind":5})", "ERR invalid type: integer `5`, expected variant identifier @"},
      {"owner", R"("operator")", "ERR invalid type: string \"operator\", expected internally tagged enum SpawnOwner @"},
      {"owner", R"(["operator","/dev/ttys1"])", R"({"kind":"operator","tty":"/dev/ttys1"})"},
      {"owner", R"(["session","claude","s"])", "ERR invalid length 2, expected struct SessionRef with 3 elements @"},
      {"owner", R"([])", "ERR missing field `kind` @"},
      {"owner", R"({"kind":"operator","tty":"t"} x)", "ERR trailing characters at line 1 column 31"},
      {"owner", R"(  {"kind":"operator","tty":"t","zz":[1,{"q":2}]}  )", R"({"kind":"operator","tty":"t"})"},
      {"origin", R"({"kind":"session","parent":{"harness":"claude","session_id":"s","cwd":"/w"}})",
       R"({"kind":"session","parent":{"harness":"claude","session_id":"s","cwd":"/w"},"invocation":null})"},
      {"origin",
       R"({"kind":"session","parent":{"harness":"h","session_id":"s","cwd":"/w","x":1},"invocation":{"kind":"tool","reference":"r","y":2}})",
       R"({"kind":"session","parent":{"harness":"h","session_id":"s","cwd":"/w"},"invocation":{"kind":"tool","reference":"r"}})"},
      {"origin", R"(["session",["h","s","/w"]])",
       "ERR invalid length 1, expected struct variant SpawnOrigin::Session with 2 elements @"},
      {"origin", R"(["session",["h","s","/w"],null])",
       R"({"kind":"session","parent":{"harness":"h","session_id":"s","cwd":"/w"},"invocation":null})"},
      {"origin", R"({"kind":"other"})", "ERR unknown variant `other`, expected `session` or `non_session` @"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"zsh","tty":"t","pid":0}})",
       R"({"kind":"non_session","source":{"kind":"shell","exe":"zsh","tty":"t","pid":0,"start_token":null}})"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"","tty":"","pid":1,"start_token":0}})",
       R"({"kind":"non_session","source":{"kind":"shell","exe":"","tty":"","pid":1,"start_token":0}})"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":4294967296}})",
       "ERR invalid value: integer `4294967296`, expected u32 @"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":-1}})",
       "ERR invalid value: integer `-1`, expected u32 @"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":12.5}})",
       "ERR invalid type: floating point `12.5`, expected u32 @"},
      {"origin", R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":"7"}})",
       "ERR invalid type: string \"7\", expected u32 @"},
      {"origin",
       R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":1,"start_token":18446744073709551615}})",
       R"({"kind":"non_session","source":{"kind":"shell","exe":"e","tty":"t","pid":1,"start_token":18446744073709551615}})"},
      {"origin", R"({"kind":"non_session","source":{"kind":"cron"}})",
       "ERR unknown variant `cron`, expected one of `daemon`, `launch_agent`, `shell`, `test_script` @"},
      {"origin", R"({"kind":"non_session","source":{"kind":"daemon","exe":"d","arm":"a","cause":"ab"}})",
       R"({"kind":"non_session","source":{"kind":"daemon","exe":"d","arm":"a","cause":"ab"}})"},
      {"origin", R"({"kind":"non_session","source":["launch_agent","l","ab"]})",
       R"({"kind":"non_session","source":{"kind":"launch_agent","label":"l","cause":"ab"}})"},
      {"origin", R"({"kind":"session","parent":"s"})", "ERR invalid type: string \"s\", expected struct SessionRef @"},
      {"provenance", R"([{"kind":"session","parent":["h","s","/w"]},{"kind":"test_run","script":"t","run_id":"1"}])",
       R"({"origin":{"kind":"session","parent":{"harness":"h","session_id":"s","cwd":"/w"},"invocation":null},"owner":{"kind":"test_run","script":"t","run_id":"1"}})"},
      {"provenance", R"([{"kind":"session","parent":["h","s","/w"]}])",
       "ERR invalid length 1, expected struct SpawnProvenance with 2 elements @"},
      {"provenance",
       R"({"origin":{"kind":"session","parent":["h","s","/w"]},"owner":{"kind":"operator","tty":"t"},"x":1})",
       R"({"origin":{"kind":"session","parent":{"harness":"h","session_id":"s","cwd":"/w"},"invocation":null},"owner":{"kind":"operator","tty":"t"}})"},
      {"provenance", R"(null)", "ERR invalid type: null, expected struct SpawnProvenance @"},
  };
  // Two rows state a fixed column because their fault lies at a known spot: the second `kind` key
  // ends at column 21, and the stray `x` stands at column 31.
  for (const auto& c : cases) {
    // Faults found after the value was read are placed at its end.
    std::string want = c.want;
    if (auto at = want.find(" @"); at != std::string::npos)
      want.replace(at, 2, " at line 1 column " + std::to_string(std::string_view(c.text).size()));
    EXPECT_EQ(round_trip(c.which, c.text), want) << c.which << " " << c.text;
  }
}

// A value that is already parsed has no text position, so a fault in it is reported without the
// "at line" suffix.
TEST(SpawnRecords, InMemoryValueReadsWithoutPosition) {
  using Json = nlohmann::ordered_json;
  // The owner is placed ahead of the origin, and ordered_json keeps that order, so the comparison
  // below shows that the writer sets its own order instead of copying the input's.
  Json v = Json::parse(R"({"owner":{"kind":"mission","project":"p","mission":"m"},"origin":{"kind":"non_session",
      "source":{"kind":"test_script","path":"t.sh","run_id":"r"}}})");
  ASSERT_OK_AND_ASSIGN(auto p, read_provenance(v));
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"origin":{"kind":"non_session","source":{"kind":"test_script","path":"t.sh","run_id":"r"}},"owner":{"kind":"mission","project":"p","mission":"m"}})");
  // Both writers must agree byte for byte, the text form being the compact dump of the JSON form.
  EXPECT_EQ(to_text(p), to_json(p).dump());
  // This value lacks an owner as well as the parent. The expected error names `parent`, so a fault
  // inside the origin is reported ahead of the missing owner.
  auto bad = read_provenance(Json::parse(R"({"origin":{"kind":"session"}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "missing field `parent`");
}

// Fills in a work and a how that validation accepts, so a row's verdict depends on its origin and
// owner. The rows that test work or how change the built request afterwards.
SpawnRequest request(SpawnOrigin origin, SpawnOwner owner) {
  return SpawnRequest{SpawnWork::make("w", "", "/w"), SpawnHow::make("claude", "headless"), std::move(origin),
                      std::move(owner)};
}

// The working directory is fixed at a nonblank "/w" and no invocation is set, which leaves the
// harness and the id as the parts a row can get wrong.
SpawnOrigin session_origin(std::string harness, std::string id) {
  return SpawnOrigin{SpawnOrigin::Session{SessionRef{std::move(harness), std::move(id), "/w"}, std::nullopt}};
}

// One overload per source type lets a row pass the concrete struct. The inner braces build the
// NonSessionSource around it before the NonSession takes it.
SpawnOrigin source_origin(NonSessionSource::Daemon d) { return SpawnOrigin{SpawnOrigin::NonSession{{d}}}; }
SpawnOrigin source_origin(NonSessionSource::LaunchAgent d) { return SpawnOrigin{SpawnOrigin::NonSession{{d}}}; }
SpawnOrigin source_origin(NonSessionSource::Shell d) { return SpawnOrigin{SpawnOrigin::NonSession{{d}}}; }
SpawnOrigin source_origin(NonSessionSource::TestScript d) { return SpawnOrigin{SpawnOrigin::NonSession{{d}}}; }

// Daemon and launch-agent origins pass with a mission owner but not with an operator, while
// session, shell and test-script origins pass with the operator. Picking the wrong constant for a
// row could bring up the owner refusal in place of the fault under test.
const SpawnOwner kMission{SpawnOwner::Mission{"p", "m"}};
const SpawnOwner kOperator{SpawnOwner::Operator{"/dev/ttys1"}};

// A request can hold several faults but one message comes back, so these rows also pin the order
// of the checks. A daemon origin with an operator owner is refused for its owner, even though its
// cause `zz` is not an allowed code either.
TEST(SpawnContract, Validation) {
  struct Case {
    const char* label;
    SpawnRequest req;
    const char* want;  // "" passes
  };
  // Two faults at once: the parent harness and how.harness are both blank. The expected message
  // names the parent, so the origin is checked ahead of the how.
  SpawnRequest blank_both = request(session_origin(" ", "s"), kOperator);
  blank_both.how.harness = "";
  SpawnRequest blank_how = request(session_origin("h", "s"), kOperator);
  // U+2003 is the em space, which lies outside ASCII, so a blank test that knew just ASCII
  // whitespace would let this substrate through.
  blank_how.how.substrate = "\u2003";
  SpawnRequest blank_cwd = request(session_origin("h", "s"), kOperator);
  blank_cwd.work.cwd = " ";
  SpawnRequest with_invocation = request(session_origin("h", "s"), kOperator);
  // The helper built a Session, so std::get finds that alternative; on another kind of origin it
  // would throw std::bad_variant_access. The kind "tool" is nonblank, which leaves the tab in the
  // reference as the fault.
  std::get<SpawnOrigin::Session>(with_invocation.origin.v).invocation = InvocationRef{"tool", "\t"};
  // The shape of the id is compared with the harness, ignoring padding and letter case in the id:
  // a padded upper-case version 7 UUID still names 'codex'. The harness is taken as written, so "
  // codex " with a version 4 id passes. `ses_abc1` names 'opencode', while `ses_` alone,
  // `ses_ab-c` and a version 1 UUID name nothing and so contradict nothing. Causes are matched
  // exactly: `AB` and ` ab` are refused where `ab` passes.
  const Case cases[] = {
      {"blank parent harness before blank how", blank_both,
       "spawn request malformed: origin.session.parent.harness must be nonblank"},
      {"unicode blank substrate", blank_how, "spawn request malformed: how.substrate must be nonblank"},
      {"blank work cwd", blank_cwd, "spawn request malformed: work.cwd must be nonblank"},
      {"blank invocation reference", with_invocation,
       "spawn request malformed: origin.session.invocation.reference must be nonblank"},
      {"padded codex not held against shape", request(session_origin(" codex ", kClaudeId), kOperator), ""},
      {"ses_ alone names nothing", request(session_origin("codex", "ses_"), kOperator), ""},
      {"ses_ with a dash names nothing", request(session_origin("claude", "ses_ab-c"), kOperator), ""},
      {"ses_ under claude", request(session_origin("claude", "ses_abc1"), kOperator),
       "spawn request contradicts itself: origin.session.parent.session_id shape names 'opencode' but harness says "
       "'claude'"},
      {"v4 uuid under codex", request(session_origin("codex", kClaudeId), kOperator),
       "spawn request contradicts itself: origin.session.parent.session_id shape names 'claude' but harness says "
       "'codex'"},
      {"v4 uuid under codex, owner",
       request(session_origin("claude", kClaudeId), SpawnOwner{SpawnOwner::Session{{"codex", kClaudeId, "/w"}}}),
       "spawn request contradicts itself: owner.session.session_id shape names 'claude' but harness says 'codex'"},
      {"v7 padded and upper case under claude",
       request(session_origin("claude", " AAAAAAAA-BBBB-7CCC-8DDD-EEEEEEEEEEEE "), kOperator),
       "spawn request contradicts itself: origin.session.parent.session_id shape names 'codex' but harness says "
       "'claude'"},
      {"v1 uuid passes", request(session_origin("codex", "AAAAAAAA-BBBB-1CCC-8DDD-EEEEEEEEEEEE"), kOperator), ""},
      {"v7 under codex passes", request(session_origin("codex", kCodexId), kOperator), ""},
      {"shell pid 0", request(source_origin(NonSessionSource::Shell{"zsh", "t", 0, std::nullopt}), kOperator),
       "spawn request malformed: shell.pid must be nonzero"},
      {"shell token 0", request(source_origin(NonSessionSource::Shell{"zsh", "t", 5, 0}), kOperator),
       "spawn request malformed: shell.start_token 0 means unreadable; omit it instead"},
      {"shell without token", request(source_origin(NonSessionSource::Shell{"zsh", "t", 5, std::nullopt}), kOperator),
       ""},
      {"shell blank tty", request(source_origin(NonSessionSource::Shell{"zsh", "", 5, std::nullopt}), kOperator),
       "spawn request malformed: shell.tty must be nonblank"},
      {"daemon blank arm", request(source_origin(NonSessionSource::Daemon{"d", " ", "ab"}), kMission),
       "spawn request malformed: daemon.arm must be nonblank"},
      {"daemon owned by operator with bad cause",
       request(source_origin(NonSessionSource::Daemon{"d", "a", "zz"}), kOperator),
       "spawn request has no owner: daemon/launch-agent origin requires a mission or team owner; the daemon starter "
       "is never substituted"},
      {"daemon owned by a session",
       request(source_origin(NonSessionSource::Daemon{"d", "a", "ab"}),
               SpawnOwner{SpawnOwner::Session{{"h", "s", "/w"}}}),
       "spawn request has no owner: daemon/launch-agent origin requires a mission or team owner; the daemon starter "
       "is never substituted"},
      {"launch agent cause sob", request(source_origin(NonSessionSource::LaunchAgent{"l", "sob"}), kMission),
       "spawn request contradicts itself: cause 'sob' is not in the naming-codes vocabulary (sob is retired)"},
      {"launch agent cause AB", request(source_origin(NonSessionSource::LaunchAgent{"l", "AB"}), kMission),
       "spawn request contradicts itself: cause 'AB' is not in the naming-codes vocabulary (sob is retired)"},
      {"launch agent cause padded", request(source_origin(NonSessionSource::LaunchAgent{"l", " ab"}), kMission),
       "spawn request contradicts itself: cause ' ab' is not in the naming-codes vocabulary (sob is retired)"},
      {"launch agent cause ab, team owner",
       request(source_origin(NonSessionSource::LaunchAgent{"l", "ab"}), SpawnOwner{SpawnOwner::Team{"p", "s"}}), ""},
      {"test script owned by operator", request(source_origin(NonSessionSource::TestScript{"t.sh", "r"}), kOperator),
       ""},
      {"team with blank scope", request(session_origin("h", "s"), SpawnOwner{SpawnOwner::Team{"p", " "}}),
       "spawn request malformed: owner.team.scope must be nonblank"},
      {"mission with blank mission", request(session_origin("h", "s"), SpawnOwner{SpawnOwner::Mission{"p", ""}}),
       "spawn request malformed: owner.mission.mission must be nonblank"},
      {"test run with blank run id", request(session_origin("h", "s"), SpawnOwner{SpawnOwner::TestRun{"t", ""}}),
       "spawn request malformed: owner.test_run.run_id must be nonblank"},
  };
  for (const auto& c : cases) {
    auto r = validate(c.req);
    if (*c.want == '\0') {
      // The error is streamed only when the assertion fails, so error() is not called on a result
      // that holds a value. As an ASSERT, a failure ends the whole test here, before *r is read.
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
      // The accepted request must equal the one passed in, so validation may judge but not tidy:
      // the harness " codex " comes back with its spaces.
      EXPECT_EQ(*r, c.req) << c.label;
    } else {
      // Without this stop the next line would ask a successful result for its error.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().message(), c.want) << c.label;
    }
  }
}

TEST(SpawnContract, AllowedCausesAreTheSourceCodesLessSob) {
  const auto& a = allowed_causes();
  // Equal addresses show that both calls return the same object, not a fresh copy each time.
  EXPECT_EQ(&a, &allowed_causes());
  for (const char* code :
       {"ab", "ac", "rd", "th", "pm", "pw", "rec", "kg", "gr", "ro", "ev", "kl", "oh", "sh", "ex", "jn"})
    EXPECT_TRUE(a.contains(code)) << code;
  // Sixteen distinct codes were looked up above, so a size of 16 means the set holds nothing else.
  // A code added to the set must also be added to that list and counted here.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_FALSE(a.contains("sob"));
}

// The texts play the part of the JIV_SPAWN_ORIGIN and JIV_SPAWN_OWNER variables. A pair passes
// only if both texts read, the request rules accept them and the ancestry proof does not speak
// against the origin. Each refusal names the variable or variables concerned.
TEST(CarriedProvenance, ChecksReadsDoorAndProof) {
  // The id starts in upper case while `proven` is all lower case, and `extra` is an unknown key.
  // The matching row therefore tests a comparison that ignores case as well as the rewriting: the
  // id keeps the case it came with, and `extra` is gone.
  const std::string session_origin_text =
      R"({"kind":"session","parent":{"harness":"claude","session_id":"AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee","cwd":"/w"},"extra":1})";
  const std::string daemon_origin_text =
      R"({"kind":"non_session","source":{"kind":"daemon","exe":"jiv-agents-daemon","arm":"drive","cause":"ab"}})";
  // `kind` stands last and `note` is unknown, so a passing row shows that the owner was written
  // anew from the record and not handed through as text.
  const std::string mission_owner = R"({"project":"p","mission":"m","kind":"mission","note":"x"})";
  const SessionRef proven{"claude", kClaudeId, "/w"};
  struct Case {
    const char* label;
    std::string origin, owner;
    // The first member says whether the ancestry shows that the daemon launched this process, and
    // the second holds the session it proves. A default `{}` proves neither.
    CarrierProof proof;
    const char* want;  // the stamped origin and owner, or the refusal
  };
  // The door row supplies the daemon proof, so its refusal comes from the owner rule and not from
  // missing ancestry. In the last row the parent differs from the proven session in the first
  // group of the id alone, and that is enough to refuse it.
  const Case cases[] = {
      {"origin does not read",
       "{",
       mission_owner,
       {},
       "JIV_SPAWN_ORIGIN is malformed (syntax error while parsing object key - unexpected end of input; expected "
       "string literal at line 1 column 1); the producer carrier must speak the door's vocabulary"},
      {"owner does not read",
       session_origin_text,
       "[]",
       {},
       "JIV_SPAWN_OWNER is malformed (missing field `kind` at line 1 column 2); the producer carrier must speak the "
       "door's vocabulary"},
      {"door refuses a session-owned daemon origin",
       daemon_origin_text,
       R"({"kind":"session","harness":"h","session_id":"s","cwd":"/w"})",
       {true, std::nullopt},
       "JIV_SPAWN_ORIGIN/JIV_SPAWN_OWNER refused by the door: spawn request has no owner: daemon/launch-agent origin "
       "requires a mission or team owner; the daemon starter is never substituted"},
      {"daemon origin without the ancestry proof",
       daemon_origin_text,
       mission_owner,
       {},
       "JIV_SPAWN_ORIGIN names a non-session origin, but the process ancestry does not show the daemon launched this "
       "process; only the daemon's own spawns may carry one"},
      {"daemon origin with the proof, rewritten",
       daemon_origin_text,
       mission_owner,
       {true, std::nullopt},
       R"({"kind":"non_session","source":{"kind":"daemon","exe":"jiv-agents-daemon","arm":"drive","cause":"ab"}} {"kind":"mission","project":"p","mission":"m"})"},
      {"session origin matching the proof ignoring case",
       session_origin_text,
       mission_owner,
       {false, proven},
       R"({"kind":"session","parent":{"harness":"claude","session_id":"AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee","cwd":"/w"},"invocation":null} {"kind":"mission","project":"p","mission":"m"})"},
      {"session origin contradicting the proof",
       session_origin_text,
       mission_owner,
       {false, SessionRef{"claude", "11111111-bbbb-4ccc-8ddd-eeeeeeeeeeee", "/w"}},
       "JIV_SPAWN_ORIGIN names parent session claude AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee but the process ancestry "
       "proves claude 11111111-bbbb-4ccc-8ddd-eeeeeeeeeeee; unset the carrier variables or run the spawn from the "
       "session they name"},
  };
  for (const auto& c : cases) {
    auto r = carried_provenance(c.origin, c.owner, c.proof);
    // A pass is flattened to the two dumps with a space between them and a refusal to its message,
    // so one string comparison covers both.
    std::string got = r ? r->origin.dump() + " " + r->owner.dump() : r.error().message();
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace
}  // namespace jiv::spawn_contract
