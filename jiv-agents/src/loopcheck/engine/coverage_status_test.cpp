/*
 * Drives the publisher and run_done against fake gh and jiv programs and judges them by the calls
 * those fakes log. A Fixture owns one directory per case: the test writes canned answers into it,
 * runs the code under test, then reads the log back as posted statuses or raw argument lists. The
 * answers have to be in place before the read they serve, and the Fixture has to stay alive during
 * the run because it holds the environment that points the fakes at that directory.
 */
#include "loopcheck/engine/coverage_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/review_inputs.h"

namespace jiv::loopcheck::coverage_status {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using coverage::ReviewerVerdict;

// Forty lowercase hex digits. The refused-target cases bend this value: dropping the first
// character leaves 39, and putting "g" in its place keeps the length but is no longer hex.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
// Serves as a file name under gh/, built from the arguments of the label read. The 7 is the number
// request() sets, so the two have to change together.
constexpr const char* kLabelKey = R"(pr view 7 --json labels --jq [.labels[].name] | index("coverage-override") != null)";
// A percent sign stands where the gh argument has a slash, since the key becomes a file name:
// "jiv%review-coverage" is the context "jiv/review-coverage", and "%%" is the jq operator "//".
const std::string kDescKey =
    "api repos%:owner%:repo%commits%" + kHead + R"(%status --jq [.statuses[] | select(.context == "jiv%review-coverage")] | first | .description %% "")";

struct Fixture {
  fs::path dir;
  jiv::testing::EnvScope env;
  // Counts the waits the publisher asks for, which shows how often it retried without the test
  // sleeping.
  int pauses = 0;

  // Members are built in declaration order, so dir is ready before env. Only the gh folder is made
  // here, for the answers gh_answer writes.
  explicit Fixture(const std::string& name)
      : dir(tree() / "coverage" / name),
        env({{"JIV_FAKE_DIR", (tree() / "coverage" / name).string()}, {"JIV_LOOPCHECK_NO_NOTIFY", "1"}}) {
    fs::create_directories(dir / "gh");
  }

  // A second call with the same key replaces the earlier answer, which lets a test change what gh
  // says partway through a run.
  void gh_answer(const std::string& key, const std::string& out, int exit = 0) const {
    write_file(dir / "gh" / (key + ".out"), out);
    write_file(dir / "gh" / (key + ".exit"), std::to_string(exit));
  }
  // The file name carries no law subject, so the same answer serves whichever subject is asked
  // for. That is why the verdict test checks the subject from the logged call instead.
  void law(const std::string& json) const { write_file(dir / "answers" / "backlog-decisions", json); }

  // Gives a request that passes the target checks: both heads equal, one required bot, a real PR
  // number. Tests then spoil or extend single fields. The pause callback captures this, so the
  // request must not be used after its Fixture is gone.
  PublishRequest request() {
    PublishRequest r;
    r.gh = jiv::testing::fake_bin("gh").string();
    r.jiv = jiv::testing::fake_bin("jiv").string();
    r.cwd = dir;
    r.repo = "acme/widgets";
    r.pr = 7;
    r.pr_head = r.event_head = kHead;
    r.required_bots = 1;
    r.pause = [this](std::chrono::seconds s) {
      EXPECT_EQ(s, std::chrono::seconds(5));
      ++pauses;
    };
    return r;
  }

  // Returns the argument lists logged for one program, in the order of the log. Parsing runs
  // without exceptions, so a line that is not a JSON object is skipped and does not abort the
  // test.
  std::vector<Json> calls(const std::string& program) const {
    std::vector<Json> out;
    std::string text = read_file(dir / "calls.jsonl");
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto j = Json::parse(rest.substr(0, nl), nullptr, false);
      if (j.is_object() && j.value("program", "") == program) out.push_back(j["argv"]);
      // The last line may lack a newline; find then gives npos, the substr above takes all that is
      // left, and the loop ends.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return out;
  }

  // Each posted status as "context state description".
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& argv : calls("gh")) {
      // Reads go through the same fake, so a post is told apart by its eleven arguments and by the
      // statuses path for kHead in the third.
      if (argv.size() != 11 || argv[2].get<std::string>().find("/statuses/" + kHead) == std::string::npos) continue;
      // Cuts the "key=" prefix by length: for "state=success", strlen("state=") is 6, which leaves
      // "success".
      auto f = [&](int i, const char* key) { return argv[i].get<std::string>().substr(std::strlen(key)); };
      out.push_back(f(8, "context=") + " " + f(6, "state=") + " " + f(10, "description="));
    }
    return out;
  }
};

// Returns what the publisher wrote to stderr, where it explains refusals and retries. The statuses
// themselves have to be read from Fixture::posts() afterwards.
std::string publish(Fixture&, const PublishRequest& r) {
  ::testing::internal::CaptureStderr();
  publish_coverage_status(r);
  return ::testing::internal::GetCapturedStderr();
}

// Each edit spoils one part of an otherwise valid request. The refusal must come before any
// program is started, so the test checks for the missing call log as well as for the message.
TEST(CoverageStatus, RefusedTargetsRunNothing) {
  struct Case {
    std::string name;
    std::function<void(PublishRequest&)> edit;
    std::string line;
  } cases[] = {
      {"pr 0", [](PublishRequest& r) { r.pr = 0; }, "not posting for invalid target pr=0 head=" + kHead},
      {"short head", [](PublishRequest& r) { r.pr_head = r.event_head = kHead.substr(1); },
       "not posting for invalid target pr=7 head=" + kHead.substr(1)},
      {"head with g", [](PublishRequest& r) { r.pr_head = r.event_head = "g" + kHead.substr(1); },
       "not posting for invalid target"},
      {"no lane", [](PublishRequest& r) { r.required_bots = 0; }, "not posting for " + kHead + ": no review lane configured"},
      {"event of another head",
       [](PublishRequest& r) { r.event_head = std::string(40, 'f'); },
       "not posting for PR head " + kHead + ": event describes " + std::string(40, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the directory name, so one case's call log cannot be mistaken for
    // another's.
    Fixture fx("refused-" + c.name);
    auto r = fx.request();
    c.edit(r);
    std::string err = publish(fx, r);
    EXPECT_NE(err.find("review-coverage publisher: " + c.line), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(fx.dir / "calls.jsonl"));
  }
}

// Walks the fallbacks in order: a label that becomes readable, an unreadable label guarded by an
// existing override description, both reads failing, and a description that is no override. Where
// no answer file is written, the fake gh fails the read.
TEST(CoverageStatus, TheOverrideLabelWinsAndIsRetriedBeforeTheVerdict) {
  const std::string h8 = kHead.substr(0, 8);
  {
    Fixture fx("label-second-try");
    auto r = fx.request();
    // Replaces the default callback, so it has to count the pause itself. Writing the label answer
    // here makes the first read fail and the second one succeed.
    r.pause = [&](std::chrono::seconds) {
      ++fx.pauses;
      fx.gh_answer(kLabelKey, "true\n");
    };
    std::string err = publish(fx, r);
    EXPECT_EQ(fx.pauses, 1);
    EXPECT_NE(err.find("override label read attempt 1 failed; retrying"), std::string::npos) << err;
    EXPECT_EQ(err.find("attempt 2"), std::string::npos) << err;
    EXPECT_EQ(fx.posts(), (std::vector<std::string>{
                              "jiv/review-coverage success coverage-override label applied on the PR",
                              "jiv/review-coverage-unavailable success coverage read healthy at " + h8}));
  }
  {
    Fixture fx("label-unreadable-protected");
    // The label stays unreadable, but the status already on the commit says an override was
    // applied. Posting a computed verdict could overwrite that, so nothing may be posted.
    fx.gh_answer(kDescKey, "coverage-override label applied on the PR\n");
    auto r = fx.request();
    std::string err = publish(fx, r);
    EXPECT_EQ(fx.pauses, 2);
    EXPECT_NE(err.find("not posting for " + kHead + ": protected existing coverage-override marker"), std::string::npos)
        << err;
    EXPECT_TRUE(fx.posts().empty());
  }
  {
    Fixture fx("label-and-description-unreadable");
    auto r = fx.request();
    // One review makes the computed verdict "covered", which needs no waiver lookup, so the
    // outcome depends only on the failed label and description reads.
    r.report.reviewed_count = 1;
    std::string err = publish(fx, r);
    EXPECT_NE(err.find("override label and current description unreadable; publishing computed verdict for " + kHead),
              std::string::npos)
        << err;
    // posts() reads the call log, so a refused post still counts: two entries mean both statuses
    // were attempted.
    EXPECT_EQ(fx.posts().size(), 2u);
    // Posts the stand-in refuses are each reported, and the instrument still goes.
    EXPECT_NE(err.find("review-coverage publisher: external read 'coverage_status_post' outcome=failed"),
              std::string::npos);
  }
  {
    Fixture fx("label-unreadable-plain-description");
    fx.gh_answer(kDescKey, "covered: 1 reviewed at x\n");
    auto r = fx.request();
    r.report.reviewed_count = 1;
    std::string err = publish(fx, r);
    EXPECT_NE(err.find("current description 'covered: 1 reviewed at x' is not an override, publishing computed verdict"),
              std::string::npos)
        << err;
    EXPECT_EQ(fx.posts().size(), 2u);
  }
}

// Each row pins both statuses in posting order, plus the first waiver lookup. The second status
// reports whether coverage could be read at all, so it stays "success" even when the verdict is a
// failure.
TEST(CoverageStatus, VerdictsWaiversAndTheInstrument) {
  const std::string h8 = kHead.substr(0, 8);
  const std::string uncovered = "no covered review at " + h8 + "; run `jiv do target request-self-review --pr 7`";
  const std::string in_force = R"({"authority_source":"operator","decision":"review coverage waived for this head"})";
  const std::string healthy = "jiv/review-coverage-unavailable success coverage read healthy at " + h8;
  ReviewerVerdict attested;
  attested.producer = coverage::Producer::local_attestation;
  attested.name = "/code-review";
  attested.verdict = coverage::CoverageVerdict::reviewed;
  // Copies the reviewed verdict and changes only producer and name, so the two differ in who
  // vouches for the review, not in its result.
  ReviewerVerdict app = attested;
  app.producer = coverage::Producer::github_app;
  app.name = "code-review";
  struct Case {
    std::string name;
    std::function<void(PublishRequest&)> edit;
    // With nullopt no answer file is written. In this table it goes with an empty law_subject,
    // because those cases expect no lookup.
    std::optional<std::string> law;
    std::vector<std::string> posts;
    std::string law_subject;  // the first law read, when one is made
  } cases[] = {
      {"covered", [](PublishRequest& r) { r.report.reviewed_count = 2; }, std::nullopt,
       {"jiv/review-coverage success covered: 2 reviewed at " + h8, healthy}, ""},
      {"uncovered, no law", [](PublishRequest&) {}, R"({"decisions":[]})",
       {"jiv/review-coverage failure " + uncovered, healthy}, "review-coverage-waiver:acme/widgets#7@" + kHead},
      {"head-pinned waiver", [](PublishRequest&) {}, "{\"decisions\":[" + in_force + "]}",
       {"jiv/review-coverage success head-pinned operator waiver at " + h8, healthy},
       "review-coverage-waiver:acme/widgets#7@" + kHead},
      {"standing law without a repository", [](PublishRequest& r) { r.repo.clear(); },
       "{\"decisions\":[" + in_force + "]}", {"jiv/review-coverage success standing operator law", healthy},
       "review-coverage-waiver"},
      {"two operator laws", [](PublishRequest&) {}, "{\"decisions\":[" + in_force + "," + in_force + "]}",
       {"jiv/review-coverage failure " + uncovered + "; operator waiver authority unknown", healthy},
       "review-coverage-waiver:acme/widgets#7@" + kHead},
      {"law read not JSON", [](PublishRequest&) {}, "nope",
       {"jiv/review-coverage failure " + uncovered + "; operator waiver authority unknown", healthy},
       "review-coverage-waiver:acme/widgets#7@" + kHead},
      {"unmeasurable", [](PublishRequest& r) { r.report.unknown = true; }, std::nullopt,
       {"jiv/review-coverage pending coverage read unavailable at " + h8 + "; retry the review verb",
        "jiv/review-coverage-unavailable pending coverage read unavailable at " + h8 + "; retry the review verb"},
       ""},
      {"code-review listed, only an app reviewed",
       [&](PublishRequest& r) {
         r.report.reviewed_count = 1;
         // The count says one review, but its only verdict comes from an app, which does not
         // satisfy a listed local reviewer.
         r.report.verdicts = {app};
         r.reviewers = {" /code-review"};
       },
       R"({"decisions":[]})", {"jiv/review-coverage failure " + uncovered, healthy}, "review-coverage-waiver:acme/widgets#7@" + kHead},
      {"code-review listed and attested",
       [&](PublishRequest& r) {
         r.report.reviewed_count = 1;
         // The attestation is named "/code-review" and the list says "code-review"; the case
         // expects the two to match.
         r.report.verdicts = {app, attested};
         r.reviewers = {"code-review"};
       },
       std::nullopt, {"jiv/review-coverage success covered: 1 reviewed at " + h8, healthy}, ""},
      {"rounds spent count any cover",
       [&](PublishRequest& r) {
         r.report.reviewed_count = 1;
         r.reviewers = {"code-review"};
         // No verdict is supplied for the listed reviewer, yet success is expected: once the
         // rounds are spent, the plain count of one is enough.
         r.rounds_exhausted = true;
       },
       std::nullopt, {"jiv/review-coverage success covered: 1 reviewed at " + h8, healthy}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx("verdict-" + c.name);
    // A readable "false" settles the label on the first try, which is why no pause is expected
    // below.
    fx.gh_answer(kLabelKey, "false\n");
    if (c.law) fx.law(*c.law);
    auto r = fx.request();
    c.edit(r);
    std::string err = publish(fx, r);
    EXPECT_EQ(fx.pauses, 0);
    EXPECT_EQ(fx.posts(), c.posts) << err;
    auto laws = fx.calls("jiv");
    if (c.law_subject.empty()) {
      EXPECT_TRUE(laws.empty());
    } else {
      // Stops the test here when no lookup was made, since the next line indexes the first one.
      ASSERT_FALSE(laws.empty());
      EXPECT_EQ(laws[0], Json({"backlog", "decisions", c.law_subject, "--lane", "law", "--state", "live", "--json"}));
    }
  }
}

// Separates "cannot tell" from "no rows": text that is not JSON, or has no decisions member, gives
// nullopt.
TEST(CoverageStatus, OperatorLawRows) {
  EXPECT_EQ(operator_law_rows("not json"), std::nullopt);
  EXPECT_EQ(operator_law_rows(R"({"rows":[]})"), std::nullopt);
  // Of the four entries, the peer row and the bare 3 are dropped. The two operator rows keep their
  // order, so index 1 holds n = 2.
  auto rows = operator_law_rows(
      R"({"decisions":[{"authority_source":"operator","n":1},{"authority_source":"peer"},{"authority_source":"operator","n":2},3]})");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]["n"], 2);
}

// Runs four answers through one Fixture. The call log keeps growing, so each check for empty posts
// also covers the steps before it.
TEST(RunDone, ReadsThePrAndPublishesOnlyForAnOpenOne) {
  Fixture fx("run-done");
  jiv::testing::EnvScope jiv_bin{"JIV_LOOPCHECK_JIV_BIN", jiv::testing::fake_bin("jiv").string()};
  review_inputs::ReviewInputs inputs;
  inputs.local_reviewers = {"code-review"};
  coverage::PrFactsRequest req;
  req.gh_program = jiv::testing::fake_bin("gh").string();
  req.gh_cwd = fx.dir;
  req.head_sha = kHead;
  const std::string view_key = "pr view --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author";

  fx.gh_answer(view_key, R"({"state":"MERGED","number":7,"headRefOid":")" + kHead + R"(","mergeStateStatus":"BEHIND"})");
  auto merged = run_done(req, inputs);
  ASSERT_TRUE(merged) << merged.error().render();
  EXPECT_EQ(merged->state, coverage::PrState::merged);
  EXPECT_EQ(merged->number, 7);
  EXPECT_EQ(merged->head_oid, kHead);
  // The answer above has no mergeable member, so this pins the fallback text.
  EXPECT_EQ(merged->mergeable, "UNKNOWN");
  EXPECT_TRUE(merged->behind);
  EXPECT_EQ(merged->ci.render(), "skipped");
  EXPECT_TRUE(merged->review_gate_clear);
  EXPECT_TRUE(fx.posts().empty());
  // One gh call in total: for a merged PR the checks are not read.
  EXPECT_EQ(fx.calls("gh").size(), 1u);

  // An open PR whose checks cannot be read publishes nothing on facts it never read.
  fx.gh_answer(view_key, R"({"state":"OPEN","number":7,"headRefOid":")" + kHead + R"("})");
  auto open = run_done(req, inputs);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().label, "pr_checks");
  // This text comes from the fake gh, which has no answer prepared for the checks read.
  EXPECT_NE(open.error().detail.find("no fixture"), std::string::npos);
  EXPECT_TRUE(fx.posts().empty());

  // The files are written directly because this answer also needs a stderr text, which gh_answer
  // does not write.
  write_file(fx.dir / "gh" / (view_key + ".out"), "");
  write_file(fx.dir / "gh" / (view_key + ".err"), "no pull requests found for branch \"x\"\n");
  write_file(fx.dir / "gh" / (view_key + ".exit"), "1");
  auto none = run_done(req, inputs);
  ASSERT_TRUE(none);
  // A failed gh call with this particular message counts as a result, "no PR", and not as an
  // error.
  EXPECT_EQ(none->number, 0);
  EXPECT_EQ(coverage::state_text(none->state), "none");
  EXPECT_EQ(none->ci.render(), "none");

  // Only the stderr text changes; the exit code stays 1. So it is the message that decides between
  // "no PR" and a failed read.
  write_file(fx.dir / "gh" / (view_key + ".err"), "HTTP 502\n");
  auto failed = run_done(req, inputs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().label, "pr_view");
  EXPECT_EQ(failed.error().detail, "HTTP 502");
  EXPECT_TRUE(fx.posts().empty());
}

}  // namespace
}  // namespace jiv::loopcheck::coverage_status
