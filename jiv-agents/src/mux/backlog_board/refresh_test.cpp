/*
 * Checks when a background fold starts, what its answer does to the open board, and how the
 * board's query and sideline choice are saved and restored. Most kick tests put a Channel in place
 * of the real world: maybe_kick queues a task there, the task sends a message, and apply_fold
 * hands that message to the view. Times are offsets from one clock reading, so nothing sleeps. The
 * opening and saving tests go through the preferences at test_prefs(), written before the board is
 * opened. The last test swaps the fakes for a real store keeper and runs each fold inline.
 */
#include "mux/backlog_board/refresh.h"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"
#include "board/backlog_model/testing/keeper.h"
#include "board/store_client/store_client.h"
#include "graph/store/testing/graph_test_util.h"
#include "mux/backlog_board/testing/board_fixture.h"

namespace jiv::client::backlog_board {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using backlog_model::testing::inputs_of;
using Clock = std::chrono::steady_clock;

// A board channel whose fold tasks wait in a queue until the test runs them,
// with the fold's world answered by the test.
struct Channel {
  std::deque<std::function<void()>> tasks;
  std::vector<std::pair<uint64_t, BoardMsg>> sent;
  std::vector<std::string> logged;
  // The version the probe answers, also stamped on gathered inputs. An empty value makes the probe
  // fail with an error, which is a different path from probe_throws, where it raises an exception.
  std::optional<int64_t> version = 7;
  bool probe_throws = false;
  int gathers = 0;
  std::vector<std::string> rows{R"({"id":"a-1","title":"one","status":"ready"})"};
  // One entry per call of search_sources, holding the flag it was given, so its length also shows
  // how often the sources were asked.
  std::vector<bool> questions_asked;

  // The callbacks hold a plain pointer to this Channel, so it must outlive the BoardChannel and
  // stay at its address. The tools read version, rows and probe_throws when a task runs, so a test
  // can change them between kicks.
  BoardChannel tx() {
    BoardChannel c;
    c.send = [this](uint64_t g, BoardMsg m) {
      sent.emplace_back(g, std::move(m));
      return true;
    };
    c.start = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    c.log = [this](const std::string& l) { logged.push_back(l); };
    c.tools = std::make_shared<const FoldTools>(tools());
    return c;
  }
  FoldTools tools() {
    FoldTools t;
    t.version = [this](const std::filesystem::path&) -> Result<int64_t, std::string> {
      // The throw is tested first, so with probe_throws set the value of version makes no
      // difference to the probe.
      if (probe_throws) throw std::runtime_error("probe worker died");
      if (!version) return Err(std::string("no keeper"));
      return *version;
    };
    t.gather = [this](const std::filesystem::path&, std::vector<proto::AgentRow>) {
      ++gathers;
      backlog_model::Inputs in;
      for (const auto& r : rows) in.rows.push_back(backlog_model::testing::js(r));
      in.flow = backlog_model::testing::js(R"({"available":false})");
      in.store_version = version;
      return in;
    };
    t.search_sources = [this](backlog_model::Inputs&, bool q) { questions_asked.push_back(q); };
    t.graph = [] { return std::filesystem::path("/nonexistent/graph.json"); };
    return t;
  }
  // Runs every waiting task, then hands what they sent to the view.
  void run_and_apply(View& v, Clock::time_point now) {
    // Each task leaves the queue before it runs, so a task queued meanwhile would be picked up by
    // the same loop. Applying comes after all tasks ran, in the order the messages were sent.
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
    for (auto& [g, m] : sent) apply_fold(v, g, std::move(m), now);
    sent.clear();
  }
};

View view_with_board(Clock::time_point now, bool pref = true) {
  View v = test_view();
  v.experimental_backlog_view = pref;
  backlog_board_open_fresh(v, now);
  return v;
}

// The only full fold before the last kick is applied at t0. The kicks at 10, 20 and 29 seconds
// find version 7 again and answer unchanged. Those answers do not renew the 30 second window, so
// the kick at 31 seconds gathers although the last answer is only 2 seconds old.
TEST(BoardKick, TheFirstKickGathersAndAStillStoreAnswersUnchangedUntilThirtySeconds) {
  Channel ch;
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto tx = ch.tx();
  maybe_kick(v, tx, t0);
  ASSERT_EQ(ch.tasks.size(), 1u);
  EXPECT_TRUE(v.board->in_flight);
  maybe_kick(v, tx, t0 + 5s);
  EXPECT_EQ(ch.tasks.size(), 1u) << "one gather in flight at a time";
  ch.run_and_apply(v, t0);
  EXPECT_EQ(ch.gathers, 1);
  ASSERT_TRUE(v.board->board);
  EXPECT_EQ(v.board->store_version, 7);
  EXPECT_FALSE(v.board->in_flight);

  maybe_kick(v, tx, t0 + 1s);
  EXPECT_TRUE(ch.tasks.empty()) << "kicks are 2 seconds apart";
  for (auto at : {t0 + 10s, t0 + 20s, t0 + 29s}) {
    maybe_kick(v, tx, at);
    ASSERT_EQ(ch.tasks.size(), 1u);
    // The task is run by hand here so its message can be inspected while still in sent. The later
    // run_and_apply then finds no task and only applies that message, which ends the flight and
    // lets the next kick start.
    ch.tasks.front()();
    ch.tasks.pop_front();
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Unchanged>(ch.sent[0].second));
    ch.run_and_apply(v, at);
  }
  EXPECT_EQ(ch.gathers, 1);
  maybe_kick(v, tx, t0 + 31s);
  ch.run_and_apply(v, t0 + 31s);
  EXPECT_EQ(ch.gathers, 2) << "a full gather at least every 30 seconds";
}

// The second kick comes 3 seconds after a full fold, when an unchanged version would have been
// enough. With no version to compare, by error or by exception, the fold has to gather, which
// takes the count from 1 to 2.
TEST(BoardKick, AFailedOrDeadProbeGathersFully) {
  for (bool throws : {false, true}) {
    Channel ch;
    const auto t0 = Clock::now();
    View v = view_with_board(t0);
    auto tx = ch.tx();
    maybe_kick(v, tx, t0);
    ch.run_and_apply(v, t0);
    ch.version.reset();
    ch.probe_throws = throws;
    maybe_kick(v, tx, t0 + 3s);
    ch.run_and_apply(v, t0 + 3s);
    EXPECT_EQ(ch.gathers, 2) << throws;
  }
}

TEST(BoardKick, AReReadIsForcedAndTheQuestionsFlagFollowsTheSearch) {
  Channel ch;
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto tx = ch.tx();
  v.board->query.q = "has:question";
  maybe_kick(v, tx, t0);
  ch.run_and_apply(v, t0);
  v.board->reread = true;
  // At 1 second the kick is inside the 2 second spacing, so kick_now is needed for it to start at
  // all. reread is what makes the fold gather, since version 7 still stands and the last fold is
  // fresh.
  v.board->kick_now = true;
  maybe_kick(v, tx, t0 + 1s);
  ch.run_and_apply(v, t0 + 1s);
  EXPECT_EQ(ch.gathers, 2) << "a forced kick gathers with the version unchanged";
  EXPECT_EQ(ch.questions_asked, (std::vector<bool>{true, true}));
}

TEST(BoardKick, NoBoardNoKick) {
  Channel ch;
  View v = test_view();
  auto tx = ch.tx();
  maybe_kick(v, tx, Clock::now());
  EXPECT_TRUE(ch.tasks.empty());
}

// The helper opens generation 0 and four more opens lead to 4. Messages marked 3 then belong to a
// replaced board: neither the rows nor the bare Unchanged may end the flight, because the fold of
// generation 4 is still to come.
TEST(BoardFold, AnOlderGenerationChangesNothing) {
  Channel ch;
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto tx = ch.tx();
  backlog_board_open_fresh(v, t0);
  backlog_board_open_fresh(v, t0);
  backlog_board_open_fresh(v, t0);
  backlog_board_open_fresh(v, t0);
  ASSERT_EQ(v.board->generation, 4u);
  maybe_kick(v, tx, t0);
  ASSERT_TRUE(v.board->in_flight);
  apply_fold(v, 3, Fold{inputs_of({R"({"id":"a-1","status":"ready"})"})}, t0);
  apply_fold(v, 3, Unchanged{}, t0);
  EXPECT_TRUE(v.board->in_flight);
  EXPECT_FALSE(v.board->board);
  EXPECT_FALSE(v.board->inputs);
}

// The queued task runs only after the notice, so the store is read later than the write it
// reports. That one fold therefore settles the re-read. The following kick starts in the same
// second, without the usual spacing, and gets Unchanged for version 7, which leaves the gather
// count at 1.
TEST(BoardFold, ANoticeInFlightShowsAtOnceAndTheNextKickWaitsForTheResult) {
  Channel ch;
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto tx = ch.tx();
  maybe_kick(v, tx, t0);
  apply_fold(v, 0, Notice{"moved a-1 to the top"}, t0);
  EXPECT_EQ(v.notice(), "moved a-1 to the top");
  EXPECT_TRUE(v.board->in_flight);
  maybe_kick(v, tx, t0 + 1s);
  EXPECT_EQ(ch.tasks.size(), 1u) << "the gather in flight is waited for";
  ch.run_and_apply(v, t0 + 1s);
  EXPECT_FALSE(v.board->reread) << "the fold read the store afresh";
  maybe_kick(v, tx, t0 + 1s);
  ASSERT_EQ(ch.tasks.size(), 1u) << "then the next kick starts at once";
  ch.run_and_apply(v, t0 + 1s);
  EXPECT_EQ(ch.gathers, 1) << "and answers unchanged while the version stands";
}

TEST(BoardFold, AnErrorFoldKeepsAnOlderBoardAndShowsOnAnEmptyOne) {
  const auto t0 = Clock::now();
  backlog_model::Inputs failed;
  failed.errors.push_back("the model gather task failed: boom");
  failed.fatal = "no rows";
  {
    View v = view_with_board(t0);
    apply_fold(v, 0, Fold{inputs_of({R"({"id":"a-1","status":"ready"})"})}, t0);
    ASSERT_TRUE(v.board->board);
    // The epoch is the part of the body's cache key that stands for the board's content, so it
    // must hold still when a failed fold leaves the old lanes in place.
    const uint64_t epoch = v.board->board_epoch;
    apply_fold(v, 0, Fold{failed}, t0);
    ASSERT_FALSE(v.board->board->lanes.empty()) << "the older board stays on screen";
    EXPECT_EQ(v.board->board_epoch, epoch);
    ASSERT_FALSE(v.board->errors.empty());
    EXPECT_EQ(v.board->errors.front(), "the model gather task failed: boom");
  }
  {
    View v = view_with_board(t0);
    apply_fold(v, 0, Fold{failed}, t0);
    ASSERT_TRUE(v.board->board) << "a board view that never had a board shows the empty one";
    EXPECT_TRUE(v.board->board->lanes.empty());
    EXPECT_FALSE(v.board->errors.empty());
  }
}

// The selection must survive a board without lanes, since there is no card to put the cursor on
// yet. It is used up by the first board that has lanes, where the cursor lands on b-2 and not on
// the first row, a-1.
TEST(BoardFold, ASavedSelectionWaitsForABoardWithLanes) {
  const auto t0 = Clock::now();
  View v = test_view();
  v.experimental_backlog_view = true;
  view_store::BoardQueryPrefs saved;
  saved.sel = "b-2";
  ASSERT_EQ(view_store::save_board_query(test_prefs(), saved), view_store::Saved::Stored);
  backlog_board_open_fresh(v, t0);
  EXPECT_EQ(v.board->restore_focus, "b-2");
  apply_fold(v, 0, Fold{inputs_of({})}, t0);
  EXPECT_EQ(v.board->restore_focus, "b-2") << "no lanes: still pending";
  apply_fold(v, 0,
             Fold{inputs_of({R"({"id":"a-1","status":"ready"})", R"({"id":"b-2","status":"idea"})"})}, t0);
  EXPECT_FALSE(v.board->restore_focus);
  EXPECT_EQ(focused_id(*v.board), "b-2");
}

TEST(BoardOpen, SavedQueriesThatCannotBeRestoredOpenTheDefaults) {
  // The saved fields run lanes, view, search text, selection and facets. An unknown word costs
  // only its own field: "Epic" with a capital gives project lanes and "grid" gives the kanban,
  // while the facets stay. The unclosed quote in the last case fails to parse and drops
  // everything, even the valid "epic" and "list".
  struct Case {
    view_store::BoardQueryPrefs saved;
    LaneMode lanes;
    bool list;
    bool kept;
  } cases[] = {
      {{"Epic", "grid", std::nullopt, "x", {{"tag", {"ui"}}}}, LaneMode::Project, false, true},
      {{"epic", "list", "title:a", "x", {{"tag", {"ui"}}}}, LaneMode::Epic, true, true},
      {{"none", "kanban", "", std::nullopt, {}}, LaneMode::None, false, true},
      {{"epic", "list", "title:\"open", "x", {{"tag", {"ui"}}}}, LaneMode::Project, false, false},
  };
  for (const auto& c : cases) {
    View v = test_view();
    ASSERT_EQ(view_store::save_board_query(test_prefs(), c.saved), view_store::Saved::Stored);
    backlog_board_open_fresh(v, Clock::now());
    const auto& q = v.board->query;
    EXPECT_EQ(q.lanes, c.lanes) << c.saved.lanes.value_or("-");
    EXPECT_EQ(q.list, c.list) << c.saved.view.value_or("-");
    if (c.kept) {
      EXPECT_EQ(q.facets, restore_sets(c.saved.sets));
      EXPECT_EQ(v.board->restore_focus, c.saved.sel);
      // An empty saved text comes back as no search at all, so the query never holds an empty
      // string here.
      EXPECT_EQ(q.q, c.saved.q && !c.saved.q->empty() ? c.saved.q : std::nullopt);
    } else {
      EXPECT_TRUE(q.facets.empty()) << "a text that no longer parses drops the facets";
      EXPECT_FALSE(v.board->restore_focus) << "and the selection";
      EXPECT_FALSE(q.q);
    }
  }
}

TEST(BoardOpen, SavingWritesTheQueryAndTheCardUnderTheCursor) {
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  apply_fold(v, 0, Fold{inputs_of({R"({"id":"a-1","status":"ready"})"})}, t0);
  v.board->query.lanes = LaneMode::None;
  v.board->query.list = true;
  v.board->query.q = "title:one";
  v.board->query.facets["status"] = {"ready"};
  // A leftover pending selection must not win over the real cursor: the saved card is a-1, and
  // saving clears the pending one.
  v.board->restore_focus = "old";
  save_board_prefs(v);
  EXPECT_FALSE(v.board->restore_focus);
  auto saved = view_store::load_board_query(test_prefs());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (view_store::BoardQueryPrefs{"none", "list", "title:one", "a-1", {{"status", {"ready"}}}}));
}

TEST(BoardOpen, GenerationsCountUpAndTheOrgBoardDropsTheBoard) {
  View v = view_with_board(Clock::now());
  EXPECT_EQ(v.board->generation, 0u);
  backlog_board_open_fresh(v, Clock::now());
  EXPECT_EQ(v.board->generation, 1u);
  // A fresh board asks for its first fold at once instead of waiting out the spacing between
  // kicks.
  EXPECT_TRUE(v.board->kick_now);
}

TEST(BoardPaintStats, ALineOnlyForAWindowWithPaintsAtTheFirstKickAfterThirtySeconds) {
  Channel ch;
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto tx = ch.tx();
  v.board->paint_stats.window_start = t0;
  // The report is made even while a fold is in flight, so this flag blocks new tasks without
  // hiding the line being tested.
  v.board->in_flight = true;  // no gather: only the flush is under test
  maybe_kick(v, tx, t0 + 31s);
  EXPECT_TRUE(ch.logged.empty()) << "no paints, no line";
  // Times are in microseconds: 10000 over 4 paints gives the 2.5ms average, and 6000 gives the
  // 6.0ms maximum. The window starts at t0 again, so 29 seconds is too early and 34 seconds is
  // reported as the window's real length.
  v.board->paint_stats = PaintStats{t0, 4, 10000, 6000};
  maybe_kick(v, tx, t0 + 29s);
  EXPECT_TRUE(ch.logged.empty());
  maybe_kick(v, tx, t0 + 34s);
  ASSERT_EQ(ch.logged.size(), 1u);
  EXPECT_EQ(ch.logged[0], "backlog board paint: 4 paints in 34s, avg 2.5ms, max 6.0ms");
  EXPECT_EQ(v.board->paint_stats.paints, 0u);
  EXPECT_EQ(v.board->paint_stats.window_start, t0 + 34s);
}

TEST(BoardSideline, CyclingWithThePreferenceOffSkipsTheBoard) {
  for (bool pref : {false, true}) {
    View v = test_view();
    v.experimental_backlog_view = pref;
    std::vector<SidelineView> seen;
    // One full round from the agents view back to it: four steps with the board in the cycle,
    // three without.
    for (int i = 0; i < (pref ? 4 : 3); ++i) {
      cycle_sideline_view(v, Clock::now());
      seen.push_back(v.sideline_view);
    }
    if (pref)
      EXPECT_EQ(seen, (std::vector<SidelineView>{SidelineView::Messages, SidelineView::Backlog, SidelineView::Org,
                                                 SidelineView::Agents}));
    else
      EXPECT_EQ(seen, (std::vector<SidelineView>{SidelineView::Messages, SidelineView::Org, SidelineView::Agents}));
    EXPECT_FALSE(v.board) << "the org board dropped the backlog board";
    // The sideline choice is stored as well as shown, and the stored value matches the last step.
    EXPECT_EQ(view_store::sideline_view(view_store::read_raw(test_prefs())), SidelineView::Agents);
  }
}

// A refusal leaves the view as it was and only sets the notice. Once the preference is on, the
// same call opens the board, switches the sideline and stores that choice.
TEST(BoardSideline, OpenPrefGatedRefusesWithThePreferenceOff) {
  View v = test_view();
  open_pref_gated(v, Clock::now());
  EXPECT_EQ(v.notice(), kBoardOff);
  EXPECT_EQ(v.sideline_view, SidelineView::Agents);
  EXPECT_FALSE(v.board);
  v.experimental_backlog_view = true;
  open_pref_gated(v, Clock::now());
  EXPECT_TRUE(v.board);
  EXPECT_EQ(v.sideline_view, SidelineView::Backlog);
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(test_prefs())), SidelineView::Backlog);
}

TEST(BoardFoldOnce, DoesNothingOffTheBoardOrWithThePreferenceOff) {
  // One Channel serves all three cases, so the final count of 1 also proves that the two refused
  // cases never gathered.
  Channel ch;
  struct Case {
    SidelineView side;
    bool pref;
    bool folds;
  } cases[] = {{SidelineView::Org, true, false}, {SidelineView::Backlog, false, false}, {SidelineView::Backlog, true, true}};
  for (const auto& c : cases) {
    View v = test_view();
    v.sideline_view = c.side;
    v.experimental_backlog_view = c.pref;
    fold_once(v, ch.tools(), Clock::now());
    EXPECT_EQ(bool(v.board), c.folds);
    if (c.folds) {
      ASSERT_TRUE(v.board->board);
      EXPECT_EQ(focused_id(*v.board), "a-1");
    }
  }
  EXPECT_EQ(ch.gathers, 1);
}

// The fold against a real store keeper on a temporary graph: the first kick
// gathers, kicks answer unchanged while the version stands, and a node changed
// through the keeper shows at the next kick.
TEST(BoardKeeper, AChangedNodeIsFoldedInAtTheNextKick) {
  using json_text::Json;
  auto node = [](const char* id, const char* status) {
    Json n = Json::object();
    n["id"] = id;
    n["title"] = std::string("node ") + id;
    n["status"] = status;
    return n;
  };
  jiv::graph_test::seed({node("k-1", "ready"), node("k-2", "ready")});
  backlog_model::testing::KeeperScope keeper(jiv::graph_test::graph());
  jiv::testing::EnvScope env({{"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string()},
                              {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string()},
                              {"JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string()},
                              {"JIV_GRAPH_JSON", jiv::graph_test::graph().string()},
                              {"JIV_TRACKER_BACKEND", std::nullopt},
                              {"JIV_BOARD_SCOPE", std::nullopt}});
  std::vector<std::pair<uint64_t, BoardMsg>> sent;
  // The tools are left at their default, so the version probe, sweep and gather are the real ones.
  BoardChannel tx;
  tx.send = [&](uint64_t g, BoardMsg m) {
    sent.emplace_back(g, std::move(m));
    return true;
  };
  // The task runs inside maybe_kick, so its message is already in sent when the kick returns. It
  // is applied only afterwards, as the loop would do.
  tx.start = [](std::function<void()> t) { t(); };
  const auto t0 = Clock::now();
  View v = view_with_board(t0);
  auto kick = [&](Clock::time_point at) {
    maybe_kick(v, tx, at);
    EXPECT_EQ(sent.size(), 1u);
    // The kind is read before the loop below moves the message away.
    const bool unchanged = !sent.empty() && std::holds_alternative<Unchanged>(sent[0].second);
    for (auto& [g, m] : sent) apply_fold(v, g, std::move(m), at);
    sent.clear();
    return unchanged;
  };
  EXPECT_FALSE(kick(t0));
  ASSERT_TRUE(v.board->board);
  ASSERT_TRUE(find_card(*v.board->board, "k-2"));
  // The column is copied as text because a later fold replaces the board that the found card
  // belongs to.
  const std::string before = find_card(*v.board->board, "k-2")->column;
  EXPECT_TRUE(kick(t0 + 3s));
  EXPECT_TRUE(kick(t0 + 6s));
  const uint64_t epoch = v.board->board_epoch;
  // The kicks are 3 seconds apart and all end within 30 seconds of the first fold, so only a
  // changed version can explain a full gather at 9 seconds.
  ASSERT_TRUE(store_client::defer(jiv::graph_test::graph(), "k-2", "later"));
  EXPECT_FALSE(kick(t0 + 9s)) << "the version moved";
  // A deferred node leaves the open columns of the board.
  EXPECT_EQ(v.board->board_epoch, epoch + 1);
  const auto* moved = find_card(*v.board->board, "k-2");
  // Both outcomes are accepted: the deferred card is gone from the board, or it sits in another
  // column than before.
  EXPECT_TRUE(!moved || moved->column != before);
  EXPECT_TRUE(find_card(*v.board->board, "k-1"));
}

}  // namespace
}  // namespace jiv::client::backlog_board
