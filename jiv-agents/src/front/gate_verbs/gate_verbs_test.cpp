/*
 * Checks the gate verbs mostly through tables of literal inputs and exact expected output:
 * routing, coverage answers, pull request facts, surface matching, command-line parsing and the
 * list of open questions. The run functions are called only for usage errors, help and the
 * question list, so the coverage verb stops at its argument checks here. Messages and JSON dumps
 * are compared as text, so a change of wording or key order must be made in the expectations too.
 * Some tests write files, and the last one depends on the order of its steps.
 */
#include "front/gate_verbs/gate_verbs.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "front/gate_verbs/approvals_decide.h"
#include "front/gate_verbs/coverage_check.h"
#include "front/gate_verbs/outstanding_ask.h"
#include "front/gate_verbs/outstanding_list.h"
#include "front/gate_verbs/plan_fidelity.h"
#include "front/gate_verbs/pr_info.h"
#include "home/paths/paths.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::front::gate_verbs {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Words = std::vector<std::string>;

// Each row gives a command line, the verb expected and the words left over. A row without a verb
// demands that classify return nothing, and its tail is not compared.
TEST(GateVerbs, EachSpellingRoutesToItsVerbWithTheWordsAfterIt) {
  using V = Route::Verb;
  struct Case {
    Words args;
    std::optional<V> verb;
    Words tail;
  };
  // The near misses pin exact matching word by word: `infos` has one letter too many, `json` lacks
  // its dashes, `do pr` is too short and `pr coverage-check` lacks its first word. Words after a
  // full match, such as the `x` after `--json`, go into the tail unjudged.
  const std::vector<Case> cases = {
      {{"do", "pr", "coverage-check", "7", "--recompute"}, V::coverage_check, {"7", "--recompute"}},
      {{"plan", "fidelity", "p.md", "--json"}, V::plan_fidelity, {"p.md", "--json"}},
      {{"do", "plan", "fidelity", "p.md", "--json"}, V::plan_fidelity, {"p.md", "--json"}},
      {{"inbox", "outstanding", "ask", "q?"}, V::outstanding_ask, {"q?"}},
      {{"inbox", "approvals", "decide"}, V::approvals_decide, {}},
      {{"do", "pr", "info", "7"}, V::pr_info, {"7"}},
      {{"do", "pr", "infos"}, std::nullopt, {}},
      {{"inbox", "outstanding", "--json"}, V::outstanding_list, {}},
      {{"inbox", "outstanding", "--json", "x"}, V::outstanding_list, {"x"}},
      {{"inbox", "outstanding"}, std::nullopt, {}},
      {{"inbox", "outstanding", "json"}, std::nullopt, {}},
      {{"do", "pr"}, std::nullopt, {}},
      {{"pr", "coverage-check", "7"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto r = classify(c.args);
    // Stops the test before an empty optional could be read below. The message uses the first two
    // words, so a row needs at least two.
    ASSERT_EQ(r.has_value(), c.verb.has_value()) << c.args[0] << " " << c.args[1];
    if (!r) continue;
    EXPECT_EQ(r->verb, *c.verb);
    // std::span has no equality operator, so the tail is copied into a vector for the comparison.
    EXPECT_EQ(Words(r->tail.begin(), r->tail.end()), c.tail);
  }
}

// A review_coverage row as the review-coverage verb prints it.
Json row(const char* coverage, Json verdicts, std::optional<std::string> author = std::nullopt) {
  Json d = Json::object();
  d["pr"] = 7;
  d["coverage"] = coverage;
  d["verdicts"] = std::move(verdicts);
  // judge prints only the first eight characters of the head, which is why the expected messages
  // say `abcdef01`.
  d["head_sha"] = "abcdef0123456789abcdef0123456789abcdef01";
  // The review state follows the coverage by default; a case that needs another state overwrites
  // it afterwards.
  d["review_state"] = std::string(coverage) == "covered" ? "reviewed" : "unreviewed";
  // With no author the key is left out altogether, which stands for a row whose author session is
  // unknown.
  if (author) d["author_session_id"] = *author;
  d["repo"] = "o/r";
  return d;
}

// Builds a verdict that is `reviewed` in every case; only the producer and the origin of the
// attestation vary, and these decide whether the review counts beside the author.
Json verdict(const char* producer, const char* origin) {
  return Json{{"name", "code-review"}, {"verdict", "reviewed"}, {"producer", producer}, {"attestation_origin", origin}};
}

// Feeds judge an exit code and a document as if the reads had just ended, and checks the exit
// status and both output texts together. The waiver is a lambda, so the test can also count how
// often it is asked.
TEST(CoverageCheck, TheReviewCoverageAnswerBecomesTheGatesExitStatus) {
  // In the table the first verdict covers with no author named, the second only when the row names
  // an author, and the third not even then.
  const Json bot = Json::array({verdict("github_app", "unmeasured")});
  const Json other = Json::array({verdict("local_attestation", "other_session")});
  const Json own = Json::array({verdict("local_attestation", "self_attested")});
  // This row and the next start as plain uncovered rows, which would give exit 3, and each gains
  // the one fact that turns the answer into exit 5.
  Json refused = row("uncovered", Json::array());
  refused["review_state"] = "reviewer_refused";
  Json spent = row("uncovered", Json::array());
  spent["rounds_exhausted"] = true;
  // The error text is quoted in the answer because its case passes code 4. An unknown row with
  // code 0 is reported by its head instead.
  Json failed = row("unknown", Json::array());
  failed["error"] = "gh read failed: pr_checks";
  struct Case {
    const char* what;
    int code;
    Json doc;
    std::optional<std::string> waiver;
    int exit;
    std::string out, err;
  };
  const std::string at = "PR #7 at abcdef01";
  // Take the author's own attestation: code 0 and `covered` pass the first checks, the review does
  // not stand beside the author, no waiver is given, and judge ends at exit 3. With a waiver the
  // same row exits 0 and prints the reason after `override: ` rather than the row.
  const std::vector<Case> cases = {
      {"a bot's review", 0, row("covered", bot), std::nullopt, 0, row("covered", bot).dump(), ""},
      {"another session's attestation", 0, row("covered", other, "author-s"), std::nullopt, 0,
       row("covered", other, "author-s").dump(), ""},
      {"an attestation without a known author", 0, row("covered", other), std::nullopt, 3, "",
       "coverage-check: " + at + " is reviewed only by its author's own session"},
      {"the author's own attestation", 0, row("covered", own, "author-s"), std::nullopt, 3, "",
       "coverage-check: " + at + " is reviewed only by its author's own session"},
      {"the author's own, waived", 0, row("covered", own, "author-s"), "standing operator law", 0,
       "override: standing operator law", ""},
      {"uncovered", 0, row("uncovered", Json::array()), std::nullopt, 3, "", "coverage-check: no review covers " + at},
      {"uncovered, waived at the head", 0, row("uncovered", Json::array()), "head-pinned operator waiver at abcdef01",
       0, "override: head-pinned operator waiver at abcdef01", ""},
      {"a required reviewer refused", 0, refused, std::nullopt, 5, "",
       "coverage-check: a required reviewer refused " + at + "; push a new head"},
      {"rounds spent", 0, spent, std::nullopt, 5, "",
       "coverage-check: the review rounds of " + at + " are exhausted without a covering review"},
      {"an unknown row", 4, failed, std::nullopt, 4, "",
       "coverage-check: review coverage of PR #7 is unknown: gh read failed: pr_checks"},
      {"an unknown row that exited 0", 0, row("unknown", Json::array()), std::nullopt, 4, "",
       "coverage-check: review coverage of PR #7 is unknown at abcdef01"},
      {"no such PR", 3, Json{{"coverage", "none"}}, std::nullopt, 4, "",
       "coverage-check: PR #7 is not a pull request of this checkout"},
      {"a reply that is no document", 2, Json(), std::nullopt, 4, "",
       "coverage-check: review coverage of PR #7 is unknown: the review reads failed (exit 2)"},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto a = coverage_check::judge(7, c.code, c.doc, [&](const Json& r) {
      ++asked;
      // The waiver must receive the same document that judge was given, since run's waiver reads
      // the repository and the head from it.
      EXPECT_EQ(r, c.doc);
      return c.waiver;
    });
    EXPECT_EQ(a.exit, c.exit) << c.what;
    EXPECT_EQ(a.out, c.out) << c.what;
    EXPECT_EQ(a.err, c.err) << c.what;
    // A waiver is looked for only when the reads found no review beside the author.
    const bool reviewed = c.code == 0 && c.doc.value("coverage", "") == "covered" && c.exit == 0 && !c.waiver;
    // In this table exit 4 comes only from failed or unknown reads, and judge returns those before
    // it reaches the waiver.
    const bool read_failed = c.exit == 4;
    // The condition covers both flags together: either one means no call, otherwise exactly one.
    // The refused and spent rows also expect one call, because judge asks for a waiver before it
    // looks at those two facts, so a waiver can lift them as well.
    EXPECT_EQ(asked, reviewed || read_failed ? 0 : 1) << c.what;
  }
}

// Status 2 must come from the argument loop or the missing-number check, both of which stand
// before the reads. `--recompute` alone still lacks a number, zero is no valid number, and a good
// `7` does not excuse the word after it.
TEST(CoverageCheck, UsageIsRefusedBeforeAnyRead) {
  for (const Words& tail : {Words{}, Words{"--recompute"}, Words{"0"}, Words{"7", "8"}, Words{"seven"}, Words{"7", "--json"}})
    EXPECT_EQ(coverage_check::run(tail), 2) << (tail.empty() ? "" : tail[0]);
}

// Pins the renaming of GitHub's fields, such as `headRefOid` to `head_sha`, along with the key
// order of the result.
TEST(PrInfo, GitHubsViewBecomesTheFactsTheDoorReads) {
  auto armed = pr_info::facts_of(
      R"({"number":7,"url":"https://github.com/o/r/pull/7","headRefOid":"abc","headRefName":"feature",)"
      R"("baseRefName":"main","state":"OPEN","body":"b","autoMergeRequest":{"mergeMethod":"SQUASH"}})");
  ASSERT_TRUE(armed) << armed.error();
  // The auto-merge object passes through with its content unchanged.
  EXPECT_EQ(armed->dump(),
            R"({"pr":7,"url":"https://github.com/o/r/pull/7","head_sha":"abc","head_ref":"feature","base_ref":"main",)"
            R"("state":"OPEN","body":"b","auto_merge":{"mergeMethod":"SQUASH"}})");
  // Absent text fields and a null body become empty strings, an absent state becomes `OPEN`, and a
  // null auto-merge request stays null.
  auto bare = pr_info::facts_of(R"({"number":8,"body":null,"autoMergeRequest":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dump(),
            R"({"pr":8,"url":"","head_sha":"","head_ref":"","base_ref":"","state":"OPEN","body":"","auto_merge":null})");
  // Refused are text that is not a JSON object and a number that is negative, quoted or absent.
  // The number is thus the one field without a default.
  for (const char* view : {"", "[]", R"({"number":-1})", R"({"number":"7"})", R"({"url":"u"})"})
    EXPECT_FALSE(pr_info::facts_of(view)) << view;
  for (const Words& tail : {Words{"0"}, Words{"7", "8"}, Words{"--json"}}) EXPECT_EQ(pr_info::run(tail), 2);
}

// Each row pairs one surface entry of a plan with one path and says whether the path lies on it.
TEST(PlanFidelity, APathIsOnASurfaceByPrefixOrPattern) {
  struct Case {
    const char* entry;
    const char* path;
    bool on;
  };
  // A plain entry covers itself and what lies below it, but only at a slash: `src` covers
  // `src/a.cpp`, while `sr` does not, and `src/a.cpp` does not cover `src/a.cpp.orig`. A leading
  // `./` or a trailing slash changes nothing, and an empty entry covers nothing. The last two rows
  // check names outside ASCII.
  const std::vector<Case> cases = {
      {"src/a.cpp", "src/a.cpp", true},  {"src", "src/a.cpp", true},          {"src/", "src/a.cpp", true},
      {"./src", "src/a.cpp", true},      {"sr", "src/a.cpp", false},          {"src/a.cpp", "src/a.cpp.orig", false},
      {"src/*.cpp", "src/a.cpp", true},  {"src/*.cpp", "src/a.h", false},     {"src/**", "src/x/y.h", true},
      {"src/?.h", "src/a.h", true},      {"src/[ab].h", "src/c.h", false},    {"", "src/a.cpp", false},
      {"docs/é.md", "docs/é.md", true},  {"docs/*.md", "docs/é.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_fidelity::on_surface(c.entry, c.path), c.on) << c.entry << " " << c.path;
}

// A task is unjoined when it names surfaces and no tracked path lies on any of them.
TEST(PlanFidelity, ATaskWithASurfaceNothingTrackedLiesOnIsUnjoined) {
  wave::Strategy s;
  s.tasks["1.1"] = {"1.1", {"src/a.cpp"}, {}, ""};
  s.tasks["1.2"] = {"1.2", {"web/*.js", "web/index.html"}, {}, ""};
  s.tasks["1.3"] = {"1.3", {}, {}, ""};
  s.tasks["2.1"] = {"2.1", {"tools/"}, {}, ""};
  const Words tracked = {"src/a.cpp", "web/index.html", "README.md"};
  EXPECT_EQ(plan_fidelity::unjoined(s, tracked), (Words{"2.1"}));
  // With nothing tracked, the tasks that name a surface all become unjoined; 1.3 names none and
  // still stays out.
  EXPECT_EQ(plan_fidelity::unjoined(s, {}), (Words{"1.1", "1.2", "2.1"}));
  // An empty list is a pass and carries no reason key. A filled one gives the task ids twice,
  // joined by commas in the reason and as an array.
  EXPECT_EQ(plan_fidelity::answer({}).dump(), R"({"refused":false,"unjoined":[]})");
  EXPECT_EQ(plan_fidelity::answer({"2.1", "3.4"}).dump(),
            R"({"refused":true,"reason":"plan has unjoined deliverables: task 2.1, 3.4 names a surface the checkout holds nothing on","unjoined":["2.1","3.4"]})");
}

// A row holds either the expected arguments or the exact error text; when args is empty, the parse
// must fail with that text.
TEST(ApprovalsDecide, TheCommandLineNamesOneRequestOnePrincipalAndOneWay) {
  struct Case {
    Words tail;
    std::optional<approvals_decide::Args> args;
    std::string error;
  };
  // Flags and digest may come in any order, and the principal is trimmed. A closing `--as` has no
  // word to take and `--as " "` has one that trims to nothing, yet both give the same message;
  // leaving `--as` out altogether gives a different one.
  const std::vector<Case> cases = {
      {{"d1", "--as", "ops", "--approve"}, approvals_decide::Args{"d1", "ops", true}, ""},
      {{"--decline", "--as=ops", "d1"}, approvals_decide::Args{"d1", "ops", false}, ""},
      {{"d1", "--as", " ops ", "--approve", "--approve"}, approvals_decide::Args{"d1", "ops", true}, ""},
      {{"d1", "--as", "ops"}, std::nullopt, "give --approve or --decline"},
      {{"d1", "--as", "ops", "--approve", "--decline"}, std::nullopt, "--approve and --decline are alternatives; give one"},
      {{"d1", "--approve"}, std::nullopt, "--as names the deciding principal"},
      {{"d1", "--approve", "--as"}, std::nullopt, "--as needs the deciding principal"},
      {{"d1", "--approve", "--as", " "}, std::nullopt, "--as needs the deciding principal"},
      {{"--as", "ops", "--approve"}, std::nullopt, "a request digest is required"},
      {{"d1", "d2", "--as", "ops", "--approve"}, std::nullopt, "unexpected argument \"d2\""},
      {{"d1", "--as", "ops", "--approve", "--yes"}, std::nullopt, "unexpected argument \"--yes\""},
  };
  for (const auto& c : cases) {
    auto a = approvals_decide::parse(c.tail);
    if (!c.args) {
      ASSERT_FALSE(a) << c.error;
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->digest, c.args->digest);
    EXPECT_EQ(a->principal, c.args->principal);
    EXPECT_EQ(a->approve, c.args->approve);
  }
}

TEST(ApprovalsDecide, TheTransportNamesTheRecordingSessionOrRefuses) {
  EXPECT_EQ(approvals_decide::transport_of(std::string("ses_A"), false), "session:ses_A");
  // The id is trimmed, and it wins although the flag says the process is outside every session.
  EXPECT_EQ(approvals_decide::transport_of(std::string(" ses_A\n"), true), "session:ses_A");
  EXPECT_EQ(approvals_decide::transport_of(std::nullopt, true), "cli");
  // A blank id counts as no id, so the flag decides.
  EXPECT_EQ(approvals_decide::transport_of(std::string(" "), true), "cli");
  // With neither an id nor the flag there is no transport to record, and run answers this case
  // with exit 3.
  EXPECT_EQ(approvals_decide::transport_of(std::nullopt, false), std::nullopt);
}

// Covers both sources of the question, the command line and a file, and then the lines that must
// be refused.
TEST(OutstandingAsk, TheCommandLineBecomesOneIntakeRequest) {
  const fs::path page = testing::tree() / "q.md";
  testing::write_file(page, "# Which?\nbody\n");
  auto pin = outstanding_ask::parse(Words{"help-router: stuck", "--ask", "resume it", "--node", "ab-1"});
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_EQ(pin->question, "help-router: stuck");
  EXPECT_EQ(pin->ask, "resume it");
  EXPECT_EQ(pin->node, "ab-1");
  // Mixes the `--name=value` form with values given as separate words, and repeats --option in
  // both forms to show that the values collect in order.
  auto filed = outstanding_ask::parse(
      Words{"--question-file", page.string(), "--node=ab-2", "--subject", "visual:o/r#7", "--option", "a", "--option=b",
            "--blocks", "ab-3"});
  ASSERT_TRUE(filed) << filed.error();
  // The file's text is kept whole, heading mark and closing line feed included.
  EXPECT_EQ(filed->question, "# Which?\nbody\n");
  EXPECT_EQ(filed->node, "ab-2");
  EXPECT_EQ(filed->subject, "visual:o/r#7");
  EXPECT_EQ(filed->options, (Words{"a", "b"}));
  EXPECT_EQ(filed->blocks, (Words{"ab-3"}));
  // --ask was not given, so the field must be unset, not merely empty text.
  EXPECT_FALSE(filed->ask);

  // Neither of these bytes can occur in UTF-8 text, so the file exists and can be read but must be
  // refused for its encoding.
  testing::write_file(testing::tree() / "bad.md", std::string("\xff\xfe", 2));
  struct Case {
    Words tail;
    std::string error;
  };
  // A question of blanks counts as empty, just like no words at all. A question beside
  // --question-file is refused as ambiguous, although the file itself is good.
  const std::vector<Case> refused = {
      {{}, "the question is empty"},
      {{" \n"}, "the question is empty"},
      {{"q", "--question-file", page.string()}, "give the question or --question-file, not both"},
      {{"q", "r"}, "unexpected argument \"r\""},
      {{"q", "--urgent"}, "unexpected argument \"--urgent\""},
      {{"q", "--node"}, "--node needs a value"},
      {{"--question-file", (testing::tree() / "bad.md").string()},
       "the question file \"" + (testing::tree() / "bad.md").string() + "\" is not UTF-8 text"},
  };
  for (const auto& c : refused) {
    auto r = outstanding_ask::parse(c.tail);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto missing = outstanding_ask::parse(Words{"--question-file", (testing::tree() / "none.md").string()});
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the very start, so this checks the beginning of the
  // message and leaves the reason after the colon free.
  EXPECT_EQ(missing.error().rfind("cannot read the question file " + (testing::tree() / "none.md").string() + ": ", 0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace jiv::front::gate_verbs

namespace jiv::front::gate_verbs {
namespace {

TEST(OutstandingList, TheOpenQuestionsInTheListingsOrderWithWhoAsked) {
  // A closed question is left out, whichever line came first; a later row of
  // one id replaces it; the newest open question comes first.
  const std::string index =
      R"({"ts":"2026-01-01T00:00:03Z","type":"operator_question_closed","data":{"question_id":"q-c"}})" "\n"
      R"({"ts":"2026-01-01T00:00:01Z","type":"operator_question","data":{"question_id":"q-a","question":"old",)"
      R"("session_id":"ses_A","node":"ab-1","subject":"s"}})" "\n"
      R"({"ts":"2026-01-01T00:00:02Z","type":"operator_question","data":{"question_id":"q-c","question":"gone"}})" "\n"
      R"({"ts":"2026-01-01T00:00:04Z","type":"operator_question","data":{"question_id":"q-b","question":7}})" "\n"
      "not json\n"
      R"({"ts":"2026-01-01T00:00:05Z","type":"operator_question","data":{"question_id":"q-a","question":"new",)"
      R"("session_id":"ses_A","node":"ab-1","subject":"s"}})" "\n";
  // q-c is closed although its closing line stands before the question. q-a occurs at seconds 1
  // and 5 and keeps the later row, which puts it ahead of q-b at second 4. The numeric question of
  // q-b and its absent fields come out as null, and the line that is not JSON is passed over
  // without failing the list.
  EXPECT_EQ(outstanding_list::document(index).dump(),
            R"({"questions":[)"
            R"({"id":"q-a","question":"new","ts":"2026-01-01T00:00:05Z","session_id":"ses_A","subject":"s","node":"ab-1"},)"
            R"({"id":"q-b","question":null,"ts":"2026-01-01T00:00:04Z","session_id":null,"subject":null,"node":null}]})");
  // An empty index still gives a complete document with an empty array.
  EXPECT_EQ(outstanding_list::document("").dump(), R"({"questions":[]})");
}

TEST(OutstandingList, AnIndexThatIsThereButCannotBeReadIsNoEmptyList) {
  // The path follows the agents home taken from the environment, so that home must hold no index
  // when the test starts; otherwise the assertion below stops it.
  const auto index = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  // Nothing asked yet: an empty list.
  ASSERT_FALSE(std::filesystem::exists(index));
  EXPECT_EQ(outstanding_list::run(Words{}), 0);
  // The index's name taken by a directory: finalize must not read "not asked".
  std::filesystem::create_directories(index);
  // Exit 1 keeps an unreadable index apart from the absent one, which gave 0 just above.
  EXPECT_EQ(outstanding_list::run(Words{}), 1);
  // Takes the empty directory away again, so the two calls below run with no index in place and
  // their exit codes come from the arguments.
  std::filesystem::remove(index);
  EXPECT_EQ(outstanding_list::run(Words{"--all"}), 2);
  EXPECT_EQ(outstanding_list::run(Words{"--help"}), 0);
}

}  // namespace
}  // namespace jiv::front::gate_verbs
