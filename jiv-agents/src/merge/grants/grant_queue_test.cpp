/*
 * Checks the URL parsing and the first pass of the queue without a repository: claims, roots and
 * settings are lambdas, two of which count their calls.
 */
#include "merge/grants/grant_queue.h"

#include <gtest/gtest.h>

namespace jiv::merge_grant {
namespace {

using json_text::Json;

TEST(RepoSlugFromPrUrl, OwnerAndRepoBeforeThePrNumber) {
  struct Case {
    const char* url;
    std::optional<std::string> slug;
  };
  // An empty slug means that none is expected. "r/pull/12" has only one piece before the number,
  // and "web/o/r/pull/+" has a sign without digits.
  const Case cases[] = {
      {"https://github.com/o/r/pull/12?x=1#y", "o/r"}, {"web/o/r/pull/12/", "o/r"},   {"o/r/pull/+12", "o/r"},
      {"web//o//r/pull/-3", "o/r"},                     {"web/o/r/pull/12/files", {}}, {"r/pull/12", {}},
      {"/pull/12", {}},                                 {"web/o/r/pull/", {}},         {"web/o/r/pull/+", {}},
      {"web/o/r/issues/12", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_slug_from_pr_url(c.url), c.slug) << c.url;
}

// extra is applied last, so a case names only the field that sets it apart from a row that would
// be granted.
Json candidate(const std::string& id, std::int64_t pr, Json extra = Json::object()) {
  Json g{{"approved", true}, {"source", "dispatch"}, {"recorded_by", "d"}, {"recorded_at", "2025-01-02T03:04:05Z"}};
  Json row{{"id", id},
           {"pr_number", pr},
           {"pr_url", "https://github.com/o/r/pull/" + std::to_string(pr)},
           {"cwd", "/repo"},
           {"sessions", Json::array({Json{{"phase", "execute"}, {"merge_grant", g}}})}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

TEST(QueueFromEntries, CandidatesCountsAndTheSharedReads) {
  // Five rows are candidates: n-1, n-4, n-5, n-6 and n-7. n-8 has its grant on a plan session, and
  // n-9 has a PR number that is not an integer. Only n-1 is granted: n-4 has no slug, n-5 has no
  // root, and n-6 and n-7 share a PR.
  const std::vector<Json> rows{
      candidate("n-1", 1),
      candidate("n-2", 2, {{"status", "done"}}),          // not a candidate
      candidate("n-3", 3, {{"merge_status", "merged"}}),  // not a candidate
      candidate("n-4", 4, {{"pr_url", "web/o/r/pull/4/files"}}),
      candidate("n-5", 5, {{"cwd", "/elsewhere"}}),
      candidate("n-6", 6),
      candidate("n-7", 6),  // the same PR: both ambiguous
      candidate("n-8", 8, {{"sessions", Json::array({Json{{"phase", "plan"}, {"merge_grant", 1}}})}}),
      candidate("n-9", 9, {{"pr_number", 9.0}}),
  };
  int roots = 0, configs = 0;
  const Json doc = queue_from_entries(
      rows, [](std::string_view) { return claims::ClaimState::Free; },
      [&](const Json& row) -> std::optional<std::filesystem::path> {
        ++roots;
        if (row["cwd"] == "/elsewhere") return std::nullopt;
        return std::filesystem::path("/repo");
      },
      [&](const std::filesystem::path&) {
        ++configs;
        // Both switches are on and no floor reason is set, so the settings hold nothing back.
        return LiveConfig{true, true, std::nullopt};
      },
      0, nullptr);
  EXPECT_EQ(doc["candidates"], 5) << doc.dump();
  EXPECT_EQ(doc["verdicts"].dump(), R"({"granted":1,"held":0,"refused":0,"absent":0,"unknown":4})");
  ASSERT_EQ(doc["queue"].size(), 1u);
  EXPECT_EQ(doc["queue"][0]["node_id"], "n-1");
  // n-4 fails on its URL before a root is asked, so only "/repo" and "/elsewhere" are looked up.
  EXPECT_EQ(roots, 2) << "one root read per cwd text";
  EXPECT_EQ(configs, 1) << "one configuration read per root";
  // With no rows none of the null functions is called, and the rotate of 5 must not be divided by
  // the size of an empty queue.
  EXPECT_EQ(queue_from_entries({}, nullptr, nullptr, nullptr, 5, nullptr).dump(),
            R"({"candidates":0,"verdicts":{"granted":0,"held":0,"refused":0,"absent":0,"unknown":0},"queue":[]})");
}

}  // namespace
}  // namespace jiv::merge_grant
