// The bell panel's keys through the router: it holds the keyboard while open,
// below the sideline selector and above the answers overlay, and its keys move,
// switch tabs and close it.

#include "mux/input/bell_keys.h"

#include <gtest/gtest.h>

#include "mux/bell/panel.h"
#include "mux/input/dispatch.h"
#include "mux/input/router.h"
#include "mux/input/scanner.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys::bell_keys_test {
namespace {

using client::testing::MenuFixture;

// Sends whole reads through route() while the scanner and key inputs persist between calls, so
// what one read leaves pending is still there for the next.
struct BellFixture : MenuFixture {
  AuxIo aux{io, {}, {}, {}, {}};
  KeyInputs inputs;
  keys::Scanner scanner;
  Routed read(std::string_view bytes) {
    return route({view, io, aux, inputs, scanner, std::chrono::steady_clock::now()}, bytes);
  }
};

TEST(BellKeys, TheBindingOpensThePanelWhichHoldsTheKeyboardBelowTheSelector) {
  BellFixture f;
  ASSERT_TRUE(dispatch_event(f.view, f.io, keys::Event::of(keys::EventKind::NotificationsBell)));
  EXPECT_TRUE(f.view.overlays.bell_open);
  // The answers overlay and the bell are now both open, so the owner expected below shows which of
  // the two wins.
  f.view.overlays.open = Overlay::Answers;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "bell panel");
  // Index 0 counts as a selection: what matters is that the optional is set, not its value.
  f.view.selection = 0;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "sideline selector");
  f.view.selection.reset();
  f.view.overlays.open.reset();

  // Two rows are needed so that one Down can land on index 1.
  f.view.bell.payload = bell::Json{{"announcements", bell::Json::array({bell::Json{{"summary", "a"}, {"system", false}},
                                                                        bell::Json{{"summary", "b"}, {"system", false}}})}};
  EXPECT_EQ(f.read("3"), Routed::taken());
  EXPECT_EQ(f.view.bell.tab, bell::Tab::Announcements);
  EXPECT_EQ(f.read("\x1b[B"), Routed::taken()) << "Down arrives as j";
  EXPECT_EQ(f.view.bell.selection, 1u);
  EXPECT_EQ(f.read("\x1b"), Routed::taken());
  EXPECT_TRUE(f.view.overlays.bell_open) << "a lone Esc waits for the flush";
  // The empty read stands for the escape wait running out: it turns the held Esc into a real one,
  // which closes the panel.
  EXPECT_EQ(f.read(""), Routed::taken());
  EXPECT_FALSE(f.view.overlays.bell_open);
  EXPECT_EQ(f.view.overlays.bell_closes, 1u);
  EXPECT_FALSE(keyboard_owner(f.view, f.inputs));
  // Opening, moving and closing are local to the view, so no message goes out.
  EXPECT_TRUE(f.sent.empty());
}

TEST(BellKeys, OpeningTheBellClosesTheFeedAndGivesItsColumnsBack) {
  BellFixture f;
  f.view.feed_open = true;
  f.view.overlays.feed_focus = true;
  ASSERT_TRUE(dispatch_event(f.view, f.io, keys::Event::of(keys::EventKind::NotificationsBell)));
  EXPECT_TRUE(f.view.overlays.bell_open);
  EXPECT_FALSE(f.view.feed_open);
  EXPECT_FALSE(f.view.overlays.feed_focus);
  // The single message is the resize caused by closing the feed; the second toggle below must
  // leave the count at 1.
  ASSERT_EQ(f.sent.size(), 1u);
  // rfind with position 0 is a starts-with test, so the sizes inside the message are not checked.
  EXPECT_EQ(f.sent[0].rfind("{\"Resize\":", 0), 0u) << f.sent[0];
  // Closing leaves the feed closed and sends nothing.
  ASSERT_TRUE(dispatch_event(f.view, f.io, keys::Event::of(keys::EventKind::NotificationsBell)));
  EXPECT_FALSE(f.view.overlays.bell_open);
  EXPECT_EQ(f.sent.size(), 1u);
}

}  // namespace
}  // namespace jiv::client::overlay_keys::bell_keys_test
