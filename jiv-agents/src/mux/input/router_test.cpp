/*
 * Feeds keyboard reads to the overlay router through a menu fixture and checks three things: which
 * overlay owns the read, how the router reports it, and what reached the pane, the server or a
 * panel. The view, the held input bytes and the scanner live in the fixture and carry over from
 * one call to the next, so the order of calls within a test matters. An Esc that ends a read is
 * the main case: route holds it, and flush_lone_esc later delivers it. Later tests swap in a
 * logging panel to show how typed text and bound chords interleave.
 */
#include "mux/input/router.h"

#include <gtest/gtest.h>

#include "mux/input/aux.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/row_menu.h"
#include "mux/input/scanner.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/navigator.h"
#include "mux/view/peek.h"
#include "mux/view/view_modals.h"

namespace jiv::client::overlay_keys::router_test {
namespace {

using client::testing::alpha;
using client::testing::MenuFixture;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

struct RouterFixture : MenuFixture {
  AuxIo aux{io, {}, {}, {}, {}};
  KeyInputs inputs;
  keys::Scanner scanner;
  // Sampled once per fixture, so the reads of a test share one instant and no time window runs out
  // by itself. A test ends the escape wait by calling flush_lone_esc instead of sleeping.
  Clock::time_point now = Clock::now();

  // Built anew for each call, yet bytes held by one route are still there for the next, because
  // the state belongs to the fixture and not to the context.
  RouteCtx ctx() { return {view, io, aux, inputs, scanner, now}; }
  Routed route(std::string_view bytes) { return overlay_keys::route(ctx(), bytes); }
  void open_menu() { view.overlays.row_menu = row_menu::build_row_menu_with(alpha(), {2, 0}, false); }
  void open_confirm() {
    // The id and label are sample values; the tests look only at whether the prompt is open and
    // who owns the read.
    view.overlays.confirm = confirm::ConfirmAction{confirm::CloseTab{11}, "build"};
  }
  void open_peek() { client::open_peek(view, 1, "alpha", now); }
};

TEST(Router, WithNoOverlayAReadIsNotTaken) {
  RouterFixture f;
  EXPECT_FALSE(keyboard_owner(f.view, f.inputs));
  // Typed text, a bound chord, an Esc and an empty read are all declined while nothing is open, so
  // the caller stays free to handle them by its usual path.
  for (std::string_view read : {"x", "\x02n", "\x1b", ""}) {
    EXPECT_EQ(f.route(read), Routed::not_taken());
  }
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.bells, 0);
  // The flush after the escape wait is always taken.
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
}

TEST(Router, TheFirstOpenOverlayInPrecedenceOwnsTheRead) {
  struct Case {
    const char* name;
    bool menu, composer, confirm, peek, selector, answers;
    std::string owner;
  };
  // Each case closes the topmost overlay of the case before it, so every neighbouring pair in the
  // order is compared once. Swapping two neighbours in the router fails the case that names them.
  const std::vector<Case> cases = {
      {"menu over everything", true, true, true, true, true, true, "row menu"},
      {"composer over the prompt", false, true, true, true, true, true, "mail composer"},
      {"prompt over the peek", false, false, true, true, true, true, "confirm prompt"},
      {"peek over the selector", false, false, false, true, true, true, "peek"},
      {"selector over the answers", false, false, false, false, true, true, "sideline selector"},
      {"answers alone", false, false, false, false, false, true, "answers"},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    if (c.menu) f.open_menu();
    if (c.composer) f.inputs.menus.composer = row_menu::MailComposer{"alpha", ""};
    if (c.confirm) f.open_confirm();
    if (c.peek) f.open_peek();
    if (c.selector) f.view.selection = 1;
    if (c.answers) f.view.overlays.open = Overlay::Answers;
    // An absent owner becomes an empty string, which matches no case, so a read owned by nobody
    // fails here too.
    EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), c.owner) << c.name;
  }
}

TEST(Router, AnOpenQuestionPageTakesEveryByteOfTheReadAboveAllElse) {
  RouterFixture f;
  bool page_open = false;
  std::string got;
  // The router asks this callback for the page's state, so flipping the local flag opens or closes
  // the page between calls without touching the view.
  f.inputs.question_page_open = [&] { return page_open; };
  f.inputs.question_page = [&](std::string_view b) -> std::optional<std::string> {
    // Appending makes the checks independent of how the router splits a read: "2\r\x04" may come
    // whole or byte by byte and got ends up the same.
    got += b;
    // The fake page closes itself on any Esc byte, so an arrow passed on raw as ESC [ B would
    // close it and fail the ownership check after the arrows.
    if (b.find('\x1b') != std::string_view::npos) page_open = false;
    return std::nullopt;
  };
  f.open_menu();
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "row menu");
  page_open = true;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "question page");
  EXPECT_EQ(f.route("2\r\x04"), Routed::taken());
  EXPECT_EQ(got, "2\r\x04");
  // The arrows reach the page as j and k, never as an Esc that would close it.
  EXPECT_EQ(f.route("\x1b[B\x1b[A"), Routed::taken());
  EXPECT_EQ(got, "2\r\x04jk");
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "question page");
  // A lone Esc is held until the escape wait ends; the flush delivers it.
  EXPECT_EQ(f.route("\x1b"), Routed::taken());
  EXPECT_EQ(got, "2\r\x04jk");
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_EQ(got, "2\r\x04jk\x1b");
  // The row menu opened at the start was never touched by the page's input, so it owns the
  // keyboard again once the page is gone.
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "row menu");
  // The held Esc must leave the buffer when it is delivered, or it would join the first bytes of
  // the next page.
  EXPECT_TRUE(f.inputs.question.empty());
  EXPECT_TRUE(f.sent.empty());
}

TEST(Router, AnOpenMessagesBoardOwnsTheReadBelowTheQuestionPage) {
  RouterFixture f;
  bool board = true, page = false;
  std::string got;
  f.inputs.messages_board_open = [&] { return board; };
  f.inputs.messages_board = [&](std::string_view b) -> std::optional<std::string> {
    got += b;
    return std::nullopt;
  };
  f.inputs.question_page_open = [&] { return page; };
  f.inputs.question_page = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The peek stays open throughout, to show that the board outranks it and that it takes over once
  // both the board and the page have closed.
  f.open_peek();
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "messages board");
  EXPECT_EQ(f.route("jq"), Routed::taken());
  EXPECT_EQ(got, "jq");
  page = true;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "question page");
  page = board = false;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "peek");
}

TEST(Router, TheKeysModalWinsOverTheNavigator) {
  RouterFixture f;
  // The navigator is opened first and left open, so the modal wins by rank and not because the
  // navigator went away.
  open_navigator(f.view);
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "navigator");
  open_keys_modal(f.view);
  ASSERT_TRUE(f.view.overlays.nav);
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "keys modal");
  // Typed text filters the keys modal; the navigator's filter never sees it.
  const auto nav_before = f.view.overlays.nav->filter;
  // The slash starts the modal's filter and is not part of it, which leaves "zz" as the filter
  // text.
  EXPECT_EQ(f.route("/zz"), Routed::taken());
  EXPECT_EQ(f.view.overlays.nav->filter, nav_before);
  ASSERT_TRUE(f.view.aux.keys_modal);
  EXPECT_EQ(f.view.aux.keys_modal->filter, std::optional<std::string>("zz"));
  EXPECT_TRUE(f.sent.empty());
}

TEST(Router, TheSettingsTakeTheReadKeyByKeyAndDropWhatFollowsTheirClose) {
  RouterFixture f;
  open_settings(f.view);
  ASSERT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "aux popup");
  // The literal is split because a and b are hex digits and would otherwise be read as part of the
  // \x1b escape. With bytes after it, the Esc is not a lone one and closes the settings without a
  // flush.
  EXPECT_EQ(f.route("\x1b" "ab"), Routed::taken());
  EXPECT_FALSE(f.view.aux.popup);
  // What came after the closing Esc reached neither the pane nor the bindings.
  EXPECT_TRUE(f.sent.empty());
  // The same letters are declined now, which shows that the earlier read was taken because of who
  // owned it when it began.
  EXPECT_EQ(f.route("ab"), Routed::not_taken());
}

TEST(Router, AnOverlayThatClosesDoesNotPassTheReadOn) {
  RouterFixture f;
  f.open_confirm();
  f.open_peek();
  // The prompt's first byte closes it; the peek never sees the "q" after it.
  EXPECT_EQ(f.route("xq"), Routed::taken());
  EXPECT_FALSE(f.view.overlays.confirm);
  // A "q" would have closed the peek, as the next read shows, so a peek still open means the byte
  // was dropped.
  EXPECT_TRUE(f.view.overlays.peek.open);
  EXPECT_TRUE(f.sent.empty());
  // The next read finds the peek.
  EXPECT_EQ(f.route("q"), Routed::taken());
  EXPECT_FALSE(f.view.overlays.peek.open);
}

TEST(Router, AFlushLeavesTheConfirmPromptOpen) {
  RouterFixture f;
  f.open_confirm();
  // Neither the flush nor the empty read carries a key. Since the prompt closes on a plain "x",
  // treating either as an answer would dismiss it with nothing typed.
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_EQ(f.route(""), Routed::taken());
  EXPECT_TRUE(f.view.overlays.confirm);
  EXPECT_TRUE(f.sent.empty());
}

TEST(Router, ALoneEscWaitsForTheFlush) {
  RouterFixture f;
  f.open_peek();
  EXPECT_EQ(f.route("\x1b"), Routed::taken());
  EXPECT_TRUE(f.view.overlays.peek.open);
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_FALSE(f.view.overlays.peek.open);
}

TEST(Router, AClosedOverlayOpensWithoutStaleBytes) {
  RouterFixture f;
  f.open_peek();
  f.route("\x1b[");  // an unfinished arrow
  // The two bytes are kept because the final byte of the arrow may come in the next read.
  EXPECT_FALSE(f.inputs.peek.keys.empty());
  // Closing the peek directly in the view bypasses the router, so its held bytes are still there
  // at this point.
  f.view.overlays.peek.open.reset();  // closed elsewhere
  f.view.overlays.open = Overlay::Answers;
  // This read belongs to the answers, and routing it is what clears the bytes held for the closed
  // peek.
  f.route("1");
  EXPECT_TRUE(f.inputs.peek.keys.empty());
  f.view.overlays.open.reset();
  f.open_peek();
  // "A" alone is no arrow; after the stale ESC "[" it would be Up, which rings on the first agent.
  const int bells = f.bells;
  f.route("A");
  EXPECT_EQ(f.bells, bells);
  EXPECT_EQ(f.view.overlays.peek.open->name, "alpha");
}

TEST(Router, ALoneEscHeldByThePromptClosesItOnTheFlush) {
  RouterFixture f;
  open_rename_seeded(f.view, RenameTarget{RenameTarget::Tab{11}}, "build");
  ASSERT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "rename prompt");
  EXPECT_EQ(f.route("\x1b"), Routed::taken());
  EXPECT_TRUE(f.view.overlays.name_modal);
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_FALSE(f.view.overlays.name_modal);
  EXPECT_TRUE(f.sent.empty());
}

TEST(Router, AWriteFailureEndsTheRoutingWithTheOverlaysText) {
  RouterFixture f;
  f.open_peek();
  f.fail_with = "reset by peer";
  EXPECT_EQ(f.route("\r"), Routed::failed("command send failed: reset by peer"));
  // A fresh fixture keeps the peek of the first half from competing with the rename prompt for the
  // read.
  RouterFixture g;
  open_rename_seeded(g.view, RenameTarget{RenameTarget::Tab{11}}, "build");
  g.fail_with = "reset by peer";
  const auto r = g.route("2\r");
  EXPECT_EQ(r.kind, Routed::Kind::Error);
  // Only the tail of the message is checked, so the prompt may put its own words in front of it.
  EXPECT_NE(r.error.find("send failed: reset by peer"), std::string::npos) << r.error;
}

// A panel that takes plain typing: what it was given, in the same log as the
// messages dispatch sends, so their order shows.
struct Panel {
  // A reference, so that a copy of the panel stored in the inputs still writes to the test's own
  // log.
  Strings& log;
  std::optional<std::string> fail;
  std::optional<std::string> operator()(std::string_view bytes) const {
    // Logged before the result is returned, so a call that fails still shows what it was given.
    log.push_back("panel:" + std::string(bytes));
    return fail;
  }
};

// The messages dispatch sends go to the panel's log.
void log_sends(RouterFixture& f, Strings& log) {
  // Replaces the fixture's own sender, so the log must outlive any message sent through it. Each
  // message is logged in its encoded form, such as {"Command":"NextTab"}.
  f.io.send = [&log](const proto::ClientMsg& m) -> Result<void, std::string> {
    std::string body;
    EXPECT_TRUE(proto::append_message(body, m));
    log.push_back(body);
    return {};
  };
}

TEST(Router, BoundChordsInsideTypedTextRunThroughDispatchInOrder) {
  struct Case {
    const char* name;
    std::string read;
    Strings log;
    Routed routed;
  };
  // The byte \x02 is the prefix, and the key after it picks the command. In the detach case "ab"
  // reaches the panel, the chord ends the routing, and the "cd" behind it is dropped.
  const std::vector<Case> cases = {
      {"a chord between plain bytes", "ab\x02" "ncd",
       {"panel:ab", R"({"Command":"NextTab"})", "panel:cd"}, Routed::taken()},
      {"two chords", "\x02n\x02p", {R"({"Command":"NextTab"})", R"({"Command":"PrevTab"})"}, Routed::taken()},
      {"detach ends the attach", "ab\x02" "dcd", {"panel:ab"}, Routed{Routed::Kind::TakenDetach, {}}},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    Strings log;
    log_sends(f, log);
    EXPECT_EQ(pass_through(f.ctx(), c.read, Panel{log, std::nullopt}), c.routed) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
  RouterFixture f;
  Strings log;
  EXPECT_EQ(pass_through(f.ctx(), "ab\x02ncd", Panel{log, "panel broke"}), Routed::failed("panel broke"));
  // The panel fails on "ab", the first piece, so neither the chord nor "cd" behind it is acted on.
  EXPECT_EQ(log, Strings{"panel:ab"});
  EXPECT_TRUE(f.sent.empty());
}

TEST(Router, AReleasedChordWithNoPanelGoesToThePane) {
  RouterFixture f;
  // The result is an error text, so an empty one means that the bytes were sent.
  ASSERT_FALSE(flush_released_chord(f.ctx(), keys::Event::input("\x1b")));
  EXPECT_EQ(f.sent, Strings{R"({"Input":[27]})"});
  f.fail_with = "gone";
  EXPECT_EQ(flush_released_chord(f.ctx(), keys::Event::input("\x1b")), "input send failed: gone");
}

TEST(Router, TheRecruitPromptOwnsTheReadBelowTheMoveToPrompt) {
  RouterFixture f;
  open_recruit(f.view);
  ASSERT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "recruit prompt");
  // Typed text lands in the prompt, not in the pane.
  EXPECT_EQ(f.route("ops"), Routed::taken());
  EXPECT_EQ(f.view.overlays.recruit_input, std::optional<std::string>("ops"));
  EXPECT_TRUE(f.sent.empty());
  // Above the search field and the navigator, below the move-to prompt.
  f.view.overlays.search = SearchField{};
  open_navigator(f.view);
  // Set directly, so the ranking check does not depend on what opening the navigator leaves in
  // this field.
  f.view.overlays.recruit_input = "ops";
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "recruit prompt");
  f.view.overlays.move_to = MoveToPrompt{11, {}};
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "move-to prompt");
  f.view.overlays.move_to.reset();
  // A lone Esc held by the prompt closes it on the flush.
  EXPECT_EQ(f.route("\x1b"), Routed::taken());
  // An engaged field means the prompt is open, whatever its text, so the held Esc has not acted
  // yet.
  EXPECT_TRUE(f.view.overlays.recruit_input);
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_FALSE(f.view.overlays.recruit_input);
}

TEST(Router, TheComposerTakesTypingAndLetsBoundChordsThrough) {
  RouterFixture f;
  Strings log;
  log_sends(f, log);
  f.view.overlays.launcher_open = true;
  // Without the client's keys the composer owns nothing.
  EXPECT_FALSE(keyboard_owner(f.view, f.inputs));
  f.inputs.launcher = Panel{log, std::nullopt};
  ASSERT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "agent composer");
  // Splits into "fix" for the panel, prefix and "n" for NextTab, and "it" for the panel, in that
  // order.
  EXPECT_EQ(f.route("fix\x02nit"), Routed::taken());
  EXPECT_EQ(log, (Strings{"panel:fix", R"({"Command":"NextTab"})", "panel:it"}));
  // A flush is taken without reaching the composer.
  log.clear();
  EXPECT_EQ(flush_lone_esc(f.ctx()), Routed::taken());
  EXPECT_TRUE(log.empty());
  // A released chord's plain bytes are typing; with the composer closed they go to the pane.
  ASSERT_FALSE(flush_released_chord(f.ctx(), keys::Event::input("\x1b")));
  EXPECT_EQ(log, Strings{"panel:\x1b"});
  f.view.overlays.launcher_open = false;
  ASSERT_FALSE(flush_released_chord(f.ctx(), keys::Event::input("\x1b")));
  // The log still holds the first entry; the second Esc appears as an input message holding byte
  // 27, since the composer is closed.
  EXPECT_EQ(log, (Strings{"panel:\x1b", R"({"Input":[27]})"}));
  // The composer's failure is the routing's.
  f.view.overlays.launcher_open = true;
  f.inputs.launcher = Panel{log, "launch send failed: gone"};
  EXPECT_EQ(f.route("x\r"), Routed::failed("launch send failed: gone"));
}

TEST(Router, OverlaysAboveTheComposerStillWin) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*open)(RouterFixture&);
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"keys modal", [](RouterFixture& f) { open_keys_modal(f.view); }, "keys modal"},
      {"confirm prompt", [](RouterFixture& f) { f.open_confirm(); }, "confirm prompt"},
      {"navigator", [](RouterFixture& f) { open_navigator(f.view); }, "navigator"},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    Strings log;
    f.view.overlays.launcher_open = true;
    f.inputs.launcher = Panel{log, std::nullopt};
    c.open(f);
    EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), c.owner) << c.name;
    EXPECT_EQ(f.route("q"), Routed::taken()) << c.name;
    // Messages are not redirected to this log here, so an empty log says only that the composer's
    // panel was never called.
    EXPECT_TRUE(log.empty()) << c.name;
  }
}

}  // namespace
}  // namespace jiv::client::overlay_keys::router_test
