/*
 * Runs the GitHub readers against a fake `gh` shell script, so that argument building, exit codes,
 * JSON parsing, error kinds and caching are tested together without a network. A case writes
 * canned answers into the test tree, calls a reader, then checks the value or error and often how
 * many times `gh` ran. The script, its answers, its argument log and the cached merged states
 * share that tree, so a case that rereads one pull request in a new state must clear the cache
 * first.
 */
#include "backlog/merge_state/merge_state.h"

#include <gtest/gtest.h>

#include "backlog/merge_state/repo_slug.h"
#include "base/testkit/test_env.h"
#include "github/facts_cache/facts_cache.h"

namespace jiv::backlog::merge_state {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A `gh` on PATH that logs each run's arguments and answers from files named by
// its last argument (every "/", "?", "&" and "=" written as "_").
class GhScript : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = t::tree() / "bin";
    // An answer file that is absent is skipped, so a path with no answer prints nothing and
    // succeeds. The closing `exit 0` is needed: without it the script would end with the status of
    // the last failed `[ -f ]` test.
    t::write_file(bin_ / "gh",
                  "#!/bin/sh\n"
                  "echo \"$*\" >> \"" + (t::tree() / "argv.log").string() + "\"\n"
                  "for a; do last=$a; done\n"
                  "key=$(printf '%s' \"$last\" | tr '/?&=' '____')\n"
                  "d=\"" + (t::tree() / "answers").string() + "\"\n"
                  "[ -f \"$d/$key.sleep\" ] && sleep \"$(cat \"$d/$key.sleep\")\"\n"
                  "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
                  "[ -f \"$d/$key.err\" ] && cat \"$d/$key.err\" >&2\n"
                  "[ -f \"$d/$key.exit\" ] && exit \"$(cat \"$d/$key.exit\")\"\n"
                  "exit 0\n");
    // Without the execute bit the script could not be started through PATH.
    fs::permissions(bin_ / "gh", fs::perms::owner_all);
    // The script's directory comes first to shadow an installed `gh`; the system directories stay
    // because the script itself calls `tr`, `cat` and `sleep`.
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"PATH", bin_.string() + ":/usr/bin:/bin"}});
  }
  // Must map the same four characters as the script's `tr`, or answers land under names the script
  // never looks up. For example `repos/o/r/pulls/4/files?per_page=100&page=1` becomes
  // `repos_o_r_pulls_4_files_per_page_100_page_1`.
  static std::string key(std::string path) {
    for (char& c : path)
      if (c == '/' || c == '?' || c == '&' || c == '=') c = '_';
    return path;
  }
  void answer(const std::string& path, const std::string& out, const std::string& err = "", int exit = 0) {
    fs::path d = t::tree() / "answers";
    // A later answer for the same path would otherwise inherit the stderr text or exit code of an
    // earlier one; the `.out` file needs no removal because it is rewritten each time.
    for (const char* ext : {".err", ".exit"}) fs::remove(d / (key(path) + ext));
    t::write_file(d / (key(path) + ".out"), out);
    if (!err.empty()) t::write_file(d / (key(path) + ".err"), err);
    if (exit) t::write_file(d / (key(path) + ".exit"), std::to_string(exit));
  }
  // A merged state is cached once read: a case that reads the same pull request
  // in another state starts without the row.
  static void forget_cache() {
    if (auto root = gh_cache::rows_root(t::tree())) fs::remove_all(*root);
  }
  // The script logs one line per run, so the newline count is the number of runs since the test
  // began; no log means no run at all.
  int calls() const {
    if (!fs::exists(t::tree() / "argv.log")) return 0;
    std::string log = t::read_file(t::tree() / "argv.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // Builds a JSON array of `n` rows: `files_page(0, 2)` gives
  // `[{"filename":"f0"},{"filename":"f1"}]`.
  static std::string files_page(int from, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("{\"filename\":\"f") + std::to_string(from + i) + "\"}";
    return s + "]";
  }

  fs::path bin_;
  // Filled in SetUp, since PATH needs `bin_`, and kept as a member so that it is still in force in
  // the test body.
  std::optional<t::EnvScope> env_;
};

TEST_F(GhScript, MergeStateOfTheRestAnswer) {
  struct Case {
    const char* answer;
    const char* state;  // empty: fails
    const char* error;
  } cases[] = {
      {R"({"merged":true,"html_url":"https://github.com/o/r/pull/4","merged_at":"2026-01-01T00:00:00Z",
           "merge_commit_sha":"abc"})", "MERGED", ""},
      {R"({"merged":false,"state":"open","html_url":""})", "OPEN", ""},
      {R"({"state":"closed"})", "CLOSED", ""},
      {R"({"state":"locked"})", "", R"(REST PR info reader returned malformed state "LOCKED")"},
      {R"({"merged":false})", "", "REST PR info reader omitted required PR number or state"},
  };
  for (const auto& c : cases) {
    // The first case is merged and would be served from the cache to the cases after it.
    forget_cache();
    answer("repos/o/r/pulls/4", c.answer);
    auto got = query_pr_merge_state(4, std::string("o/r"), t::tree(), false);
    if (*c.state) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->state, c.state);
      EXPECT_EQ(got->pr, 4);
      EXPECT_FALSE(got->files_truncated);
    } else {
      ASSERT_FALSE(got);
      // The state is upper-cased before it is checked, which is why "locked" is reported as
      // "LOCKED".
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, "malformed");
    }
  }
  forget_cache();
  answer("repos/o/r/pulls/4", R"({"merged":true,"html_url":"https://github.com/o/r/pull/4","merged_at":"t",
                                  "merge_commit_sha":"abc"})");
  auto got = query_pr_merge_state(4, std::string("o/r"), t::tree(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "https://github.com/o/r/pull/4");
  EXPECT_EQ(got->merged_at, "t");
  EXPECT_EQ(got->merge_sha, "abc");
  forget_cache();
  answer("repos/o/r/pulls/4", R"({"state":"open","html_url":""})");
  got = query_pr_merge_state(4, std::string("o/r"), t::tree(), false);
  ASSERT_TRUE(got);
  // An empty `html_url` is read as no URL, not as an empty one.
  EXPECT_FALSE(got->url);
}

TEST_F(GhScript, AMergedStateIsReadOnceAndThenFromTheFactsCache) {
  answer("repos/o/r/pulls/4", R"({"merged":true,"html_url":"https://github.com/o/r/pull/4"})");
  ASSERT_TRUE(query_pr_merge_state(4, std::string("o/r"), t::tree(), false));
  auto again = query_pr_merge_state(4, std::string("o/r"), t::tree(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "MERGED");
  EXPECT_EQ(again->url, "https://github.com/o/r/pull/4");
  // Two successful queries but one run: the second answer came from the cached row.
  EXPECT_EQ(calls(), 1);
  auto root = gh_cache::rows_root(t::tree());
  ASSERT_TRUE(root);
  // The slash of the slug is written as "--", so `o/r` and 4 give `o--r-pr4.json`.
  EXPECT_TRUE(fs::exists(*root / "merged" / "o--r-pr4.json"));
  // An open pull request may still change: it is never cached.
  answer("repos/o/r/pulls/5", R"({"state":"open"})");
  ASSERT_TRUE(query_pr_merge_state(5, std::string("o/r"), t::tree(), false));
  ASSERT_TRUE(query_pr_merge_state(5, std::string("o/r"), t::tree(), false));
  // One run for pull request 4 plus one for each of the two reads of 5.
  EXPECT_EQ(calls(), 3);
  EXPECT_FALSE(fs::exists(*root / "merged" / "o--r-pr5.json"));
}

TEST_F(GhScript, FilesArePagedToTheFirstShortPage) {
  answer("repos/o/r/pulls/4", R"({"merged":true})");
  // A page of exactly 100 rows is full and cannot prove the end, so page 2 must be asked for; its
  // empty array is the short page that stops the loop.
  answer("repos/o/r/pulls/4/files?per_page=100&page=1", files_page(0, 100));
  answer("repos/o/r/pulls/4/files?per_page=100&page=2", "[]");
  auto got = query_pr_merge_state(4, std::string("o/r"), t::tree(), true);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->files.size(), 100u);
  EXPECT_EQ(got->files.back(), "f99");
  // One run for the state and two for the file pages.
  EXPECT_EQ(calls(), 3);
  // An open pull request's files are not read.
  forget_cache();
  answer("repos/o/r/pulls/4", R"({"state":"open"})");
  got = query_pr_merge_state(4, std::string("o/r"), t::tree(), true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->files.empty());
  // The log is not reset, so this is the earlier 3 plus a single state read.
  EXPECT_EQ(calls(), 4);
}

TEST_F(GhScript, ThreeThousandFilesAreIncompleteEvidenceWithoutAThirtyFirstPage) {
  // Page 31 has an answer too, so only the reader's own limit of 30 pages of 100 rows can stop it.
  for (int p = 1; p <= 31; ++p)
    answer("repos/o/r/pulls/4/files?per_page=100&page=" + std::to_string(p), files_page(p * 100, 100));
  auto got = read_files(4, std::string("o/r"), t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "evidence_incomplete");
  EXPECT_EQ(calls(), 30);
  EXPECT_EQ(t::read_file(t::tree() / "argv.log").find("page=31"), std::string::npos);
}

TEST_F(GhScript, MalformedFilePages) {
  answer("repos/o/r/pulls/4/files?per_page=100&page=1", R"({"filename":"a"})");
  auto got = read_files(4, std::string("o/r"), t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "gh api pull files page 1 returned a value that is not an array");
  // Rows count from 0, so the empty name in the second row is reported as row 1, and it fails the
  // whole read instead of being dropped.
  answer("repos/o/r/pulls/4/files?per_page=100&page=1", R"([{"filename":"a"},{"filename":""}])");
  got = read_files(4, std::string("o/r"), t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "gh api pull files page 1 carried malformed row 1");
  EXPECT_EQ(got.error().kind, "malformed");
}

TEST_F(GhScript, FailuresOfTheApiRead) {
  answer("repos/o/r/pulls/4", "", "HTTP 404: Not Found\n", 1);
  auto got = gh_api_json("repos/o/r/pulls/4", t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "not_found");
  // The stderr text is kept as it came, with its final newline.
  EXPECT_EQ(got.error().message, "HTTP 404: Not Found\n");
  // A blank stderr leaves the text on stdout to classify.
  answer("repos/o/r/pulls/4", "HTTP 502: Bad Gateway", "  \n", 1);
  got = gh_api_json("repos/o/r/pulls/4", t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "availability");
  EXPECT_EQ(got.error().message, "HTTP 502: Bad Gateway");
  answer("repos/o/r/pulls/4", "<html>", "", 0);
  got = gh_api_json("repos/o/r/pulls/4", t::tree());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "malformed");
  // Only the start of the message is pinned; the rest may vary.
  EXPECT_EQ(got.error().message.rfind("gh api returned output that is not JSON: ", 0), 0u);
}

TEST_F(GhScript, UnsafeSlugsReachNoGh) {
  // The empty slug is refused like the others, not taken as an absent one that would mean the
  // current checkout.
  for (const char* slug : {"owner/repo?x=1", "../x", "o/..", "./r", "o/r/pulls", "o", "o r/x", ""}) {
    auto got = query_pr_merge_state(4, std::string(slug), t::tree(), false);
    ASSERT_FALSE(got) << slug;
    EXPECT_EQ(got.error().message, "could not resolve owner/repo from the checkout");
    EXPECT_EQ(got.error().kind, "repository_context");
    EXPECT_FALSE(fetch_pr_closure_context(4, std::string(slug))) << slug;
  }
  // No log line exists, so the slug check comes before `gh` is started.
  EXPECT_EQ(calls(), 0);
  for (const char* slug : {"o/r", "Team-1/my_repo.js", "a.b/c-d"}) EXPECT_TRUE(is_safe_slug(slug)) << slug;
}

TEST_F(GhScript, ClosureContextOverMixedFiles) {
  // Without a repository the last argument is the `--json` field list, so that list names the
  // answer file; commas are not mapped.
  answer("number,body,url,state,mergedAt,files",
         R"({"number":4,"body":"","url":"https://github.com/o/r/pull/4","state":"MERGED",
             "files":["a",{"path":"b"},{"name":"c"},"",{"path":""},7,{"path":"d"}]})");
  auto got = fetch_pr_closure_context(4, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  // Plain strings and objects with a non-empty `path` are kept in order; other entries are
  // skipped, unlike in the REST reader, where a bad row fails the page.
  EXPECT_EQ(got->files, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(got->state, "MERGED");
  EXPECT_EQ(got->url, "https://github.com/o/r/pull/4");
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"), "pr view 4 --json number,body,url,state,mergedAt,files\n");

  // With a repository given the slug is the last argument, so the answer is found under `o_r`.
  answer("o_r", R"({"files":[]})");
  got = fetch_pr_closure_context(4, std::string("o/r"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "UNKNOWN");
}

TEST_F(GhScript, ClosureContextFailures) {
  answer("number,body,url,state,mergedAt,files", "", "  HTTP 404: Not Found \n", 1);
  auto got = fetch_pr_closure_context(4, std::nullopt);
  ASSERT_FALSE(got);
  // Here the stderr text is trimmed before it joins the message.
  EXPECT_EQ(got.error().message, "gh pr view #4 failed (rc=1): HTTP 404: Not Found");
  EXPECT_EQ(got.error().kind, "not_found");
  // Output of blanks alone counts as no output even though the exit code is 0.
  answer("number,body,url,state,mergedAt,files", " \n", "", 0);
  got = fetch_pr_closure_context(4, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "gh pr view #4 returned no output (exit 0)");
  EXPECT_EQ(got.error().kind, "malformed");
  answer("number,body,url,state,mergedAt,files", "{", "", 0);
  got = fetch_pr_closure_context(4, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "malformed");

  // Replaces PATH with a directory that holds no `gh`, for the rest of this test.
  t::EnvScope no_gh({{"PATH", (t::tree() / "empty").string()}});
  got = fetch_pr_closure_context(4, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "gh CLI not found on PATH");
  EXPECT_EQ(got.error().kind, "availability");
}

}  // namespace
}  // namespace jiv::backlog::merge_state
