/*
 * Runs the maintenance detectors over small hand-written rows and compares the exact records they
 * return, including their order. Rows are JSON text parsed by one helper, while the session id and
 * clock are fixed constants, so ages and harness verdicts do not depend on the day or machine.
 * Seams for claims and repository slugs are lambdas that return set answers or count their calls.
 * The tests share no mutable state and can run in any order. Most rows that yield nothing stand
 * beside a near twin that does, so changing a detector's rule tends to show as one extra or
 * missing id.
 */
#include "backlog/maintenance/detectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

// Milliseconds, the unit of the detectors' now_ms. The ages expected below are whole days counted
// back from this instant, so moving it changes all of them.
const std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
// The harness test expects "codex" for an id of this shape, whatever the row records. An id such
// as "free-form" leads to no expectation at all.
const std::string kCodexSession = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Keeps the order of the texts, which matters where an expected list follows row order.
Rows rows_of(std::initializer_list<const char*> texts) {
  Rows rows;
  for (const char* t : texts) rows.push_back(Json::parse(t));
  return rows;
}

TEST(MaintenanceReading, SetRuleAndSessionRows) {
  // Zero counts as unset in both its integer and floating form.
  for (const char* v : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(is_set(Json::parse(std::string(R"({"k":)") + v + "}"), "k")) << v;
  // The string "0" is set because it is not empty, and [null] is set because the array has an
  // element, whatever that element is.
  for (const char* v : {"-1", "\"0\"", "[null]", "true", "0.5"})
    EXPECT_TRUE(is_set(Json::parse(std::string(R"({"k":)") + v + "}"), "k")) << v;
  // A missing key reads the same as a null one.
  EXPECT_FALSE(is_set(Json::parse("{}"), "k"));

  const Json row = Json::parse(R"({"session_id":"s","phase":"execute","harness":"claude"})");
  EXPECT_TRUE(is_session_row(row, "s", "execute", "claude"));
  EXPECT_FALSE(is_session_row(row, "s", "execute", "Claude"));
  // A null harness matches no name, and the comparison above is case-sensitive.
  EXPECT_FALSE(is_session_row(Json::parse(R"({"session_id":"s","phase":"execute","harness":null})"), "s", "execute",
                              "claude"));
}

TEST(MaintenanceReading, LiveClaimsRefuseOnlyApply) {
  std::vector<std::string> errors;
  Out out;
  // Captures error lines in a vector, so the dry pass can be shown to stay silent and the refusal
  // to print exactly one line.
  out.err_fn = [&](const std::string& l) { errors.push_back(l); };
  // The seam fails with the text "x", which does not appear in the refusal message expected below.
  LiveClaimsSeam broken = [] { return Result<std::set<std::string>, std::string>(tl::unexpected(std::string("x"))); };
  auto dry = live_claims(broken, false, out);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->empty());
  EXPECT_TRUE(errors.empty());
  // The same failure that gave an empty set above now stops the pass, since applying changes
  // without knowing which nodes are claimed could touch one in use.
  auto wet = live_claims(broken, true, out);
  ASSERT_FALSE(wet);
  EXPECT_EQ(wet.error(), 1);
  EXPECT_EQ(errors, std::vector<std::string>{"Error: live claim state is unavailable; backlog maintain --apply refused."});
  LiveClaimsSeam good = [] { return Result<std::set<std::string>, std::string>(std::set<std::string>{"a"}); };
  EXPECT_EQ(*live_claims(good, true, out), std::set<std::string>{"a"});
}

TEST(MaintenanceReading, SlugFromCwdNeedsAnExistingDirectory) {
  EXPECT_FALSE(slug_from_node_cwd(std::nullopt));
  EXPECT_FALSE(slug_from_node_cwd(std::string()));
  const auto dir = std::filesystem::path(::testing::TempDir()) / "maint-slug";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // lookup. It shows that a path which exists but is no directory gives no slug.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(slug_from_node_cwd((dir / "file").string()));
  EXPECT_FALSE(slug_from_node_cwd((dir / "gone").string()));
  std::filesystem::remove_all(dir);
}

TEST(RescopeDetector, Table) {
  const std::map<std::string, std::string> paths = {{"alpha", "/w/alpha"}};
  struct Case {
    const char* row;
    std::optional<RescopeFix> fix;
    // Defaults to no worktrees base, so the rows that leave it out exercise the project paths and
    // the built-in worktree layouts alone.
    std::optional<std::string> base = std::nullopt;
  };
  const RescopeFix to_alpha{"n", "alpha", "/w/alpha"};
  // A row already at its project's own path needs no fix, but one in a worktree below it is moved
  // back to "/w/alpha" even though its project is right. An unknown project is replaced only when
  // the cwd leads to a known one. With a base, trailing slashes are ignored and a directory below
  // the project name is required: "/wt/alpha/feature" gives alpha, while "/wt/alpha" gives
  // nothing. A path with ".." is not resolved into a match, and a numeric id is skipped.
  const std::vector<Case> cases = {
      {R"({"id":"n","project":"alpha","cwd":"/w/alpha"})", std::nullopt},
      {R"({"id":"n","project":"alpha","cwd":"/w/alpha/.claude/worktrees/fix-1"})", to_alpha},
      {R"({"id":"n","cwd":"/w/alpha"})", to_alpha},
      {R"({"id":"n","project":"ghost","cwd":"/w/alpha"})", to_alpha},
      {R"({"id":"n","project":"ghost","cwd":"/elsewhere"})", std::nullopt},
      {R"({"id":"n","project":"","cwd":"/src/alpha/.claude/worktrees/x"})", to_alpha},
      {R"({"id":"n","cwd":"/home/u/conductor/workspaces/alpha/berlin"})", to_alpha},
      {R"({"id":"n","cwd":"/home/u/conductor/workspaces/alpha"})", to_alpha},
      {R"({"id":"n","cwd":"/wt/alpha/feature"})", to_alpha, "/wt//"},
      {R"({"id":"n","cwd":"/wt/alpha"})", std::nullopt, "/wt//"},
      {R"({"id":"n","cwd":"/wt"})", std::nullopt, "/wt//"},
      {R"({"id":"n","cwd":"/wt/../alpha/x"})", std::nullopt, "/wt"},
      {R"({"id":"n","cwd":"/elsewhere/beta/x"})", std::nullopt, "/wt"},
      {R"({"id":7,"cwd":"/w/alpha"})", std::nullopt},
      {R"({"id":"n","cwd":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto fixes = detect_rescope_fixes(rows_of({c.row}), paths, c.base);
    if (c.fix) {
      // Stops here on a wrong count, because the next line indexes the first element.
      ASSERT_EQ(fixes.size(), 1u) << c.row;
      EXPECT_EQ(fixes[0], *c.fix) << c.row;
    } else {
      EXPECT_TRUE(fixes.empty()) << c.row;
    }
  }
  // A number is read through its JSON text: 5 owns the path "5" of no project.
  EXPECT_EQ(detect_rescope_fixes(rows_of({R"({"id":"n","cwd":5})"}), {{"five", "5"}}, std::nullopt),
            (std::vector<RescopeFix>{{"n", "five", "5"}}));
}

TEST(TempLeakDetector, MarkersOnly) {
  const Rows rows = rows_of({R"({"id":"a","cwd":"/tmp/pytest-of-u/pytest-3/x","status":"done"})",
                             R"({"id":"b","cwd":"/tmp/jiv-test-home-abc/w"})", R"({"id":"c","cwd":"/tmp/pytest"})",
                             R"({"id":"d","cwd":["/tmp/pytest-of-u"]})", R"({"id":5,"cwd":"/tmp/pytest-of-u"})"});
  // A done node is still reported, so status plays no part. The bare "/tmp/pytest" carries no
  // marker, and a cwd that is an array or an id that is a number drops the row.
  EXPECT_EQ(detect_temp_leaks(rows), (std::vector<std::string>{"a", "b"}));
}

TEST(UrlLessPrDetector, NumbersUrlsAndTheSlugCache) {
  // Zero and negative integers are accepted as numbers, but 12.0, "12" and a value above the
  // signed 64-bit range are not. An empty or null pr_url counts as having none, while "e" already
  // has one and is left out.
  const Rows rows = rows_of({
      R"({"id":"a","pr_number":0,"cwd":"/r"})",
      R"({"id":"b","pr_number":-4,"cwd":"/r","pr_url":""})",
      R"({"id":"c","pr_number":12.0,"cwd":"/r"})",
      R"({"id":"d","pr_number":"12","cwd":"/r"})",
      R"({"id":"e","pr_number":5,"pr_url":"https://x"})",
      R"({"id":"f","pr_number":6,"pr_url":null})",
      R"({"id":"g","pr_number":7})",
      R"({"id":"h","pr_number":8,"cwd":"/none"})",
      R"({"id":"i","pr_number":9,"cwd":"/evil"})",
      R"({"id":"j","pr_number":18446744073709551615})",
  });
  // Counts lookups per directory, with the absent cwd as a key of its own.
  std::map<std::optional<std::string>, int> calls;
  validity::SlugSlot slug = [&](const std::optional<std::string>& cwd) -> std::optional<std::string> {
    ++calls[cwd];
    if (cwd == "/r") return "acme/app";
    // A slug that is not a plain owner/name pair. The record for "i" is still returned, but
    // without a URL built from it.
    if (cwd == "/evil") return "acme/app/../x?y";
    return std::nullopt;
  };
  const auto fixes = detect_url_less_prs(rows, slug);
  const std::vector<PrUrlFix> expected = {
      {"a", 0, "/r", "https://github.com/acme/app/pull/0"},
      {"b", -4, "/r", "https://github.com/acme/app/pull/-4"},
      {"f", 6, std::nullopt, std::nullopt},
      {"g", 7, std::nullopt, std::nullopt},
      {"h", 8, "/none", std::nullopt},
      {"i", 9, "/evil", std::nullopt},
  };
  EXPECT_EQ(fixes, expected);
  // Rows "a" and "b" share "/r", and "f" and "g" share the absent cwd, yet each directory is
  // looked up once. The four keys are "/r", none, "/none" and "/evil".
  for (const auto& [cwd, n] : calls) EXPECT_EQ(n, 1) << cwd.value_or("(none)");
  EXPECT_EQ(calls.size(), 4u);
}

Json advance_failed(const Json& data) { return Json{{"type", "advance_failed"}, {"data", data}}; }
Json node_event(const char* type, const char* node) {
  return Json{{"type", type}, {"data", Json{{"node_id", node}}}};
}

// A node qualifies when its failures since the last reset reach the limit, it is ready and it is
// not already deferred, so "b" and "d" stay out despite three failures.
TEST(FailureDeferDetector, StreaksAndLastError) {
  const Rows rows = rows_of({R"({"id":"a","status":"ready"})", R"({"id":"b","status":"ready","deferred_at":"t"})",
                             R"({"id":"c","status":"ready"})", R"({"id":"d","status":"idea"})",
                             R"({"id":"e","status":"ready"})", R"({"id":"u","status":"ready"})"});
  // Events are read in order. For "c" the undefer wipes the earlier error, and for "e" it wipes
  // one failure, leaving a streak of 3 rather than 4. The last entry has an empty node_id, so its
  // error goes to "u" through unit_id and is trimmed.
  std::vector<Json> env = {
      advance_failed(Json{{"node_id", "c"}, {"error", "before the reset"}}),
      node_event("node_undeferred", "c"),
      node_event("node_failed", "e"),
      node_event("node_undeferred", "e"),
      advance_failed(Json{{"node_id", ""}, {"unit_id", "u"}, {"error", " by unit "}}),
  };
  for (const char* n : {"a", "b", "c", "d", "e", "u"})
    for (int i = 0; i < 3; ++i) env.push_back(node_event("node_failed", n));
  env.push_back(advance_failed(Json{{"node_id", "a"}, {"error", "older text"}}));
  env.push_back(advance_failed(Json{{"node_id", "a"}, {"error", Json{{"code", 2}}}}));
  // A blank error does not replace the one before it, so "a" keeps the object, written as JSON
  // text. These advance_failed events also leave its streak at 3.
  env.push_back(advance_failed(Json{{"node_id", "a"}, {"error", "   "}}));
  const std::vector<FailureDefer> expected = {{"a", R"({"code":2})", 3}, {"c", "", 3}, {"e", "", 3}, {"u", "by unit", 3}};
  EXPECT_EQ(detect_failure_defers(rows, env, 3), expected);
  // A limit of 0 turns the detector off instead of matching everything.
  EXPECT_TRUE(detect_failure_defers(rows, env, 0).empty());
  EXPECT_TRUE(detect_failure_defers(rows, env, 4).empty());
  // A close after the failures resets the streak.
  env.push_back(Json{{"type", "node_closed"}, {"data", Json{{"node_id", "a"}, {"close", "closed"}}}});
  // With "a" reset, "c" becomes the first result.
  EXPECT_EQ(detect_failure_defers(rows, env, 3).front().node_id, "c");
}

TEST(HarnessDetector, TwinsAndShapes) {
  // Builds a node whose sessions all share one id, so phase and harness alone decide how they are
  // classed.
  auto sessions = [&](std::initializer_list<std::pair<const char*, const char*>> rows_of_phase_harness,
                      const char* id) {
    Json s = Json::array();
    for (auto [phase, harness] : rows_of_phase_harness)
      s.push_back(Json{{"session_id", kCodexSession}, {"phase", phase}, {"harness", harness}});
    return Json{{"id", id}, {"sessions", s}};
  };
  // Two rows of the same session and phase are twins when one has the expected harness, so
  // "z-twin" drops claude and keeps codex. In "a-two" neither is codex, so both are shape fixes.
  // The codex row in "e-phases" belongs to another phase and does not make claude a twin. Repeated
  // correct rows and an empty phase give nothing.
  Rows rows = {
      sessions({{"execute", "codex"}, {"execute", "claude"}}, "z-twin"),
      sessions({{"execute", "claude"}}, "b-shape"),
      sessions({{"execute", "codex"}}, "c-fine"),
      sessions({{"execute", "gemini"}, {"execute", "claude"}}, "a-two"),
      sessions({{"execute", "codex"}, {"execute", "codex"}}, "d-dupes"),
      sessions({{"execute", "codex"}, {"plan", "claude"}}, "e-phases"),
      sessions({{"", "claude"}}, "f-nophase"),
  };
  rows.push_back(Json::parse(R"({"id":"g","sessions":[{"session_id":"free-form","phase":"execute","harness":"x"}]})"));
  auto [twins, shapes] = detect_harness_mismatches(rows);
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0], (HarnessMismatch{"z-twin", kCodexSession, "execute", "claude", "codex"}));
  std::vector<std::string> shape_keys;
  for (const auto& s : shapes) shape_keys.push_back(s.node_id + ":" + s.phase + ":" + s.harness);
  // Gemini comes first in the row of "a-two" but second here, because the result is sorted.
  EXPECT_EQ(shape_keys, (std::vector<std::string>{"a-two:execute:claude", "a-two:execute:gemini",
                                                  "b-shape:execute:claude", "e-phases:plan:claude"}));

  // The applied list passed in is ignored on a dry pass and comes out empty.
  const Json dry = twin_payload(twins, {Json{{"x", 1}}}, false);
  // Compares the dumped text, so the order of the members is checked as well as their values.
  EXPECT_EQ(dry.dump(), R"({"applied":[],"candidates":[{"node_id":"z-twin","session_id":")" + kCodexSession +
                            R"(","phase":"execute","dropped_harness":"claude","kept_harness":"codex"}]})");
  const Json wet = shape_fix_payload({shapes[0]}, {Json{{"x", 1}}}, true);
  EXPECT_EQ(wet["applied"], Json::parse(R"([{"x":1}])"));
  EXPECT_EQ(wet["candidates"][0].dump(), R"({"node_id":"a-two","session_id":")" + kCodexSession +
                                             R"(","phase":"execute","was_harness":"claude","now_harness":"codex"})");
}

TEST(JudgmentDetectors, DuplicatesAndSharedPlans) {
  const Rows ideas = rows_of({R"({"id":"a","status":"idea","title":"Add login page!"})",
                              R"({"id":"b","status":"ready","title":"add login page"})",
                              R"({"id":"c","status":"idea","title":"add   LOGIN-page"})",
                              R"({"id":"d","status":"idea","title":"!!!"})", R"({"id":"e","status":"idea"})",
                              R"({"id":"f","status":"idea","title":"Other"})",
                              R"({"id":"g","status":"idea","title":"ADD login page"})",
                              R"({"id":"h","status":"idea","title":"other"})"});
  // Titles match after case, punctuation and spacing are evened out, so "LOGIN-page" joins "login
  // page". The ready row "b" is left out, and titles with no letters or digits, or none at all, do
  // not form a group.
  EXPECT_EQ(detect_dup_groups(ideas), (std::vector<std::vector<std::string>>{{"a", "c", "g"}, {"f", "h"}}));

  // A cost of 0 or false still counts as recorded, unlike the shared set rule, while null or
  // missing does not. "./docs/plan.md" is the same plan as "docs/plan.md", and empty paths are
  // never grouped.
  const Rows plans = rows_of({R"({"id":"n-2","cost_usd":0,"plan_path":"docs/plan.md"})",
                              R"({"id":"n-10","cost_usd":false,"plan_path":"./docs/plan.md"})",
                              R"({"id":"n-3","plan_path":"docs/plan.md"})",
                              R"({"id":"n-4","cost_usd":null,"plan_path":"docs/plan.md"})",
                              R"({"id":"n-5","cost_usd":1,"plan_path":"a.md"})",
                              R"({"id":"n-6","cost_usd":1,"plan_path":""})", R"({"id":"n-7","cost_usd":1,"plan_path":""})"});
  EXPECT_EQ(detect_shared_plan_cost_violations(plans),
            (std::vector<SharedPlanCost>{{"docs/plan.md", {"n-10", "n-2"}}}));
}

TEST(StalenessDetectors, IdeasAndTheNowCap) {
  const Rows ideas = rows_of({
      R"({"id":"a","status":"idea","touched_at":"2025-12-01T00:00:00Z"})",
      R"({"id":"b","status":"idea","touched_at":"2025-12-02T00:00:00Z"})",
      R"({"id":"c","status":"idea","touched_at":"junk","created_at":"2025-11-01T00:00:00Z"})",
      R"({"id":"d","status":"idea"})",
      R"({"id":"e","status":"idea","created_at":"2020-01-01T00:00:00Z","pr_number":3})",
      R"({"id":"f","status":"idea","created_at":"2020-01-01T00:00:00Z","locked_by":"x"})",
      R"({"id":"g","status":"idea","created_at":"2020-01-01T00:00:00Z","sessions":[{"session_id":"s"}]})",
      R"({"id":"h","status":"Idea","created_at":"2020-01-01T00:00:00Z"})",
  });
  // The age must exceed the limit: "a" is 31 days old, while "b" at exactly 30 is left out. An
  // unreadable touched_at falls back to created_at, giving "c" 61 days, and no date at all means
  // no finding. A pull request, lock or session keeps an old idea off the list, and the status
  // must match in case.
  EXPECT_EQ(detect_stale_ideas(ideas, 30, kNow), (std::vector<Stale>{{"a", 31}, {"c", 61}}));

  Rows now_rows;
  for (int i = 0; i < 21; ++i) now_rows.push_back(Json{{"id", "n" + std::to_string(i)}, {"status", "ready"}, {"priority", "p1"}});
  // A p3 row does not count towards Now, so the total stays at 21 with 22 rows present.
  now_rows.push_back(Json{{"id", "later"}, {"status", "ready"}, {"priority", "p3"}});
  EXPECT_EQ(now_overflow(now_rows, 20), (NowOverflow{{21, 20}}));
  // Leaves exactly 20 counted rows, and a full column is not an overflow.
  now_rows.erase(now_rows.begin());
  EXPECT_EQ(now_overflow(now_rows, 20), NowOverflow{});
}

TEST(RollupDetector, OrphansUnderTheirBestEpic) {
  Rows rows = {Json::parse(R"({"id":"e1","type":"epic","status":"ready","title":"billing invoices payments"})")};
  // Five more orphans than the result may hold. Starting at 100 keeps the ids at three digits, so
  // text order agrees with numeric order.
  for (int i = 0; i < 25; ++i)
    rows.push_back(Json{{"id", "t" + std::to_string(100 + i)},
                        {"type", "task"},
                        {"status", "ready"},
                        {"title", "billing invoices payments"}});
  rows.push_back(Json::parse(R"({"id":"under","type":"task","status":"ready","parent":"e1","title":"billing invoices payments"})"));
  rows.push_back(Json::parse(R"({"id":"ok","type":"task","status":"ready","orphan_ok":true,"title":"billing invoices payments"})"));
  rows.push_back(Json::parse(R"({"id":"far","type":"task","status":"ready","title":"unrelated wording entirely"})"));
  // One id on two rows, the later one done, yields no candidate. "dup" sorts before "t100", so it
  // would take a place in the result if it were accepted.
  rows.push_back(Json::parse(R"({"id":"dup","type":"task","status":"ready","title":"billing invoices payments"})"));
  rows.push_back(Json::parse(R"({"id":"dup","type":"task","status":"done","title":"billing invoices payments"})"));
  const auto out = detect_rollup_candidates(rows);
  // The list is cut to 20, and the tie on score is what makes the smaller ids survive.
  ASSERT_EQ(out.size(), 20u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].node_id, "t" + std::to_string(100 + i));  // equal scores: the smaller ids
    EXPECT_EQ(out[i].epic_id, "e1");
    EXPECT_GT(out[i].score, 0.0);
  }
}

TEST(StalenessDetectors, StaleReadyAges) {
  const Rows rows = rows_of({
      R"({"id":"a","status":"ready","type":"task","created_at":"2025-01-01T00:00:00Z","touched_at":"2025-01-01T00:00:00Z"})",
      R"({"id":"b","status":"ready","type":"task","created_at":"junk","touched_at":"2025-01-01T00:00:00Z"})",
      R"({"id":"c","status":"ready","type":"task","created_at":"2025-12-30T00:00:00Z","touched_at":"2025-12-30T00:00:00Z"})",
      R"({"id":"d","status":"Ready","type":"task","created_at":"2025-01-01T00:00:00Z","touched_at":"2025-01-01T00:00:00Z"})",
  });
  // The stale-ready test alone would take the capitalised status too; the leg reads "ready" exactly.
  ASSERT_TRUE(backlog_ready::is_stale_ready(rows[3], kNow, 21));
  // From 2025-01-01 to the fixed clock is 365 days. Row "b" is dropped for its unreadable
  // created_at, with no fallback to the old touched_at, and "c" is just two days old.
  EXPECT_EQ(detect_stale_ready(rows, 21, kNow), (std::vector<Stale>{{"a", 365}}));
}

}  // namespace
}  // namespace jiv::backlog::maintenance
