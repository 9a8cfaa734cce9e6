/*
 * Pins the pieces that decide whether a further PR still needs attention: the URL normal form, the
 * index of primary PRs, and the reader that asks `gh` for a state. The open-or-finished decision
 * is tested as a chain, with rows going through primary_index and the result into
 * additional_pr_open. The reader runs a fake `gh` found first on PATH, whose call log under
 * JIV_FAKE_DIR shows what was really run. Answers are laid down before the first question, because
 * the reader keeps whatever it hears first.
 */
#include "gc/additional_prs/additional_prs.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::additional_prs {
namespace {

using json_text::Json;

TEST(AdditionalPrs, UrlsCompareTrimmedWithoutTrailingSlashInLowerCase) {
  EXPECT_EQ(normalize_url("  HTTPS://GitHub.com/O/R/pull/7/ \n"), "https://github.com/o/r/pull/7");
  // One slash is dropped, not the whole run, so of two trailing slashes one stays.
  EXPECT_EQ(normalize_url("https://x/pull/7//"), "https://x/pull/7/");
  EXPECT_EQ(normalize_url(""), "");
}

TEST(AdditionalPrs, AnEntryIsOpenUnlessTheGraphRecordsItFinished) {
  const std::vector<Json> rows = {
      Json{{"id", "N1"}, {"pr_url", "https://x/pull/1/"}},
      Json{{"id", "N2"}, {"pr_url", "https://x/PULL/2"}, {"merge_status", "merged"}},
      Json{{"id", "N3"}, {"pr_url", "https://x/pull/3"}},
      Json{{"pr_url", "https://x/pull/4"}},  // no id: carries nothing
      Json{{"id", "N5"}, {"pr_url", "  "}},
  };
  const auto index = primary_index(rows);
  // Five rows leave three keys, pull/1, pull/2 and pull/3; the row without an id and the blank URL
  // add none.
  EXPECT_EQ(index.size(), 3u);
  struct Case {
    Json entry;
    std::string node;
    bool open;
  };
  // A recorded state is matched exactly, so "Merged" settles nothing and pull/9, which no node
  // carries, stays open. A merged carrier finishes the entry even for that same node (pull/2 of
  // N2), while a node's own unmerged primary does not (pull/1 of N1).
  const Case cases[] = {
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "merged"}}, "N1", false},
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "closed"}}, "N1", false},
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "Merged"}}, "N1", true},
      {Json{{"merge_status", "open"}}, "N1", true},
      {Json{{"url", 9}}, "N1", true},
      {Json("https://x/pull/1"), "N1", true},
      {Json{{"url", "https://x/pull/4"}}, "N1", true},        // only an id-less row carries it
      {Json{{"url", "https://x/pull/2"}}, "N1", false},       // its carrier is merged
      {Json{{"url", "https://x/pull/2"}}, "N2", false},
      {Json{{"url", "HTTPS://x/pull/3/"}}, "N1", false},      // another node's primary PR
      {Json{{"url", "https://x/pull/1"}}, "N1", true},        // the node's own unmerged primary
  };
  for (const auto& c : cases)
    EXPECT_EQ(additional_pr_open(c.entry, c.node, index), c.open) << c.entry.dump() << " of " << c.node;
}

// Counts the logged runs whose arguments are exactly `gh api {endpoint}` and whose working
// directory is `dir`; no log means no calls. The directory is resolved first, since a process sees
// its working directory without symlinks.
size_t gh_calls(const std::filesystem::path& fake, std::string_view endpoint, const std::filesystem::path& dir) {
  size_t n = 0;
  if (!std::filesystem::exists(fake / "calls.jsonl")) return 0;
  const std::string log = testing::read_file(fake / "calls.jsonl");
  const std::string where = std::filesystem::weakly_canonical(dir).string();
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    // A last record without a newline is still read, and the next step then ends the loop.
    if (end == std::string::npos) end = log.size();
    auto rec = json_text::parse(std::string_view(log).substr(at, end - at));
    if (rec && (*rec)["argv"] == Json::array({"gh", "api", endpoint}) && (*rec)["cwd"] == where) ++n;
  }
  return n;
}

TEST(AdditionalPrs, TheGhReaderAsksEachPairOnceAndReadsTheState) {
  const auto fake = testing::tree() / "fake";
  const auto dir = testing::tree() / "repo";
  const auto other = testing::tree() / "other";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(other);
  testing::EnvScope env({{"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
                         {"JIV_FAKE_DIR", fake.string()}});
  struct Case {
    int pr;
    std::string out;
    int exit;
    PrState state;
  };
  // A null `merged_at` is not a string, so case 2 falls through to `state`; "OPEN" in case 4 fails
  // the exact comparison.
  const Case cases[] = {
      {1, R"({"state":"closed","merged_at":"2026-01-01T00:00:00Z"})", 0, PrState::merged},
      {2, R"({"state":"closed","merged_at":null})", 0, PrState::closed},
      {3, R"({"state":"open"})", 0, PrState::open},
      {4, R"({"state":"OPEN"})", 0, PrState::unknown},
      {5, "not json", 0, PrState::unknown},
      {6, R"({"message":"Not Found"})", 1, PrState::unknown},
  };
  for (const auto& c : cases)
    testing::gh_answer(fake, "api repos/{owner}/{repo}/pulls/" + std::to_string(c.pr), c.out, "", c.exit);
  auto reader = gh_pr_state_reader();
  for (const auto& c : cases) {
    const std::string endpoint = "repos/{owner}/{repo}/pulls/" + std::to_string(c.pr);
    EXPECT_EQ(reader(endpoint, dir), c.state) << c.pr;
    EXPECT_EQ(reader(endpoint, dir), c.state) << c.pr << " remembered";
    EXPECT_EQ(gh_calls(fake, endpoint, dir), 1u) << c.pr << ": an unknown answer is remembered too";
  }
  EXPECT_EQ(reader("repos/{owner}/{repo}/pulls/3", other), PrState::open);
  EXPECT_EQ(gh_calls(fake, "repos/{owner}/{repo}/pulls/3", other), 1u) << "another directory is another pair";
  auto fresh = gh_pr_state_reader();
  EXPECT_EQ(fresh("repos/{owner}/{repo}/pulls/3", dir), PrState::open);
  EXPECT_EQ(gh_calls(fake, "repos/{owner}/{repo}/pulls/3", dir), 2u) << "a new reader remembers nothing";
}

}  // namespace
}  // namespace jiv::additional_prs
