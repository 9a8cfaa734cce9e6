// The family and evidence rules, called on their own (the validator's own
// required-field check would refuse many of these envelopes first), then a few
// envelopes through the validator to fix where the rules sit in its order.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journal/event_store/schema.h"
#include "journal/event_store/validate.h"

namespace jiv::event_store::validate {
namespace {

// Json::parse throws on malformed text, so a slip in a JSON literal ends the test with a parse
// exception and is not mistaken for a refusal by a rule.
Json doc(const std::string& text) { return Json::parse(text); }

// Flattens a result into one string, so a table needs a single want column for both outcomes:
// "<ok>" for a pass, otherwise the full message. Because the comparison is exact, changing a
// message's wording, quoting or list order breaks these tests even if the same input is still
// refused.
std::string said(const Result<void, ValidationError>& r) { return r ? std::string("<ok>") : r.error().message(); }

// Looks the type up in the live schema, so the tests use the enum lists the schema declares and
// not copies of them. The type has to be registered there: at() does not create an entry for a
// missing key.
const TypeSpec& spec_of(const std::string& type) { return schema().event_types.at(type); }

// The gate list exactly as the messages print it, in alphabetical order with single quotes. A new
// gate has to be inserted at its sorted place here. Other lists, such as the gate_escape reasons,
// are expected in an unsorted order, so the two kinds must not be mixed up.
const std::string kGates =
    "['artifact_shipped', 'browser_testing_passed', 'deferrals_captured', 'external_review_passed', "
    "'frontend_craft_passed', 'ledger_updated', 'memory_pass_passed', 'output_validated', 'phase_init', "
    "'phase_rolled_back', 'quality_check_passed']";

// One row for rules that read just the event's data: the type, the data as JSON text, and the
// string said() should return.
struct DataCase {
  std::string type, data, want;
};

// A null pid is accepted only together with pid_unavailable=true and a non-null expires_at; an
// expires_at that is present but null does not count. In the other direction, a real pid such as
// 4242 excludes pid_unavailable=true. The row with no pid key passes even though pid_unavailable
// is a string, so the boolean check depends on pid being present. claimed_elsewhere shares the
// prefix but is outside the family.
TEST(FamilyRules, ClaimPids) {
  for (const DataCase& k : std::vector<DataCase>{
           {"claim_released", R"({"pid":null})",
            "event type claim_released null pid requires pid_unavailable=true and expires_at"},
           {"claim_acquired", R"({"pid":null,"pid_unavailable":true,"expires_at":null})",
            "event type claim_acquired null pid requires pid_unavailable=true and expires_at"},
           {"claim_acquired", R"({"pid":null,"pid_unavailable":true,"expires_at":"2030-01-01T00:00:00Z"})", "<ok>"},
           {"claim_refreshed", R"({"pid":4242,"pid_unavailable":true})",
            "event type claim_refreshed pid_unavailable=true requires pid=null"},
           {"claim_refreshed", R"({"pid":4242,"pid_unavailable":false})", "<ok>"},
           {"claim_refreshed", R"({"pid":4242,"pid_unavailable":"true"})",
            "event type claim_refreshed pid_unavailable must be boolean"},
           {"claim_refreshed", R"({"pid_unavailable":"true"})", "<ok>"},
           {"claimed_elsewhere", R"({"pid":null})", "<ok>"},
       }) {
    EXPECT_EQ(said(claim_pid_rules(k.type, doc(k.data))), k.want) << k.type << " " << k.data;
  }
}

// The version is compared by numeric value, so true and 1.0 count as 1 while the string '1' and
// the number 2 do not. With both run and outcome missing, run is the one reported. An outcome of
// null on task_started is still refused, because the presence of the key matters and not its
// value. Unknown fields are listed sorted: zeta then alpha in the input comes out as alpha, zeta.
TEST(FamilyRules, TaskProtocolEnvelope) {
  // The envelope fields as the message prints them, sorted. The list is the same whatever the
  // type, so the refusal of blocked still names outcome, although outcome is admitted just on
  // run_summary and task_done.
  const std::string allowed =
      "['data', 'from', 'harness', 'host', 'model', 'node', 'outcome', 'parent', 'project', 'run', 'source', 'task', "
      "'ts', 'type', 'v']";
  // Here the JSON text is the whole envelope and not its data, since v, run and outcome sit at the
  // top level.
  struct Case {
    std::string type, envelope, want;
  };
  for (const Case& k : std::vector<Case>{
           {"task_done", R"({"v":true,"run":"r","outcome":"SUCCESS"})", "<ok>"},
           {"task_done", R"({"v":1.0,"run":"r","outcome":"FAILED"})", "<ok>"},
           {"task_done", R"({"v":"1","run":"r","outcome":"SUCCESS"})",
            "event type task_done envelope v must be 1 (got '1')"},
           {"task_done", R"({"v":2,"run":"r","outcome":"SUCCESS"})",
            "event type task_done envelope v must be 1 (got 2)"},
           {"task_done", R"({"v":1})", "event type task_done missing required envelope field: run"},
           {"task_done", R"({"run":"r"})", "event type task_done missing required envelope field: v"},
           {"task_done", R"({"v":1,"run":"r"})", "event type task_done requires envelope field: outcome"},
           {"run_summary", R"({"v":1,"run":"r","outcome":"success"})",
            "unknown run_summary outcome: 'success' (allowed: ['BLOCKED', 'DONE_WITH_CONCERNS', 'FAILED', 'SUCCESS'])"},
           {"task_started", R"({"v":1,"run":"r","outcome":null})",
            "event type task_started must not carry envelope field outcome (allowed only on ['run_summary', "
            "'task_done'])"},
           {"blocked", R"({"v":1,"run":"r","zeta":1,"alpha":2})",
            "event type blocked has unknown envelope field(s): ['alpha', 'zeta'] (allowed: " + allowed + ")"},
           {"x", R"({"anything":1})", "<ok>"},
       }) {
    EXPECT_EQ(said(protocol_family_rules(k.type, doc(k.envelope))), k.want) << k.type << " " << k.envelope;
  }
}

// The reason is demanded only when redispatched is false, and it is tested for being blank or zero
// rather than for its type. Three spaces, 0 and a missing key are refused, while the number 5
// passes just as "quota" does.
TEST(FamilyRules, Failover) {
  // The source has its own column because the rule takes it as a separate argument beside the
  // data.
  struct Case {
    std::string source, data, want;
  };
  for (const Case& k : std::vector<Case>{
           {"worker:7", R"({"short_id":"a","redispatched":true})", "failover_swapped source must be daemon"},
           {"daemon", R"({"short_id":"","redispatched":true})", "failover_swapped short_id must be a non-empty string"},
           {"daemon", R"({"short_id":"a","redispatched":"no"})", "failover_swapped redispatched must be boolean"},
           {"daemon", R"({"short_id":"a","redispatched":true})", "<ok>"},
           {"daemon", R"({"short_id":"a","redispatched":false,"reason":"   "})",
            "failover_swapped with redispatched=false must name a reason"},
           {"daemon", R"({"short_id":"a","redispatched":false,"reason":0})",
            "failover_swapped with redispatched=false must name a reason"},
           {"daemon", R"({"short_id":"a","redispatched":false})",
            "failover_swapped with redispatched=false must name a reason"},
           {"daemon", R"({"short_id":"a","redispatched":false,"reason":5})", "<ok>"},
           {"daemon", R"({"short_id":"a","redispatched":false,"reason":"quota"})", "<ok>"},
       }) {
    // The source is wrapped as a JSON string, the form in which the rule receives it. The type is
    // fixed for the whole table, so the data text is enough to identify a failing row.
    EXPECT_EQ(said(failover_rules("failover_swapped", doc(k.data), Json(k.source))), k.want) << k.data;
  }
  // For another type the rule does not look further: both the worker source and the empty data
  // would be refused for failover_swapped.
  EXPECT_EQ(said(failover_rules("other", doc("{}"), Json("worker:7"))), "<ok>");
}

// A missing field and an explicit null both print as None, but they are not always treated alike.
// For decision_span with span_kind ask, leaving out route passes while route null is refused. When
// two fields are wrong, the order of checks decides the message: human_touch with a bad source and
// a bad resolution reports the source. The termination row with a made-up axis and driver passes,
// so this rule does not check those two fields.
TEST(FamilyRules, SmallEnumeratedFields) {
  for (const DataCase& k : std::vector<DataCase>{
           {"gate_escape", "{}",
            "unknown gate_escape data.reason: None (allowed: ['dead-bot', 'zero-coverage', 'flake', 'stale-base', "
            "'wedge', 'spawn-cap', 'other'])"},
           {"gate_escape", R"({"reason":"flake"})", "<ok>"},
           {"human_touch", R"({"source":"inject"})",
            "unknown human_touch data.resolution: None (allowed: ['ok', 'failed'])"},
           {"human_touch", R"({"source":"nope","resolution":"bad"})",
            "unknown human_touch data.source: 'nope' (allowed: ['inject', 'answer', 'merge'])"},
           {"human_touch", R"({"source":"merge","resolution":"ok"})", "<ok>"},
           {"termination", R"({"reason":null})",
            "unknown termination data.reason: None (allowed: ['DonePRGreen', 'DoneUnreviewed', 'DoneAdvisory', "
            "'DoneDelivery', 'DoneBatched', 'DoneAwaitingMerge', 'DoneAwaitingReview', 'DonePlanned', 'NoWork', "
            "'Budget', 'NoProgress', 'HeldOnQuestion', 'Interrupted', 'Aborted'])"},
           {"termination", R"({"reason":"Budget","axis":"made-up","driver":"nobody"})", "<ok>"},
           {"termination", R"({"reason":"HeldOnQuestion"})", "<ok>"},
           {"operator_submit", R"({"via":"pane","resolution":"ok"})", "<ok>"},
           {"skill_eval_finding", R"({"dimension":"converged","verdict":"meh"})",
            "unknown skill_eval_finding data.verdict: 'meh' (allowed: ['pass', 'degraded', 'fail'])"},
           {"auto_complete_triggered", R"({"source":"pr_merge"})", "<ok>"},
           {"phase_transition", R"({"gate_bearing":false,"gate":""})", "<ok>"},
           {"phase_transition", R"({"gate":"nope"})", "unknown gate: 'nope' (allowed: " + kGates + ")"},
           {"phase_transition", R"({"gate":true})", "unknown gate: True (allowed: " + kGates + ")"},
           {"phase_transition", R"({"gate":"phase_init"})", "<ok>"},
           {"decision_span", R"({"span_kind":"ask","route":null})",
            "unknown decision_span data.route: None (allowed: ['self', 'escalate'])"},
           {"decision_span", R"({"span_kind":"ask"})", "<ok>"},
           {"decision_span", R"({})",
            "unknown decision_span data.span_kind: None (allowed: ['ask', 'route', 'correction', 'block', 'nudge', "
            "'notify', 'merge_landed', 'merge_armed', 'merge_requested', 'merged_outside_jiv'])"},
           {"decision_span", R"({"span_kind":"ask","class":"secret"})",
            "unknown decision_span data.class: 'secret' (allowed: ['public-surface', 'irreversible', "
            "'money-security', 'law-change', 'gate-override', 'none'])"},
           {"transition_rejected", R"({"from":"nowhere"})",
            "unknown transition_rejected data.from: 'nowhere' (allowed: ['open', 'working', 'delegating', "
            "'sealing', 'closed', 'aborted'])"},
           {"transition_rejected", R"({"kind":"observer_io"})", "<ok>"},
           {"mission_complete", R"({"status":"DONE"})",
            "unknown status: 'DONE' (allowed: ['done', 'failed', 'cancelled'])"},
           {"mission_complete", R"({"status":"done"})", "<ok>"},
       }) {
    // Each rule passes every type outside its own family, so the four in a row
    // answer what the one for the type answers.
    Json d = doc(k.data);
    // A reference is enough, as the spec is only read. Every type in the table must therefore
    // exist in the schema, including those whose row expects a pass.
    const TypeSpec& spec = spec_of(k.type);
    auto r = small_enum_rules(k.type, d, spec);
    // Each further rule runs only while the result is still a pass. Without the guard, a later
    // rule that ignores the type would overwrite an earlier refusal with a pass.
    if (r) r = mail_escalation_rule(k.type, d, spec.enums);
    if (r) r = gate_escape_rule(k.type, d, spec.enums);
    if (r) r = post_merge_rule(k.type, d, spec.enums);
    EXPECT_EQ(said(r), k.want) << k.type << " " << k.data;
  }
  // Both receipts carry the same phase and differ in route alone, so the changed outcome comes
  // from the route list: hot is not in it, cold is.
  const Enums& post = spec_of("post_merge_dispatch_receipt").enums;
  EXPECT_EQ(said(post_merge_rule("post_merge_dispatch_receipt", doc(R"({"phase":"accepted","route":"hot"})"), post)),
            "unknown post_merge_dispatch_receipt data.route: 'hot' (allowed: ['warm', 'cold', 'defer'])");
  EXPECT_EQ(said(post_merge_rule("post_merge_dispatch_receipt", doc(R"({"phase":"accepted","route":"cold"})"), post)),
            "<ok>");
  // A value of the wrong type goes through the same list check as a wrong string. The number is
  // printed bare, as 1, where a string would appear in quotes.
  const Enums& mail = spec_of("mail_escalation").enums;
  EXPECT_EQ(said(mail_escalation_rule("mail_escalation", doc(R"({"reason":1})"), mail)),
            "unknown mail_escalation data.reason: 1 (allowed: ['question', 'attended-miss', 'reachable-miss'])");
  // A field checked against a type that declares no list admits nothing.
  EXPECT_EQ(said(field_enum_rule("x", doc(R"({"reason":"any"})"), Enums{}, "reason")),
            "unknown x data.reason: 'any' (allowed: [])");
  // The type is tested before the list is consulted. For gate_escape itself, a missing reason
  // against an empty list would be refused.
  EXPECT_EQ(said(gate_escape_rule("not_gate_escape", doc("{}"), Enums{})), "<ok>");
}

// ---- evidence ----

std::string sha_hex(const std::string& s) { return hex(sha256(s)); }

// A context snapshot that passes, with one observed source of 10 bytes.
Json good_snapshot() {
  // The fields depend on one another: context_bytes is the sum of the observed bytes,
  // source_hashes repeats the manifest's hashes, and 3 tokens fits 10 bytes at four per token,
  // rounded up. Changing one of them here means changing the others too, or the "as given" case
  // and the cases built on it report a different rule.
  Json d = doc(R"({"session_id":"s1","harness":"claude","entry_state":"startup",
    "source_manifest":[{"status":"observed","bytes":10,"content_hash":"h1"}],
    "context_bytes":10,"estimated_tokens":3,"source_hashes":["h1"],"measurement_complete":true})");
  // Set in code because it is a digest. The hashed text is the list of source hashes joined
  // together, which for a single source is just "h1".
  d["context_hash"] = sha_hex("h1");
  return d;
}

// Each case starts from a passing snapshot and breaks one relation, so the message shows which
// rule caught it. An added case should keep the remaining fields consistent, or an earlier rule
// may answer instead.
TEST(EvidenceRules, ContextSnapshot) {
  struct Case {
    std::string name;
    // The edit works on the document in place, so one case can replace a field, erase it or adjust
    // several fields that belong together.
    std::function<void(Json&)> change;
    std::string want;
  };
  // Shared by the cases where measurement_complete contradicts the rest. The flag must be true
  // exactly when there are sources, all of them are observed and no errors are listed. A single
  // "timeout" error, or one missing source beside an observed one, makes a true flag wrong.
  const std::string complete = "context_snapshot completeness disagrees with manifest and errors";
  for (const Case& k : std::vector<Case>{
           {"as given", [](Json&) {}, "<ok>"},
           {"blank session", [](Json& d) { d["session_id"] = "   "; }, "context_snapshot session_id cannot be empty"},
           {"harness case", [](Json& d) { d["harness"] = "Claude"; }, "unknown context_snapshot harness: 'Claude'"},
           {"no entry state", [](Json& d) { d.erase("entry_state"); }, "unknown context_snapshot entry_state: None"},
           {"manifest of strings", [](Json& d) { d["source_manifest"] = doc(R"(["a"])"); },
            "context_snapshot source_manifest must contain objects"},
           {"errors of numbers", [](Json& d) { d["measurement_errors"] = doc("[1]"); },
            "context_snapshot measurement_errors must contain strings"},
           {"observed without hash", [](Json& d) { d["source_manifest"][0].erase("content_hash"); },
            "context_snapshot observed sources require nonnegative bytes and content_hash"},
           {"bytes off", [](Json& d) { d["context_bytes"] = 11; },
            "context_snapshot context_bytes disagrees with source_manifest"},
           {"two tokens", [](Json& d) { d["estimated_tokens"] = 2; },
            "context_snapshot estimated_tokens disagrees with context_bytes"},
           {"four tokens", [](Json& d) { d["estimated_tokens"] = 4; },
            "context_snapshot estimated_tokens disagrees with context_bytes"},
           {"tokens as float", [](Json& d) { d["estimated_tokens"] = 3.0; }, "<ok>"},
           {"hashes off", [](Json& d) { d["source_hashes"] = doc(R"(["h2"])"); },
            "context_snapshot source_hashes disagree with source_manifest"},
           {"no context hash", [](Json& d) { d.erase("context_hash"); },
            "context_snapshot context_hash disagrees with source_hashes"},
           {"not boolean", [](Json& d) { d["measurement_complete"] = 1; },
            "context_snapshot measurement_complete must be boolean"},
           {"one error", [](Json& d) { d["measurement_errors"] = doc(R"(["timeout"])"); }, complete},
           {"one error, not complete",
            [](Json& d) {
              d["measurement_errors"] = doc(R"(["timeout"])");
              // With an error listed, false is now the matching value. This is the counterpart of
              // the previous case, which keeps the flag true and is refused.
              d["measurement_complete"] = false;
            },
            "<ok>"},
           {"one of two observed", [](Json& d) { d["source_manifest"].push_back(doc(R"({"status":"missing"})")); },
            complete},
           {"two observed joined by a line feed",
            [](Json& d) {
              // The second source forces four other fields to follow: 10 + 6 gives 16 bytes, 16 /
              // 4 gives 4 tokens, the hash list gains h2 in manifest order, and the digest covers
              // both hashes.
              d["source_manifest"].push_back(doc(R"({"status":"observed","bytes":6,"content_hash":"h2"})"));
              d["context_bytes"] = 16;
              d["estimated_tokens"] = 4;
              d["source_hashes"] = doc(R"(["h1","h2"])");
              // The line feed stands between the hashes only. There is none after the last, so a
              // digest over lines that each end in one would not match.
              d["context_hash"] = sha_hex("h1\nh2");
            },
            "<ok>"},
       }) {
    SCOPED_TRACE(k.name);
    // Built afresh for each case, so an edit cannot carry over into the next one.
    Json d = good_snapshot();
    k.change(d);
    EXPECT_EQ(said(context_snapshot_rules("context_snapshot", d)), k.want);
  }
  // With no sources, the byte and token counts are 0, the hash list is empty and context_hash may
  // be left out. The flag has to be false, as an empty manifest does not count as a complete
  // measurement.
  Json empty = doc(R"({"session_id":"s","harness":"codex","entry_state":"clear","source_manifest":[],
    "context_bytes":0,"estimated_tokens":0,"source_hashes":[],"measurement_complete":false})");
  EXPECT_EQ(said(context_snapshot_rules("context_snapshot", empty)), "<ok>");
  // An explicit null is accepted in the same way as the missing key.
  empty["context_hash"] = nullptr;
  EXPECT_EQ(said(context_snapshot_rules("context_snapshot", empty)), "<ok>");
  empty["context_hash"] = "";
  EXPECT_EQ(said(context_snapshot_rules("context_snapshot", empty)),
            "context_snapshot context_hash disagrees with source_hashes");
  // The key is removed again because the value set before it was refused. Left in place, it would
  // hide the completeness error that the next check is after.
  empty.erase("context_hash");
  empty["measurement_complete"] = true;
  EXPECT_EQ(said(context_snapshot_rules("context_snapshot", empty)), complete);
}

// A full run that passed: three scope names, three steps expected, three executed. steps_expected
// must equal the length of scope, so adding a scope name here means raising both counts.
Json good_receipt() {
  return doc(R"({"candidate_sha":"0123456789abcdef0123456789abcdef01234567","command":["make","test"],
    "scope":["a","b","c"],"environment":{"host":"h","platform":"linux","runner":"ci"},
    "producer":{"kind":"hook","id":"p1"},"started_at":"2024-01-01T00:00:00Z","finished_at":"2024-01-01T00:00:05Z",
    "mode":"full","result":"passed","generation":1,"steps_expected":3,"steps_executed":3})");
}

// Accepted variations stand beside the refusals. An upper-case candidate_sha passes, finished_at
// may equal started_at, and a generation of 1.0 counts as the integer 1. The case with 129 scope
// names also contradicts steps_expected of 3, yet the scope message is expected, so the scope
// limit is checked before the counts.
TEST(EvidenceRules, VerificationReceipt) {
  struct Case {
    std::string name;
    // The edit receives the envelope as well as the data, because the ts that the rule checks
    // lives in the envelope.
    std::function<void(Json& env, Json& d)> change;
    std::string want;
  };
  // One message covers four faults: a generation below 1, a generation of 2^53 (9007199254740992)
  // or more, more steps executed than expected, and an expected count that differs from the number
  // of scope names.
  const std::string counts = "verification_receipt step counts are invalid";
  for (const Case& k : std::vector<Case>{
           {"as given", [](Json&, Json&) {}, "<ok>"},
           {"offset stamp", [](Json&e, Json&) { e["ts"] = "2024-01-01T00:00:00+01:00"; },
            "verification_receipt envelope ts must be RFC3339 UTC"},
           {"no mode", [](Json&, Json&d) { d.erase("mode"); }, "unknown verification_receipt data.mode: None"},
           {"bad result", [](Json&, Json&d) { d["result"] = "ok"; }, "unknown verification_receipt data.result: 'ok'"},
           {"upper-case sha", [](Json&, Json&d) { d["candidate_sha"] = "0123456789ABCDEF0123456789ABCDEF01234567"; },
            "<ok>"},
           {"39 digits", [](Json&, Json&d) { d["candidate_sha"] = "0123456789abcdef0123456789abcdef0123456"; },
            "verification_receipt candidate_sha must be full 40-hex"},
           {"empty command", [](Json&, Json&d) { d["command"] = Json::array(); },
            "verification_receipt command must contain bounded argv strings"},
           {"empty argument", [](Json&, Json&d) { d["command"] = doc(R"([""])"); },
            "verification_receipt command must contain bounded argv strings"},
           {"129 scope names", [](Json&, Json&d) { d["scope"] = Json(std::vector<std::string>(129, "s")); },
            "verification_receipt scope must contain bounded step names"},
           {"blank runner", [](Json&, Json&d) { d["environment"]["runner"] = " "; },
            "verification_receipt environment requires host, platform, and runner"},
           {"no producer id", [](Json&, Json&d) { d["producer"].erase("id"); },
            "verification_receipt producer requires kind and id"},
           {"equal stamps", [](Json&, Json&d) { d["finished_at"] = d["started_at"]; }, "<ok>"},
           {"finished earlier", [](Json&, Json&d) { d["finished_at"] = "2023-12-31T23:59:59Z"; },
            "verification_receipt timestamps must be ordered RFC3339 UTC"},
           {"generation 0", [](Json&, Json&d) { d["generation"] = 0; }, counts},
           {"generation 1.0", [](Json&, Json&d) { d["generation"] = 1.0; }, "<ok>"},
           {"generation past 2^53", [](Json&, Json&d) { d["generation"] = 9007199254740992ULL; }, counts},
           {"more executed than expected", [](Json&, Json&d) { d["steps_executed"] = 4; }, counts},
           {"expected not the scope", [](Json&, Json&d) { d["steps_expected"] = 2; }, counts},
           {"full pass short of a step", [](Json&, Json&d) { d["steps_executed"] = 2; },
            "verification_receipt full pass requires every nonzero step"},
           {"subset pass short of a step",
            [](Json&, Json&d) {
              // Two of three steps is a valid count in itself. It is refused for a passed result
              // in full mode, as the case before shows, and accepted once the mode is subset.
              d["steps_executed"] = 2;
              d["mode"] = "subset";
            },
            "<ok>"},
           {"void pass", [](Json&, Json&d) { d["mode"] = "void"; }, "verification_receipt void mode cannot pass"},
           {"void failure",
            [](Json&, Json&d) {
              d["mode"] = "void";
              // Void mode rules out a passed result, not the receipt as a whole, so changing the
              // result to failed is enough for it to be accepted.
              d["result"] = "failed";
            },
            "<ok>"},
       }) {
    SCOPED_TRACE(k.name);
    // The stamp has milliseconds while those in the receipt have none, and both forms are
    // accepted. What the offset case shows is that UTC must be written as such: +01:00 is refused.
    Json env = doc(R"({"ts":"2024-01-01T00:00:00.000Z"})");
    Json d = good_receipt();
    k.change(env, d);
    EXPECT_EQ(said(verification_receipt_rules("verification_receipt", env, d, spec_of("verification_receipt"))),
              k.want);
  }
}

// The counters are optional: null is accepted like a missing key, and 2.0 counts as an integer.
// Refused are -1, the string "3" and 9007199254740992, which is 2^53. The verdict is
// case-sensitive.
TEST(EvidenceRules, ReviewAttestation) {
  // Any fault in findings gives this one message, whether the value is not an array, an entry
  // lacks has_required_fields or its finding_key is blank. A category of null is accepted.
  const std::string findings =
      "review_attestation data.findings must be an array of {category, verdict, blocking, has_required_fields, "
      "finding_key} primitives";
  // The reason is required with every disposition, so "fixed" without one is refused just as the
  // unknown word "ignored" is.
  const std::string dispositions =
      "review_attestation data.dispositions must be an array of {finding_key, disposition in ['fixed', 'declined', "
      "'nonblocking'], reason} objects";
  for (
      const DataCase& k : std::vector<DataCase>{
          {"", R"({"verdict":"pass"})", "<ok>"},
          {"", R"({"verdict":"PASS"})", "unknown review_attestation data.verdict: 'PASS' (allowed: ['pass', 'fail'])"},
          {"", R"({"verdict":"fail","findings_blocking":-1})",
           "review_attestation data.findings_blocking must be a non-negative integer"},
          {"", R"({"verdict":"fail","findings_blocking":2.0,"review_round":null})", "<ok>"},
          {"", R"({"verdict":"fail","review_round":9007199254740992})",
           "review_attestation data.review_round must be a non-negative integer"},
          {"", R"({"verdict":"fail","findings_nonblocking":"3"})",
           "review_attestation data.findings_nonblocking must be a non-negative integer"},
          {"", R"({"verdict":"fail","findings_truncated":"yes"})",
           "review_attestation data.findings_truncated must be boolean"},
          {"", R"({"verdict":"fail","findings":[{"blocking":true,"finding_key":"k"}]})", findings},
          {"", R"({"verdict":"fail","findings":[{"blocking":true,"has_required_fields":true,"finding_key":"  "}]})",
           findings},
          {"",
           R"({"verdict":"fail","findings":[{"blocking":true,"has_required_fields":true,"finding_key":"k","category":null}]})",
           "<ok>"},
          {"", R"({"verdict":"fail","findings":{}})", findings},
          {"", R"({"verdict":"pass","dispositions":[{"finding_key":"k","disposition":"fixed"}]})", dispositions},
          {"", R"({"verdict":"pass","dispositions":[{"finding_key":"k","disposition":"ignored","reason":"r"}]})",
           dispositions},
          {"", R"({"verdict":"pass","dispositions":[{"finding_key":"k","disposition":"declined","reason":"r"}]})",
           "<ok>"},
      }) {
    // The type is passed as a literal here, which is why the table leaves that column empty and a
    // failure prints the data alone.
    EXPECT_EQ(said(review_attestation_rules("review_attestation", doc(k.data), spec_of("review_attestation"))), k.want)
        << k.data;
  }
}

TEST(EvidenceRules, WorktreeOverlap) {
  // Builds an observation whose id matches its own fields, so a case that alters peers, observer
  // or repository is refused for that field and not for a stale id.
  auto data = [](std::vector<std::string> peers, std::string observer = "o", std::string repo = "r") {
    Json d = Json::object();
    d["peer_session_ids"] = peers;
    d["repository_key"] = repo;
    d["worktree_key"] = "w";
    d["observer_session_id"] = observer;
    // The id is taken over the sorted set of peers, so the unsorted and repeated lists still carry
    // a matching id. Only the check of the list itself can refuse them.
    d["observation_id"] = overlap_observation_id(repo, "w", observer, peers);
    return d;
  };
  const std::string listed = "worktree_overlap_observed peer_session_ids must be a non-empty list of non-empty strings";
  struct Case {
    std::string name;
    Json d;
    std::string want;
  };
  // This observation has two faults, an upper-case id and a missing repository_key. The expected
  // message is the one about the id, which fixes the order of the two checks.
  Json upper = data({"a", "b"});
  std::string id = upper["observation_id"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["observation_id"] = id;
  upper.erase("repository_key");
  Json foreign = data({"a", "b"});
  // A well-formed digest computed for repository "other" while the data says "r". It passes the
  // 64-hex check and fails only when the id is computed again from the fields.
  foreign["observation_id"] = overlap_observation_id("other", "w", "o", {"a", "b"});
  for (const Case& k : std::vector<Case>{
           {"as given", data({"a", "b"}), "<ok>"},
           {"unsorted", data({"b", "a"}), "worktree_overlap_observed peer_session_ids must be sorted and unique"},
           {"repeated", data({"a", "a"}), "worktree_overlap_observed peer_session_ids must be sorted and unique"},
           {"no peers", data({}), listed},
           {"empty peer", data({""}), listed},
           {"upper-case id, checked before the keys", upper,
            "worktree_overlap_observed observation_id must be a 64-hex sha256 digest"},
           {"empty repository", data({"a"}, "o", ""),
            "worktree_overlap_observed requires non-empty repository_key, worktree_key, and observer_session_id "
            "strings"},
           {"observer among peers", data({"a", "o"}, "o"), "worktree_overlap_observed observer cannot be its own peer"},
           {"id of other fields", foreign, "worktree_overlap_observed observation_id does not match its fields"},
       }) {
    EXPECT_EQ(said(worktree_overlap_rules("worktree_overlap_observed", k.d)), k.want) << k.name;
  }
}

// Fixes the exact bytes that are hashed: a JSON array without spaces holding repository, worktree
// and observer, then the peers as a nested array. The peers b, a, a become a, b. A change in
// spacing, order or escaping would give a different id, and recorded observations would no longer
// match.
TEST(EvidenceRules, ObservationIdHashesTheCompactArrayOfTheSortedSet) {
  EXPECT_EQ(overlap_observation_id("r", "w", "o", {"b", "a", "a"}), sha_hex(R"(["r","w","o",["a","b"]])"));
  // Control characters escape, the solidus, DEL and non-ASCII text do not.
  EXPECT_EQ(overlap_observation_id("r/\x7f", "\xc3\xa9", "o\n\x01", {"p"}),
            sha_hex("[\"r/\x7f\",\"\xc3\xa9\",\"o\\n\\u0001\",[\"p\"]]"));
}

// ---- where the rules sit in the validator's order ----

std::string through_validator(const std::string& type, const std::string& source, const std::string& data) {
  // The envelope has just these four fields, with a valid ts, so that the type, source or data
  // decides the outcome.
  Json env = Json::object();
  env["ts"] = "2024-01-01T00:00:00.000Z";
  env["type"] = type;
  env["source"] = source;
  env["data"] = doc(data);
  return said(validate_envelope(env));
}

// In these rows the required-field check asks for presence only: claim_acquired gets 1 for most of
// its fields and a null pid, and still reaches the claim rule.
TEST(FamilyRulesInTheValidator, RequiredFieldsFirstThenTheRuleThenTheSizeCap) {
  struct Case {
    std::string type, source, data, want;
  };
  // Long enough to pass the limit of 65536. The other text of that row,
  // {"reason":"flake","pad":""}, is 27 characters, and 70000 + 27 gives the 70027 in the message.
  // Renaming a field or changing the reason there changes that number.
  std::string big(70000, 'x');
  for (const Case& k : std::vector<Case>{
           // The required-field check refuses before the enum rule would.
           {"gate_escape", "hook", "{}", "event type gate_escape missing required data field: reason"},
           {"gate_escape", "hook", R"({"reason":"nope"})",
            "unknown gate_escape data.reason: 'nope' (allowed: ['dead-bot', 'zero-coverage', 'flake', 'stale-base', "
            "'wedge', 'spawn-cap', 'other'])"},
           {"gate_escape", "hook", R"({"reason":"flake","pad":")" + big + R"("})",
            "event data exceeds max_data_bytes (got 70027, limit 65536)"},
           // The claim rule runs before the gate check of phase_transition and the rest.
           {"claim_acquired", "hook", R"({"key":1,"holder":1,"pid":null,"host":1,"acquired_at":1})",
            "event type claim_acquired null pid requires pid_unavailable=true and expires_at"},
           // A source a pattern admits for every type is still refused by failover.
           {"failover_swapped", "worker:7", R"({"short_id":"a","redispatched":true})",
            "failover_swapped source must be daemon"},
           {"phase_transition", "hook", R"({"gate_bearing":true,"phase":1,"nonce":1,"session_id":1,"gate":""})",
            "phase_transition with gate_bearing=true must include data.gate"},
           {"phase_transition", "hook", R"({"gate_bearing":true,"phase":1,"nonce":1,"session_id":1,"gate":"g"})",
            "unknown gate: 'g' (allowed: " + kGates + ")"},
       }) {
    // The data is cut to 80 characters so that a failure of the oversized row does not print some
    // 70000 of them.
    EXPECT_EQ(through_validator(k.type, k.source, k.data), k.want) << k.type << " " << k.data.substr(0, 80);
  }
}

}  // namespace
}  // namespace jiv::event_store::validate
