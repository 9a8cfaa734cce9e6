/*
 * Tests `live_frame` with scripted observations in place of a server, checking either the error
 * text or the cells of the composed frame. The builders make a layout whose one pane is filled
 * with a single character, so counting that character tells how much of the pane was drawn and
 * which observation it came from. `recording` plugs the script into the tools and logs what each
 * call asked for. View preferences live at one path under the test tree, so a test can save a
 * state there and have the composed view read it. The last test runs the real `observe` against a
 * fake server and writes the file.
 */
#include "mux/client/snapshot_frame.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"
#include "mux/client/snapshot_output.h"
#include "mux/input/testing/layout_body.h"
#include "mux/view/view.h"
#include "fakes/mux_server.h"

namespace jiv::mux_client::snapshot {
namespace {

namespace fs = std::filesystem;

// The tests' own views and the one inside `live_frame` are given this same path; that is what
// makes their sizes and saved settings comparable.
fs::path shot_prefs() { return jiv::testing::tree() / "view" / "mux-view.json"; }

// One observation as the composition asks for it: the directory announced and the pane size asked.
struct ObserveCall {
  // The directory is how a particular squad is asked for: a second observation is recognised by
  // the squad's directory here.
  std::string cwd;
  // Rows first, then columns, the reverse of `SnapshotArgs::size`; none when the observation left
  // the server's size alone.
  std::optional<std::pair<uint16_t, uint16_t>> pane;
};

// Builds a well-formed frame, with exactly rows × cols cells, all holding `ch`.
proto::Frame filled_frame(uint16_t rows, uint16_t cols, char32_t ch) {
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  // Widened before multiplying, since two `uint16_t` values would be multiplied as `int`, which
  // large sizes can overflow.
  f.cells.resize(size_t(rows) * cols);
  for (auto& c : f.cells) c.c = ch;
  return f;
}

// The tab id is derived from the squad's, so squads 1 and 2 get tabs 10 and 20 and cannot be
// confused. With `with_tab` false the squad has nothing for a tab menu to open on.
proto::SquadMeta squad(uint64_t id, std::string name, std::string cwd, bool with_tab = true) {
  auto w = client::testing::workspace_w(std::move(cwd));
  w.id = id;
  w.name = std::move(name);
  if (!with_tab) w.tabs.clear();
  for (auto& t : w.tabs) t.id = id * 10;
  return w;
}

// The row belongs to squad 1, the id the tests give their first squad. `pane`, `attach` and
// `exited` are the three properties that decide whether the split menu accepts it.
proto::AgentRow agent(std::string name, std::optional<uint64_t> pane, std::optional<std::string> attach, bool exited) {
  proto::AgentRow a;
  a.squad = 1;
  a.name = std::move(name);
  a.pane_id = pane;
  a.attach_id = std::move(attach);
  a.exited = exited;
  return a;
}

// A server with workspaces `spaces` (the first active) whose pane 1 fills an area of rows × cols, drawn in `ch`.
Observed seen_with(std::vector<proto::SquadMeta> spaces, uint16_t rows, uint16_t cols, char32_t ch = U'Z',
                   std::vector<proto::AgentRow> agents = {}) {
  Observed o;
  // Read before the next line moves `spaces` away; an empty list gives active id 0.
  o.layout.active_workspace = spaces.empty() ? 0 : spaces.front().id;
  o.layout.workspaces = std::move(spaces);
  // The pane starts at the origin and covers the whole area, so the area's size is also the
  // pane's. Its id must match the key used in `o.frames` below, or the pane would have no picture.
  o.layout.panes = {client::PaneRect{1, proto::Rect{0, 0, rows, cols}}};
  o.layout.focused_pane = 1;
  o.layout.area_rows = rows;
  o.layout.area_cols = cols;
  o.layout.agents = std::move(agents);
  o.frames[1] = filled_frame(rows, cols, ch);
  return o;
}

// Leaves size, squad, message and view unset, so a test sets only what it is about. The theme
// lookup is dereferenced unchecked and needs a known name.
SnapshotArgs shot_args(std::string server = "s") {
  SnapshotArgs a;
  a.out = jiv::testing::tree() / "out.svg";
  a.server = std::move(server);
  a.theme = *frame_html::theme_by_name("dark");
  return a;
}

// Tools that answer every observation with `answers` in turn and record the calls.
FrameTools recording(std::vector<ObserveCall>& calls, std::vector<Result<Observed, std::string>> answers) {
  FrameTools t;
  t.cwd = "/work/here";
  t.prefs = shot_prefs();
  // `calls` is captured by reference and must outlive the tools; the answers and the counter `n`
  // are held in the closure, which is `mutable` so that `n` can advance.
  t.observe = [&calls, answers, n = size_t(0)](const fs::path&, const std::string& cwd,
                                               std::optional<std::pair<uint16_t, uint16_t>> pane) mutable {
    calls.push_back({cwd, pane});
    // The last answer repeats once the script runs out: with two answers, calls one, two and three
    // get indexes 0, 1 and 1. The script must hold at least one answer, as `at` throws on an empty
    // one.
    return answers.at(std::min(n++, answers.size() - 1));
  };
  return t;
}

// The screen's text, rows joined with newlines; characters past ASCII as "?".
std::string screen_text(const proto::Frame& f) {
  // Searches in this text match within one row only, because a newline separates the rows. With 3
  // columns, newlines go in before cells 3 and 6, and none before cell 0.
  std::string out;
  for (size_t i = 0; i < f.cells.size(); ++i) {
    if (i && i % f.cols == 0) out += '\n';
    out += f.cells[i].c < 0x80 ? static_cast<char>(f.cells[i].c) : '?';
  }
  return out;
}

// Counts over the whole screen, so an exact expectation also requires that the fill character
// appears nowhere in the borders, sideline or bars.
size_t count_of(const proto::Frame& f, char32_t ch) {
  size_t n = 0;
  for (const auto& c : f.cells) n += c.c == ch;
  return n;
}

// With no size given, the screen has to be derived from the observed area: large enough that 100 ×
// 200 remains for the panes after the view's own parts are taken off.
TEST(SnapshotFrame, WithoutSizeTheScreenGrowsUntilThePanesHaveTheServersArea) {
  std::vector<ObserveCall> calls;
  const auto seen = seen_with({squad(1, "w", "/work/proj")}, 100, 200);
  auto frame = live_frame(shot_args(), recording(calls, {seen}));
  ASSERT_TRUE(frame) << frame.error();
  // One unsized observation is enough here: the screen is fitted to the server, not the server to
  // the screen.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, "/work/here");
  EXPECT_FALSE(calls[0].pane);
  // A view of the composed size leaves exactly the server's pane area, so the pane is drawn whole.
  EXPECT_GT(frame->cols, 200);
  client::View same(frame->rows, frame->cols, "s", seen.layout, shot_prefs());
  // Works the sizing backwards, from the screen's size to the pane area, using the same layout and
  // preferences as the composition.
  EXPECT_EQ(same.content_dims(), (std::pair<uint16_t, uint16_t>{100, 200}));
  // The pane is drawn whole inside its border ring.
  EXPECT_EQ(count_of(*frame, U'Z'), 98u * 198u);
}

// A given size fixes the screen in both rounds; `fit` alone decides whether the server is also
// asked for a matching pane area.
TEST(SnapshotFrame, AGivenSizeIsKeptAndAsksForAPaneAreaOnlyWithFit) {
  for (const bool fit : {false, true}) {
    std::vector<ObserveCall> calls;
    auto args = shot_args();
    // Columns come first here: {120, 40} has to produce a frame of 40 rows and 120 columns.
    args.size = std::pair<uint16_t, uint16_t>{120, 40};
    args.fit = fit;
    // The scripted answer stays 30 × 60 whatever is asked, so the fit round checks the request and
    // not a resized picture.
    auto frame = live_frame(args, recording(calls, {seen_with({squad(1, "w", "/p")}, 30, 60)}));
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->rows, 40);
    EXPECT_EQ(frame->cols, 120);
    ASSERT_EQ(calls.size(), 1u);
    if (!fit) {
      EXPECT_FALSE(calls[0].pane);
      continue;
    }
    // The pane area left by the chrome of a 40 × 120 screen: smaller than the screen, never larger.
    const client::View probe(40, 120, "s", client::LayoutView{}, shot_prefs());
    ASSERT_TRUE(calls[0].pane);
    // The probe has an empty layout, as the area must be worked out before a server has been
    // observed; it therefore depends on the screen size and the preferences only.
    EXPECT_EQ(*calls[0].pane, probe.content_dims());
    EXPECT_LT(calls[0].pane->second, 120);
    EXPECT_LT(calls[0].pane->first, 40);
  }
}

// The first observation shows the active squad. Naming another one takes a second observation that
// announces that squad's directory, while naming the active one takes none.
TEST(SnapshotFrame, ASquadOtherThanTheActiveOneIsObservedAgainFromItsDirectory) {
  const auto spaces = std::vector{squad(1, "front", "/work/front"), squad(2, "Back end", "/work/back")};
  // The last case differs from a real squad only in its capital letter, so names must match
  // exactly; its error lists the squads in layout order.
  struct Case {
    std::string squad;
    size_t observations;
    std::string error;
  } cases[] = {
      {"front", 1, ""},
      {"Back end", 2, ""},
      {"back end", 1, "server \"s\" has no squad \"back end\"; it has front, Back end"},
  };
  for (const auto& c : cases) {
    std::vector<ObserveCall> calls;
    auto args = shot_args();
    args.squad = c.squad;
    auto other = seen_with(spaces, 20, 80, U'%');
    // The second answer reports squad 2 as active and is filled with a different character, which
    // lets the cell count below tell whose picture was composed.
    other.layout.active_workspace = 2;
    auto frame = live_frame(args, recording(calls, {seen_with(spaces, 20, 80, U'@'), other}));
    // Checked before the error branch, so an unknown squad is also shown to stop after the first
    // observation.
    EXPECT_EQ(calls.size(), c.observations) << c.squad;
    if (!c.error.empty()) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), c.error);
      continue;
    }
    // A 20 × 80 pane loses one cell on each side to its border, leaving 18 × 78 = 1404 filled
    // cells.
    ASSERT_TRUE(frame) << frame.error();
    // The second observation replaces the first.
    EXPECT_EQ(count_of(*frame, c.observations == 2 ? U'%' : U'@'), 18u * 78u) << c.squad;
    if (c.observations == 2) {
      EXPECT_EQ(calls[1].cwd, "/work/back");
    }
  }
}

TEST(SnapshotFrame, FailuresBeforeAndDuringTheObservationsAreTheErrors) {
  std::vector<ObserveCall> calls;
  auto bad = live_frame(shot_args("a/b"), recording(calls, {seen_with({squad(1, "w", "/p")}, 20, 80)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid session name: \"a/b\"");
  // The name is validated before a socket is touched, so the scripted server was not asked at all.
  EXPECT_TRUE(calls.empty());

  auto none = live_frame(shot_args(), recording(calls, {Err(std::string("server said bye before a layout"))}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "server said bye before a layout");

  // A failing second observation is the error; no workspaces at all list no names.
  calls.clear();
  auto args = shot_args();
  args.squad = "back";
  // The first answer has squad 1 active and squad 2 named "back", which forces the second
  // observation, and that one fails. Its error is passed on unchanged, with no falling back to the
  // first picture.
  auto second = live_frame(args, recording(calls, {seen_with({squad(1, "w", "/p"), squad(2, "back", "/b")}, 20, 80),
                                                   Err(std::string("cannot connect"))}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot connect");
  // `args` still names "back". With no squads to list, the message ends right after "it has ",
  // trailing space included.
  auto empty = live_frame(args, recording(calls, {seen_with({}, 20, 80)}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "server \"s\" has no squad \"back\"; it has ");
}

// A menu needs a tab or row to open on; when there is none the result is an error instead of a
// plain screen that would pass for the requested view.
TEST(SnapshotFrame, ViewsThatFindNothingToOpenFail) {
  const auto tabless = std::vector{squad(1, "w", "/p", false), squad(2, "v", "/q", false)};
  // Agents the split menu passes over: one in a pane, one without an attach id, one that exited.
  const auto unsplittable = std::vector{agent("in-pane", 1, "a1", false), agent("no-attach", std::nullopt, std::nullopt, false),
                                        agent("gone", std::nullopt, "a3", true)};
  struct Case {
    SnapshotView view;
    Observed seen;
    std::string error;
  } cases[] = {
      {SnapshotView::TabMenu, seen_with(tabless, 20, 80), "no tabs to open a tab menu on"},
      {SnapshotView::RowMenu, seen_with({squad(1, "w", "/p")}, 20, 80), "no agent rows to open a row menu on"},
      {SnapshotView::SplitMenu, seen_with({squad(1, "w", "/p")}, 20, 80, U'Z', unsplittable),
       "no paneless bg rows to open a split menu on"},
  };
  // Each case gives `live_frame` a successful observation, so the error can only come from opening
  // the view.
  for (const auto& c : cases) {
    std::vector<ObserveCall> calls;
    auto args = shot_args();
    args.view = c.view;
    auto frame = live_frame(args, recording(calls, {c.seen}));
    ASSERT_FALSE(frame) << view_word(c.view);
    EXPECT_EQ(frame.error(), c.error);
  }
}

TEST(SnapshotFrame, EachOverlayIsDrawnOverThePlainScreen) {
  // The second agent has no pane, has an attach id and is still running, so it is a row the split
  // menu can open on; either agent can serve the row menu.
  const auto agents = std::vector{agent("in-pane", 1, "a1", false), agent("bg", std::nullopt, "a2", false)};
  const auto seen = seen_with({squad(1, "w", "/p")}, 30, 100, U'Z', agents);
  std::vector<ObserveCall> calls;
  auto args = shot_args();
  args.size = std::pair<uint16_t, uint16_t>{140, 40};
  // The baseline has no view set but the same size and observation, so a difference in cells comes
  // from the overlay. The comparison shows that something was drawn, not what.
  auto plain = live_frame(args, recording(calls, {seen}));
  ASSERT_TRUE(plain) << plain.error();
  for (const auto view : {SnapshotView::RowMenu, SnapshotView::TabMenu, SnapshotView::SidelineMenu,
                          SnapshotView::SplitMenu, SnapshotView::Settings, SnapshotView::Keys,
                          SnapshotView::Composer}) {
    args.view = view;
    auto shown = live_frame(args, recording(calls, {seen}));
    ASSERT_TRUE(shown) << view_word(view) << ": " << shown.error();
    EXPECT_EQ(shown->rows, plain->rows);
    EXPECT_NE(shown->cells, plain->cells) << view_word(view);
  }
  // The composer shows its draft with the cursor before "cursor".
  args.view = SnapshotView::Composer;
  auto composer = live_frame(args, recording(calls, {seen}));
  ASSERT_TRUE(composer) << composer.error();
  ASSERT_TRUE(composer->cursor_visible);
  std::string row;
  for (uint16_t c = 0; c < composer->cols; ++c) {
    // One byte per cell, with "?" for characters past ASCII, keeps an index into `row` equal to a
    // screen column; encoding them as UTF-8 would shift the match below.
    const char32_t ch = composer->cells[size_t(composer->cursor_row) * composer->cols + c].c;
    row += ch < 0x80 ? static_cast<char>(ch) : '?';
  }
  const auto at = row.find("fix the mux composer cursor and paste");
  ASSERT_NE(at, std::string::npos) << row;
  // "fix the mux composer " is 21 characters long, so the cursor's column is that of the draft's
  // start plus 21.
  EXPECT_EQ(composer->cursor_col, at + 21) << row;
}

// Whole cells are compared: dark and macchiato must compose to identical ones, and only light may
// change them.
TEST(SnapshotFrame, OnlyTheLightOutputGivesTheViewThePaperPalette) {
  const auto seen = seen_with({squad(1, "w", "/p")}, 20, 80);
  std::map<std::string, proto::Frame> by_theme;
  for (const auto* name : {"light", "dark", "macchiato"}) {
    std::vector<ObserveCall> calls;
    auto args = shot_args();
    args.theme = *frame_html::theme_by_name(name);
    auto frame = live_frame(args, recording(calls, {seen}));
    ASSERT_TRUE(frame) << frame.error();
    by_theme[name] = *frame;
  }
  EXPECT_EQ(by_theme["dark"].cells, by_theme["macchiato"].cells);
  EXPECT_NE(by_theme["dark"].cells, by_theme["light"].cells);
}

TEST(SnapshotFrame, TheBacklogBoardIsReadOnlyWhenTheSavedSidelineShowsIt) {
  for (const bool on_board : {false, true}) {
    {
      // Saves the preferences through a view of its own, in a scope that closes before
      // `live_frame` builds another view on the same path.
      client::View saved(40, 120, "s", client::LayoutView{}, shot_prefs());
      saved.sideline_view = on_board ? client::SidelineView::Backlog : client::SidelineView::Agents;
      // Turned on in both rounds, leaving the chosen sideline as the only difference between them.
      saved.experimental_backlog_view = true;
      saved.save_sideline_view();
      saved.save_experimental_backlog_view();
    }
    int gathers = 0;
    std::vector<ObserveCall> calls;
    auto tools = recording(calls, {seen_with({squad(1, "w", "/p")}, 30, 90)});
    client::backlog_board::FoldTools board;
    // Reports version 3, the same as the `store_version` of the gathered inputs, so the two agree
    // on which state of the store was read.
    board.version = [](const fs::path&) -> Result<int64_t, std::string> { return int64_t(3); };
    // Counts the reads: the board must be gathered exactly once when it is shown and not at all
    // when the agents sideline is.
    board.gather = [&gathers](const fs::path&, std::vector<proto::AgentRow>) {
      ++gathers;
      backlog_model::Inputs in;
      in.rows.push_back(backlog_model::testing::js(R"({"id":"a-1","title":"snapshot card title","status":"ready"})"));
      in.flow = backlog_model::testing::js(R"({"available":false})");
      in.store_version = 3;
      return in;
    };
    board.search_sources = [](backlog_model::Inputs&, bool) {};
    board.graph = [] { return jiv::testing::tree() / "graph.db"; };
    tools.board = board;
    auto frame = live_frame(shot_args(), tools);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(gathers, on_board ? 1 : 0);
    // Looks for the first two words of the title only, so a card that cuts or wraps the title
    // after them still matches.
    EXPECT_EQ(screen_text(*frame).find("snapshot card") != std::string::npos, on_board) << screen_text(*frame);
  }
}

// A mail document with one conversation between ada and bo, and `announcements`.
messages_model::GatherResult mail_doc(bool threads, std::string announcements) {
  // `announcements` is spliced in as raw JSON, which lets a case pass a list, an empty list or an
  // object where a list belongs. The two messages go in opposite directions, m1 to bo and m2 to
  // ada, so the thread holds a reply.
  const std::string text = R"({"participants": [{"key": "ka", "name": "ada", "live": true, "last_ts": "2026-01-03"},
                                                {"key": "kb", "name": "bo", "live": true, "last_ts": "2026-01-02"}],
    "threads": )" + std::string(threads ? R"([{"chat_id": "c-ab", "participants": ["ka", "kb"], "rows": [
        {"id": "m1", "ts": "2026-01-01T00:00:00Z", "to_key": "kb", "summary": "first words"},
        {"id": "m2", "ts": "2026-01-02T00:00:00Z", "to_key": "ka", "summary": "the reply in question"}]}])"
                                          : "[]") +
                           R"(, "announcements": )" + announcements + "}";
  return messages_model::GatherResult{std::make_shared<const messages_model::Json>(messages_model::Json::parse(text))};
}

// Mail that cannot be shown is an error naming the missing part. An empty thread list and a failed
// read give the same text, and so do an empty announcement list and one of the wrong type.
TEST(SnapshotFrame, TheMessagesBoardAndTheBellNeedMailToShow) {
  constexpr const char* kNoThreads =
      "messages board rendered empty: mail-threads returned no threads; shoot a root whose chats store has rows "
      "(scripts/ops/mux-demo-snapshot.sh seeds one)";
  constexpr const char* kNoAnnouncements =
      "bell view rendered empty: the messages projection has no announcements; shoot a root whose chats store has "
      "rows (scripts/ops/mux-demo-snapshot.sh seeds one)";
  const std::string one_announcement = R"([{"summary": "deploy window opens", "ts": 1767225600000}])";
  // A case sets either `message`, which opens the messages board without a view being named, or
  // the bell view.
  struct Case {
    std::optional<std::string> message;
    std::optional<SnapshotView> view;
    std::function<messages_model::GatherResult()> gather;
    std::string error;  // empty: it shows
    std::string shown;  // text the screen holds
  } cases[] = {
      {"m2", std::nullopt, [] { return mail_doc(true, "[]"); }, "", "the reply in question"},
      // An id no thread holds still shows the board.
      {"m-none", std::nullopt, [] { return mail_doc(true, "[]"); }, "", "ada"},
      {"m2", std::nullopt, [] { return mail_doc(false, "[]"); }, kNoThreads, ""},
      {"m2", std::nullopt, [] { return messages_model::GatherResult{std::string("mail-threads exited 1")}; },
       kNoThreads, ""},
      {std::nullopt, SnapshotView::Bell, [] { return mail_doc(true, "[]"); }, kNoAnnouncements, ""},
      {std::nullopt, SnapshotView::Bell, [] { return mail_doc(true, R"({"not": "a list"})"); }, kNoAnnouncements, ""},
      {std::nullopt, SnapshotView::Bell, [&] { return mail_doc(false, one_announcement); }, "", "deploy window opens"},
  };
  for (const auto& c : cases) {
    // Clears the remembered mail before each case and again after the last, so that a document
    // from one case cannot satisfy the next or a later test.
    messages_model::remember(nullptr);
    std::vector<ObserveCall> calls;
    auto tools = recording(calls, {seen_with({squad(1, "w", "/p")}, 30, 100)});
    tools.gather = c.gather;
    auto args = shot_args();
    args.size = std::pair<uint16_t, uint16_t>{140, 40};
    args.message = c.message;
    args.view = c.view;
    auto frame = live_frame(args, tools);
    const std::string label = c.message.value_or("") + "/" + (c.view ? std::string(view_word(*c.view)) : "");
    if (!c.error.empty()) {
      ASSERT_FALSE(frame) << label;
      EXPECT_EQ(frame.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(frame) << label << ": " << frame.error();
    // For the unknown message id, "ada" is a participant's name, which shows that the board itself
    // was drawn.
    EXPECT_NE(screen_text(*frame).find(c.shown), std::string::npos) << label << "\n" << screen_text(*frame);
  }
  messages_model::remember(nullptr);
}

TEST(SnapshotFrame, TheFeedColumnShowsTheNewestPageOrFails) {
  using feed_overlay::FeedError;
  using feed_overlay::FeedPage;
  using PageResult = std::variant<FeedPage, FeedError>;
  // A single row is enough for the column to count as filled.
  feed_overlay::FeedItem item;
  item.ts = "2026-12-31T23:00:00Z";
  item.kind = "node_shipped";
  item.title = "shipped the snapshot work";
  item.cursor = "c1";
  constexpr const char* kNoFeed =
      "feed view rendered empty: this root has no feed rows; shoot a root seeded with questions, mail or backlog "
      "activity (scripts/ops/mux-demo-snapshot.sh seeds one)";
  // An empty page and a failed read end in the same error; the reason for the failure, "exit 1",
  // does not appear in it.
  struct Case {
    PageResult page;
    std::string error;
  } cases[] = {
      {FeedPage{feed_overlay::PageReq::latest(), {item}}, ""},
      {FeedPage{feed_overlay::PageReq::latest(), {}}, kNoFeed},
      {FeedError{FeedError::Kind::NonZero, "exit 1"}, kNoFeed},
  };
  for (const auto& c : cases) {
    std::vector<ObserveCall> calls;
    std::vector<feed_overlay::PageReq> asked;
    auto tools = recording(calls, {seen_with({squad(1, "w", "/p")}, 30, 100)});
    // Captures the case and `asked` by reference, which holds because `live_frame` is called
    // within the same loop turn.
    tools.feed = [&](const feed_overlay::PageReq& req, const std::optional<feed_overlay::FeedFilter>& filter) {
      asked.push_back(req);
      EXPECT_FALSE(filter);
      return c.page;
    };
    auto args = shot_args();
    args.size = std::pair<uint16_t, uint16_t>{160, 40};
    args.view = SnapshotView::Feed;
    auto frame = live_frame(args, tools);
    // Exactly one read of the latest page in every case: a failure is not retried and an empty
    // page does not lead to another.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], feed_overlay::PageReq::latest());
    if (!c.error.empty()) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), c.error);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error();
    // The kind and the start of the title must share a row, since the text is matched across them;
    // the rest of the title may be cut by the column's width.
    EXPECT_NE(screen_text(*frame).find("node_shipped shipped the"), std::string::npos) << screen_text(*frame);
  }
}

// The whole road against a server: the real observation, then the file.
TEST(SnapshotFrame, AFakeServersScreenIsWrittenAsSvg) {
  const fs::path sock = jiv::testing::tree() / "s.sock";
  // A single scripted reply carries the layout and then the frame of pane 1, so the observation
  // can finish as soon as both are read.
  fakes::MuxStep step;
  step.kind = fakes::MuxStep::Kind::reply;
  step.bodies = {client::testing::one_pane_layout(12, 50),
                 client::testing::server_body(proto::ServerMsg{proto::ServerVariant::Frame,
                                                              {proto::Value(uint64_t(1)), proto::Value(filled_frame(12, 50, U'Q'))}})};
  fakes::MuxServer server(sock, {step});
  FrameTools tools;
  tools.cwd = "/work/proj";
  tools.prefs = shot_prefs();
  // Ignores the socket path worked out from the session name and connects to the fake server's
  // instead; directory and pane size pass through unchanged.
  tools.observe = [&](const fs::path&, const std::string& cwd, std::optional<std::pair<uint16_t, uint16_t>> pane) {
    ObserveLimits quick;
    quick.quiet = std::chrono::milliseconds(300);
    return observe(sock, cwd, pane, quick);
  };
  auto frame = live_frame(shot_args(), tools);
  ASSERT_TRUE(frame) << frame.error();
  // The 12 × 50 pane without its border is 10 × 48 = 480 cells.
  EXPECT_EQ(count_of(*frame, U'Q'), 10u * 48u);
  auto args = shot_args();
  ASSERT_TRUE(write(*frame, args));
  EXPECT_TRUE(fs::is_regular_file(args.out));
}

}  // namespace
}  // namespace jiv::mux_client::snapshot
