/*
 * Checks configuration reading, synced markers, merge times and the staleness report, with doubles
 * in place of gh, the origin lookup and the canonical check. World holds canned answers, serves
 * them through the Deps it builds and records the gh arguments and check payloads, so a test can
 * assert both the result and what was asked. Merge times are mostly derived from the fixed kNow,
 * which makes window edges and ages exact to the second. Configuration files and markers are real
 * files under the test tree.
 */
#include "pr_watch/sync/sync_canonical.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::sync_canonical {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::tree;
using testing::write_file;

// Forty hexadecimal characters each, so they pass is_merge_commit_id and may name a marker.
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');
const Deps::Clock::time_point kNow = *time_text::parse_rfc3339("2027-03-10T12:00:00Z");

// A directory outside any repository (its own canonical root) with a project configuration.
fs::path checkout(const std::string& name, const std::string& toml) {
  fs::path p = tree() / name;
  fs::create_directories(p);
  if (!toml.empty()) write_file(p / ".jiv" / "config.toml", toml);
  return p;
}

std::string hours_before(double hours) {
  // Rounding absorbs the floating-point error of fractions: 72 + 1/3600 hours becomes 259201 s,
  // one second past three days.
  auto t = kNow - std::chrono::seconds(std::llround(hours * 3600));
  // The first 19 characters end at the seconds, so the milliseconds and the suffix are replaced by
  // a plain "Z"; 24 hours before kNow reads "2027-03-09T12:00:00Z".
  return time_text::rfc3339_ms(t).substr(0, 19) + "Z";
}

// merged_at is json rather than a string so that a null can stand for a pull closed without
// merging.
json pull(std::uint64_t n, const std::string& sha, json merged_at) {
  return json{{"number", n}, {"merge_commit_sha", sha}, {"merged_at", std::move(merged_at)}};
}

// Doubles of the outside world that remember what they were asked.
struct World {
  // The defaults describe a checkout with nothing to report: no closed pulls, no lag and no notes.
  // A test changes just the member it is about.
  Result<std::string, GhErr> gh_out = std::string("[]");
  std::optional<std::string> slug = "owner/repo";
  json answer = json{{"behind", 0}, {"ahead", 0}, {"notes", json::array()}};
  std::vector<std::vector<std::string>> gh_calls;
  std::vector<json> payloads;

  Deps deps() {
    // The callables capture this World, so it must outlive the Deps and whatever copies are made
    // of it. The shell and pull members stay empty; compute_staleness uses neither, and calling an
    // empty std::function throws.
    Deps d;
    d.gh = [this](const std::vector<std::string>& args, const fs::path&) {
      gh_calls.push_back(args);
      return gh_out;
    };
    d.origin = [this](const fs::path&) { return slug; };
    d.canonical_answer = [this](const json& p) {
      payloads.push_back(p);
      return answer;
    };
    d.clock = [] { return kNow; };
    return d;
  }
};

TEST(PostMergeConfig, keys_of_another_type_take_their_defaults_and_the_project_table_wins_key_by_key) {
  // The global table sets the command and 12.5 hours; a project table below replaces the keys it
  // sets and leaves the others standing.
  write_file(tree() / "home" / ".jiv" / "config.toml",
             "[post_merge]\nsync_command = \"make install\"\nsync_stale_hours = 12.5\n");
  fs::path p = checkout("cfg",
                        "[post_merge]\nauto_run = true\ncatchup_window_days = 2.5\nsync_stale_hours = 6\n"
                        "sync_paths = [\"src/*\", 7]\n");
  PostMergeCfg c = read_config(p);
  EXPECT_EQ(c.sync_command, "make install");
  // 2.5 is not an integer, so the key falls back to 3 rather than being rounded.
  EXPECT_EQ(c.catchup_window_days, 3);
  // An integer is accepted for the hours, though the field is a double, and wins over the global
  // 12.5.
  EXPECT_DOUBLE_EQ(c.sync_stale_hours, 6.0);
  EXPECT_TRUE(c.auto_run);
  // The 7 is dropped from the list without discarding the string beside it.
  EXPECT_EQ(c.sync_paths, std::vector<std::string>{"src/*"});

  PostMergeCfg text_bool = read_config(checkout("cfg2", "[post_merge]\nauto_run = \"yes\"\ncatchup_window_days = 9\n"));
  // The text "yes" is not a boolean, so auto_run keeps its default of false.
  EXPECT_FALSE(text_bool.auto_run);
  EXPECT_EQ(text_bool.catchup_window_days, 9);
  EXPECT_DOUBLE_EQ(text_bool.sync_stale_hours, 12.5);
}

TEST(PostMergeConfig, no_table_gives_every_default) {
  PostMergeCfg c = read_config(checkout("bare", ""));
  EXPECT_EQ(c.sync_command, "");
  EXPECT_TRUE(c.sync_paths.empty());
  EXPECT_EQ(c.catchup_window_days, 3);
  EXPECT_DOUBLE_EQ(c.sync_stale_hours, 24.0);
  EXPECT_FALSE(c.auto_run);
}

TEST(SyncedMarker, stamping_creates_the_marker_and_only_merge_commit_ids_name_one) {
  fs::path root = checkout("stamp", "");
  std::vector<std::string> lines;
  stamp_synced_marker(root, kA, lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::is_regular_file(root / ".jiv" / "post-merge-synced" / kA));
  // The path-like id is padded to 40 characters (12 + 28), so the length test alone would let it
  // through; the forty g's likewise fail just on their characters.
  for (std::string bad : {std::string("../../escape") + std::string(28, 'a'), std::string(39, 'a'),
                          std::string(40, 'g'), std::string("")}) {
    std::vector<std::string> err;
    stamp_synced_marker(root, bad, err);
    ASSERT_EQ(err.size(), 1u) << bad;
    EXPECT_EQ(err[0], "post-merge sync: marker write failed (not a merge commit id); will re-run next sweep");
  }
  // Still the one marker for kA: the refused ids added no file to the directory.
  EXPECT_EQ(testing::files_under(root / ".jiv" / "post-merge-synced").size(), 1u);
  // Upper-case digits count as hexadecimal too.
  EXPECT_TRUE(is_merge_commit_id(std::string(20, 'A') + std::string(20, '9')));
}

TEST(SyncedMarker, a_parent_that_cannot_be_made_is_one_reported_line) {
  fs::path root = checkout("blocked", "");
  // A plain file occupies the marker directory's place, so creating a marker below it fails.
  write_file(root / ".jiv" / "post-merge-synced", "a file where the directory goes");
  std::vector<std::string> lines;
  stamp_synced_marker(root, kA, lines);
  ASSERT_EQ(lines.size(), 1u);
  // The reason in the parentheses is not pinned, so the test compares the text on either side of
  // it.
  EXPECT_EQ(lines[0].rfind("post-merge sync: marker write failed (", 0), 0u);
  EXPECT_NE(lines[0].find("); will re-run next sweep"), std::string::npos);
}

TEST(MergeTime, offsets_are_read_in_utc_and_a_time_without_one_is_utc) {
  auto utc = *time_text::parse_rfc3339("2025-01-02T01:04:05Z");
  // 03:04:05 at two hours ahead of UTC is 01:04:05 UTC.
  EXPECT_EQ(parse_merge_time("2025-01-02T03:04:05+02:00"), utc);
  // The surrounding spaces are trimmed first, then the missing offset is read as UTC.
  EXPECT_EQ(parse_merge_time(" 2025-01-02T01:04:05 "), utc);
  EXPECT_EQ(parse_merge_time("2025-01-02T01:04:05.250"), utc + std::chrono::milliseconds(250));
  // These fail for different reasons: the date alone is shorter than 19 characters, one has a
  // space where the "T" belongs, and one ends in an offset sign with nothing after it.
  for (const char* bad : {"", "yesterday", "2025-01-02 01:04:05", "2025-01-02T01:04:05-", "2025-01-02"})
    EXPECT_EQ(parse_merge_time(bad), std::nullopt) << bad;
}

TEST(MergedRows, the_window_keeps_usable_merges_newest_first_and_stable) {
  // Three days before kNow, 2027-03-07T12:00:00Z, which is the same instant merged_rows computes
  // as its cutoff.
  std::string cut = hours_before(3 * 24);
  json pulls = json::array({
      pull(1, kA, hours_before(10)),
      pull(2, kB, cut),                       // exactly at the cutoff: kept
      pull(3, kC, hours_before(72 + 1.0 / 3600)),  // one second before it: dropped
      pull(4, kA, nullptr),                   // closed without merging
      pull(5, "short", hours_before(1)),      // not a merge commit id
      json{{"number", -1}, {"merge_commit_sha", kA}, {"merged_at", hours_before(1)}},
      json{{"number", "6"}, {"merge_commit_sha", kA}, {"merged_at", hours_before(1)}},
      pull(7, kC, hours_before(1)),
      pull(8, kB, hours_before(10)),          // same time as #1: after it
      json{{"merge_commit_sha", kA}, {"merged_at", hours_before(1)}},
      "not an object",
  });
  auto rows = merged_rows(pulls, 3, kNow);
  std::vector<std::uint64_t> numbers;
  for (const auto& r : rows) numbers.push_back(r.number);
  // #7 is one hour old, #1 and #8 are both ten hours old and keep their input order, and #2 sits
  // on the cutoff.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 1, 8, 2}));
  EXPECT_EQ(rows.back().merged_at, cut);

  // With zero days the cutoff equals kNow, so a merge half an hour earlier already lies outside.
  EXPECT_TRUE(merged_rows(json::array({pull(1, kA, hours_before(0.5))}), 0, kNow).empty());
  EXPECT_EQ(merged_rows(json::array({pull(1, kA, hours_before(0.5))}), -4, kNow).size(), 0u);
  // A window past the clock's range starts at the epoch.
  json old = json::array({pull(9, kA, "1971-01-01T00:00:00Z")});
  // The largest day count would put the start far below what 64-bit nanoseconds can hold; the
  // fallback to 1970 still admits a merge from 1971.
  EXPECT_EQ(merged_rows(old, std::numeric_limits<std::int64_t>::max(), kNow).size(), 1u);
  EXPECT_TRUE(merged_rows(json::object(), 3, kNow).empty());
}

TEST(Staleness, gh_problems_answer_unknown_without_the_canonical_check) {
  // Pairs what gh returns with the exact detail expected; the third case is well-formed JSON of
  // the wrong shape, which takes a different path from text that does not parse.
  struct Case {
    Result<std::string, GhErr> out;
    std::string detail;
  };
  const Case cases[] = {
      {tl::make_unexpected(GhErr{GhErr::Kind::unavailable, ""}), "gh unavailable or unauthenticated"},
      {tl::make_unexpected(GhErr{GhErr::Kind::failed, "exit 1: HTTP 401"}),
       "gh unavailable or unauthenticated (gh exit 1: HTTP 401)"},
      {std::string("{\"message\":\"Not Found\"}\n"), "gh unavailable or unauthenticated (non-JSON gh output)"},
  };
  fs::path dir = checkout("unknown", "");
  for (const auto& c : cases) {
    World w;
    w.gh_out = c.out;
    Staleness s = compute_staleness(w.deps(), dir, true);
    EXPECT_EQ(s.state, "unknown");
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_TRUE(s.markerless.empty());
    EXPECT_EQ(s.behind, std::nullopt);
    // No payload was recorded, so the report returned before asking the canonical check.
    EXPECT_TRUE(w.payloads.empty());
  }
  World w;
  // This text fails in the parser itself, whose message goes into the detail. Its wording belongs
  // to the library, so the checks below cover the prefix and that something follows it.
  w.gh_out = std::string("<html>rate limited</html>");
  Staleness s = compute_staleness(w.deps(), dir, false);
  EXPECT_EQ(s.state, "unknown");
  EXPECT_EQ(s.detail.rfind("gh unavailable or unauthenticated (non-JSON gh output: ", 0), 0u);
  // The compared string is the detail with an empty parser message, so a longer one proves that
  // the message was included.
  EXPECT_GT(s.detail.size(), std::string("gh unavailable or unauthenticated (non-JSON gh output: )").size());
}

TEST(Staleness, the_request_names_the_origin_or_lets_gh_fill_it_and_the_check_gets_two_keys) {
  fs::path dir = checkout("request", "");
  World w;
  (void)compute_staleness(w.deps(), dir, true);
  ASSERT_EQ(w.gh_calls.size(), 1u);
  // The whole argument list is compared, so a change to the page size or the sort order shows up
  // here.
  EXPECT_EQ(w.gh_calls[0], (std::vector<std::string>{
                               "api", "repos/owner/repo/pulls?state=closed&sort=updated&direction=desc&per_page=50"}));
  ASSERT_EQ(w.payloads.size(), 1u);
  // Comparing whole objects also rules out extra keys; fetch must arrive as the caller passed it.
  EXPECT_EQ(w.payloads[0], (json{{"canonical", dir.string()}, {"fetch", true}}));

  World bare;
  // Without an origin slug the placeholders must reach gh unexpanded.
  bare.slug.reset();
  (void)compute_staleness(bare.deps(), dir, false);
  EXPECT_EQ(bare.gh_calls.at(0).at(1), "repos/{owner}/{repo}/pulls?state=closed&sort=updated&direction=desc&per_page=50");
  EXPECT_EQ(bare.payloads.at(0), (json{{"canonical", dir.string()}, {"fetch", false}}));
}

TEST(Staleness, overdue_rows_counts_and_notes_decide_state_and_detail) {
  struct Case {
    const char* name;
    json pulls;
    json answer;
    std::string state;
    std::string detail;
    std::size_t markerless;
  };
  // A check answer that gives no cause for staleness, so in the cases using it the age of the
  // merges alone decides.
  const json clean = {{"behind", 0}, {"ahead", 0}, {"notes", json::array()}};
  // The default limit of 24 hours applies. One second more is overdue although it still prints as
  // 24h, because the comparison uses the unrounded age; 25.5 prints as 26 and 30.5 as 31. Counts
  // of -1 and "x" are treated as not known and leave the state fresh, while the empty note and the
  // number 4 are left out of the detail.
  const Case cases[] = {
      {"exactly 24 hours is not overdue", json::array({pull(1, kA, hours_before(24))}), clean, "fresh", "", 1},
      {"one second more is", json::array({pull(1, kA, hours_before(24 + 1.0 / 3600))}), clean, "stale",
       "PR #1 merged 24h ago, never synced", 1},
      {"two overdue name the older", json::array({pull(1, kA, hours_before(30)), pull(2, kB, hours_before(50))}),
       clean, "stale", "PR #2 merged 50h ago, never synced (+1 more)", 2},
      {"a recent markerless row is fresh", json::array({pull(1, kA, hours_before(2))}), clean, "fresh", "", 1},
      {"behind with nothing markerless", json::array(),
       json{{"behind", 3}, {"ahead", 0}, {"notes", {"behind origin by 3 commit(s)", "", 4}}}, "stale",
       "behind origin by 3 commit(s)", 0},
      {"ahead is stale", json::array(), json{{"behind", 0}, {"ahead", 2}}, "stale", "", 0},
      {"counts the check could not give", json::array(), json{{"behind", -1}, {"ahead", "x"}}, "fresh", "", 0},
      {"overdue and notes join", json::array({pull(1, kA, hours_before(30.5))}),
       json{{"behind", 1}, {"notes", {"n1", "n2"}}}, "stale", "PR #1 merged 31h ago, never synced; n1; n2", 1},
      {"halfway rounds away from zero", json::array({pull(1, kA, hours_before(25.5))}), clean, "stale",
       "PR #1 merged 26h ago, never synced", 1},
  };
  // The cases can share one directory because compute_staleness writes no markers: no case hides a
  // row from the next.
  fs::path dir = checkout("states", "");
  for (const auto& c : cases) {
    World w;
    w.gh_out = c.pulls.dump();
    w.answer = c.answer;
    Staleness s = compute_staleness(w.deps(), dir, false);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.detail, c.detail) << c.name;
    EXPECT_EQ(s.markerless.size(), c.markerless) << c.name;
  }
}

TEST(Staleness, markers_on_disk_hide_rows_and_the_text_stays_as_github_gave_it) {
  // One hour, so the two-hour-old rows would be overdue too if their markers were overlooked.
  fs::path dir = checkout("markers", "[post_merge]\nsync_stale_hours = 1\n");
  fs::create_directories(dir / ".jiv" / "post-merge-synced" / kB);  // a directory counts
  std::vector<std::string> lines;
  stamp_synced_marker(dir, kC, lines);
  World w;
  w.answer = json{{"behind", 0}, {"ahead", 0}};
  // Merged 5 hours ago at +02:00; the base branch of a pull is never looked at.
  std::string offset_text = hours_before(3).substr(0, 19) + "+02:00";
  // The first time reads 09:00 at +02:00, which is 07:00 UTC and five hours before kNow. The other
  // two rows have markers and must disappear.
  json listing = json::array({pull(1, kA, offset_text), pull(2, kB, hours_before(2)), pull(3, kC, hours_before(2))});
  listing[0]["base"] = json{{"ref", "release"}};
  w.gh_out = listing.dump() + "\n";
  Staleness s = compute_staleness(w.deps(), dir, false);
  ASSERT_EQ(s.markerless.size(), 1u);
  // merged_at keeps its original offset text; the UTC value serves for comparing and is not
  // written back.
  EXPECT_EQ(s.markerless[0], (Markerless{kA, offset_text, 1}));
  EXPECT_EQ(s.state, "stale");
  // Five hours rather than three shows that the offset entered the age, and no "+1 more" shows
  // that the marked rows were not counted.
  EXPECT_EQ(s.detail, "PR #1 merged 5h ago, never synced");
  EXPECT_EQ(s.behind, 0u);
}

TEST(Staleness, a_window_of_zero_days_sees_no_merge) {
  fs::path dir = checkout("zero", "[post_merge]\ncatchup_window_days = 0\n");
  World w;
  // 0.01 hours is 36 seconds: even so recent a merge lies before a cutoff equal to kNow.
  w.gh_out = json::array({pull(1, kA, hours_before(0.01))}).dump();
  Staleness s = compute_staleness(w.deps(), dir, false);
  EXPECT_TRUE(s.markerless.empty());
  // With no rows and a check answer of zeros, nothing is left that could make the state stale.
  EXPECT_EQ(s.state, "fresh");
}

}  // namespace
}  // namespace jiv::sync_canonical
