/*
 * These GoogleTest cases pin down the backlog board twice: first through its C++ functions with a
 * fixed clock, then through the `board` verb run against a seeded store. The first group builds
 * rows as JSON literals, dates them with `stamp_ms_before` relative to `kNow`, and passes them
 * through `board_of`, so each age in the expected text is exact. The verb group seeds the graph,
 * takes a real claim or writes a cache file where needed, and checks exit code, stdout and stderr.
 * The verb reads its own clock, so tests there match only text that does not depend on the current
 * time.
 */
#include "backlog/projections/board.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"
#include "backlog/render/render.h"
#include "backlog/projections/testing/backlog_run.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// Milliseconds since the epoch, the reference for each age in the tests that call the functions
// directly. Changing it shifts stamps and clock together, so expected ages stay the same.
const std::int64_t kNow = *backlog_ready::parse_iso_str("2026-06-01T12:00:00+00:00");

// A negative `ms` gives a stamp in the future, which the window test uses for completions ahead of
// the clock.
std::string stamp_ms_before(std::int64_t ms) {
  // Whole-millisecond ISO stamps, UTC.
  const std::int64_t at = kNow - ms;
  // Division truncates toward zero, so an instant before 1970 needs one second taken off to round
  // down. For `at` = -1 the quotient is 0 and the remainder -1, giving second -1 here and 999 ms
  // below.
  const std::time_t secs = static_cast<std::time_t>(at / 1000 - (at % 1000 < 0 ? 1 : 0));
  const std::int64_t frac = ((at % 1000) + 1000) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

// Ids that are not strings come back as their JSON text, so a numeric id 5 is compared as "5"
// instead of throwing in `get<std::string>`.
std::vector<std::string> ids_of(const Json& sec) {
  std::vector<std::string> out;
  for (const auto& r : sec["rows"]) out.push_back(r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump());
  return out;
}

// Fixes the clock at `kNow` and by default passes a readable but empty claim set, no project
// filter and no cache directory. An empty set means nothing is claimed, which differs from the
// error state used for unreadable claims.
Json board_of(const std::vector<Json>& rows, const ClaimState& claims = backlog_ready::IdSet{},
              const std::optional<std::string>& project = std::nullopt,
              const std::optional<fs::path>& cache = std::nullopt) {
  return compute_board(rows, project, claims, cache, kNow);
}

// Comparing the whole text rather than parsed values also pins the key order and requires `note`
// and `unknown` to appear as null instead of being left out.
TEST(ComputeBoard, EmptyGraphGivesThreeEmptySections) {
  const Json doc = board_of({});
  EXPECT_EQ(render::py_json_compact(doc),
            R"({"just_finished": {"rows": [], "more": 0, "note": null, "unknown": null}, )"
            R"("in_progress": {"rows": [], "more": 0, "note": null, "unknown": null}, )"
            R"("on_deck": {"rows": [], "more": 0, "note": null, "unknown": null}})");
}

TEST(ComputeBoard, RecentWindowIsInclusiveAndFallsBackToTheMostRecent) {
  const std::int64_t day = 86'400'000;
  {
    // A completion exactly 86,400,000 ms old is still recent, and one a single millisecond older
    // is not. Because one row qualifies, the fallback stays off and the older row is neither
    // listed nor explained by a note.
    const Json doc = board_of({Json{{"id", "edge"}, {"completed_at", stamp_ms_before(day)}},
                               Json{{"id", "older"}, {"completed_at", stamp_ms_before(day + 1)}}});
    EXPECT_EQ(ids_of(doc["just_finished"]), (std::vector<std::string>{"edge"}));
    EXPECT_TRUE(doc["just_finished"]["note"].is_null());
    EXPECT_EQ(doc["just_finished"]["rows"][0]["fact"], "merged 1d ago");
  }
  {
    // Nothing falls in the last 24 hours, so the most recent completions are listed with the note,
    // at 2, 3 and 4 days. The row whose `completed_at` is `true` counts as finished but has no
    // time, so it goes last with an unknown age.
    const Json doc = board_of({Json{{"id", "b"}, {"completed_at", stamp_ms_before(3 * day)}},
                               Json{{"id", "undated"}, {"completed_at", true}},
                               Json{{"id", "a"}, {"completed_at", stamp_ms_before(2 * day)}, {"pr_number", 41}},
                               Json{{"id", "c"}, {"completed_at", stamp_ms_before(4 * day)}}});
    const Json& jf = doc["just_finished"];
    EXPECT_EQ(ids_of(jf), (std::vector<std::string>{"a", "b", "c", "undated"}));
    EXPECT_EQ(jf["note"], std::string(kFallbackNote));
    EXPECT_EQ(jf["more"], 0);
    EXPECT_EQ(jf["rows"][0]["fact"], "PR 41 merged 2d ago");
    EXPECT_EQ(jf["rows"][3]["fact"], "merged unknown age");
  }
  {
    std::vector<Json> rows;
    // Eight completions at 0 to 7 minutes old all qualify. The section shows the five newest and
    // reports the remaining 3 in `more`.
    for (int i = 0; i < 8; ++i) rows.push_back(Json{{"id", "d" + std::to_string(i)}, {"completed_at", stamp_ms_before(i * 60'000)}});
    const Json doc = board_of(rows);
    EXPECT_EQ(ids_of(doc["just_finished"]), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
    EXPECT_EQ(doc["just_finished"]["more"], 3);
  }
  {
    // A completion in the future is recent; a little ahead reads a minute, far ahead no age.
    const Json doc = board_of({Json{{"id", "soon"}, {"completed_at", stamp_ms_before(-30'000)}},
                               Json{{"id", "later"}, {"completed_at", stamp_ms_before(-120'000)}}});
    EXPECT_EQ(ids_of(doc["just_finished"]), (std::vector<std::string>{"later", "soon"}));
    EXPECT_EQ(doc["just_finished"]["rows"][0]["fact"], "merged unknown age");
    EXPECT_EQ(doc["just_finished"]["rows"][1]["fact"], "merged 1m ago");
  }
}

TEST(ComputeBoard, InProgressByClaimStatusAndEpicAndOnDeckBlockers) {
  // Each row covers one route. `epic` is ready itself but has a child underway, `claimed` is ready
  // but held by a claim, and `finished` still says in_progress although it has a completion stamp.
  // `gone` finished five days ago, outside the window, and `loose` has no project, so the `core`
  // filter drops it.
  const std::vector<Json> rows = {
      Json{{"id", "epic"}, {"type", "epic"}, {"status", "ready"}, {"priority", "p1"}, {"project", "core"}},
      Json{{"id", "child"}, {"parent", "epic"}, {"status", "in_progress"}, {"project", "core"}},
      Json{{"id", "claimed"}, {"status", "ready"}, {"project", "core"}},
      Json{{"id", "finished"}, {"status", "in_progress"}, {"completed_at", stamp_ms_before(1000)}, {"project", "core"}},
      Json{{"id", "waits"}, {"status", "ready"}, {"project", "core"}, {"blocked_by", {7, "ghost", "gone", "other"}}},
      Json{{"id", "free"}, {"status", "ready"}, {"project", "core"}, {"blocked_by", {"ghost", "gone"}}},
      Json{{"id", "gone"}, {"status", "done"}, {"completed_at", stamp_ms_before(5 * 86'400'000)}, {"project", "core"}},
      Json{{"id", "other"}, {"status", "ready"}, {"project", "side"}},
      Json{{"id", "loose"}, {"status", "ready"}},
  };
  const Json doc = board_of(rows, backlog_ready::IdSet{"claimed"}, std::string("core"));
  // The size check and the loop together require exactly these three ids while leaving their order
  // open.
  EXPECT_EQ(ids_of(doc["in_progress"]).size(), 3u);
  for (const char* id : {"epic", "child", "claimed"}) {
    const auto ids = ids_of(doc["in_progress"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  for (const auto& r : doc["in_progress"]["rows"]) EXPECT_EQ(r["fact"], "no PR yet");
  EXPECT_EQ(ids_of(doc["just_finished"]), (std::vector<std::string>{"finished"}));
  // The blocker in another project counts; a done or missing one does not.
  std::map<std::string, std::string> facts;
  // Of the blockers of `waits`, 7 is not a string, `ghost` matches no row and `gone` is completed,
  // which leaves `other`. The project filter removes `other` as a listed row, but it must still be
  // looked up as a blocker. Collecting into a map makes the check independent of row order.
  for (const auto& r : doc["on_deck"]["rows"]) facts[r["id"]] = r["fact"];
  EXPECT_EQ(facts, (std::map<std::string, std::string>{{"waits", "blocked by other"}, {"free", "ready"}}));

  // Unscoped rows sort after every scoped one.
  const Json all = board_of({Json{{"id", "u"}, {"priority", "p0"}}, Json{{"id", "z"}, {"project", "zeta"}, {"priority", "p3"}},
                             Json{{"id", "a"}, {"project", "alpha"}, {"priority", "p3"}}});
  EXPECT_EQ(ids_of(all["on_deck"]), (std::vector<std::string>{"a", "z", "u"}));
}

TEST(ComputeBoard, UnreadableClaimsLeaveInProgressUnknown) {
  // Row `w` says in_progress by status alone, yet the section must stay empty and give the reason,
  // since without the claims a partial list would look complete.
  const Json doc = board_of({Json{{"id", "w"}, {"status", "in_progress"}}, Json{{"id", "q"}, {"status", "ready"}}},
                            ClaimState(Err(std::string("disk gone"))));
  EXPECT_EQ(doc["in_progress"]["unknown"], "live claim state unavailable (disk gone)");
  EXPECT_TRUE(doc["in_progress"]["rows"].empty());
  // On deck still leaves out the node whose status says it is underway.
  EXPECT_EQ(ids_of(doc["on_deck"]), (std::vector<std::string>{"q"}));
}

TEST(BoardRow, TitleCutAtTwelveWords) {
  struct Case {
    Json row;
    Json id;
    std::string title;
  };
  // Thirteen words lose the last one and gain an ellipsis, while exactly twelve stay whole with
  // their inner double spaces kept and only the ends trimmed. Ids keep their JSON type: 5 stays a
  // number and an explicit null stays null, while a missing id becomes "?". A title that is not a
  // string counts as untitled.
  const std::vector<Case> cases = {
      {Json{{"id", "a"}, {"title", "one two three four five six seven eight nine ten eleven twelve thirteen"}}, "a",
       "one two three four five six seven eight nine ten eleven twelve\u2026"},
      {Json{{"id", 5}, {"title", " one  two  three  four  five  six  seven  eight  nine  ten  eleven  twelve "}}, 5,
       "one  two  three  four  five  six  seven  eight  nine  ten  eleven  twelve"},
      {Json{{"title", "line\nbreak"}}, "?", "line break"},
      {Json{{"id", nullptr}, {"title", 4}}, nullptr, "(untitled)"},
  };
  for (const auto& c : cases) {
    const Json r = board_row(c.row, "f");
    EXPECT_EQ(r["id"], c.id) << c.row.dump();
    EXPECT_EQ(r["title"], c.title) << c.row.dump();
    EXPECT_EQ(r["fact"], "f");
  }
}

TEST(FormatAge, Boundaries) {
  // Units round down, so 3599 s is 59 whole minutes, but nothing reads below one minute. The limit
  // for future times is inclusive: -60 gives "1m ago" and -61 gives no age. NaN reads as a minute,
  // and 1e300 is held to the largest 64-bit second count, 9223372036854775807 / 86400 =
  // 106751991167300 days.
  const std::vector<std::pair<double, std::string>> cases = {
      {-61, "unknown age"}, {-60, "1m ago"}, {0, "1m ago"},        {59, "1m ago"},
      {3599, "59m ago"},    {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"},
      {std::nan(""), "1m ago"}, {1e300, "106751991167300d ago"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_age(secs), text) << secs;
}

TEST(SlugKey, FromPullRequestAddress) {
  // The host does not matter, but a slash must come before the owner, so a bare `acme/tool/pull/3`
  // gives no key while `//x/acme/tool/pull/3` does. The part after `pull/` must be a number, and
  // further path parts are ignored.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://github.com/acme/tool/pull/12", "acme--tool"},
      {"https://github.com/acme/tool/pull/12/files", "acme--tool"},
      {"https://github.com/acme/tool/pull/x", std::nullopt},
      {"acme/tool/pull/3", std::nullopt},
      {"//x/acme/tool/pull/3", "acme--tool"},
      {"", std::nullopt},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(slug_key_from_pr_url(url), key) << url;
}

TEST(InProgressFact, ReadsTheCachedRow) {
  const fs::path cache = t::tree() / "cache";
  // The file is found by slug and PR number, followed by a suffix that the row does not supply.
  // `ts` is in seconds, 7200 before the clock, and is written as a string to show that text is
  // accepted as well as a number.
  t::write_file(cache / "acme--tool-7-0123456789ab.json",
                Json{{"ts", std::to_string(kNow / 1000 - 7200)}, {"output", {{"verdict", "green"}}}}.dump());
  t::write_file(cache / "acme--tool-8-0123456789ab.json", Json{{"ts", 0}, {"output", {{"verdict", ""}}}}.dump());
  const Json url = "https://github.com/acme/tool/pull/7";
  struct Case {
    Json row;
    std::optional<fs::path> cache;
    std::string fact;
  };
  // A PR number may be text, and 0 means there is no PR. No cache directory, an address that
  // yields no slug, and a number without a file all end in the same "no cached row" fact. A `ts`
  // of 0 reads as an unknown age, not as decades.
  const std::vector<Case> cases = {
      {Json{{"pr_number", 7}, {"pr_url", url}}, cache, "PR 7 checks green (as of 2h ago)"},
      {Json{{"pr_number", "8"}, {"pr_url", url}}, cache, "PR 8 checks unknown (as of unknown age)"},
      {Json{{"pr_number", 7}, {"pr_url", url}}, std::nullopt, "PR 7 unknown (no cached row)"},
      {Json{{"pr_number", 7}, {"pr_url", "https://example.com/7"}}, cache, "PR 7 unknown (no cached row)"},
      {Json{{"pr_number", 9}, {"pr_url", url}}, cache, "PR 9 unknown (no cached row)"},
      {Json{{"pr_number", 0}}, cache, "no PR yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_progress_fact(c.row, kNow, c.cache), c.fact) << c.row.dump();
}

// ---- the verb --------------------------------------------------------------

t::ProcResult board_verb(const std::vector<std::string>& words, std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> all = {"board"};
  all.insert(all.end(), words.begin(), words.end());
  return testing::backlog_run(all, std::move(env));
}

TEST(BoardVerb, WordsAndErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // `--project` as the last word has no value and is reported with the same line and exit code 2
  // as an unknown flag. `-J`, `--project=x` and a repeated `--project` are all accepted.
  const std::vector<Case> cases = {
      {{"--project", "-h"}, 0, ""},
      {{"--project"}, 2, "jiv backlog board: unexpected argument '--project' (see --help)\n"},
      {{"--frob"}, 2, "jiv backlog board: unexpected argument '--frob' (see --help)\n"},
      {{"-J", "--json", "--project=x", "--project", "y"}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = board_verb(c.words);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  const auto help = board_verb({"--json", "--help"});
  EXPECT_EQ(help.out,
            "Usage: jiv backlog board [--project P] [--json]\n\n"
            "  Just finished / In progress / On deck - the board in one glance.\n"
            "  Reads only the graph and the on-disk pr-status cache, never GitHub.\n");
}

TEST(BoardVerb, TextAndJsonForms) {
  std::vector<Json> rows;
  // Seven ready nodes exceed the five that On deck shows, which is where the "2 more" in both
  // output forms comes from.
  for (int i = 0; i < 7; ++i)
    rows.push_back(Json{{"id", "ab-000" + std::to_string(i)}, {"title", "task " + std::to_string(i)}, {"project", "core"},
                        {"status", "ready"}, {"priority", "p1"}});
  rows.push_back(Json{{"id", "ab-0100"}, {"project", "core"}, {"status", "in_progress"},
                      {"title", "a b c d e f g h i j k l m"}});
  rows.push_back(Json{{"id", "ab-0200"}, {"project", "side"}, {"status", "ready"}});
  graph_test::seed(rows);

  const auto text = board_verb({"--project", "core"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("In progress\n  ab-0100  a b c d e f g h i j k l\u2026   no PR yet\n\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Just finished\n  (none)\n\nIn progress"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  ... and 2 more\n\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("ab-0200"), std::string::npos);

  // The last `--project` wins: the output must hold the `core` title, although `side` was given
  // first.
  const auto json = board_verb({"--json", "--project", "side", "--project", "core"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The raw string looks for a literal backslash-u escape, so JSON output is ASCII-escaped,
  // whereas the text form above prints the real ellipsis character.
  EXPECT_NE(json.out.find(R"("title": "a b c d e f g h i j k l\u2026")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("more": 2, "note": null, "unknown": null})"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.back(), '\n');

  // An empty project name still filters instead of meaning "all projects", so none of the seeded
  // rows match. Parsing the output also shows that `-J` selects JSON.
  const auto empty = board_verb({"--project=", "-J"});
  const Json doc = Json::parse(empty.out);
  for (const char* s : {"just_finished", "in_progress", "on_deck"}) EXPECT_TRUE(doc[s]["rows"].empty()) << s;
}

TEST(BoardVerb, LiveClaimsAndTheStatusCacheFeedInProgress) {
  graph_test::seed({Json{{"id", "ab-0300"}, {"title", "claimed work"}, {"project", "core"}, {"status", "ready"},
                         {"pr_number", 7}, {"pr_url", "https://github.com/acme/tool/pull/7"}},
                    Json{{"id", "ab-0301"}, {"title", "waiting"}, {"project", "core"}, {"status", "ready"}}});
  claims::AcquireOpts opts;
  opts.ttl_ms = 600'000;
  // The node's status stays `ready`, so only this claim, held for ten minutes, can put it in
  // progress and keep it off On deck.
  ASSERT_TRUE(claim_store::acquire("node:ab-0300", "holder-a", opts, nullptr));
  const fs::path cache = t::tree() / "pr-cache";
  t::write_file(cache / "acme--tool-7-0123456789ab.json", R"({"ts": 1, "output": {"verdict": "green"}})");
  const auto r = board_verb({"--json", "--project", "core"}, {{"JIV_PR_STATUS_CACHE_DIR", cache.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["in_progress"]["rows"].size(), 1u) << r.out;
  EXPECT_EQ(doc["in_progress"]["rows"][0]["id"], "ab-0300");
  const std::string fact = doc["in_progress"]["rows"][0]["fact"];
  // The age in brackets depends on when the test runs, so only the text before it is compared.
  EXPECT_EQ(fact.rfind("PR 7 checks green (as of ", 0), 0u) << fact;
  EXPECT_EQ(ids_of(doc["on_deck"]), (std::vector<std::string>{"ab-0301"}));
}

TEST(BoardVerb, OtherBackendAndUnreadableGraphPrintAWholeBoard) {
  // Even when the command fails with exit code 1, all three sections are printed with the reason,
  // so a reader of the output finds the same shape as on success.
  const auto other = board_verb({}, {{"JIV_TRACKER_BACKEND", "linear"}});
  EXPECT_EQ(other.exit_code, 1);
  const std::string line = "  (unknown: board is unavailable under the linear tracker backend)\n\n";
  EXPECT_EQ(other.out, "Just finished\n" + line + "In progress\n" + line + "On deck\n" + line);

  // A directory where the graph database should be cannot be opened.
  fs::create_directories(graph_test::graph().parent_path() / "graph.db" / "x");
  const auto broken = board_verb({"--json"});
  EXPECT_EQ(broken.exit_code, 1);
  const Json doc = Json::parse(broken.out);
  // The store's own error text follows the bracket, so only the fixed prefix is checked.
  EXPECT_EQ(doc["on_deck"]["unknown"].get<std::string>().rfind("graph unreadable (", 0), 0u) << broken.out;
}

}  // namespace
}  // namespace jiv::backlog::projections
