// The PR status through `jiv-agents authorized-merge` end to end: the payload
// read from standard input, the status read's payload, notes and budget line,
// processes that miss the same status together computing it once, and a merge
// request whose PR facts cannot be read answered unknown, or a bad one refused.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a repository with a GitHub origin, and canned `gh` answers for pull request 7,
// which is merged and has one successful check.
struct PrStatusDoor : ::testing::Test {
  fs::path repo = tree() / "repo";
  fs::path fake = tree() / "fake";

  void SetUp() override {
    fs::create_directories(repo);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                          std::vector<std::string>{"remote", "add", "origin", "git@github.com:o/r.git"}}) {
      // Puts the program and `-C <repo>` before the words, giving `/usr/bin/git -C <repo> init
      // -q`. The repository has to exist before `remote add`, so the order of the list matters.
      args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
      ASSERT_EQ(run(args).exit_code, 0);
    }
    // The head `abc` in this answer links it to the next three, whose keys contain that hash.
    // Changing one means changing all four.
    gh("api repos/o/r/pulls/7", R"({"number":7,"state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z",
                                    "head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},"html_url":"u","body":"b"})");
    gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
       R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":"success"}]})");
    gh("api repos/o/r/commits/abc/status", R"({"statuses":[]})");
    gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");
  }
  void gh(std::string words, const std::string& out) {
    gh_answer(fake, std::move(words), out);
  }
  // Starts a fresh process on each call. The cache directory lies in the test's own tree, so calls
  // within one test can share a stored status.
  ProcResult verb(const std::string& input) const {
    RunOptions o;
    o.env = {{"PATH", fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
             {"JIV_FAKE_DIR", fake.string()},
             {"JIV_PR_STATUS_CACHE_DIR", (tree() / "cache").string()}};
    o.cwd = repo;
    o.input = input;
    return run({bin("jiv-agents").string(), "authorized-merge"}, o);
  }
  std::string read_payload() const { return R"({"op":"status-read","cwd":")" + repo.string() + R"(","pr":7})"; }
};

TEST_F(PrStatusDoor, AStatusReadFromStandardInputPrintsThePayloadAndItsNotes) {
  auto r = verb(read_payload());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto payload = json::parse(r.out);
  // The verdict and the readiness are separate: the checks make it green although the pull request
  // cannot be merged again.
  EXPECT_EQ(payload["verdict"], "green");
  EXPECT_EQ(payload["head"], "abc");
  // The merge preview walked: a merged PR has nothing left to merge.
  EXPECT_EQ(payload["ready"], false);
  EXPECT_EQ(payload["ready_blockers"], json::array({"pr_terminal"}));
  EXPECT_EQ(payload["merge_decision"]["outcome"], "held");
  // The notes on stderr start with the pull request's number, while stdout holds only the JSON
  // payload.
  EXPECT_EQ(r.err.substr(0, 2), "7 ");
  EXPECT_NE(r.err.find("\nnote: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" gh call(s) this invocation, fleet budget "), std::string::npos) << r.err;
}

TEST_F(PrStatusDoor, EightProcessesMissingTheSameStatusComputeItOnce) {
  std::vector<std::future<ProcResult>> runs;
  // `std::launch::async` gives each call its own thread. Deferred calls would run one after
  // another inside `get()`, and the processes would never compete for the same missing entry.
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [this] { return verb(read_payload()); }));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["verdict"], "green");
  }
  const std::string log = read_file(fake / "calls.jsonl");
  std::size_t reads = 0;
  // Counts the logged requests for check runs, stepping one character past each match so that the
  // search moves on. One hit for eight green answers means that seven processes took a result they
  // did not compute.
  for (std::size_t at = 0; (at = log.find("check-runs", at)) != std::string::npos; ++at) ++reads;
  EXPECT_EQ(reads, 1u) << log;
}

TEST_F(PrStatusDoor, AMergeRequestIsAnsweredUnknownAndABadPayloadRefused) {
  // Not being able to decide is an answer here, so the exit status stays 0 and the caller has to
  // read `outcome`.
  auto r = verb(R"({"cwd":")" + repo.string() + R"(","effect":"merge","pr":7})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(json::parse(r.out)["outcome"], "unknown");
  r = verb("{not json");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("authorized-merge: bad payload: ", 0), 0u) << r.err;
  // This payload is valid JSON but has neither `op` nor `effect`, so it passes the parser and is
  // refused by the next check, also with exit 2 and an empty stdout.
  r = verb(R"({"cwd":")" + repo.string() + R"(","pr":7})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "authorized-merge: payload needs effect merge|arm|preview\n");
}

}  // namespace
}  // namespace jiv::testing
