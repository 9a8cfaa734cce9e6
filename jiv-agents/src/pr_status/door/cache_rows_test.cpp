/*
 * Exercises the cache rows on real files in a test directory and on rows built in memory. The file
 * tests set up names and modification times to show which row is picked; the serving test passes
 * `now` in as a number, so ages and stamps are exact and do not depend on the clock.
 */
#include "pr_status/door/cache_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status::cache {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Pairs environment values with the expected seconds, from unset through signs, units and blanks,
// then checks the freshness limit.
TEST(CacheRows, TimeToLive) {
  for (const auto& [value, want] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {std::nullopt, 60}, {"", 60}, {"0", 1}, {"+30", 30}, {"-5", 60}, {"30s", 60}, {" 30", 60}, {"45", 45}}) {
    testing::EnvScope env(std::map<std::string, std::optional<std::string>>{{"JIV_PR_STATUS_TTL", value}});
    EXPECT_EQ(ttl(), want) << value.value_or("(unset)");
  }
  // The loop's settings ended with its last pass, so the value is set again to fix the limit at
  // 60.
  testing::EnvScope env(std::map<std::string, std::optional<std::string>>{{"JIV_PR_STATUS_TTL", "60"}});
  EXPECT_TRUE(fresh(1000, 1059.5));
  EXPECT_FALSE(fresh(1000, 1060));  // exactly one time to live old is stale
}

// Fills one directory with near misses of a single valid name, so that each part of the name check
// has something to refuse.
TEST(CacheRows, APrsRowsByTheirExactKeyForm) {
  const fs::path dir = testing::tree() / "cache";
  const std::string k1 = "owner--repo-1-0123456789ab";
  // The near misses are a lock file, PR 12, another repository's PR 1, upper-case digits, and
  // digests of 11 and 13 digits.
  for (const std::string& name :
       std::vector<std::string>{k1 + ".json", "owner--repo-1-0123456789ab.lock", "owner--repo-12-0123456789ab.json",
                                "owner--repo-1-1-0123456789ab.json", "owner--repo-1-0123456789AB.json",
                                "owner--repo-1-0123456789a.json", "owner--repo-1-0123456789abc.json"})
    testing::write_file(dir / name, R"({"ts":1})");
  std::vector<std::string> got;
  for (const auto& p : rows_newest_first(dir, "owner--repo", "1")) got.push_back(p.filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{k1 + ".json"}));
  // owner/repo-1's PR 1 finds its own row, and owner/repo PR 1 never takes it.
  EXPECT_EQ(rows_newest_first(dir, "owner--repo-1", "1"),
            (std::vector<fs::path>{dir / "owner--repo-1-1-0123456789ab.json"}));
  EXPECT_EQ(newest_row(dir, "owner--repo", "1")->dump(), R"({"ts":1})");
  // A directory that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(rows_newest_first(testing::tree() / "none", "owner--repo", "1").empty());
}

// Shows that modification time decides the order, and that the two readers differ on what they
// accept.
TEST(CacheRows, NewestFirstAndUnreadableRows) {
  const fs::path dir = testing::tree() / "cache";
  const fs::path older = dir / "o--r-3-aaaaaaaaaaaa.json";
  const fs::path newer = dir / "o--r-3-bbbbbbbbbbbb.json";
  testing::write_file(older, R"({"ts":1})");
  testing::write_file(newer, "not json");
  // Two files written back to back could share a time, so one is moved back an hour to make the
  // order certain.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto rows = rows_newest_first(dir, "o--r", "3");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], newer);
  EXPECT_FALSE(newest_row(dir, "o--r", "3"));  // the newest does not parse; later ones are not tried
  // An array is valid JSON, so `newest_row` returns it, while `read_row` insists on an object.
  testing::write_file(newer, "[1]");
  EXPECT_EQ(newest_row(dir, "o--r", "3")->dump(), "[1]");
  EXPECT_FALSE(read_row(dir, "o--r-3-bbbbbbbbbbbb"));  // not an object
  EXPECT_TRUE(read_row(dir, "o--r-3-aaaaaaaaaaaa"));
}

// Serves one red row plainly, then degraded, then without a usable time, and ends with rows that
// must be refused.
TEST(CacheRows, Serving) {
  const Json output = Json::parse(
      R"({"pr":"5","pr_state":"OPEN","verdict":"red","settled":true,"green":false,"mergeable":"MERGEABLE","ready":false,)"
      R"("head":"abc","ready_blockers":["x"],"failures":[{"check":"build"}]})");
  const Json row = Json::object({{"ts", 1000.5}, {"exit", 4}, {"output", output}});
  // The age is 10.4 seconds, reported as 10, and the stamp drops the half second: 1000 seconds are
  // 16 minutes 40.
  auto s = serve(row, false, 1010.9);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 4);
  Json got = Json::parse(s->out);
  EXPECT_EQ(got["verdict"], "red");
  EXPECT_EQ(got["cached"], true);
  EXPECT_EQ(got["cached_age_seconds"], 10);
  EXPECT_EQ(got["cached_at"], "1970-01-01T00:16:40Z");
  EXPECT_EQ(s->err, "5 OPEN red settled mergeable NOT-ready @ abc - 1 blockers: x failing: build\nnote: build failed");

  // Both ways to a degraded answer must give the same result: the caller asking, and the row's own
  // `head_unverified`.
  for (const Json& r :
       {row, Json::object({{"ts", 1000.5}, {"exit", 1}, {"output", output}, {"head_unverified", true}})}) {
    // Only the first row is served with the request to degrade; the second has to trigger it by
    // itself.
    const bool asked = r == row;
    s = serve(r, asked, 1010);
    ASSERT_TRUE(s);
    got = Json::parse(s->out);
    EXPECT_EQ(got["stale_verdict"], "red");
    EXPECT_EQ(got["verdict"], "unknown");
    EXPECT_EQ(got["green"], false);
    EXPECT_EQ(got["settled"], false);
    EXPECT_EQ(got["ready_blockers"], Json::array({"status_stale"}));
    EXPECT_FALSE(got.contains("failures"));
    EXPECT_TRUE(got["stale_reason"].is_string());
    const StatusAnswer a = into_answer(*s);
    // Converting the served text back must lose nothing from the payload.
    EXPECT_EQ(a.value, got);
    EXPECT_EQ(a.gh_calls, 0u);
    ASSERT_FALSE(a.notes.empty());
    // The note counts two blockers although `ready_blockers` holds one, as the stale reason is
    // listed beside it.
    EXPECT_NE(a.notes[0].find("2 blockers: status_stale, stale_serve: secondary rate limit backoff"),
              std::string::npos);
  }

  const Json untimed = Json::object({{"exit", 0}, {"output", output}});
  got = Json::parse(serve(untimed, false, 5)->out);
  EXPECT_TRUE(got["cached_at"].is_null());
  EXPECT_TRUE(got["cached_age_seconds"].is_null());
  // The row's time lies four seconds ahead of `now`, so the age is held at 0 rather than -4.
  EXPECT_EQ(Json::parse(
                serve(Json::object({{"ts", 9}, {"exit", 0}, {"output", output}}), false, 5)->out)["cached_age_seconds"],
            0);

  // The rows fail in turn by an empty output, a text output, a negative exit, a fractional type,
  // no exit, an exit one past the largest int, and not being an object.
  for (const Json& bad :
       {Json::object({{"exit", 0}, {"output", Json::object()}}), Json::object({{"exit", 0}, {"output", "x"}}),
        Json::object({{"exit", -1}, {"output", output}}), Json::object({{"exit", 1.0}, {"output", output}}),
        Json::object({{"output", output}}), Json::object({{"exit", 2147483648LL}, {"output", output}}), Json::array()})
    EXPECT_FALSE(serve(bad, false, 0)) << bad.dump();
}

}  // namespace
}  // namespace jiv::pr_status::cache
