// The bell as the view holds it: the binding and the button open and close it
// with the view's flags, the tab bar keeps the button's columns, the panel is
// painted over the screen, and the questions data is read from the installed reader.

#include "mux/bell/panel.h"

#include <gtest/gtest.h>

#include "mux/bell/testing/grid_text.h"
#include "base/text/text.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::bell {
namespace {

using chrome_screen::squad_agent;
using chrome_screen::two_pane_screen;

TEST(BellView, TheBindingOpensAndClosesKeepingTheViewsFlags) {
  View v = two_pane_screen({squad_agent("alpha", 1)});
  v.overlays.feed_focus = true;
  const uint64_t gen = v.bell.generation;
  toggle_panel(v);
  EXPECT_TRUE(v.overlays.bell_open);
  EXPECT_TRUE(v.bell.open);
  EXPECT_EQ(v.bell.generation, gen + 1);
  EXPECT_FALSE(v.overlays.feed_focus) << "the keyboard returns to the panes";
  // The fetch that falls due names the generation the opening just set, gen + 1.
  EXPECT_EQ(maybe_kick(v.bell, v.panel_w(), std::chrono::steady_clock::now()), std::optional<uint64_t>(gen + 1));
  // One call carries both keys: after "jq" the panel is closed, the close is counted once and
  // nothing is left for the caller to do.
  EXPECT_EQ(panel_keys(v, "jq"), Outcome{});
  EXPECT_FALSE(v.overlays.bell_open);
  EXPECT_EQ(v.overlays.bell_closes, 1u);
  // Closing moves the generation on as well: gen + 1 after the opening, gen + 2 here.
  EXPECT_EQ(v.bell.generation, gen + 2);
  // Closed by someone else: the binding opens it again rather than closing it twice.
  toggle_panel(v);
  // Clearing the flag by hand bypasses the counter, which stays at 1. The next toggle reopens the
  // panel, and only the last one closes it through the bell, which makes 2.
  v.overlays.bell_open = false;
  toggle_panel(v);
  EXPECT_TRUE(v.overlays.bell_open);
  toggle_panel(v);
  EXPECT_FALSE(v.overlays.bell_open);
  EXPECT_EQ(v.overlays.bell_closes, 2u);
}

TEST(BellView, TheButtonSitsAtTheRightEndOfTheTopRowAndThePanelOverTheScreen) {
  install_painter();
  View v = two_pane_screen({squad_agent("alpha", 1)});
  // Lands under the view's current generation while the panel is closed, which is what leaves the
  // announcement unseen.
  land(v, v.bell.generation,
       Json{{"announcements", Json::array({Json{{"ts", "2026-03-01T10:00:00Z"}, {"summary", "hello"}, {"system", false},
                                                {"from", "ops"}}})}});
  ASSERT_TRUE(v.bell.unseen);
  // Both frames below are composed for this one instant, so they differ by the panel and not by
  // time.
  const auto t0 = std::chrono::steady_clock::now();
  proto::Frame g = v.compose_at(t0);
  const uint16_t C = g.cols;
  // The bell stands in column C - 3 and the dot in C - 2; the blank in the last column is dropped
  // by grid_text.
  EXPECT_EQ(testing::grid_text(g, 0, C - 3, C), "\uf0f3\u2022");
  EXPECT_EQ(bell_hook::label(v), "\uf0f3\u2022");
  EXPECT_TRUE(std::holds_alternative<hit::BellHit>(*chrome_hit(v, 0, C - 3)));
  EXPECT_TRUE(std::holds_alternative<hit::BellHit>(*chrome_hit(v, 0, C - 2)));
  // The last column is not part of the button. The value is checked first because the press there
  // may hit nothing at all.
  EXPECT_FALSE(chrome_hit(v, 0, C - 1).has_value() && std::holds_alternative<hit::BellHit>(*chrome_hit(v, 0, C - 1)));

  // A press on the button opens the panel; a press on its row selects; one elsewhere is not the bell's.
  ASSERT_TRUE(panel_press(v, 0, C - 3));
  EXPECT_TRUE(v.overlays.bell_open);
  EXPECT_FALSE(v.bell.unseen) << "opening marks the announcements seen";
  // A frame is a snapshot, so the open panel shows only in a newly composed one.
  g = v.compose_at(t0);
  EXPECT_EQ(testing::grid_text(g, 0, C - 48, C), "\u2502 \uf0f3 All 1 Questions \u2026 Announcements 1 System 0");
  EXPECT_EQ(testing::grid_text(g, 1, C - 48, C), "\u2502 loading questions...");
  EXPECT_EQ(testing::grid_text(g, 2, C - 48, C), "\u2502 \u2022 ops: hello");
  EXPECT_EQ(testing::grid_text(g, g.rows - 1, C - 48, C),
            "\u2502 1-4/Tab tab \u00b7 j/k move \u00b7 Enter open \u00b7 c clear")
      << "clipped at the panel's edge";
  ASSERT_TRUE(panel_press(v, 2, C - 10));
  // Screen row 0 holds the tabs, so row 1, the loading line, is index 0 and row 2, the
  // announcement, is index 1.
  EXPECT_EQ(v.bell.selection, 1u);
  EXPECT_FALSE(panel_press(v, 5, 10)) << "outside the panel";
  // The column lies within the panel, but its entries end at row 2.
  EXPECT_FALSE(panel_press(v, 5, C - 10)) << "below the last row";
  EXPECT_EQ(bell_hook::label(v), "\uf0f3") << "seen: the dot is gone and the button one column narrower";
  // The press still belongs to the panel, so an outcome comes back, but one of kind None. The
  // narrower button now begins at C - 2, which is where the closing press below lands.
  EXPECT_EQ(panel_press(v, 0, C - 3)->kind, Outcome::Kind::None);
  EXPECT_TRUE(v.overlays.bell_open) << "where the dot was is the panel's top row now";
  ASSERT_TRUE(panel_press(v, 0, C - 2));
  EXPECT_FALSE(v.overlays.bell_open);
}

TEST(BellView, ANoticeOnTheTopRowEndsLeftOfTheButton) {
  install_painter();
  View v = two_pane_screen({squad_agent("alpha", 1)});
  v.bell.unseen = true;
  // Far longer than the space left on the row, so that the notice has to be cut.
  v.set_notice(std::string(200, 'n'));
  const proto::Frame g = v.compose_at(std::chrono::steady_clock::now());
  const uint16_t C = g.cols;
  EXPECT_EQ(testing::grid_text(g, 0, C - 3, C), "\uf0f3\u2022");
  // Row 0 begins at cell 0, so the column alone is the index: button from C - 3, gap at C - 4,
  // last column of the notice at C - 5.
  EXPECT_EQ(g.cells[C - 4].c, U' ') << "the button's gap";
  EXPECT_EQ(g.cells[C - 5].c, U'\u2026') << "the notice is cut before the gap";
}

TEST(BellView, ThePanelReadsTheInstalledQuestionsAfreshOnEveryCall) {
  install_painter();
  View v = two_pane_screen({squad_agent("alpha", 1)});
  EXPECT_FALSE(questions_of(v).merged) << "nothing installed: not loaded";
  std::vector<Question> held = {Question{"q1", "Ship it?", "open", "2026-03-01T10:00:00Z", false, true}};
  size_t reads = 0;
  // Captures held and reads by reference, so a question pushed later shows up without a new
  // installation.
  install_questions([&] {
    ++reads;
    Questions q;
    q.merged = held;
    return q;
  });
  // Declared after held and reads, so it is destroyed before them. The reader that refers to them
  // is gone by then, even when the test leaves early, and later tests find none installed.
  struct Uninstall {
    ~Uninstall() { install_questions({}); }
  } uninstall;
  EXPECT_EQ(bell_hook::label(v), "\uf0f3\u00b9") << "one ready open question";
  held.push_back(Question{"q2", "Pick a name", "open", "2026-03-01T11:00:00Z", false, true});
  EXPECT_EQ(bell_hook::label(v), "\uf0f3\u00b2") << "read again, not cached";
  // One read for each of the two labels.
  EXPECT_EQ(reads, 2u);
  open_panel(v);
  v.bell.tab = Tab::Questions;
  proto::Frame g = v.compose_at(std::chrono::steady_clock::now());
  const uint16_t C = g.cols;
  EXPECT_EQ(testing::grid_text(g, 1, C - 48, C), "\u2502 ? Ship it?");
  EXPECT_EQ(testing::grid_text(g, 2, C - 48, C), "\u2502 ? Pick a name");
  // The selection starts on q1; "j" moves it to q2 and "\r" opens that one, both within one call.
  EXPECT_EQ(panel_keys(v, "j\r"), (Outcome{Outcome::Kind::OpenDetail, "q2"}));
  install_questions({});
  // The guard installs an empty reader once more at the end of the test, which changes nothing.
  EXPECT_FALSE(questions_of(v).merged) << "uninstalled";
}

}  // namespace
}  // namespace jiv::client::bell
