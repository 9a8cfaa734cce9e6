/*
 * Runs the check readers against scripted `gh` programs, so no test reaches the network. A plain
 * shell script serves the tests of the raw call and its retry, while the others register an answer
 * or a failure per endpoint on a FakeGh and then compare rows, error texts and logged calls. The
 * Checks fixture registers one mixed commit whose answers feed the row reads and the in-flight
 * verdict, and its tests replace single endpoints to change one condition at a time. Registering
 * an endpoint again has to replace what it held before, be it an answer or a failure. Pure
 * functions are tested with tables of literal JSON or links.
 */
#include "pr/push/gh_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "pr/push/stamps.h"
#include "pr/push/testing/fake_gh.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A stand-in `gh` script that logs its arguments (one run a line) and runs `body`.
std::string fake_gh(const std::string& body) {
  // The path is the same on each call, so a new body overwrites the earlier script. A test can
  // therefore keep only one such `gh` at a time.
  fs::path p = t::tree() / "bin/gh-api";
  // The arguments are logged before the body runs, so a call that the body ends with `exit 1`
  // still leaves its line. The log is appended to, which is what makes a retry visible as a second
  // line.
  t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "argv.log").string() + "\"\n" + body + "\n");
  // The script is started as a program, so it needs the execute bit that a freshly written file
  // lacks.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(GhApi, TheOutputTheRetryWithoutTheFlagAndTheFailureText) {
  auto gh = fake_gh("echo '{\"ok\":1}'");
  // The `{owner}/{repo}` placeholders must reach `gh` untouched, because `gh` itself fills them in
  // from the repository of the working directory.
  auto got = gh_api(gh, t::tree(), "repos/{owner}/{repo}/actions/runs/7/cancel", {"-X", "POST"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{\"ok\":1}\n");
  // A single logged line also proves that a successful call is not repeated without the flag.
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"),
            "api --allow-escape-sequences repos/{owner}/{repo}/actions/runs/7/cancel -X POST\n");

  // The log outlives the script, so the first call's line has to go before the retry can be
  // compared exactly.
  fs::remove(t::tree() / "argv.log");
  // `$1` is "api", so `$2` is the flag on the first try and the path "p" on the second. Only the
  // first try matches the case and fails; the second falls through to "done".
  gh = fake_gh("case \"$2\" in --allow-escape-sequences) echo 'unknown flag: --allow-escape-sequences' >&2; exit 1;; esac\n"
              "echo done");
  got = gh_api(gh, t::tree(), "p", {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"), "api --allow-escape-sequences p\napi p\n");

  // This failure is about the request, not the flag, so it has to surface as the error. The blanks
  // around the message check that standard error is trimmed before it is put into the text.
  gh = fake_gh("echo '  HTTP 409: run is not in progress  ' >&2; exit 1");
  got = gh_api(gh, t::tree(), "p", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "gh api p failed: HTTP 409: run is not in progress");
}

TEST(PendingRunIds, TheRunsOfTheLinksAscendingAndEachOnce) {
  // Run 30 appears under two jobs and must collapse to one id. The foreign link, the missing link
  // and the numeric link must each be passed over without an error.
  auto rows = Json::parse(R"([
    {"name":"b","link":"https://github.com/o/r/actions/runs/30/job/5"},
    {"name":"a","link":"https://github.com/o/r/actions/runs/4"},
    {"name":"c","link":"https://github.com/o/r/actions/runs/30/job/6"},
    {"name":"ext","link":"https://ci.example/build/9"},
    {"name":"none"},
    {"name":"num","link":12}])");
  // The rows name 30 first, so 4 in front proves sorting, and sorting by number: as text, "30"
  // would come before "4".
  EXPECT_EQ(pending_run_ids(std::vector<Json>(rows.begin(), rows.end())), (std::vector<std::uint64_t>{4, 30}));
  EXPECT_TRUE(pending_run_ids({}).empty());
}

// A commit with two check runs (one cancelled by its time limit), a workflow
// run that failed before any job, and two commit statuses.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The outer array holds one element per page, the shape `--slurp` gives. The middle page
    // carries an object where a list belongs; it must add no rows and must not stop the third page
    // from being read.
    gh.answer(base + "/commits/" + sha + "/check-runs", R"([
      {"total_count":2,"check_runs":[
        {"id":11,"name":"lint","status":"completed","conclusion":"success",
         "html_url":"https://github.com/o/r/actions/runs/100/job/11","started_at":"2026-01-01T10:00:00Z",
         "completed_at":"2026-01-01T10:01:00Z","check_suite":{"id":900}},
        {"id":12,"name":"test","status":"completed","conclusion":"cancelled","output":{"annotations_count":2},
         "html_url":"https://github.com/o/r/actions/runs/100/job/12","started_at":"2026-01-01T10:00:00Z",
         "completed_at":null,"check_suite":{"id":900}}]},
      {"check_runs":{"not":"a list"}},
      {"check_runs":[{"id":13,"name":"build","status":"in_progress","conclusion":null,
         "html_url":"https://github.com/o/r/actions/runs/101/job/13","started_at":"2026-01-01T10:02:00Z"}]}
    ])");
    // The time-out text sits in the second annotation, behind a mere warning, so a reader that
    // looked only at the first would miss it.
    gh.answer(base + "/check-runs/12/annotations", R"([[
      {"annotation_level":"warning","message":"slow"},
      {"annotation_level":"failure","message":"The job running on runner x has exceeded the maximum execution time of 30 minutes."}
    ]])");
    // Both runs failed, but check runs 11 and 12 already link to run 100. Only run 102 has no
    // check run of its own and needs the job count to decide whether it becomes a row.
    gh.answer(base + "/actions/runs?head_sha=" + sha + "&per_page=100", R"([{"workflow_runs":[
      {"id":100,"path":".github/workflows/ci.yml","status":"completed","conclusion":"failure",
       "html_url":"https://github.com/o/r/actions/runs/100","created_at":"2026-01-01T09:59:00Z"},
      {"id":102,"path":".github/workflows/guard.yml","status":"completed","conclusion":"startup_failure",
       "html_url":"https://github.com/o/r/actions/runs/102","created_at":"2026-01-01T09:58:00Z"}]}])");
    // A count of zero is what turns run 102 into a failed row, since no job exists that could
    // report the failure.
    gh.answer(base + "/actions/runs/102/jobs?per_page=1", R"({"total_count":0,"jobs":[]})");
    // The four states cover both failing words, a pass in capitals and a pending one. The last two
    // leave out link and times, which must come out as empty strings, not as missing keys.
    gh.answer(base + "/commits/" + sha + "/status", R"({"state":"failure","statuses":[
      {"context":"ci/ext","state":"error","target_url":"https://ci.example/1","created_at":"c1","updated_at":"u1"},
      {"context":"ci/ok","state":"SUCCESS","created_at":"c2","updated_at":"u2"},
      {"context":"ci/wait","state":"pending"},
      {"context":"ci/bad","state":"failure"}]})");
  }

  std::string base = "repos/{owner}/{repo}";
  std::string sha = testing::sha_of('a');
  testing::FakeGh gh{t::tree() / "gh"};
};

TEST_F(Checks, ThreePassesInOrderAsFlatRows) {
  auto rows = read_checks_rows(gh.program(), t::tree(), sha);
  ASSERT_TRUE(rows) << rows.error();
  Json got = Json::array();
  for (auto& r : *rows) got.push_back(r);
  // The check runs take the id of their suite, as text, for `workflow`, or "" without a suite as
  // for "build". The run without jobs uses its path for both name and workflow and its creation
  // time for `startedAt`. A null `completedAt` becomes "".
  EXPECT_EQ(got, Json::parse(R"([
    {"name":"lint","bucket":"pass","link":"https://github.com/o/r/actions/runs/100/job/11","workflow":"900",
     "startedAt":"2026-01-01T10:00:00Z","completedAt":"2026-01-01T10:01:00Z"},
    {"name":"test","bucket":"fail","link":"https://github.com/o/r/actions/runs/100/job/12","workflow":"900",
     "startedAt":"2026-01-01T10:00:00Z","completedAt":"",
     "timeout":"The job running on runner x has exceeded the maximum execution time of 30 minutes."},
    {"name":"build","bucket":"pending","link":"https://github.com/o/r/actions/runs/101/job/13","workflow":"",
     "startedAt":"2026-01-01T10:02:00Z","completedAt":""},
    {"name":".github/workflows/guard.yml","bucket":"fail","link":"https://github.com/o/r/actions/runs/102",
     "workflow":".github/workflows/guard.yml","startedAt":"2026-01-01T09:58:00Z","completedAt":""},
    {"name":"ci/ext","bucket":"fail","link":"https://ci.example/1","workflow":"","startedAt":"c1","completedAt":"u1"},
    {"name":"ci/ok","bucket":"pass","link":"","workflow":"","startedAt":"c2","completedAt":"u2"},
    {"name":"ci/wait","bucket":"pending","link":"","workflow":"","startedAt":"","completedAt":""},
    {"name":"ci/bad","bucket":"fail","link":"","workflow":"","startedAt":"","completedAt":""}
  ])")) << got.dump(1);
  // Key order is checked on its own by walking the object. This relies on Json keeping insertion
  // order; sorted keys would start with "bucket".
  std::vector<std::string> keys;
  for (auto& [k, v] : got[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "bucket", "link", "workflow", "startedAt", "completedAt", "timeout"}))
      << "the time-out is the seventh key";
  // Run 100 has a check run, so its jobs are never counted; only 102's are.
  EXPECT_EQ(gh.endpoints(),
            (std::vector<std::string>{base + "/commits/" + sha + "/check-runs", base + "/check-runs/12/annotations",
                                      base + "/actions/runs?head_sha=" + sha + "&per_page=100",
                                      base + "/actions/runs/102/jobs?per_page=1", base + "/commits/" + sha + "/status"}));
  // Without `--paginate` only the first page of check runs would be read, and `--slurp` joins the
  // pages into one parseable array.
  EXPECT_EQ(gh.calls().front(), "api --allow-escape-sequences " + base + "/commits/" + sha + "/check-runs --paginate --slurp");
}

TEST_F(Checks, ACancelledRunWithoutATimeoutAnnotationStaysCancel) {
  // The annotation has the failure level but says nothing of a time limit, so the level alone must
  // not turn the row into a failure.
  gh.answer(base + "/check-runs/12/annotations", R"([{"annotation_level":"failure","message":"cancelled by hand"}])");
  auto rows = read_checks_rows(gh.program(), t::tree(), sha);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[1]["bucket"], "cancel");
  EXPECT_FALSE((*rows)[1].contains("timeout"));
  // The annotations only refine a bucket, so losing them must leave the row at "cancel" instead of
  // failing the read as a failed pass would.
  gh.fail(base + "/check-runs/12/annotations", "HTTP 502");
  rows = read_checks_rows(gh.program(), t::tree(), sha);
  ASSERT_TRUE(rows) << "a failed annotations read is no time-out: " << rows.error();
  EXPECT_EQ((*rows)[1]["bucket"], "cancel");
}

TEST_F(Checks, AnyPassFailingFailsTheWholeRead) {
  // `fail` selects how `body` is used: as the error text of a failing `gh`, or as the output of a
  // successful one. `error` is only a prefix, because the parser's own wording follows the
  // "unparseable" messages.
  struct Case {
    std::string endpoint, body;
    bool fail;
    std::string error;
  };
  const std::string runs = base + "/actions/runs?head_sha=" + sha + "&per_page=100";
  const Case cases[] = {
      {base + "/commits/" + sha + "/check-runs", "HTTP 500", true,
       "gh api " + base + "/commits/" + sha + "/check-runs failed: HTTP 500"},
      {base + "/commits/" + sha + "/check-runs", "[{", false,
       "gh api " + base + "/commits/" + sha + "/check-runs returned unparseable pages: "},
      {runs, "rate limited", true, "gh api " + runs + " failed: rate limited"},
      {base + "/actions/runs/102/jobs?per_page=1", "{", false, "the jobs read for run 102 was unparseable: "},
      {base + "/actions/runs/102/jobs?per_page=1", R"({"jobs":[]})", false,
       "the jobs read for run 102 carried no total_count"},
      {base + "/commits/" + sha + "/status", "nope", false, "the status read was unparseable: "},
      {base + "/commits/" + sha + "/status", R"({"statuses":{}})", false, "the status read carried malformed statuses"},
      {base + "/commits/" + sha + "/status", R"([])", false, "the status read carried malformed statuses"},
  };
  for (const auto& c : cases) {
    // Each case spoils one endpoint, so the whole set is registered anew first. Otherwise the
    // broken check-runs answer of the first cases would end every later read before it got to its
    // own endpoint.
    SetUp();
    if (c.fail) gh.fail(c.endpoint, c.body);
    else gh.answer(c.endpoint, c.body);
    auto rows = read_checks_rows(gh.program(), t::tree(), sha);
    ASSERT_FALSE(rows) << c.endpoint;
    EXPECT_TRUE(rows.error().starts_with(c.error)) << rows.error();
  }
}

TEST_F(Checks, OnlyAFullShaGoesIntoAPathAndNoChecksAtAllIsAnErrorOfReadChecks) {
  // In turn: too short, one digit too long, the right length with a non-hex letter, and text that
  // would lead the REST path elsewhere.
  for (const std::string& bad : {std::string("abc"), testing::sha_of('a') + "0", std::string(39, 'a') + "g",
                                std::string("../../../user/keys?x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")}) {
    auto rows = read_checks_rows(gh.program(), t::tree(), bad);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "the check read needs a full commit sha, got " + bad);
  }
  // An empty log shows that the sha is checked before any `gh` call is made.
  EXPECT_TRUE(gh.calls().empty());

  // A second sha has endpoints of its own, so the answers for the fixture's `sha` stay intact for
  // the full read at the end.
  const std::string empty = testing::sha_of('B');
  gh.answer(base + "/commits/" + empty + "/check-runs", R"([{"total_count":0,"check_runs":[]}])");
  gh.answer(base + "/actions/runs?head_sha=" + empty + "&per_page=100", R"([{"workflow_runs":[]}])");
  gh.answer(base + "/commits/" + empty + "/status", R"({"statuses":[]})");
  auto rows = read_checks_rows(gh.program(), t::tree(), empty);
  ASSERT_TRUE(rows) << rows.error();
  // Empty rows are a success here, which lets in_flight fall back to the push stamp; only
  // read_checks turns them into an error.
  EXPECT_TRUE(rows->empty());
  auto listed = read_checks(gh.program(), t::tree(), empty);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "check-runs read named no checks");
  auto full = read_checks(gh.program(), t::tree(), sha);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->is_array());
  // Three check runs, one workflow run without jobs and four statuses make 8.
  EXPECT_EQ(full->size(), 8u);
}

TEST(RestBucket, StatusThenConclusion) {
  struct Case {
    const char* run;
    const char* bucket;
  };
  // A status other than completed wins even over a "success" conclusion, and a missing status
  // counts as pending. Once completed, a missing, null or unlisted conclusion falls to "fail", so
  // an unknown outcome is not taken for a pass.
  const Case cases[] = {
      {R"({"status":"queued","conclusion":"success"})", "pending"},
      {R"({"status":"in_progress"})", "pending"},
      {R"({})", "pending"},
      {R"({"status":"COMPLETED","conclusion":"SUCCESS"})", "pass"},
      {R"({"status":"completed","conclusion":"skipped"})", "skipping"},
      {R"({"status":"completed","conclusion":"neutral"})", "skipping"},
      {R"({"status":"completed","conclusion":"cancelled"})", "cancel"},
      {R"({"status":"completed","conclusion":"timed_out"})", "fail"},
      {R"({"status":"completed","conclusion":null})", "fail"},
      {R"({"status":"completed"})", "fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(rest_bucket(Json::parse(c.run)), c.bucket) << c.run;
}

TEST(JobId, TheJobOfARunLink) {
  struct Case {
    const char* link;
    std::optional<std::string> job;
  };
  // The query after the job id is dropped. The refused links lack a job, have a run id that is no
  // number, have only one segment before `actions`, or use another scheme.
  const Case cases[] = {
      {"https://github.com/o/r/actions/runs/12/job/34", "34"},
      {"http://ghe.example/o/r/actions/runs/12/job/34?pr=1", "34"},
      {"https://github.com/o/r/actions/runs/12", std::nullopt},
      {"https://github.com/o/r/actions/runs/x/job/34", std::nullopt},
      {"https://github.com/o/actions/runs/12/job/34", std::nullopt},
      {"ftp://github.com/o/r/actions/runs/12/job/34", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_id(c.link), c.job) << c.link;
  // The first id has 20 digits and exceeds the largest 64-bit value, 18446744073709551615. The
  // third link has an extra segment between repository and `actions`.
  auto rows = Json::parse(R"([{"link":"https://github.com/o/r/actions/runs/99999999999999999999/job/1"},
                              {"link":"https://github.com/o/r/actions/runs/12/job/34"},
                              {"link":"https://github.com/o/r/x/actions/runs/7"}])");
  EXPECT_EQ(pending_run_ids(std::vector<Json>(rows.begin(), rows.end())), (std::vector<std::uint64_t>{12}))
      << "an overflowing id is skipped, and the run must follow owner and repository";
}

TEST(PrMergeState, TheOpenPrsStateOrNothing) {
  testing::FakeGh gh(t::tree() / "gh");
  // In the branch "feat/a b" the slash becomes %2F and the space %20. The colon after the owner
  // placeholder stays as it is, being part of the filter's syntax.
  const std::string endpoint = "repos/{owner}/{repo}/pulls?state=open&head={owner}:feat%2Fa%20b&base=main";
  gh.answer(endpoint, R"([{"number":3,"mergeable_state":"behind"}])");
  EXPECT_EQ(pr_merge_state(gh.program(), t::tree(), "feat/a b"), "behind") << "the branch is percent-encoded";
  // No PR, an object instead of a list, a state that is no string, a missing state and unparseable
  // text all have to read as no state, not as an error.
  for (const char* body : {"[]", "{}", "[{\"mergeable_state\":3}]", "[{}]", "nope"}) {
    gh.answer(endpoint, body);
    EXPECT_EQ(pr_merge_state(gh.program(), t::tree(), "feat/a b"), std::nullopt) << body;
  }
  gh.fail(endpoint, "HTTP 500");
  EXPECT_EQ(pr_merge_state(gh.program(), t::tree(), "feat/a b"), std::nullopt);
}

TEST(ReadRemote, AGitThatCannotRunIsAFailedOutput) {
  // Nothing exists at this path, so the process cannot start at all, which is a different case
  // from a git that runs and exits with an error.
  const auto got = read_remote((t::tree() / "no-git").string(), t::tree(), {"log"});
  EXPECT_FALSE(got.success);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "compare read failed");
}

TEST_F(Checks, InFlightPendingRedAndTheStampGrace) {
  PushCtx ctx;
  ctx.gh_bin = gh.program();
  ctx.cwd = t::tree();
  ctx.stamps_dir = t::tree() / "stamps";
  const auto now = std::chrono::system_clock::now();
  // The result has two layers: `f` says whether the read worked, `*f` whether something is in
  // flight. An empty head is a successful read with no flight.
  auto f = in_flight(ctx, "feat", "", now);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f) << "no remote head, nothing in flight";
  EXPECT_TRUE(gh.calls().empty());

  // "build" is pending and "test" failed (its time-out): a red flight.
  f = in_flight(ctx, "feat", sha, now);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(*f);
  // "ci/wait" is pending too, but "build" comes first in row order and gives both the name and the
  // job id.
  EXPECT_EQ((*f)->check, "build");
  EXPECT_EQ((*f)->job, "13");
  // Run 100 is left out because its rows are settled, and "ci/wait" has no link to take a run
  // from.
  EXPECT_EQ((*f)->run_ids, (std::vector<std::uint64_t>{101}));
  EXPECT_TRUE((*f)->red);

  // Pending without a failure; a failed run superseded by a later pass is not red.
  gh.answer(base + "/commits/" + sha + "/status", R"({"statuses":[
      {"context":"ci/x","state":"failure","created_at":"2026-01-01T09:00:00Z"},
      {"context":"ci/x","state":"success","created_at":"2026-01-01T10:00:00Z"},
      {"context":"ci/y","state":"pending","target_url":"https://github.com/o/r/actions/runs/7"}]})");
  // With check runs and workflow runs emptied, the statuses alone decide from here on.
  gh.answer(base + "/commits/" + sha + "/check-runs", R"([{"check_runs":[]}])");
  gh.answer(base + "/actions/runs?head_sha=" + sha + "&per_page=100", R"([{"workflow_runs":[]}])");
  f = in_flight(ctx, "feat", sha, now);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->check, "ci/y");
  // The link ends at the run, so there is a run id to report but no job id.
  EXPECT_EQ((*f)->job, std::nullopt);
  EXPECT_EQ((*f)->run_ids, (std::vector<std::uint64_t>{7}));
  // "ci/x" failed at 09:00 and passed at 10:00; only the later row of a name counts towards `red`.
  EXPECT_FALSE((*f)->red);

  gh.answer(base + "/commits/" + sha + "/status", R"({"statuses":[{"context":"ci/x","state":"success"}]})");
  f = in_flight(ctx, "feat", sha, now);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f) << "all settled";

  // No rows at all: the stamp of the branch decides for two minutes.
  gh.answer(base + "/commits/" + sha + "/status", R"({"statuses":[]})");
  f = in_flight(ctx, "feat/x", sha, now);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f) << "no stamp";
  // The copy shares `stamps_dir` with `ctx`, so the stamp written through it is the one in_flight
  // finds. Only its working directory differs, pointing to a real repository that has `feat/x`
  // checked out.
  PushCtx writer = ctx;
  writer.cwd = t::tree() / "repo";
  std::filesystem::create_directories(writer.cwd);
  ASSERT_EQ(t::run({"/usr/bin/env", "git", "-C", writer.cwd.string(), "init", "-q", "-b", "feat/x"}).exit_code, 0);
  // The identity is passed with `-c` so that the commit works on a machine without a git
  // configuration.
  ASSERT_EQ(t::run({"/usr/bin/env", "git", "-C", writer.cwd.string(), "-c", "user.name=t", "-c", "user.email=t@t",
                    "commit", "-q", "--allow-empty", "-m", "one"})
                .exit_code,
            0);
  write_stamp(writer);
  // The slash of the branch is expected as an underscore, which keeps the stamp directly in
  // `stamps_dir` and not in a subdirectory.
  const auto stamp = ctx.stamps_dir / "feat_x.stamp";
  ASSERT_TRUE(std::filesystem::exists(stamp));
  // Ages are counted from the file's own modification time, since `now` was taken before the stamp
  // was written and would give ages that are slightly off.
  const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(stamp));
  struct Age {
    int secs;
    std::optional<std::string> check;
  };
  // The grace ends at exactly kStampGraceSecs: 119 seconds still counts, 120 does not. A stamp
  // five seconds in the future gives no flight either.
  for (const Age& a : {Age{30, "last push 30s ago, its run may not be registered yet"},
                       Age{119, "last push 119s ago, its run may not be registered yet"}, Age{120, std::nullopt},
                       Age{-5, std::nullopt}}) {
    // The file clock may tick in a different unit from the system clock, so the sum is cast to the
    // type in_flight takes.
    f = in_flight(ctx, "feat/x", sha, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                          written + std::chrono::seconds(a.secs)));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->has_value(), a.check.has_value()) << a.secs;
    if (a.check) {
      EXPECT_EQ((*f)->check, *a.check);
      EXPECT_FALSE((*f)->red);
      // No row stands behind a flight that rests on the stamp, so there is no run to name and no
      // failure to report.
      EXPECT_TRUE((*f)->run_ids.empty());
      EXPECT_EQ((*f)->job, std::nullopt);
    }
  }

  // A failed read must stay an error; taken as "no rows", it would look like a head with nothing
  // in flight.
  gh.fail(base + "/commits/" + sha + "/status", "HTTP 500");
  f = in_flight(ctx, "feat", sha, now);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "gh api " + base + "/commits/" + sha + "/status failed: HTTP 500");
}

}  // namespace
}  // namespace jiv::pr_push
