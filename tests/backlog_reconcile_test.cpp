// `backlog reconcile` end to end through the built programs: the umbrella's
// `jiv backlog reconcile` reaches the pass in jiv-agents, in both spellings, and
// a whole-graph pass closes a node whose pull request merged outside the ship
// gate, with the gh stand-in answering; a merge its review gate never covered
// is handed to the gate-escape verb, which without a front end fails clearly
// and leaves the pass going.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog_support.h"
#include "graph/model/settings.h"
#include "home/paths/paths.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

struct BacklogReconcile : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(fake);
  }

  RunOptions opts() const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    o.env["GIT_SSH_COMMAND"] = fake_bin("github-ssh").string();
    // An empty optional unsets the variable instead of setting it to empty text, so a value in the
    // shell that runs the tests cannot leak in.
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["CLAUDECODE_SESSION_ID"] = std::nullopt;
    o.cwd = work;
    return o;
  }
  ProcResult seed_github(std::vector<std::string> words) const {
    words.insert(words.begin(), fake_bin("fake-github").string());
    return run(words, opts());
  }
};

// The joined form --node=ab-1 is answered with exit 2 and the usage text, which makes it a cheap
// probe: the text names jiv-agents, so the words must have crossed over from jiv, and no graph or
// repository has to be set up.
TEST_F(BacklogReconcile, TheUmbrellaReachesThePassInBothSpellings) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"backlog", "reconcile", "--node=ab-1"},
        std::vector<std::string>{"backlog", "admin", "reconcile", "--node=ab-1"}}) {
    std::vector<std::string> argv{bin("jiv").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = run(argv, opts());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err,
              "usage: jiv-agents backlog reconcile [--dry-run|-N] [--node ID] [--json|-J] [--pr-number N] "
              "[--repo owner/repo]\n");
  }
}

TEST_F(BacklogReconcile, AWholeGraphPassClosesAWebMergedNode) {
  ASSERT_EQ(seed_github({"repo", "o/r"}).exit_code, 0);
  const fs::path co = tree() / "co";
  ASSERT_EQ(seed_github({"clone", "o/r", co.string()}).exit_code, 0);
  RunOptions in_co = opts();
  in_co.cwd = co;
  // Git refuses to commit without an identity, and the test's environment may have none.
  in_co.env["GIT_AUTHOR_NAME"] = in_co.env["GIT_COMMITTER_NAME"] = "t";
  in_co.env["GIT_AUTHOR_EMAIL"] = in_co.env["GIT_COMMITTER_EMAIL"] = "t@example.invalid";
  ASSERT_EQ(run({"/bin/sh", "-c",
                 "git checkout -q -b b && echo x > f && git add f && git commit -qm w && git push -q origin b"},
                in_co)
                .exit_code,
            0);
  ASSERT_EQ(seed_github({"pr", "open", "o/r", "--head", "b"}).exit_code, 0);
  ASSERT_EQ(seed_github({"pr", "merge", "o/r", "1"}).exit_code, 0);
  // Number 1 is the pull request merged just above. The row has no completed_at of its own, so one
  // found later was written by the pass.
  backlog_support::seed({Json{{"id", "ab-00000001"},
                              {"title", "shipped by hand"},
                              {"status", "open"},
                              {"pr_number", 1},
                              {"pr_url", "https://github.com/o/r/pull/1"},
                              {"cwd", co.string()}}});

  // This runs from the fixture's work directory, not from the clone, so the node's own fields have
  // to lead the pass to the repository.
  auto r = run({bin("jiv").string(), "backlog", "reconcile", "--json"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With exceptions turned off, output that is not JSON becomes a discarded value, and the test
  // fails with that output shown instead of throwing.
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_EQ(doc["closed"].size(), 1u);
  EXPECT_EQ(doc["closed"][0]["node_id"], "ab-00000001");
  // Reading the stored row back proves that the close was saved and not just printed.
  Json row = backlog_support::stored("ab-00000001");
  EXPECT_FALSE(row["completed_at"].is_null());
  EXPECT_EQ(row["merge_status"], "merged");
}

TEST_F(BacklogReconcile, AGateEscapeWithoutAFrontEndFailsClearlyAndThePassGoesOn) {
  ASSERT_EQ(seed_github({"repo", "o/r"}).exit_code, 0);
  const fs::path co = tree() / "co";
  ASSERT_EQ(seed_github({"clone", "o/r", co.string()}).exit_code, 0);
  RunOptions in_co = opts();
  in_co.cwd = co;
  in_co.env["GIT_AUTHOR_NAME"] = in_co.env["GIT_COMMITTER_NAME"] = "t";
  in_co.env["GIT_AUTHOR_EMAIL"] = in_co.env["GIT_COMMITTER_EMAIL"] = "t@example.invalid";
  ASSERT_EQ(run({"/bin/sh", "-c",
                 "git checkout -q -b b && echo x > f && git add f && git commit -qm w && git push -q origin b"},
                in_co)
                .exit_code,
            0);
  ASSERT_EQ(seed_github({"pr", "open", "o/r", "--head", "b"}).exit_code, 0);
  ASSERT_EQ(seed_github({"pr", "merge", "o/r", "1"}).exit_code, 0);
  backlog_support::seed({Json{{"id", "ab-00000001"},
                              {"title", "merged past its review"},
                              {"status", "open"},
                              {"pr_number", 1},
                              {"pr_url", "https://github.com/o/r/pull/1"},
                              {"cwd", co.string()}}});
  // This event is what sets the case apart from the previous test: the same merge of pull request
  // 1, now recorded as not covered by a review.
  write_file(paths::events_path(co),
             R"({"ts":"2026-01-01T00:00:00Z","type":"review_coverage","data":{"pr":1,"coverage":"uncovered"}})"
             "\n");
  // gh alone on the search path: no front end anywhere jiv looks for one.
  const fs::path gh_only = tree() / "gh-only";
  fs::create_directories(gh_only);
  fs::create_symlink(fake_bin("gh"), gh_only / "gh");
  RunOptions o = opts();
  // The fixture names a front end outright through JIV_PY, so narrowing the search path would not
  // be enough by itself.
  o.env["JIV_PY"] = std::nullopt;
  o.env["PATH"] = gh_only.string() + ":/usr/bin:/bin";

  auto r = run({bin("jiv").string(), "backlog", "reconcile", "--json"}, o);
  // The failed hand-over shows up on standard error alone: the exit status stays 0 and standard
  // output is still one JSON document.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("needs the Python front end (jiv-py), which is not installed"), std::string::npos) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_EQ(doc["closed"].size(), 1u);
  EXPECT_FALSE(backlog_support::stored("ab-00000001")["completed_at"].is_null());
}

}  // namespace
}  // namespace jiv::testing
