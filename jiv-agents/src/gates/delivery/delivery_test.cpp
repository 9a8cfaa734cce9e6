/*
 * Pins the delivery gate stage by stage: the strict reading of an evaluator's answer, the
 * activation of a plan, the outcome of each answer, the fingerprint, and the stop answer with its
 * journal records. A completion made by `evaluate` or `parse_evaluated` is flattened to one line
 * of text, so most tests are tables of an input and the text it must give. The `Evaluator` fixture
 * puts a shell script in the place of the real program; `Gate` starts from inputs that pass and
 * lets each test break some of them. Both fixtures keep their files in a directory named after the
 * running test.
 */
#include "gates/delivery/delivery.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "gates/delivery_receipt/delivery_receipt.h"
#include "journal/event_store/query.h"

namespace jiv::delivery_completion {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using namespace std::chrono_literals;

// A verdict that passes the strict check: the two required pairs, d1/e1 and d1/e2, are distinct
// and stand in the same order in `requirements`, and each row has result "passed", a producer, a
// source revision and no diagnostics. The rejection tests change one copy of it at a time. Its
// `session_id` is null, so the gate tests can see the session's own id put in its place.
const char* kVerdict = R"({"evaluator_version":"delivery-evaluator.v1","session_id":null,"work_order_node_id":"ab-1",)"
                       R"("attempt_id":"at-1","aggregate":"passed","fact_revision":"f-1",)"
                       R"("required_requirements":[{"deliverable_id":"d1","evidence_id":"e1"},)"
                       R"({"deliverable_id":"d1","evidence_id":"e2"}],"requirements":[)"
                       R"({"deliverable_id":"d1","evidence_id":"e1","subject_kind":"probe","subject_id":"p",)"
                       R"("result":"passed","producers":["ci"],"source_revisions":["r1"],"diagnostics":[]},)"
                       R"({"deliverable_id":"d1","evidence_id":"e2","subject_kind":"review","subject_id":"q",)"
                       R"("result":"passed","producers":["bot"],"source_revisions":["r1"],"diagnostics":[]}],)"
                       R"("diagnostics":[]})";

// Splices `verdict` in as raw JSON, so it must be valid JSON text by itself. `extra` starts with
// its own comma and replaces the default evidence revision instead of adding to it:
// `answer_with("null", "")` has no `evidence_revision` key, and passing `,"extra":1` drops that
// key too.
std::string answer_with(const std::string& verdict, const std::string& extra = R"(,"evidence_revision":"ev-1")") {
  return R"({"version":"delivery-evaluate-response.v1","status":"evaluated","fact_revision":"f-1","verdict":)" +
         verdict + R"(,"diagnostics":[])" + extra + "}";
}

// Each refusal is compared with its whole error text, so a change in the reader's wording fails
// here as well as a change in what it accepts.
TEST(DeliveryRecords, AnswersAreReadStrictlyKeyForKey) {
  struct Case {
    std::string text;
    std::string error;  ///< empty: reads
  };
  const std::string ok = answer_with("null");
  // Absent and null differ by field. `fact_revision` and `verdict` may be null but must be there,
  // while `evidence_revision` may be left out or null. Types are not converted: the integer 5 is
  // refused where a string is expected.
  const std::vector<Case> cases = {
      {ok, ""},
      {answer_with("null", ""), ""},
      {answer_with("null", R"(,"evidence_revision":null)"), ""},
      {answer_with("null", R"(,"extra":1)"),
       "unknown field `extra`, expected one of `version`, `status`, `fact_revision`, `evidence_revision`, `verdict`, "
       "`diagnostics`"},
      {R"({"version":"delivery-evaluate-response.v1","status":"evaluated","fact_revision":null,"diagnostics":[]})",
       "missing field `verdict`"},
      {R"({"version":"delivery-evaluate-response.v1","status":"evaluated","verdict":null,"diagnostics":[]})",
       "missing field `fact_revision`"},
      {answer_with("null", R"(,"evidence_revision":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"version":"delivery-evaluate-response.v1","status":"evaluated","fact_revision":null,"verdict":null,)"
       R"("diagnostics":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"version":1,"status":"evaluated","fact_revision":null,"verdict":null,"diagnostics":[]})",
       "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct Response"},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << (r ? "" : r.error());
    } else {
      // Asserts instead of expecting, so the test ends before `error()` is asked of an answer that
      // was read.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // An absent evidence revision has to stay distinguishable from a given one, because a pass later
  // depends on it.
  EXPECT_EQ(read_response(answer_with("null"))->evidence_revision, "ev-1");
  EXPECT_EQ(read_response(answer_with("null", ""))->evidence_revision, std::nullopt);
  // A key given twice, at any depth, is refused by the reader itself.
  EXPECT_FALSE(read_response(answer_with(R"({"a":1,"a":2})")));
  EXPECT_FALSE(read_response(R"({"version":"v","version":"v","status":"s","fact_revision":null,"verdict":null,"diagnostics":[]})"));
}

// Runs `evaluate` against a script whose output, exit code and error text the test chooses, and
// which logs each run. An empty log therefore shows that a plan was settled without starting the
// program.
struct Evaluator : ::testing::Test {
  fs::path dir = t::tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // These are built from `dir` and must stay declared after it, since members are initialised in
  // declaration order.
  fs::path plan = dir / "plan.md", events = dir / "events.jsonl", calls = dir / "calls.log";

  // An evaluator that logs its argv and prints `out` to stdout (and `err` to stderr), exiting `code`.
  std::string program(const std::string& out, int code = 0, const std::string& err = "") {
    // The texts go through files that the script prints with `cat`, so quotes, dollar signs and
    // newlines in an answer need no shell escaping.
    t::write_file(dir / "out.txt", out);
    t::write_file(dir / "err.txt", err);
    const fs::path p = dir / "evaluator";
    // The log is appended to, so it gathers the runs of the whole test, each line starting with
    // the working directory. The script and its text files are overwritten by each call of
    // `program`, and the returned path stays the same: evaluate with one answer before preparing
    // the next.
    t::write_file(p, "#!/bin/sh\necho \"$PWD $*\" >> '" + calls.string() + "'\ncat '" + (dir / "out.txt").string() +
                         "'\ncat '" + (dir / "err.txt").string() + "' >&2\nexit " + std::to_string(code) + "\n");
    // Without the execute permission the script could not be started, and the cases would report a
    // start failure instead of their answers.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  DeliveryCompletion eval(const std::string& prog, std::chrono::seconds bound = kEvaluatorTimeout) {
    return evaluate(prog, dir, plan, events, bound);
  }
};

// An active plan: the front matter opens on the very first line, the work order has both ids, and
// a deliverable names required evidence. One newline put before it is enough to make it no
// delivery, as the first activation case shows.
const std::string kActive =
    "---\ncompletion: delivery\ncompany_work:\n  work_order:\n    node_id: ab-1\n    attempt_id: at-1\n"
    "  deliverables:\n    - id: d1\n      required_evidence_ids: [e1, e2]\n---\n# plan\n";

// Gives a completion as one comparable line, such as `passed ab-1 f-1 ev-1` or `undeterminable [m]
// -`, where the dash stands for no evidence revision. The passed branch dereferences the evidence
// revision unchecked, relying on the rule that a pass always carries one.
std::string outcome(const DeliveryCompletion& c) {
  using K = DeliveryCompletion::Kind;
  if (c.kind == K::not_delivery) return "not a delivery";
  if (c.kind == K::passed) return "passed " + c.verdict_node + " " + c.fact_revision + " " + *c.evidence_revision;
  return "undeterminable [" + c.message + "] " + c.evidence_revision.value_or("-");
}

// Separates plans that simply are no delivery from plans that claim to be one but cannot be
// judged. The second kind must not fall back to "not a delivery", or a broken plan would escape
// the gate.
TEST_F(Evaluator, ActivationDecidesFromTheFrontMatterAlone) {
  struct Case {
    std::string plan, want;
  };
  // Leaves `company_work` open, so each case adds its children with two spaces of indent and
  // closes the front matter itself.
  const std::string head = "---\ncompletion: delivery\ncompany_work:\n";
  // Broadly, a missing part makes the plan no delivery and a part of the wrong type makes it
  // undeterminable. `completion` is compared first and by exact case: with `Delivery`, even
  // `company_work: 5` is not looked at. A work order lacking an id is refused although no
  // deliverables follow, and `deliverables: [5]` is refused although there is no work order, so
  // neither part's absence hides a fault in the other. The 70 KiB note goes over the 64 KiB limit
  // on front matter.
  const std::vector<Case> cases = {
      {"\n" + kActive, "not a delivery"},
      {"--", "not a delivery"},
      {"---\n---\n", "undeterminable [delivery plan frontmatter is not a mapping] -"},
      {"---\ncompletion: delivery\n", "undeterminable [delivery plan frontmatter is unterminated] -"},
      {"---\ncompletion: Delivery\ncompany_work: 5\n---\n", "not a delivery"},
      {"---\ncompletion: delivery\n---\n", "not a delivery"},
      {head + "  work_order: {node_id: a, attempt_id: b}\n---\n", "not a delivery"},
      {head + "  work_order: {node_id: a, attempt_id: b}\n  deliverables: []\n---\n", "not a delivery"},
      {head + "  work_order: {node_id: a, attempt_id: b}\n  deliverables: [{id: d}, {required_evidence_ids: []}]\n---\n",
       "not a delivery"},
      {head + "  deliverables: [{required_evidence_ids: [e]}]\n---\n", "not a delivery"},
      {head + "  deliverables: [5]\n---\n", "undeterminable [delivery plan deliverable is not a mapping] -"},
      {"---\ncompletion: delivery\ncompany_work: [1]\n---\n",
       "undeterminable [delivery plan company_work is not a mapping] -"},
      {head + "  work_order: 5\n---\n", "undeterminable [delivery plan company_work.work_order is not a mapping] -"},
      {head + "  work_order: {node_id: a}\n---\n",
       "undeterminable [delivery plan work_order is missing node_id or attempt_id] -"},
      {head + "  work_order: {node_id: 5, attempt_id: b}\n---\n",
       "undeterminable [delivery plan work_order.node_id is not a string] -"},
      {head + "  work_order: {node_id: a, attempt_id: [b]}\n---\n",
       "undeterminable [delivery plan work_order.attempt_id is not a string] -"},
      {head + "  work_order: {node_id: a, attempt_id: ' '}\n---\n",
       "undeterminable [delivery plan work_order node_id or attempt_id is empty] -"},
      {head + "  deliverables: {a: 1}\n---\n", "undeterminable [delivery plan company_work.deliverables is not a list] -"},
      {head + "  deliverables: [{required_evidence_ids: e}]\n---\n",
       "undeterminable [delivery plan required_evidence_ids is not a list] -"},
      {head + "  deliverables: [{required_evidence_ids: [1]}]\n---\n",
       "undeterminable [delivery plan required evidence id is not a string] -"},
      {head + "  deliverables: [{required_evidence_ids: ['']}]\n---\n",
       "undeterminable [delivery plan required evidence id is empty] -"},
      {"---\nbase: &b {node_id: a}\ncompletion: delivery\ncompany_work: *b\n---\n",
       "undeterminable [delivery plan frontmatter is malformed: anchors and aliases are not accepted] -"},
      {"---\ncompletion: delivery\nnote: " + std::string(70 * 1024, 'x') + "\n---\n",
       "undeterminable [delivery plan frontmatter is malformed: front matter is larger than 64 KiB] -"},
      {"---\ncompletion: delivery\n\xff\n---\n",
       "undeterminable [delivery plan could not be read: stream did not contain valid UTF-8] -"},
  };
  // An empty object is itself a malformed answer, so a plan wrongly taken as active would show in
  // the outcome as well as in the log.
  const std::string prog = program("{}");
  for (const auto& c : cases) {
    t::write_file(plan, c.plan);
    // The plan is cut to 200 characters in the failure message because one case is over 70 KiB
    // long.
    EXPECT_EQ(outcome(eval(prog)), c.want) << c.plan.substr(0, 200);
  }
  t::write_file(plan, "---\ncompletion: delivery\nkey: [unclosed\n---\n");
  // `rfind` with position 0 can match only at the start, which makes this a prefix test. The rest
  // of the message is yaml-cpp's own wording and is left open.
  EXPECT_EQ(outcome(eval(prog)).rfind("undeterminable [delivery plan frontmatter is malformed: yaml-cpp: error at line", 0), 0u)
      << outcome(eval(prog));
  // A plan path that was given but cannot be read is undeterminable, unlike the absence of a path
  // below.
  fs::remove(plan);
  EXPECT_EQ(outcome(eval(prog)), "undeterminable [delivery plan could not be read: No such file or directory] -");
  EXPECT_EQ(t::read_file(calls), "");  // no plan above was active: the evaluator never ran
  EXPECT_EQ(outcome(evaluate_manifest(dir, std::nullopt, events)), "not a delivery");
  // A tag is looked through: the tagged value counts, and the plan is active.
  std::string tagged = kActive;
  // 20 is the length of `completion: delivery`: 12 characters up to the value and 8 for the value.
  tagged.replace(tagged.find("completion: delivery"), 20, "completion: !!str delivery");
  t::write_file(plan, tagged);
  // The script still prints `{}`, so the complaint about a malformed response proves that the plan
  // was active and the program was run.
  EXPECT_EQ(outcome(eval(prog)).rfind("undeterminable [malformed delivery evaluator response: ", 0), 0u);
  EXPECT_NE(t::read_file(calls), "");
}

// The plan stays active throughout, so the outcome depends on the program alone: how it ended
// first, then what it printed.
TEST_F(Evaluator, EveryAnswerOfTheEvaluatorHasItsOutcome) {
  t::write_file(plan, kActive);
  // Ends inside the open `status` string; each case goes on with the status word and its closing
  // quote.
  const std::string plain = R"({"version":"delivery-evaluate-response.v1","status":")";
  struct Case {
    std::string out;
    int code;
    std::string err, want;
  };
  // The rows follow the checks: exit code, shape of the answer, version, then status. For
  // `evaluated`, diagnostics are reported even when the verdict is null too, and the fact revision
  // is likewise judged before the verdict; the number 7 counts as having none. A blank evidence
  // revision is refused and shown as none. Where the answer gave a usable evidence revision, the
  // refusal keeps it, as in `ev`, so that the fingerprint can still carry it.
  const std::vector<Case> cases = {
      {"", 2, "boom\n", "undeterminable [delivery evaluator exited Some(2): boom] -"},
      {"garbage", 0, "", "undeterminable [malformed delivery evaluator response: "},
      {answer_with("null", R"(,"x":1)"), 0, "", "undeterminable [malformed delivery evaluator response: unknown field `x`"},
      {R"({"version":"v2","status":"evaluated","fact_revision":null,"verdict":null,"diagnostics":[]})", 0, "",
       "undeterminable [unknown delivery evaluator response version] -"},
      {plain + R"(undeterminable","fact_revision":null,"verdict":null,"diagnostics":[],"evidence_revision":"ev"})", 0,
       "", "undeterminable [] ev"},
      {plain + R"(undeterminable","fact_revision":null,"verdict":null,"diagnostics":["a","b"]})", 0, "",
       "undeterminable [a; b] -"},
      {plain + R"(inactive","fact_revision":null,"verdict":null,"diagnostics":[],"evidence_revision":"ev"})", 0, "",
       "undeterminable [active delivery plan evaluator returned inactive] ev"},
      {plain + R"(inactive","fact_revision":"f","verdict":null,"diagnostics":[],"evidence_revision":"ev"})", 0, "",
       "undeterminable [invalid delivery evaluator response state] ev"},
      {plain + R"(done","fact_revision":null,"verdict":null,"diagnostics":[]})", 0, "",
       "undeterminable [invalid delivery evaluator response state] -"},
      {plain + R"(evaluated","fact_revision":"f-1","verdict":null,"diagnostics":["late"],"evidence_revision":"ev"})",
       0, "", "undeterminable [evaluated response diagnostics: late] ev"},
      {plain + R"(evaluated","fact_revision":7,"verdict":null,"diagnostics":[],"evidence_revision":"ev"})", 0, "",
       "undeterminable [evaluated response has no fact revision] ev"},
      {plain + R"(evaluated","fact_revision":" ","verdict":null,"diagnostics":[],"evidence_revision":"ev"})", 0, "",
       "undeterminable [evaluated response has blank fact revision] ev"},
      {answer_with(kVerdict, ""), 0, "", "undeterminable [evaluated response has no evidence revision] -"},
      {answer_with(kVerdict, R"(,"evidence_revision":"  ")"), 0, "",
       "undeterminable [evaluated response has blank evidence revision] -"},
      {answer_with("null"), 0, "", "undeterminable [delivery verdict is nonpassing or incomplete] ev-1"},
      {answer_with(kVerdict), 0, "", "passed ab-1 f-1 ev-1"},
  };
  for (const auto& c : cases) {
    const auto got = outcome(eval(program(c.out, c.code, c.err)));
    // Only as much of the outcome as `want` is long is compared, which lets the malformed cases
    // leave out the parser's own details. Text after a complete `want` would go unnoticed.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.out;
  }
  // The extra character is the space after the directory, so a run in a subdirectory would not
  // match.
  EXPECT_EQ(t::read_file(calls).substr(0, dir.string().size() + 1), dir.string() + " ");
  // The newline at the end shows that no argument follows the events path.
  EXPECT_NE(t::read_file(calls).find("do delivery evaluate --json --plan-path " + plan.string() + " --events " +
                                     events.string() + "\n"),
            std::string::npos);
  // A program that cannot be started has a message of its own, apart from one that ran and failed.
  EXPECT_EQ(outcome(eval((dir / "absent").string())),
            "undeterminable [delivery evaluator could not start: No such file or directory] -");
  const fs::path killer = dir / "killer";
  // `$$` is the shell's own process id, so the script dies by a signal and leaves no exit code.
  // That gives `None` where a normal failure gives `Some(2)`, and the silent error stream leaves
  // nothing after the colon.
  t::write_file(killer, "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(killer, fs::perms::owner_all);
  EXPECT_EQ(outcome(eval(killer.string())), "undeterminable [delivery evaluator exited None: ] -");
  const fs::path hang = dir / "hang";
  // `exec` turns the shell into the sleeper, so the kill at the time limit hits the sleeping
  // process itself. Without it a child of the shell could live on after the kill.
  t::write_file(hang, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(hang, fs::perms::owner_all);
  EXPECT_EQ(outcome(eval(hang.string(), 1s)), "undeterminable [delivery evaluator timed out after 1s (killed)] -");
}

// Calls `parse_evaluated` directly, without a plan or a program, because only the content of the
// verdict matters here.
TEST(DeliveryRecords, TheStrictCheckRejectsWithTheRowsThatSayWhy) {
  // Parses the passing verdict afresh for each case, so no change carries over to the next.
  auto verdict = [](const std::function<void(Json&)>& change) {
    Json v = Json::parse(kVerdict);
    change(v);
    return v.dump();
  };
  // Dereferences the read answer unchecked. This holds because the reader keeps the verdict raw: a
  // verdict of the wrong shape still reads and is refused only by the check under test.
  auto rejected = [](const std::string& v) { return outcome(parse_evaluated(*read_response(answer_with(v)))); };
  // The closing bracket is left off so that a case can either end the message there or go on with
  // the rows that explain it.
  const std::string prefix = "undeterminable [delivery verdict is nonpassing or incomplete";
  struct Case {
    std::string name, verdict, want;
  };
  const std::vector<Case> cases = {
      {"duplicate pairs",
       verdict([](Json& v) {
         // The pair is repeated in both lists, which therefore still agree with each other; the
         // duplicate alone is the reason for the refusal.
         v["required_requirements"][1]["evidence_id"] = "e1";
         v["requirements"][1]["evidence_id"] = "e1";
       }),
       prefix + "] ev-1"},
      {"rows out of order", verdict([](Json& v) { std::swap(v["requirements"][0], v["requirements"][1]); }),
       prefix + "] ev-1"},
      {"blank producers give no line", verdict([](Json& v) { v["requirements"][0]["producers"] = {" "}; }),
       prefix + "] ev-1"},
      {"empty source revisions give no line", verdict([](Json& v) { v["requirements"][0]["source_revisions"] = Json::array(); }),
       prefix + "] ev-1"},
      {"no attempt", verdict([](Json& v) { v.erase("attempt_id"); }), prefix + "] ev-1"},
      {"producers as a string", verdict([](Json& v) { v["requirements"][0]["producers"] = "ci"; }), prefix + "] ev-1"},
      {"Passed", verdict([](Json& v) { v["aggregate"] = "Passed"; }), prefix + "] ev-1"},
      {"failed rows and verdict diagnostics",
       verdict([](Json& v) {
         // The blank entry is dropped from the explanation, leaving `verdict: stale`.
         v["diagnostics"] = {" ", "stale"};
         // This row is named for its result, which differs from "passed" in case. Its empty
         // producers print as `[none]`, and as it has no diagnostics the line ends with `no
         // diagnostic supplied`.
         v["requirements"][0]["result"] = "Passed";
         v["requirements"][0]["producers"] = Json::array();
         // This row did pass and is named for its diagnostics alone, joined as `flaky, slow`.
         v["requirements"][1]["diagnostics"] = {"flaky", "slow"};
       }),
       prefix + ": verdict: stale; d1/e1 result=Passed producers=[none]: no diagnostic supplied; d1/e2 "
                "result=passed producers=[bot]: flaky, slow] ev-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected(c.verdict), c.want) << c.name;
}

// A new evidence revision has to change the fingerprint, while a plan that is no delivery must
// leave it untouched.
TEST(DeliveryRecords, TheFingerprintCarriesTheEvidenceRevision) {
  DeliveryCompletion passed;
  passed.kind = DeliveryCompletion::Kind::passed;
  passed.evidence_revision = "ev-3";
  EXPECT_EQ(delivery_fingerprint({}, "h|open|green|none"), "h|open|green|none");
  EXPECT_EQ(delivery_fingerprint(passed, "h|open|green|none"), "h@delivery:ev-3|open|green|none");
  // With no evidence revision the word `unavailable` is put in. A base without any bar is also
  // filled up to four fields, here with three times `none`.
  EXPECT_EQ(delivery_fingerprint(DeliveryCompletion::undeterminable("m"), "base"),
            "base@delivery:unavailable|none|none|none");
  // A base that already has bars is not filled up: `a||` keeps its empty fields and only the first
  // one grows.
  EXPECT_EQ(delivery_fingerprint(DeliveryCompletion::undeterminable("m", "ev"), "a||"), "a@delivery:ev||");
}

// Holds inputs and a completion that pass together, and collects the emitted events in order, so
// that a test can check both the answer and what was reported on the way.
struct Gate : ::testing::Test {
  fs::path dir = t::tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::pair<std::string, Json>> emitted;
  Emit emit = [this](std::string_view type, const Json& d) { emitted.emplace_back(std::string(type), d); };
  GateInputs in;
  DeliveryCompletion passed;

  // The session binding is present, and `node` equals `verdict_node`. Together with the promise
  // this is what a pass needs, so the breaking of one of them decides the answer alone.
  void SetUp() override {
    in.promise = true;
    in.first_journal = dir / "project" / "events.jsonl";
    in.second_journal = dir / "global" / "events.jsonl";
    in.session_id = "sess-1";
    in.intent_source = "tag";
    in.fingerprint = "h@delivery:ev|none|none|none";
    in.manifest_session_id = "sess-1";
    in.node = "ab-1";
    in.fires = 2;
    in.unchanged = 1;
    in.window_secs = 30;
    in.pr_state = "open";
    in.ci = "green";
    passed.kind = DeliveryCompletion::Kind::passed;
    passed.fact_revision = "f-1";
    passed.evidence_revision = "ev";
    passed.verdict_node = "ab-1";
    passed.verdict = Json::parse(kVerdict);
  }
  // Only for a completion that is a delivery; for others `gate_output` returns nothing to
  // dereference.
  Json answer(const DeliveryCompletion& c) { return Json::parse(*gate_output(c, in, emit)); }
  // Returns the verdict events of one journal in the order the query gives them. A failed read is
  // reported and gives an empty list, so the caller's count check fails as well.
  std::vector<Json> journal(const fs::path& p) {
    std::vector<Json> out;
    auto rows = event_store::query_events(p, event_store::EventQuery::of_types({"delivery_verdict_evaluated"}));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (rows)
      for (const auto& r : *rows) out.push_back(Json::parse(r.line));
    return out;
  }
};

TEST_F(Gate, TheRulesApplyInOrder) {
  // A default completion is no delivery: the gate neither answers nor emits, even with a promise
  // given.
  EXPECT_EQ(gate_output({}, in, emit), std::nullopt);
  EXPECT_TRUE(emitted.empty());
  struct Case {
    std::string name;
    std::function<void(GateInputs&, DeliveryCompletion&)> change;
    std::string message, intent;
  };
  const std::vector<Case> cases = {
      {"undeterminable", [](GateInputs&, DeliveryCompletion& c) { c = DeliveryCompletion::undeterminable("m"); },
       "generic delivery undeterminable: m", "promise"},
      {"a blank session binding", [](GateInputs& i, DeliveryCompletion&) { i.manifest_session_id = "   "; },
       "generic delivery session has no session id binding", "promise"},
      {"no session binding",
       [](GateInputs& i, DeliveryCompletion&) {
         // Both bindings are removed, and the message names the session id: that binding is
         // checked before the node.
         i.manifest_session_id.reset();
         i.node.reset();
       },
       "generic delivery session has no session id binding", "promise"},
      {"no node binding", [](GateInputs& i, DeliveryCompletion&) { i.node.reset(); },
       "generic delivery session has no graph node binding", "promise"},
      {"another node", [](GateInputs& i, DeliveryCompletion&) { i.node = "ab-2"; },
       "generic delivery verdict node ab-1 does not match session node ab-2", "promise"},
      {"no promise", [](GateInputs& i, DeliveryCompletion&) { i.promise = false; }, "generic delivery requires a promise",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because the count below is of this case's events.
    emitted.clear();
    // `answer` reads the fixture's own inputs, so a case changes those in place and they are put
    // back after it.
    GateInputs saved = in;
    DeliveryCompletion completion = passed;
    c.change(in, completion);
    const Json a = answer(completion);
    // Comparing the dumped text pins the order of the keys as well as their values, since this
    // JSON type keeps insertion order.
    EXPECT_EQ(a.dump(), Json({{"decision", "block"}, {"termination_reason", nullptr}, {"message", c.message},
                              {"fires", 2}, {"fingerprint", in.fingerprint}, {"continuation", "/target --resume"}})
                            .dump());
    // A stop that is held gives a single `loop_check` event and no `termination`.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "loop_check");
    EXPECT_EQ(emitted[0].second["intent"], c.intent);
    in = saved;
  }
  EXPECT_FALSE(fs::exists(in.first_journal));  // nothing passed, nothing recorded
}

TEST_F(Gate, APassIsRecordedInBothJournalsBeforeItIsLetGo) {
  const Json a = answer(passed);
  EXPECT_EQ(a["decision"], "allow");
  EXPECT_EQ(a["termination_reason"], "DoneDelivery");
  EXPECT_EQ(a["message"], "generic delivery passed via jiv do delivery evaluate --json at f-1");
  ASSERT_EQ(emitted.size(), 1u);
  // The whole record is pinned, including `fact_revision`, which a stop let go at the backstop
  // does not have.
  EXPECT_EQ(emitted[0].second.dump(),
            R"({"session_id":"sess-1","decision":"allow","intent":"promise","intent_source":"tag",)"
            R"("fingerprint":"h@delivery:ev|none|none|none","fires":2,"fact_revision":"f-1","consecutive_unchanged":1,)"
            R"("streak_window_secs":30,"pr_state":"open","ci":"green","reviewed":false,"review_skipped":true,)"
            R"("fp_read_failed":false})");
  for (const fs::path& j : {in.first_journal, in.second_journal}) {
    const auto lines = journal(j);
    ASSERT_EQ(lines.size(), 1u) << j;
    EXPECT_EQ(lines[0]["type"], "delivery_verdict_evaluated");
    EXPECT_EQ(lines[0]["source"], "target");
    // The session id takes the place the verdict gave it.
    EXPECT_EQ(lines[0]["data"].begin().key(), "evaluator_version");
    EXPECT_EQ(std::next(lines[0]["data"].begin()).key(), "session_id");
    EXPECT_EQ(lines[0]["data"]["session_id"], "sess-1");
    EXPECT_EQ(std::string(lines[0]["ts"]).size(), 20u);
  }
  // Reads the record back as a later user would: the reference is made of the node, the attempt
  // and the fact revision of the recorded verdict.
  const auto receipt = selected_receipt(in.first_journal, std::string("ab-1"), "sess-1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->reference, "jiv-delivery://ab-1/at-1/f-1");

  // One file named twice takes each event once.
  in.second_journal = dir / "project" / "." / "events.jsonl";
  // The revision is held twice, in the completion and in the verdict, and both are changed to keep
  // them in agreement.
  passed.fact_revision = "f-2";
  passed.verdict["fact_revision"] = "f-2";
  (void)answer(passed);
  // One event from the first pass and one from this one. The two journal paths differ as text, so
  // comparing them as strings would have written the second event twice and given three.
  EXPECT_EQ(journal(in.first_journal).size(), 2u);

  // A verdict the first journal cannot take holds the session: no fire record.
  emitted.clear();
  // A regular file stands where the journal's directory would have to be, so the write fails
  // whatever the permissions of the user running the test.
  t::write_file(dir / "a-file", "x");
  in.first_journal = dir / "a-file" / "events.jsonl";
  EXPECT_EQ(answer(passed).dump(),
            R"({"decision":"block","termination_reason":null,"message":"generic delivery verdict could not be durably )"
            R"(recorded","fires":2,"fingerprint":"h@delivery:ev|none|none|none","continuation":"/target --resume"})");
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(emit_verdict(in.first_journal, in.second_journal, "s", Json::array()));
}

// Reaching the cap lets a failing stop go, but with `NoProgress` and never as `DoneDelivery`.
TEST_F(Gate, AtTheBackstopANonPassingStopEndsWithNoProgress) {
  in.backstop = true;
  const Json a = answer(DeliveryCompletion::undeterminable("m"));
  const std::string message = "generic delivery made no progress: generic delivery undeterminable: m";
  EXPECT_EQ(a["decision"], "allow");
  EXPECT_EQ(a["termination_reason"], "NoProgress");
  EXPECT_EQ(a["message"], message);
  // The order counts: `termination` comes before the `loop_check` of the same stop.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "termination");
  EXPECT_EQ(emitted[0].second.dump(), Json({{"session_id", "sess-1"}, {"reason", "NoProgress"}, {"message", message}}).dump());
  EXPECT_EQ(emitted[1].first, "loop_check");
  EXPECT_EQ(emitted[1].second["decision"], "allow");
  // The promise is still set in the inputs; at the cap the intent is reported as `backstop` all
  // the same.
  EXPECT_EQ(emitted[1].second["intent"], "backstop");
  EXPECT_FALSE(emitted[1].second.contains("fact_revision"));
}

// Two sessions' stops append to the same journals at once; neither event may be lost, and the
// receipt must follow the journal's order.
TEST_F(Gate, TwoStopsRecordingAtOnceLeaveTwoEventsAndTheNewerCounts) {
  DeliveryCompletion second = passed;
  second.verdict["fact_revision"] = "f-2";
  second.fact_revision = "f-2";
  std::vector<std::pair<std::string, Json>> other;
  // Each thread gets a list of its own, because both would otherwise push to `emitted` without a
  // lock.
  Emit quiet = [&other](std::string_view type, const Json& d) { other.emplace_back(std::string(type), d); };
  std::thread a([&] { (void)gate_output(passed, in, quiet); });
  std::thread b([&] { (void)gate_output(second, in, emit); });
  a.join();
  b.join();
  const auto lines = journal(in.first_journal);
  ASSERT_EQ(lines.size(), 2u);
  const auto receipt = selected_receipt(in.first_journal, std::string("ab-1"), "sess-1");
  ASSERT_TRUE(receipt);
  // Either thread may record last, so the receipt is compared with the second line found, not with
  // a fixed revision.
  EXPECT_EQ(receipt->fact_revision, lines[1]["data"]["fact_revision"]);
}

}  // namespace
}  // namespace jiv::delivery_completion
