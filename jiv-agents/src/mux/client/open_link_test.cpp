// Where a link the server sends leads, what the opener is given, the notices of
// its outcome, and the in-client routes: the Messages board and the sender's menu.

#include "mux/client/open_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/settings/view_store.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::open_link {
namespace {

namespace t = jiv::testing;
using K = Route::Kind;

// Each row compares the whole route, so kind, target and line must all match. The near misses show
// the fall through: a link whose payload does not qualify for its own prefix becomes a Url route
// that keeps the full link, prefix included, as its target.
TEST(OpenLinkRoutes, TheFirstRouteThatTakesTheLinkWins) {
  struct Case {
    std::string uri;
    Route route;
  };
  const Case cases[] = {
      {"jiv-message:jvmail-0123456789ab", {K::Message, "jvmail-0123456789ab", std::nullopt}},
      {"jiv-message:jvmail-0123", {K::Url, "jiv-message:jvmail-0123", std::nullopt}},
      {"jiv-sender:ada", {K::Sender, "ada", std::nullopt}},
      {"jiv-sender:a b", {K::Url, "jiv-sender:a b", std::nullopt}},
      {"jiv-handle:team-lead", {K::Handle, "team-lead", std::nullopt}},
      {"jiv-file:/tmp/x.txt:12", {K::File, "/tmp/x.txt", 12u}},
      {"jiv-file:/tmp/x.txt", {K::File, "/tmp/x.txt", std::nullopt}},
      {"jiv-file:relative.txt", {K::Url, "jiv-file:relative.txt", std::nullopt}},
      {"https://example.com/a?b=c", {K::Url, "https://example.com/a?b=c", std::nullopt}},
  };
  // The link is streamed so that a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(route_of(c.uri), c.route) << c.uri;
}

// Drives `start` with three fakes. Spawned tasks are queued instead of run, so a test can look at
// the state between the call on the loop and the work off it. The callbacks capture `this`, so an
// Opening must stay in place while it has tasks queued.
struct Opening {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> targets;
  std::vector<Opened> posted;
  // What the fake opener returns: none for a link that opened, a text for a failure. It is read
  // when a task runs, so it has to be set before `run`.
  std::optional<std::string> answer;
  std::optional<Route> start_on(std::string_view uri) {
    return start(
        uri, [this](Opened o) { posted.push_back(std::move(o)); },
        [this](const std::string& target) {
          // Recorded before answering, so the size of `targets` is the number of opener calls,
          // failed ones included.
          targets.push_back(target);
          return answer;
        },
        [this](std::function<void()> task) { tasks.push_back(std::move(task)); });
  }
  void run() {
    // The queue is emptied before its tasks run, so a second `run` does not repeat them, and a
    // task that queued another would not disturb this loop.
    for (auto& task : std::exchange(tasks, {})) task();
  }
};

TEST(OpenLinkStart, FilesAndWebLinksGoToTheOpenerOffTheLoop) {
  Opening o;
  EXPECT_EQ(o.start_on("jiv-handle:ada"), (Route{K::Handle, "ada", std::nullopt}));
  EXPECT_TRUE(o.tasks.empty()) << "an in-client route starts nothing";

  EXPECT_EQ(o.start_on("jiv-file:/tmp/x.txt:12"), std::nullopt);
  EXPECT_TRUE(o.targets.empty()) << "nothing runs on the loop";
  o.run();
  EXPECT_EQ(o.targets, std::vector<std::string>{"/tmp/x.txt"}) << "the path alone, without its line";
  // The outcome carries the link exactly as received, with its ":12", although the opener was
  // given the path alone.
  EXPECT_EQ(o.posted, (std::vector<Opened>{{"jiv-file:/tmp/x.txt:12", std::nullopt}}));

  o.answer = "open exited 3";
  EXPECT_EQ(o.start_on("https://example.com/x"), std::nullopt);
  o.run();
  EXPECT_EQ(o.targets.back(), "https://example.com/x");
  EXPECT_EQ(o.posted.back(), (Opened{"https://example.com/x", "open exited 3"}));

  // A sender link that names no handle is a web link, refused without a process.
  EXPECT_EQ(o.start_on("jiv-sender:a b"), std::nullopt);
  o.run();
  // The count still stands at two, the text file and the web page: the refused link produced a
  // posted failure without the opener being called.
  EXPECT_EQ(o.targets.size(), 2u);
  EXPECT_EQ(o.posted.back(), (Opened{"jiv-sender:a b", "refused to open jiv-sender:a b"}));
}

// The byte e9 followed by a dot is not valid UTF-8, so the opener is expected to get U+FFFD in its
// place instead of the raw byte.
TEST(OpenLinkStart, APathThatIsNoUtf8ReachesTheOpenerAsText) {
  Opening o;
  o.start_on("jiv-file:/tmp/caf\xe9.txt");
  o.run();
  EXPECT_EQ(o.targets, std::vector<std::string>{"/tmp/caf\ufffd.txt"});
}

// The boundary is 60 characters: a link of 60 is shown whole, while one of 61 is cut to its first
// 59 plus an ellipsis, which again makes 60. A failure notice carries the failure text and not the
// link.
TEST(OpenLinkNotices, OpenedLinksAreShortenedAndFailuresRing) {
  // The prefix is 20 characters long, so 40 more give exactly 60; the assertion below guards that
  // sum.
  const std::string sixty = "https://example.com/" + std::string(40, 'a');
  ASSERT_EQ(sixty.size(), 60u);
  EXPECT_EQ(notice_of({sixty, std::nullopt}), std::make_pair(false, "opened " + sixty));
  EXPECT_EQ(notice_of({sixty + "b", std::nullopt}), std::make_pair(false, "opened " + sixty.substr(0, 59) + "\u2026"));
  EXPECT_EQ(notice_of({"jiv-file:/x", std::string("open: No such file or directory")}),
            std::make_pair(true, std::string("open failed: open: No such file or directory")));
}

// An agent row reachable by link. The `exited` flag leads to the refusal notice, and a set
// `portal` switches the menu's actions from splits and tabs to portals.
proto::AgentRow linked_agent(std::string name, std::optional<std::string> attach, std::optional<uint8_t> portal = {},
                             bool exited = false) {
  proto::AgentRow a = chrome_screen::squad_agent(std::move(name), std::nullopt, std::move(attach));
  a.portal = portal;
  a.exited = exited;
  return a;
}

TEST(OpenLinkFinish, MailAndHandleLinksOpenTheBoardWithTheirRequest) {
  View v = chrome_screen::two_pane_screen({chrome_screen::squad_agent("alpha", 1)});
  // Hidden beforehand, so the later check proves that `finish` brings the sideline back.
  v.sideline_shown = false;
  messages_view::Board board;
  finish({K::Message, "jvmail-0123456789ab", std::nullopt}, v, board);
  EXPECT_EQ(v.overlays.open, Overlay::Messages);
  EXPECT_TRUE(v.sideline_shown);
  EXPECT_TRUE(board.open);
  EXPECT_EQ(board.open_message, std::optional<std::string>("jvmail-0123456789ab"));
  const uint64_t first = board.generation;
  // Moved off its starting value so that the reset by the second `finish` can be seen.
  board.column = 2;
  finish({K::Handle, "ada", std::nullopt}, v, board);
  EXPECT_NE(board.generation, first) << "opened afresh, so its next gather comes at once";
  EXPECT_EQ(board.column, 0);
  EXPECT_EQ(board.open_agent, std::optional<std::string>("ada"));
  EXPECT_FALSE(board.open_message) << "a fresh board holds only the newest request";
}

TEST(OpenLinkFinish, ASenderOpensItsPlacementMenuOrSaysWhyNot) {
  // One plain agent, one that can be opened and one that has exited, so each refusal has a row, or
  // the lack of one, to cause it.
  View v = chrome_screen::two_pane_screen(
      {chrome_screen::squad_agent("alpha", 1), linked_agent("ada", "att-1"), linked_agent("bo", "att-2", {}, true)});
  messages_view::Board board;
  finish({K::Sender, "ghost", std::nullopt}, v, board);
  EXPECT_EQ(v.notice(), std::optional<std::string>("sender ghost: no session found"));
  EXPECT_FALSE(v.overlays.row_menu);
  finish({K::Sender, "Ada", std::nullopt}, v, board);
  EXPECT_EQ(v.notice(), std::optional<std::string>("sender Ada: no session found")) << "the name must match exactly";
  finish({K::Sender, "bo", std::nullopt}, v, board);
  EXPECT_EQ(v.notice(), std::optional<std::string>("bo has exited"));
  EXPECT_FALSE(v.overlays.row_menu);
  EXPECT_FALSE(board.open) << "the board is not touched";

  (void)view_store::save_members(view_store::view_path(), {{view_store::Member::open_target, view_store::Json("down")}});
  // Left over on purpose: opening a menu must clear text typed earlier.
  v.overlays.row_menu_text = "typed";
  finish({K::Sender, "ada", std::nullopt}, v, board);
  ASSERT_TRUE(v.overlays.row_menu);
  const RowMenu& menu = *v.overlays.row_menu;
  EXPECT_EQ(menu.target, (MenuTarget{MenuTarget::Link{AgentIdent{std::nullopt, "ada", "att-1"}}}));
  EXPECT_TRUE(v.overlays.row_menu_text.empty());
  ASSERT_TRUE(menu.popup.selected());
  // The index counts popup rows, not placements. Items begin at row 2 in the order right, left,
  // up, down, so Split down is 2 + 3 = 5.
  EXPECT_EQ(menu.popup.selected()->first, 5u) << "the saved target, Split down";
}

TEST(OpenLinkMenu, FivePlacementsInTheFormTheRowTakesAndTheModPaneDisabled) {
  const RowMenu pane = sender_menu(linked_agent("ada", "att-1"), std::nullopt);
  const std::vector<popup::PopupRow> rows = pane.popup.rows;
  // A header, one row this test does not inspect, and six items starting at row 2.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(std::get<popup::Header>(rows[0]).text, "Open ada");
  const std::vector<std::pair<std::string, std::string>> items = {
      {"\u2192", "Split right"}, {"\u2190", "Split left"}, {"\u2191", "Split up"},
      {"\u2193", "Split down"},  {"\u25a4", "New tab"},    {"\u229e", "Mod pane (needs the Claude Code mod)"}};
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = std::get<popup::Item>(rows[2 + i]);
    EXPECT_EQ(std::make_pair(it.glyph, it.label), items[i]);
    // The first five items are enabled; the sixth, the mod pane, is listed but disabled.
    EXPECT_EQ(it.enabled, i < 5) << it.label;
  }
  // The disabled row is left out of the selectable targets, which therefore match the five actions
  // below in number.
  EXPECT_EQ(pane.popup.targets().size(), 5u);
  EXPECT_EQ(pane.popup.selected()->first, 2u) << "no saved target: the first row";
  // Actions follow the order of the rows, and their direction numbers are not sequential: right is
  // 1, left 0, up 2 and down 3. A new tab has no direction.
  EXPECT_EQ(pane.actions, (std::vector<MenuAction>{{MenuKind::OpenSplit, 1, 0},
                                                   {MenuKind::OpenSplit, 0, 0},
                                                   {MenuKind::OpenSplit, 2, 0},
                                                   {MenuKind::OpenSplit, 3, 0},
                                                   {MenuKind::OpenNewTab, MenuAction::kNoDir, 0}}));
  // A row with a portal set keeps the same order and directions, and only the kind of action
  // changes.
  const RowMenu portal = sender_menu(linked_agent("ada", "att-1", 3), std::string("tab"));
  EXPECT_EQ(portal.actions, (std::vector<MenuAction>{{MenuKind::OpenAsPortal, 1, 0},
                                                     {MenuKind::OpenAsPortal, 0, 0},
                                                     {MenuKind::OpenAsPortal, 2, 0},
                                                     {MenuKind::OpenAsPortal, 3, 0},
                                                     {MenuKind::OpenAsPortal, MenuAction::kNoDir, 0}}));
  // New tab is the fifth item, so its row is 2 + 4 = 6.
  EXPECT_EQ(portal.popup.selected()->first, 6u) << "the saved target, New tab";
  // "right" is the first row itself and "nowhere" matches no placement, so both end on row 2.
  for (const char* other : {"right", "nowhere"})
    EXPECT_EQ(sender_menu(linked_agent("ada", "att-1"), std::string(other)).popup.selected()->first, 2u) << other;
}

}  // namespace
}  // namespace jiv::client::open_link
