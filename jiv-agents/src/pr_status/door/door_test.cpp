/*
 * Exercises the door's shared readers and the `status-ci` operation against a real git checkout
 * and scripted `gh` replies, so slugs come from actual remotes while GitHub's side is fixed. An
 * answer is keyed by the exact words of the `gh` command, and registering the same words again
 * replaces what the next call gets. The checkout keeps its `origin` from step to step within a
 * test, so the cases that need none have to run before the remote is added. The call log in the
 * fake directory is what shows that a step asked `gh` nothing.
 */
#include "pr_status/door/door.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A real checkout with an origin remote, and the `gh` stand-in answering from fixtures.
struct Door : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(repo);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
    git({"init", "-q"});
  }
  void git(std::vector<std::string> args, const fs::path& in = {}) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", (in.empty() ? repo : in).string()});
    auto r = testing::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  // One line of `calls.jsonl` is one call; an absent file means no call yet and counts as 0.
  std::size_t gh_calls() const {
    if (!fs::exists(fake / "calls.jsonl")) return 0;
    const std::string log = testing::read_file(fake / "calls.jsonl");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST(DoorRequest, MembersAndTheirDefaults) {
  struct Case {
    const char* request;
    std::optional<std::uint64_t> pr;
    std::optional<std::string> sha;
    bool refresh;
  };
  // Only a non-negative JSON integer sets the PR: the string "12", -3 and 1.5 all leave it unset,
  // and pr_number() then gives 0. `sha` loses its surrounding blanks and is unset when nothing
  // remains or it is not a string. `refresh` takes a boolean only, so "yes" stays false, and an
  // array request yields the defaults.
  for (const auto& c : std::vector<Case>{
           {R"({"pr":12,"sha":"  abc \n","refresh":true,"cwd":"/x"})", 12, "abc", true},
           {R"({"pr":"12","sha":"   "})", std::nullopt, std::nullopt, false},
           {R"({"pr":-3,"refresh":"yes"})", std::nullopt, std::nullopt, false},
           {R"({"pr":1.5,"sha":7})", std::nullopt, std::nullopt, false},
           {R"([])", std::nullopt, std::nullopt, false},
       }) {
    auto r = cache::read_request(Json::parse(c.request));
    EXPECT_EQ(r.pr, c.pr) << c.request;
    EXPECT_EQ(r.pr_number(), c.pr.value_or(0)) << c.request;
    EXPECT_EQ(r.sha, c.sha) << c.request;
    EXPECT_EQ(r.refresh, c.refresh) << c.request;
  }
  EXPECT_EQ(cache::read_request(Json::parse(R"({"cwd":"/x"})")).cwd, "/x");
  EXPECT_EQ(cache::read_request(Json::parse(R"({"cwd":3})")).cwd, "");
}

TEST_F(Door, TheSlugOfTheOriginRemote) {
  EXPECT_EQ(cache::git_slug(repo), std::nullopt);  // no origin
  struct Case {
    std::string url;
    std::optional<std::string> slug;
  };
  // The HTTPS and SSH forms of one repository give the same slug with `.git` removed; another host
  // gives none. `remote add` refuses a name that exists, so each pass removes `origin` first,
  // ignoring the result because the first pass has nothing to remove.
  for (const auto& c : std::vector<Case>{{"https://github.com/acme/app.git", "acme/app"},
                                         {"git@github.com:acme/app.git", "acme/app"},
                                         {"https://git.example.com/acme/app.git", std::nullopt}}) {
    (void)testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "remove", "origin"});
    git({"remote", "add", "origin", c.url});
    EXPECT_EQ(cache::git_slug(repo), c.slug) << c.url;
  }
}

TEST_F(Door, TheHeadReadAndItsStates) {
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  struct Case {
    const char* pull;
    std::optional<std::string> state;
  };
  // A set `merged_at` makes a closed PR MERGED even with `merged` false, and a null one leaves it
  // CLOSED. The state word is matched in lower case, so "OPEN" becomes UNKNOWN rather than an
  // error. An empty head sha fails the read, marked here by no expected state.
  for (const auto& c : std::vector<Case>{
           {R"({"state":"open","head":{"sha":"abc"}})", "OPEN"},
           {R"({"state":"closed","merged":false,"merged_at":"2026-01-01T00:00:00Z","head":{"sha":"abc"}})", "MERGED"},
           {R"({"state":"closed","merged":false,"merged_at":null,"head":{"sha":"abc"}})", "CLOSED"},
           {R"({"state":"OPEN","head":{"sha":"abc"}})", "UNKNOWN"},
           {R"({"state":"open","head":{"sha":""}})", std::nullopt},
       }) {
    gh("api repos/o/r/pulls/3", c.pull);
    auto got = cache::read_head(probe, repo, "o/r", 3);
    if (!c.state) {
      ASSERT_FALSE(got) << c.pull;
      EXPECT_EQ(got.error().reason, "the PR read carried no head sha");
      continue;
    }
    ASSERT_TRUE(got) << c.pull << ": " << got.error().reason;
    EXPECT_EQ((*got)["state"], *c.state) << c.pull;
    EXPECT_EQ((*got)["head_sha"], "abc");
    EXPECT_EQ((*got)["pulls"], Json::parse(c.pull));
  }
  // A `gh` that exits 1 passes its stderr text into the reason; a reply that exits 0 but does not
  // parse gets a reason of its own. Only the start is compared, since more text may follow.
  gh("api repos/o/r/pulls/3", "", "gh: Not Found (HTTP 404)\n", 1);
  auto missing = cache::read_head(probe, repo, "o/r", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason.rfind("gh: Not Found (HTTP 404) | not found.", 0), 0u) << missing.error().reason;
  gh("api repos/o/r/pulls/3", "{torn");
  auto torn = cache::read_head(probe, repo, "o/r", 3);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().reason.rfind("unparseable PR read: ", 0), 0u);

  // Without an origin the counted read makes no call.
  const auto before = gh_calls();
  // The earlier reads of this test are already in the call log, so the count is compared with
  // `before` and not with 0.
  auto none = cache::head_read(repo, 3);
  EXPECT_FALSE(none.head);
  EXPECT_EQ(none.calls, 0u);
  EXPECT_EQ(gh_calls(), before);
  git({"remote", "add", "origin", "https://github.com/o/r.git"});
  gh("api repos/o/r/pulls/3", R"({"state":"open","head":{"sha":"abc"}})");
  auto counted = cache::head_read(repo, 3);
  ASSERT_TRUE(counted.head);
  // The count covers `gh` alone: finding the slug runs `git` and adds nothing to it.
  EXPECT_EQ(counted.calls, 1u);
}

TEST_F(Door, StatusCiPrintsTheRows) {
  auto ask = [&](Json req) {
    req["cwd"] = repo.string();
    return status_ci(req);
  };
  auto no_slug = ask(Json::object({{"pr", 4}}));
  EXPECT_EQ(no_slug.code, 1);
  EXPECT_EQ(no_slug.stderr_text, "status-ci: cannot resolve the repo slug from cwd\n");
  EXPECT_EQ(no_slug.stdout_text, "");
  git({"remote", "add", "origin", "git@github.com:o/r.git"});
  // No pr reads PR 0, which GitHub does not have.
  gh("api repos/o/r/pulls/0", "", "gh: Not Found (HTTP 404)\n", 1);
  auto zero = ask(Json::object());
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.stderr_text.rfind("status-ci: gh: Not Found (HTTP 404) | not found.", 0), 0u) << zero.stderr_text;

  gh("api repos/o/r/pulls/4", R"({"number":4,"state":"open","head":{"sha":"abc"}})");
  gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
     R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":"success","started_at":"t"}]})");
  gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");
  gh("api repos/o/r/commits/abc/status",
     R"({"statuses":[{"context":"jiv/review-coverage","state":"success","created_at":"c"}]})");
  auto all = ask(Json::object({{"pr", 4}}));
  EXPECT_EQ(all.code, 0) << all.stderr_text;
  // A check run keeps its conclusion as it came ("success") while a commit status shows its state
  // in upper case ("SUCCESS"); both fall in the bucket "pass". The check run's row comes first,
  // and the status row takes its `startedAt` from `created_at`.
  EXPECT_EQ(all.stdout_text,
            R"([{"name":"test","state":"success","bucket":"pass","startedAt":"t","workflow":""},)"
            R"({"name":"jiv/review-coverage","state":"SUCCESS","bucket":"pass","startedAt":"c","workflow":""}])" "\n");
  // With the check run gone, the coverage status is the one row left, so dropping it must print an
  // empty array with exit 0, not an error.
  gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1", R"({"total_count":0,"check_runs":[]})");
  auto dropped = ask(Json::object({{"pr", 4}, {"drop_coverage", true}}));
  EXPECT_EQ(dropped.code, 0) << dropped.stderr_text;
  EXPECT_EQ(dropped.stdout_text, "[]\n");
}

}  // namespace
}  // namespace jiv::pr_status
