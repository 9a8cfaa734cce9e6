/*
 * Checks the lane decision on real checkouts, with a fake `gh` that serves file pages from disk
 * and logs its calls. A test writes the pages for a PR number, then asks for the lane; different
 * PR numbers keep cases apart in the shared directory. The log shows which pages were requested,
 * or that none were.
 */
#include "pr_status/reviews/review_lane.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"

namespace jiv::pr_status::reviews {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A real checkout with a GitHub origin, and the `gh` stand-in answering the file pages.
struct ReviewLane : ::testing::Test {
  // Holds the page fixtures under "gh" and the call log, calls.jsonl.
  fs::path fake = testing::tree() / "fake";
  // Set in SetUp and kept as a member, so the changed environment lasts for the whole test.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
  }
  fs::path checkout(const std::string& name, const std::string& toml = "", bool origin = true) {
    fs::path r = testing::tree() / name;
    fs::create_directories(r);
    auto init = testing::run({"/usr/bin/git", "-C", r.string(), "init", "-q"});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    if (origin) (void)testing::run({"/usr/bin/git", "-C", r.string(), "remote", "add", "origin", "https://github.com/o/r.git"});
    if (!toml.empty()) testing::write_file(r / ".jiv" / "config.toml", toml);
    return r;
  }
  void files(int pr, int page, const Json& names) {
    Json doc = Json::array();
    for (const auto& n : names) doc.push_back(Json::object({{"filename", n}}));
    // The fixture is named after the command line, with "%" in place of "/", which a file name
    // cannot contain. It must match the arguments that review_lane builds, including the page size
    // of 100.
    std::string key = "api repos%o%r%pulls%" + std::to_string(pr) + "%files?per_page=100&page=" + std::to_string(page);
    testing::write_file(fake / "gh" / (key + ".out"), doc.dump());
  }
};

TEST_F(ReviewLane, DocumentationAndCodeNames) {
  const fs::path repo = checkout("repo");
  struct Case {
    int pr;
    Json names;
    bool code;
  };
  // PR 2 is trimmed and then loses its "./", leaving "docs/a.md". PR 5 is left with an empty name,
  // and PR 4 fails because ".MD" is not ".md".
  for (const auto& c : std::vector<Case>{
           {1, Json::array({"README.md", "docs/guide.txt"}), false},
           {2, Json::array({"README.md", " ./docs/a.md "}), false},
           {3, Json::array({"README.md", "src/lib.c"}), true},
           {4, Json::array({"NOTES.MD"}), true},
           {5, Json::array({"./"}), true},
           {6, Json::array(), true},
           {7, Json::array({7, nullptr}), true},  // no text names: no files
       }) {
    files(c.pr, 1, c.names);
    EXPECT_EQ(review_lane(repo, c.pr), c.code) << c.pr;
  }
  // An unreadable listing takes the code lane.
  testing::write_file(fake / "gh" / "api repos%o%r%pulls%8%files?per_page=100&page=1.out", "{}");
  EXPECT_TRUE(review_lane(repo, 8));
  EXPECT_TRUE(review_lane(repo, 9));  // no fixture: gh fails
}

TEST_F(ReviewLane, PagesUpToTheTenth) {
  const fs::path repo = checkout("repo");
  Json full = Json::array();
  for (int i = 0; i < 100; ++i) full.push_back("docs/p" + std::to_string(i) + ".md");
  files(20, 1, full);
  // One entry is fewer than 100, so reading stops here with 101 documentation names.
  files(20, 2, Json::array({"docs/last.md"}));
  EXPECT_FALSE(review_lane(repo, 20));
  // A full tenth page leaves files unread: the code lane.
  for (int p = 1; p <= 10; ++p) files(21, p, full);
  EXPECT_TRUE(review_lane(repo, 21));
  // The limit must hold before the request, so page eleven may not even be asked for.
  EXPECT_EQ(testing::read_file(fake / "calls.jsonl").find("pulls/21/files?per_page=100&page=11"), std::string::npos);
}

TEST_F(ReviewLane, TheRepositorysSettingsAndOrigin) {
  // This PR changes only documentation, so the code lane below can only come from the missing
  // origin or the named reviewer.
  files(30, 1, Json::array({"README.md"}));
  EXPECT_TRUE(review_lane(checkout("no-origin", "", false), 30));
  // Turning self review off holds only with the operator's live opt-out claim.
  const fs::path off = checkout("self-off", "[review]\nself_review_required = false\n");
  EXPECT_TRUE(review_lane(off, 31));  // without the claim: the listing (none here) decides
  claims::AcquireOpts opts;
  opts.identity = claims::Identity{};
  auto held = claim_store::acquire("config-optout:review.self_review_required", "operator", opts, nullptr);
  ASSERT_TRUE(held) << held.error();
  const auto calls_before = testing::read_file(fake / "calls.jsonl").size();
  // The same PR took the code lane a moment ago because its listing failed. Now the claim is held,
  // so the answer comes before any listing.
  EXPECT_FALSE(review_lane(off, 31));
  // An unchanged log length means that `gh` was not called.
  EXPECT_EQ(testing::read_file(fake / "calls.jsonl").size(), calls_before) << "no listing is read";
  EXPECT_TRUE(review_lane(checkout("named", "[review]\nself_review_required = false\nreviewers = [\"alice\"]\n"), 30));
}

}  // namespace
}  // namespace jiv::pr_status::reviews
