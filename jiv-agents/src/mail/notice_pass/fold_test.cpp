#include "mail/notice_pass/fold.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/digest/sha256.h"
#include "graph/model/settings.h"
#include "home/paths/paths.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "mail/notice_route/notice_route.h"

namespace jiv::notice_route::pass {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Tests that go through fold_tick and write dated rows must also set the fixed clock to this
// value, or the rows would fall outside the windows.
constexpr std::int64_t kNow = 1'900'000'000;
constexpr std::int64_t kDay = 86400;

// `age` is in seconds before kNow; a negative age puts the row in the future.
FoldRow row(std::string type, std::string error, std::int64_t age, std::optional<std::string> node = std::nullopt) {
  return FoldRow{std::move(type), std::move(error), std::move(node), kNow - age};
}

// One row per age, all with the same type and error and hence under one failure key.
std::vector<FoldRow> rows_of(const std::string& type, const std::string& error, std::vector<std::int64_t> ages,
                             std::optional<std::string> node = std::nullopt) {
  std::vector<FoldRow> out;
  for (auto a : ages) out.push_back(row(type, error, a, node));
  return out;
}

TEST(NoticeFold, FailureKeys) {
  // The surrounding blanks and both numbers differ, yet the keys must be equal, or each new pid
  // would start a group of its own.
  EXPECT_EQ(failure_key(row("push_failed", " timed out after 30s (pid 4711) ", 0)),
            failure_key(row("push_failed", "timed out after 12s (pid 99)", 0)));
  EXPECT_EQ(failure_key(row("push_failed", "timed out after 30s (pid 4711)", 0)), "push_failed:timed out after #s (pid #)");
  EXPECT_EQ(failure_key(row("x_failed", "bad face cafe", 0)), "x_failed:bad face cafe") << "a run must start with a digit";
  // The 0 is a run by itself because x is no hex digit; 1f then forms a second run.
  EXPECT_EQ(failure_key(row("x_failed", "at 0x1f", 0)), "x_failed:at #x#");
  EXPECT_EQ(failure_key(row("x_failed", "sha 3fa9c2e0 done", 0)), "x_failed:sha # done");
  EXPECT_EQ(failure_key(row("banner", " stale-docs ", 0)), "banner_repeated:stale-docs");
  // "x_failed:" takes 9 characters, and the cap of 160 applies to the error alone.
  EXPECT_EQ(failure_key(row("x_failed", std::string(300, 'q'), 0)).size(), 9u + 160u);
  for (const char* yes : {"banner", "graph_status_drift", "transition_rejected", "push_failed", "mail_dropped"})
    EXPECT_TRUE(foldable(yes)) << yes;
  // "banner_repeated" is the prefix of a key and not a row type, so it must not be foldable.
  for (const char* no : {"failed", "push_failed_x", "drift", "banner_repeated"}) EXPECT_FALSE(foldable(no)) << no;
}

TEST(NoticeFold, WhatTheRowsCallFor) {
  // The two states differ only in completion: one node is open, the other was done 100 seconds
  // before kNow. Both were created a day ago, too young for the ageing question to mix into the
  // results.
  FoldState open{{"push_failed:x", KeyState{"n-1", kNow - kDay, std::nullopt, 0, 0}}};
  FoldState done{{"push_failed:x", KeyState{"n-1", kNow - kDay, kNow - 100, 0, 0}}};
  struct Case {
    const char* name;
    std::vector<FoldRow> rows;
    FoldState state;
    std::vector<std::string> want;  ///< the action variants by index: F, E, R, A
  } cases[] = {
      {"two recent rows file nothing", rows_of("push_failed", "x", {10, 20}), {}, {}},
      {"three file", rows_of("push_failed", "x", {10, 20, 30}), {}, {"F"}},
      {"a row in the future is not recent", rows_of("push_failed", "x", {10, 20, -5}), {}, {}},
      {"drift T 7 needs R 4: R 3", [] {
         // Seven rows in all give a bound of 7 / 7 * 3 = 3, and three recent rows do not exceed
         // it.
         auto r = rows_of("graph_status_drift", "d", {10, 20, 30});
         for (auto& x : rows_of("graph_status_drift", "d", {2 * kDay, 3 * kDay, 4 * kDay, 5 * kDay})) r.push_back(x);
         return r;
       }(), {}, {}},
      {"drift T 7 needs R 4: R 4", [] {
         // The same total of seven with one more recent row: 4 > 3 passes the noise bound and also
         // meets the three needed to file.
         auto r = rows_of("graph_status_drift", "d", {10, 20, 30, 40});
         for (auto& x : rows_of("graph_status_drift", "d", {2 * kDay, 3 * kDay, 4 * kDay})) r.push_back(x);
         return r;
       }(), {}, {"F"}},
      {"drift T 21 needs R 10: R 9", [] {
         // Here 21 / 7 * 3 = 9, so nine recent rows sit exactly on the bound and stay quiet. The
         // older rows are three days old and thus count only towards the total.
         std::vector<std::int64_t> recent(9, 60), older(12, 3 * kDay);
         auto r = rows_of("graph_status_drift", "d", recent);
         for (auto& x : rows_of("graph_status_drift", "d", older)) r.push_back(x);
         return r;
       }(), {}, {}},
      {"drift T 21 needs R 10: R 10", [] {
         std::vector<std::int64_t> recent(10, 60), older(11, 3 * kDay);
         auto r = rows_of("graph_status_drift", "d", recent);
         for (auto& x : rows_of("graph_status_drift", "d", older)) r.push_back(x);
         return r;
       }(), {}, {"F"}},
      {"an open node with R 1", rows_of("push_failed", "x", {10}), open, {}},
      {"an open node with R 2", rows_of("push_failed", "x", {10, 20}), open, {"E"}},
      {"a done node, every row older than its completion", rows_of("push_failed", "x", {200, 300}), done, {}},
      {"a done node, one row after it", rows_of("push_failed", "x", {50, 300}), done, {"R"}},
      {"a doubled rate asks", [] {
         // Two recent rows against one prior satisfy the doubling, 2 * 1 <= 2, but a question also
         // needs three recent rows. Only the encounter is expected.
         auto r = rows_of("push_failed", "x", {10, 20});
         for (auto& x : rows_of("push_failed", "x", {kDay + 5})) r.push_back(x);
         return r;
       }(), open, {"E"}},
      {"doubled with R 3", [] {
         // A third recent row lifts that limit, so the encounter and the question come together,
         // in that order.
         auto r = rows_of("push_failed", "x", {10, 20, 30});
         for (auto& x : rows_of("push_failed", "x", {kDay + 5})) r.push_back(x);
         return r;
       }(), open, {"E", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The letter is picked by the variant's index, so this string has to follow the order of the
    // alternatives in FoldAction.
    for (const auto& a : fold_pass(c.rows, c.state, kNow)) got.push_back(std::string(1, "FERA"[a.index()]));
    EXPECT_EQ(got, c.want);
  }
  // The question waits a day from the last one; ageing asks with P = 0.
  FoldState aging{{"push_failed:x", KeyState{"n-1", kNow - 3 * kDay, std::nullopt, 0, kNow - (kDay - 1)}}};
  // There are no prior rows, so doubling is ruled out and a question can come only from the node's
  // age of exactly three days.
  auto three = rows_of("push_failed", "x", {10, 20, 30});
  EXPECT_EQ(fold_pass(three, aging, kNow).size(), 1u) << "the encounter only: asked 86,399 s ago";
  // Exactly a day since the last question is enough, as the limit is inclusive.
  aging.begin()->second.last_question_ts = kNow - kDay;
  const auto actions = fold_pass(three, aging, kNow);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<AskAction>(actions[1]).node, "n-1");
  // One second short of three days, which leaves the encounter alone.
  aging.begin()->second.created_at = kNow - 3 * kDay + 1;
  EXPECT_EQ(fold_pass(three, aging, kNow).size(), 1u) << "not yet three days old";
}

TEST(NoticeFold, FindFirstIdAndTheStateFile) {
  // The outer id wins over the nested one, a blank id is passed over in favour of a deeper one,
  // and a found id keeps its blanks.
  EXPECT_EQ(find_first_id(Json::parse(R"({"id":"n-1","node":{"id":"n-2"}})")), "n-1");
  EXPECT_EQ(find_first_id(Json::parse(R"({"id":"  ","node":{"id":"n-2"}})")), "n-2");
  EXPECT_EQ(find_first_id(Json::parse(R"({"a":{"b":{"id":" n-3 "}}})")), " n-3 ");
  // Arrays are not searched, either as a member or as the value itself.
  EXPECT_EQ(find_first_id(Json::parse(R"({"nodes":[{"id":"n-4"}]})")), std::nullopt);
  EXPECT_EQ(find_first_id(Json::parse(R"([{"id":"n-4"}])")), std::nullopt);
  // The keys are given as b, a and expected as a, b: the text follows the map's order, so equal
  // states give equal text. The default entry shows absent values written as null.
  const FoldState s{{"b:x", KeyState{"n-1", 5, std::nullopt, 0, 7}}, {"a:y", KeyState{}}};
  const std::string text = fold_state_text(s);
  EXPECT_EQ(text, R"({"keys":{"a:y":{"node":null,"created_at":null,"completed_at":null,"last_encounter_ts":0,)"
                  R"("last_question_ts":0},"b:x":{"node":"n-1","created_at":5,"completed_at":null,)"
                  R"("last_encounter_ts":0,"last_question_ts":7}}})");
  EXPECT_EQ(parse_fold_state(text), s);
  // The entry lacks `last_question_ts`, and that alone must reject the whole document.
  EXPECT_FALSE(parse_fold_state(R"({"keys":{"a":{"last_encounter_ts":0}}})")) << "one bad entry";
  EXPECT_FALSE(parse_fold_state(R"({})"));
}

// A FoldWorld that answers with one owner and keeps each mail. Its callbacks hold `this`, so an
// instance must not be copied or moved; they read `session` when called, which lets a test take
// the session away after construction.
struct Fold {
  FoldWorld world;
  std::vector<std::pair<std::string, std::string>> mails;
  std::optional<std::string> session = "sess-a";
  Fold() {
    world.resolve = [this](const std::string&) {
      owner_ladder::Owner o;
      o.scope = "alpha";
      o.session = session;
      o.rung = 0;
      return o;
    };
    world.wake = [this](const std::string& s, const std::string& text) {
      mails.emplace_back(s, text);
      return true;
    };
  }
};

fs::path journal(const std::string& space) { return *spaces_dir() / space / "events.jsonl"; }
// Rewrites the journal with the line added at its end, so repeated calls build up rows in the
// order of the calls.
void append(const std::string& space, const std::string& line) {
  const fs::path j = journal(space);
  t::write_file(j, (fs::exists(j) ? t::read_file(j) : "") + line + "\n");
}
std::string stamp(std::int64_t age) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(kNow - age)); }
// A row whose error, "exit 1", normalises to the key "push_failed:exit #" used throughout the tick
// test.
void failure(const std::string& space, std::int64_t age, const std::string& node = "n-1") {
  append(space, R"({"ts":")" + stamp(age) + R"(","type":"push_failed","data":{"error":"exit 1","node":")" + node + "\"}}");
}

TEST(NoticeFold, AFoldFilesEncountersReopensAndSaves) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  t::JivStandIn jiv;
  Fold f;
  // No actions: no file, the note says so.
  failure("s1", 10);
  // A single row is below every threshold, so this tick files nothing and must leave no state file
  // either.
  auto [count, note] = fold_tick(f.world);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(note, "no_fold_actions");
  EXPECT_FALSE(fs::exists(*notice_route_dir() / "fold.json"));

  // Three rows across two spaces file one node; a filing without an id keeps no node.
  failure("s2", 20);
  failure("s2", 30);
  // An unparsable line among the rows must be skipped without spoiling the count of three.
  append("s2", "not json");
  std::tie(count, note) = fold_tick(f.world);
  // The filing returned no id, so the mail goes to the owner of n-1, the node named in the rows
  // themselves.
  EXPECT_EQ(count, 1u) << "the mail to the first node's owner";
  EXPECT_FALSE(note);
  auto state = parse_fold_state(t::read_file(*notice_route_dir() / "fold.json"));
  ASSERT_TRUE(state);
  // The entry is saved with its creation time but without a node, which is what makes the later
  // tick file again.
  EXPECT_EQ(state->at("push_failed:exit #").node, std::nullopt);
  EXPECT_EQ(state->at("push_failed:exit #").created_at, kNow);
  const std::string tag = "failure-key:" + digest::hex(digest::sha256("push_failed:exit #")).substr(0, 8);
  // Parsed as a single value, as the log holds just one call at this point; the earlier tick
  // without actions made none.
  const Json call = Json::parse(t::read_file(t::tree() / "fake" / "calls.jsonl"));
  EXPECT_EQ(call["argv"],
            Json::array({"backlog", "idea", "Repeated failure: push_failed", "--type", "bug", "--difficulty", "low",
                         "--tag", tag, "--source-kind", "from_observation", "--origin-evidence", "push_failed",
                         "--separate", "-J", "--details",
                         "Folded by notice_route: 3 rows of push_failed:exit # in 24h (first " +
                             std::to_string(kNow - 30) + ", last " + std::to_string(kNow - 10) + "). Tag " + tag + "."}));
  ASSERT_EQ(f.mails.size(), 1u);
  EXPECT_EQ(f.mails[0].second, "Repeated failure filed: 3 rows of push_failed:exit # in 24h. Node carries tag " + tag + ".");
  // A delivered mail is on record under the hash of "fold:", the node and the exact text.
  EXPECT_EQ(read_sent().count(digest::hex(digest::sha256("fold:n-1:" + f.mails[0].second))), 1u);

  // The next filing names the node it made.
  t::write_file(t::tree() / "fake" / "answers" / "backlog-idea", R"({"ok":true,"node":{"id":"n-1"}})");
  std::tie(count, note) = fold_tick(f.world);
  state = parse_fold_state(t::read_file(*notice_route_dir() / "fold.json"));
  // The id comes from the nested `node` object of the prepared answer, and the entry now counts as
  // an open node.
  EXPECT_EQ(state->at("push_failed:exit #").node, "n-1");

  // An open node gets one encounter through the graph lock; the next is refused.
  jiv::graph_test::seed_at(backlog::settings::graph_path(), {Json{{"id", "n-1"}, {"title", "Repeated failure"}}});
  // With n-1 known and not done, the same three rows now lead to an encounter. No question joins
  // it: there are no prior rows and the node was created just now.
  std::tie(count, note) = fold_tick(f.world);
  EXPECT_EQ(count, 1u);
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  ASSERT_TRUE(rows);
  const Json& node = rows->front();
  ASSERT_EQ(node["encounters"].size(), 1u) << node;
  EXPECT_EQ(node["encounters"][0]["voter_key"], "system:notice-router");
  EXPECT_EQ(node["encounters"][0]["evidence"], "notice_route fold: 3 more rows of the key in 24h");
  // The rows still call for an encounter, but this voter already has one on n-1, so the refusal
  // appears as the tick's note.
  std::tie(count, note) = fold_tick(f.world);
  EXPECT_EQ(note, "fold: encounter failed for n-1");
}

TEST(NoticeFold, ABannerShownToThreeSessionsFolds) {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  t::JivStandIn jiv;
  const fs::path plugin = t::tree() / "plugin";
  // Only `stale-docs` is flagged as a warning; `quiet` is there to show that other producers are
  // ignored.
  t::write_file(plugin / "hooks" / "context-hooks.json",
                R"({"groups":{"g":{"producers":[{"id":"stale-docs","warning":true},{"id":"quiet","warning":false}]}}})");
  t::EnvScope root("CLAUDE_PLUGIN_ROOT", plugin.string());
  // All snapshots share one content hash, so within a source only the session decides whether a
  // snapshot adds a row.
  auto snapshot = [&](const std::string& session, std::int64_t age, const std::string& source) {
    append("s1", R"({"ts":")" + stamp(age) + R"(","type":"context_snapshot","data":{"session_id":")" + session +
                     R"(","source_manifest":[{"source_id":")" + source + R"(","content_hash":"h1"}]}})");
  };
  snapshot("a", 10, "stale-docs");
  snapshot("a", 20, "stale-docs");  // the same session again
  snapshot("b", 30, "stale-docs");
  snapshot("c", -30, "stale-docs");  // dated ahead of the clock
  snapshot("d", 40, "quiet");
  Fold f;
  // Of the five snapshots, the repeat of a, the future c and the unflagged d add nothing. Sessions
  // a and b remain, and two rows do not file.
  auto [count, note] = fold_tick(f.world);
  EXPECT_EQ(note, "no_fold_actions") << "two sessions are two banner rows";
  // Session e is the third distinct one, which reaches the threshold for filing.
  snapshot("e", 50, "stale-docs");
  std::tie(count, note) = fold_tick(f.world);
  const std::string log = t::read_file(t::tree() / "fake" / "calls.jsonl");
  EXPECT_NE(log.find(R"("Repeated failure: banner_repeated")"), std::string::npos) << log;
  EXPECT_NE(log.find("3 rows of banner_repeated:stale-docs in 24h"), std::string::npos);
}

TEST(NoticeFold, AReopenClearsTheCompletionOrSaysItFailed) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // Clears the previous round's call log, so that each round reads back only its own call.
    fs::remove_all(t::tree() / "fake");
    t::JivStandIn jiv(fails ? std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_BACKLOG_EXIT", "1"}}
                            : std::map<std::string, std::optional<std::string>>{});
    Fold f;
    FoldState state{{"push_failed:x", KeyState{"n-1", kNow - kDay, kNow - 100, 0, 0}}};
    std::vector<std::string> notes;
    // The actions are handed over directly, without fold_pass, to show that a failed reopening
    // does not stop the question behind it.
    const auto count = execute_fold({ReopenAction{"push_failed:x", "n-1", 2}, AskAction{"push_failed:x", "n-1"}}, state,
                                    f.world, kNow, notes);
    const Json call = Json::parse(t::read_file(t::tree() / "fake" / "calls.jsonl"));
    EXPECT_EQ(call["argv"], Json::array({"backlog", "update", "n-1", "--status", "triage"}));
    // On failure the old completion time must survive, as it is what lets a later fold try the
    // reopening again.
    EXPECT_EQ(state.at("push_failed:x").completed_at, fails ? std::optional<std::int64_t>(kNow - 100) : std::nullopt);
    EXPECT_EQ(notes, fails ? std::vector<std::string>{"fold: reopen failed for n-1"} : std::vector<std::string>{});
    // A failed reopening sends no mail, which leaves only the question; a successful one adds its
    // own.
    EXPECT_EQ(count, fails ? 1u : 2u) << "the reopen's mail and the question";
    EXPECT_EQ(state.at("push_failed:x").last_question_ts, kNow);
    EXPECT_EQ(f.mails.back().second,
              "The failure rate doubled or the node is aging unclaimed: key push_failed:x, node n-1. What should change?");
  }
  // A lead without a session gets no mail, and the question waits.
  Fold none;
  // The owner still resolves, but without a session, so the wake call is never reached.
  none.session.reset();
  FoldState state{{"k:x", KeyState{"n-2", kNow, std::nullopt, 0, 0}}};
  std::vector<std::string> notes;
  EXPECT_EQ(execute_fold({AskAction{"k:x", "n-2"}}, state, none.world, kNow, notes), 0u);
  // Still 0, so the question remains due at the next fold rather than being held back a day.
  EXPECT_EQ(state.at("k:x").last_question_ts, 0);
  EXPECT_TRUE(none.mails.empty());
}

TEST(NoticeFold, AnEncounterIsRefusedWhenTheGraphChangedUnderIt) {
  const fs::path graph = backlog::settings::graph_path();
  jiv::graph_test::seed_at(graph, {Json{{"id", "n-1"}, {"title", "Repeated failure"}}});
  // The callback runs after the version and rows were read and before the write, so the graph
  // changes in the very gap the version check guards.
  auto refused = record_encounter("n-1", "e", [&] {
    jiv::graph_test::seed_at(graph, {Json{{"id", "n-2"}, {"title", "A rival writer's node"}}});
  });
  ASSERT_FALSE(refused);
  auto rows = graph_store::read_rows(graph);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_FALSE(r.contains("encounters")) << "no partial write: " << r;
  // A fresh call reads the current version along with the rows and goes through, so the earlier
  // refusal left nothing behind that blocks it.
  EXPECT_TRUE(record_encounter("n-1", "e"));
  // An unknown id is refused by name before any write is attempted.
  EXPECT_EQ(record_encounter("nope", "e").error(), "no node resolves to 'nope'");
}

TEST(NoticeFold, TheGateWaitsAnHourAndAnUnreadableWorldIsANote) {
  // Built in place with an empty time, because the pair contains a mutex and cannot be copied or
  // moved in. The empty time lets the first call through.
  FoldTimer timer = std::make_shared<FoldTimer::element_type>();
  const fs::path home = paths::AgentsHome::from_env().path();
  auto first = maybe_fold(timer, home, t::tree());
  // This note comes from fold_tick and so proves that the fold ran; the second call must return no
  // note at all, which is how a closed gate differs from an idle fold.
  EXPECT_EQ(first.second, "no_fold_actions");
  auto second = maybe_fold(timer, home, t::tree());
  EXPECT_EQ(second.first, 0u);
  EXPECT_EQ(second.second, std::nullopt) << "within the hour nothing runs";
}

}  // namespace
}  // namespace jiv::notice_route::pass
