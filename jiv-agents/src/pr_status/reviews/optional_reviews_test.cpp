#include "pr_status/reviews/optional_reviews.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"

namespace jiv::pr_status::reviews {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `jiv` stand-in runs the GraphQL verb's words as `gh`; here `gh` is a
// script that answers the PR view and each thread page (by its cursor) from
// files, and logs every call.
struct OptionalReviews : ::testing::Test {
  fs::path answers = testing::tree() / "answers";
  fs::path repo = testing::tree() / "repo";
  // Held by the fixture so that the environment still applies when the test body runs.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(repo);
    const fs::path bin = testing::tree() / "bin";
    // A `pr` call gets the file "view"; other calls get "page-first", or "page-X" when an argument
    // is cursor=X. A file that does not exist makes the script exit 1, which is how a test
    // produces a failing call.
    testing::write_file(bin / "gh",
                        "#!/bin/sh\n"
                        "echo \"$*\" >> \"" + (testing::tree() / "gh.log").string() + "\"\n"
                        "d=\"" + answers.string() + "\"\n"
                        "if [ \"$1\" = pr ]; then f=\"$d/view\"; else\n"
                        "  f=\"$d/page-first\"\n"
                        "  for a; do case \"$a\" in cursor=*) f=\"$d/page-${a#cursor=}\";; esac; done\n"
                        "fi\n"
                        "[ -f \"$f\" ] || exit 1\n"
                        "cat \"$f\"\n");
    // The written file needs the execute permission before it can be started as a command.
    fs::permissions(bin / "gh", fs::perms::owner_all);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
        {"JIV_BIN", testing::fake_bin("jiv").string()}});
  }
  void answer(const std::string& name, const std::string& body) { testing::write_file(answers / name, body); }
  // Wraps thread nodes in the shape of a GraphQL reply. Paging goes on only with `more` set and a
  // cursor given, and the cursor must match the name of the next "page-" file.
  static std::string page(const std::string& nodes, bool more = false, const std::string& cursor = "") {
    return R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":)" +
           std::string(more ? "true" : "false") + R"(,"endCursor":")" + cursor + R"("},"nodes":[)" + nodes + "]}}}}}";
  }
  static std::string thread(const std::string& login, bool resolved, bool outdated) {
    return R"({"isResolved":)" + std::string(resolved ? "true" : "false") + R"(,"isOutdated":)" +
           std::string(outdated ? "true" : "false") + R"(,"comments":{"nodes":[{"author":{"login":")" + login +
           R"("}}]}})";
  }
  // The script logs its arguments on one line per call, so the newlines count the calls.
  std::size_t calls() const {
    const std::string log = testing::read_file(testing::tree() / "gh.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(OptionalReviews, BotsFoldedAcrossCaseWithTheirThreads) {
  // The two spellings of the first bot must share a record. It shows the first spelling, and its
  // empty second state must not erase COMMENTED, while the other bot's later state does replace
  // its earlier one.
  answer("view", R"({"url":"https://github.com/acme/app/pull/4","reviews":[
      {"author":{"login":"Gemini-Code-Assist[BOT]"},"state":"COMMENTED"},
      {"author":{"login":"gemini-code-assist[bot]"},"state":""},
      {"author":{"login":"alice"},"state":"APPROVED"},
      {"author":{"login":"chatgpt-codex-connector[bot]"},"state":"COMMENTED"},
      {"author":{"login":"chatgpt-codex-connector[bot]"},"state":"CHANGES_REQUESTED"}]})");
  // Over both pages the bot opened three threads, giving inline_count 3: one open, one resolved
  // and outdated, one resolved and unchanged. Hence each total is 1, and the outdated thread is in
  // neither. The open thread of alice, who is no configured bot, is not counted.
  answer("page-first", page(thread("gemini-code-assist[bot]", false, false) + "," +
                                thread("gemini-code-assist[bot]", true, true) + "," + thread("alice", false, false),
                            true, "c2"));
  answer("page-c2", page(thread("gemini-code-assist[bot]", true, false)));
  Json got = optional_reviews(repo, 4);
  // The capital G sorts before the small c, because authors are ordered by bytes.
  EXPECT_EQ(got.dump(), Json::parse(R"({"optional_reviews":[
      {"author":"Gemini-Code-Assist","state":"COMMENTED","inline_count":3},
      {"author":"chatgpt-codex-connector","state":"CHANGES_REQUESTED","inline_count":0}],
      "optional_reviews_unresolved":1,"optional_reviews_resolved_unchanged":1})").dump());
  // One call for the view and one for each of the two pages.
  EXPECT_EQ(calls(), 3u);
  // The thread query named the repository of the PR's address, the cursor on the second page.
  const std::string log = testing::read_file(testing::tree() / "gh.log");
  // The line break right after number=4 shows that the first page was asked for without a cursor.
  EXPECT_NE(log.find("-f owner=acme -f name=app -F number=4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-F number=4 -f cursor=c2"), std::string::npos) << log;
}

TEST_F(OptionalReviews, WhatMakesTheAnswerUnknown) {
  const std::string view = R"({"url":"https://github.com/acme/app/pull/4","reviews":[]})";
  struct Case {
    std::string name, view, first;
  };
  // Each case spoils one thing and leaves the rest usable, so the unknown form can be traced to
  // that one cause. In the second, the address has an owner but no repository part.
  for (const auto& c : std::vector<Case>{
           {"a view that is no object", "[]", page("")},
           {"an address naming no repository", R"({"url":"https://github.com/acme","reviews":[]})", page("")},
           {"GraphQL errors beside data", view,
            R"({"errors":[{"message":"x"}],"data":{"repository":{"pullRequest":{"reviewThreads":{"nodes":[]}}}}})"},
           {"no pull request", view, R"({"data":{"repository":{"pullRequest":null}}})"},
           {"a thread without boolean flags", view, page(R"({"isResolved":"yes","isOutdated":false})")},
           {"a page that is not JSON", view, "nope"},
       }) {
    answer("view", c.view);
    answer("page-first", c.first);
    EXPECT_EQ(optional_reviews(repo, 4), reviews_unknown()) << c.name;
  }
  // Without this file the script exits 1, which covers a failing command rather than a bad answer.
  fs::remove(answers / "view");
  EXPECT_EQ(optional_reviews(repo, 4), reviews_unknown());
}

TEST_F(OptionalReviews, NoNamesMatchingGivesAnEmptyList) {
  // Emptying the list holds only with the operator's live opt-out claim.
  testing::write_file(repo / ".jiv" / "config.toml", "[review]\noptional_apps = []\n");
  claims::AcquireOpts opts;
  opts.identity = claims::Identity{};
  auto held = claim_store::acquire("config-optout:review.optional_apps", "operator", opts, nullptr);
  ASSERT_TRUE(held) << held.error();
  // The repeated ".git" ending is stripped down to acme/app, so the address still names a
  // repository and the read goes on to the threads.
  answer("view", R"({"url":"https://github.com/acme/app.git.git/pull/4","reviews":[{"author":{"login":"gemini-code-assist[bot]"}}]})");
  answer("page-first", page(thread("gemini-code-assist[bot]", false, false)));
  // With no names to match, the result is an empty list and counts of 0, not the unknown form with
  // its nulls: the read itself succeeded.
  EXPECT_EQ(optional_reviews(repo, 4).dump(),
            R"({"optional_reviews":[],"optional_reviews_unresolved":0,"optional_reviews_resolved_unchanged":0})");
}

TEST_F(OptionalReviews, FiftyPagesAtMost) {
  answer("view", R"({"url":"https://github.com/acme/app/pull/4","reviews":[]})");
  answer("page-first", page(thread("x", false, false), true, "p1"));
  // Each page points to the next, up to "p60", which has no file. Reading on without the limit
  // would reach it, fail and give the unknown form, so the empty list below also shows that the
  // limit ended the paging.
  for (int p = 1; p < 60; ++p)
    answer("page-p" + std::to_string(p), page(thread("x", false, false), true, "p" + std::to_string(p + 1)));
  EXPECT_EQ(optional_reviews(repo, 4)["optional_reviews"], Json::array());
  // The fifty are "page-first" and p1 to p49.
  EXPECT_EQ(calls(), 51u);  // the view and fifty pages
}

TEST(ReviewerNames, MatchingAndTheBotSuffix) {
  // Part of the login is enough, in any letter case, but an empty name must not match everything.
  EXPECT_TRUE(reviewer_matches("lint-review-app[bot]", {"lint"}));
  EXPECT_TRUE(reviewer_matches("lint-review-app[bot]", {"Lint-Review"}));
  EXPECT_FALSE(reviewer_matches("lint-review-app[bot]", {"", "gemini"}));
  EXPECT_FALSE(reviewer_matches("", {"x"}));
  EXPECT_FALSE(reviewer_matches("x[bot]", {"[bot]"}));  // the suffix is removed before matching
  EXPECT_EQ(strip_bot("Gemini[BOT]"), "Gemini");
  // A login of exactly the five suffix characters is stripped to nothing, while "robot" stays
  // whole because the brackets belong to the suffix.
  EXPECT_EQ(strip_bot("[bot]"), "");
  EXPECT_EQ(strip_bot("robot"), "robot");
}

}  // namespace
}  // namespace jiv::pr_status::reviews
