/*
 * Drives peek_keys with raw terminal bytes and compares the exact JSON sent, the bells, the
 * notices and the overlay state. The fixture keeps one PeekInput and one fixed time across reads,
 * so an escape sequence or a lone Esc can span several calls. Its peek helper opens a peek through
 * the real fetch and then forgets the message, which leaves only what the keys themselves send.
 * Request numbers go on counting through that hidden fetch.
 */
#include "mux/input/peek_keys.h"

#include <gtest/gtest.h>

#include <functional>

#include "mux/input/composer_draft.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/peek.h"

namespace jiv::client::overlay_keys::peek_keys_test {
namespace {

using client::testing::alpha;
using client::testing::beta;
using client::testing::MenuFixture;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;
using Row = proto::AgentRow;

// Takes the row by value, so each case alters its own copy of a stock agent.
Row with(Row r, const std::function<void(Row&)>& change) {
  change(r);
  return r;
}

// alpha's prompt with the options "1" and "2".
constexpr auto prompt = client::testing::allow_prompt;

struct PeekFixture : MenuFixture {
  PeekInput in;
  Clock::time_point now = Clock::now();

  // Looks the row up in a fresh build of the display rows, since headers take up indices too. A
  // missing name fails the test and yields 0, so the caller still gets an index.
  size_t row_of(const std::string& name) const {
    const auto rows = view.display_rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent->name == name) return i;
    ADD_FAILURE() << "no row for " << name;
    return 0;
  }
  // Opens the peek on `name` as the selector's Space does, forgetting what that sent.
  void peek(const std::string& name) {
    // fetch_peek returns an error text on failure, so an empty result is the success. This uses up
    // request number 1 in a fresh fixture.
    ASSERT_FALSE(fetch_peek(view, io, row_of(name), name, now));
    sent.clear();
  }
  Routed keys(std::string_view bytes) { return peek_keys(view, io, in, bytes, now); }
  bool open() const { return view.overlays.peek.open.has_value(); }
  std::string peeked() const { return open() ? view.overlays.peek.open->name : ""; }
};

TEST(PeekKeys, EveryFetchSendsANewRequestNumber) {
  PeekFixture f;
  // Two fetches with no key in between: the second replaces the first, and its number 2 is the
  // only one whose body is accepted below.
  ASSERT_FALSE(fetch_peek(f.view, f.io, f.row_of("alpha"), "alpha", f.now));
  ASSERT_FALSE(fetch_peek(f.view, f.io, f.row_of("beta"), "beta", f.now));
  EXPECT_EQ(f.sent, (Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})",
                             R"({"Command":{"PeekAgent":{"name":"beta","seq":2}}})"}));
  // The body of the first request no longer counts.
  EXPECT_FALSE(apply_peek_body(f.view, 1, {"old"}));
  EXPECT_TRUE(apply_peek_body(f.view, 2, {"new"}));

  f.fail_with = "broken pipe";
  // The error comes back as text with the label "peek" in front, and the peek has already moved to
  // alpha by then.
  EXPECT_EQ(fetch_peek(f.view, f.io, f.row_of("alpha"), "alpha", f.now), "peek send failed: broken pipe");
  EXPECT_EQ(f.peeked(), "alpha");  // the peek stays open
}

TEST(PeekKeys, DigitsAnswerThePromptOnScreen) {
  struct Case {
    const char* name;
    Row row;
    std::string keys;
    Strings sent;
    int bells;
  };
  const auto asking = with(alpha(), [](Row& r) { r.answerable = prompt(); });
  // The message for option "2" of the stock prompt: pane 1, the prompt's fingerprint and line
  // count, and that option's own keystroke.
  const std::string second =
      R"({"PaneAnswer":{"pane":1,"fingerprint":[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9],)"
      R"("region_lines":3,"keystroke":[110,13]}})";
  // Each refusal costs one bell and sends nothing. The case without a pane presses a digit that
  // does have an option, so only the pane test can stop it. The last case empties the first
  // option's number text, so "1" finds no match although the prompt is there.
  const std::vector<Case> cases = {
      {"second option", asking, "2", {second}, 0},
      {"no third option", asking, "3", {}, 1},
      {"no prompt", alpha(), "1", {}, 1},
      {"a prompt without a pane", with(asking, [](Row& r) { r.pane_id.reset(); }), "2", {}, 1},
      {"an option without a key never matches",
       with(asking, [](Row& r) { r.answerable->options[0].idx.clear(); }), "1", {}, 1},
  };
  for (const auto& c : cases) {
    PeekFixture f;
    f.set_agents({c.row, beta()});
    f.peek("alpha");
    EXPECT_EQ(f.keys(c.keys), Routed::taken()) << c.name;
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.bells, c.bells) << c.name;
    EXPECT_TRUE(f.open()) << c.name;
  }
  PeekFixture f;
  f.set_agents({asking, beta()});
  f.peek("alpha");
  // Set only after the peek was opened, so that the failure hits the answer and not the fetch.
  f.fail_with = "gone";
  EXPECT_EQ(f.keys("1"), Routed::failed("answer send failed: gone"));
}

TEST(PeekKeys, EnterActsOnThePeekedAgent) {
  struct Case {
    const char* name;
    Row row;
    Strings sent;
    bool closes;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a pane is focused", alpha(), {R"({"Command":{"FocusPane":1}})"}, true, ""},
      {"a live paneless agent is attached", beta(),
       {R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"},
       true, ""},
      {"an exited agent that can resume resumes",
       with(beta(), [](Row& r) { r.exited = r.resumable = true; }),
       {R"({"Command":{"ResumeAgent":{"name":"beta"}}})"}, true, ""},
      {"an exited agent that cannot says why", with(beta(), [](Row& r) { r.exited = true; }), {}, false,
       "agent has no pane here"},
  };
  for (const auto& c : cases) {
    PeekFixture f;
    // In the first case both rows are alpha, and row_of settles on the first of them.
    f.set_agents({alpha(), c.row});
    f.peek(c.row.name);
    // A selector is put behind the peek to show that a jump clears it as well, while the refused
    // jump leaves both in place.
    f.view.selection = f.row_of(c.row.name);
    EXPECT_EQ(f.keys("\r"), Routed::taken()) << c.name;
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.open(), !c.closes) << c.name;
    EXPECT_EQ(f.view.selection.has_value(), !c.closes) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
  }
}

TEST(PeekKeys, LAndTheRightArrowJumpLikeEnter) {
  for (std::string_view key : {"l", "\x1b[C"}) {
    PeekFixture f;
    f.peek("alpha");
    f.keys(key);
    // substr(1) keeps the raw escape byte out of the failure message; for "l" it is the empty
    // string.
    EXPECT_EQ(f.sent, Strings{R"({"Command":{"FocusPane":1}})"}) << key.substr(1);
    EXPECT_FALSE(f.open());
  }
}

TEST(PeekKeys, StepsBetweenAgentsAndRingsAtTheEnds) {
  PeekFixture f;
  f.peek("alpha");
  // alpha is the first agent, so there is nothing above it: one bell and no new fetch.
  EXPECT_EQ(f.keys("k"), Routed::taken());
  EXPECT_EQ(f.bells, 1);
  EXPECT_TRUE(f.sent.empty());
  f.keys("j");
  EXPECT_EQ(f.peeked(), "beta");
  EXPECT_EQ(f.view.overlays.peek.open->row, f.row_of("beta"));
  // The number is 2 because the fixture's own fetch of alpha took 1.
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"PeekAgent":{"name":"beta","seq":2}}})"});
  f.keys("j");
  // The count runs on from the bell above: beta is the last agent, so this second j rings too.
  EXPECT_EQ(f.bells, 2);
  // An arrow is the same key as its letter.
  f.keys("\x1b[A");
  EXPECT_EQ(f.peeked(), "alpha");
}

TEST(PeekKeys, RespawnOnlyAnExitedAgent) {
  PeekFixture f;
  f.peek("alpha");
  f.keys("r");
  EXPECT_EQ(f.bells, 1);
  EXPECT_TRUE(f.sent.empty());
  // The agents change under an open peek. The next read builds its rows anew, so r sees the exited
  // state without the peek being reopened.
  f.set_agents({with(alpha(), [](Row& r) { r.exited = true; }), beta()});
  f.keys("r");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"RespawnAgent":{"name":"alpha"}}})"});
}

TEST(PeekKeys, QuitGivesTheSelectorBackOnThePeekedRow) {
  PeekFixture f;
  f.peek("beta");
  // Starts the selector on another row than beta's, so that the final check can only pass if q
  // moved it.
  f.view.selection = 0;
  f.keys("q");
  EXPECT_FALSE(f.open());
  EXPECT_EQ(f.view.selection, std::optional<size_t>(f.row_of("beta")));

  // Without the selector a lone Esc, once the wait is over, only closes.
  f.view.selection.reset();
  f.peek("beta");
  // An Esc at the end of a read could be the start of an arrow, so it does nothing yet. The empty
  // read stands for the end of the wait and lets it act as Esc.
  f.keys("\x1b");
  EXPECT_TRUE(f.open());
  f.keys("");
  EXPECT_FALSE(f.open());
  EXPECT_FALSE(f.view.selection);
}

TEST(PeekKeys, ReplyDraftLivesUntilEscOrSend) {
  PeekFixture f;
  f.peek("alpha");
  f.keys("mhi");  // the read ends with "m": the field opens empty
  ASSERT_TRUE(f.view.overlays.peek.mail);
  EXPECT_EQ(f.view.overlays.peek.mail->text, "");
  f.keys("hi");
  EXPECT_EQ(f.view.overlays.peek.mail->text, "hi");
  EXPECT_EQ(composer_draft::load("alpha"), "hi");
  // Esc in the reply field closes only the field and throws the draft away; the peek needs an Esc
  // of its own.
  f.keys("\x1b");
  f.keys("");
  EXPECT_FALSE(f.view.overlays.peek.mail);
  EXPECT_TRUE(f.open());
  EXPECT_EQ(composer_draft::load("alpha"), "");
  f.keys("m");
  EXPECT_EQ(f.view.overlays.peek.mail->text, "");

  // A kept draft comes back.
  composer_draft::save("beta", "later");
  clear_peek(f.view);
  EXPECT_FALSE(f.view.overlays.peek.mail);
  f.peek("beta");
  f.keys("m");
  EXPECT_EQ(f.view.overlays.peek.mail->text, "later");
  // The delete byte takes the "r" off "later" and "!" follows, giving "late!". The three spaces
  // typed before Enter are part of the text and are sent with it.
  f.keys("\x7f!");
  f.keys("   \r");
  EXPECT_FALSE(f.view.overlays.peek.mail);
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"MailAgent":{"name":"beta","text":"late!   "}}})"});
  EXPECT_EQ(composer_draft::load("beta"), "");
  EXPECT_TRUE(f.open());
}

TEST(PeekKeys, ReplyFieldCapsAndRefusesBlankMail) {
  PeekFixture f;
  f.peek("alpha");
  f.keys("m");
  // One byte more than the field takes: the 401st is dropped and the first 400 stay.
  f.keys(std::string(401, 'x'));
  EXPECT_EQ(f.view.overlays.peek.mail->text, std::string(400, 'x'));
  // The control byte empties the field, then three spaces are typed. Enter on nothing but blanks
  // rings and keeps field and text.
  f.keys("\x15   \r");
  EXPECT_EQ(f.bells, 1);
  ASSERT_TRUE(f.view.overlays.peek.mail);
  EXPECT_EQ(f.view.overlays.peek.mail->text, "   ");
  EXPECT_TRUE(f.sent.empty());
  // Added to the three spaces, this makes the text sendable, so Enter now gets as far as the
  // failing send.
  f.keys("ok");
  f.fail_with = "closed";
  EXPECT_EQ(f.keys("\r"), Routed::failed("mail send failed: closed"));
}

TEST(PeekKeys, UnknownKeysDoNothing) {
  PeekFixture f;
  f.peek("alpha");
  // Unlike a digit without an option, these bytes do not even ring.
  EXPECT_EQ(f.keys("zZ\t x"), Routed::taken());
  EXPECT_EQ(f.bells, 0);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.peeked(), "alpha");
  EXPECT_FALSE(f.view.overlays.peek.mail);
}

TEST(PeekKeys, KeysOnAGoneRowRing) {
  PeekFixture f;
  f.peek("alpha");
  // Moves the index off the agent rows while the name stays alpha. The keys then find no agent on
  // the row.
  f.view.overlays.peek.open->row = 0;  // the workspace header
  // Four keys, four bells. m also rings instead of opening the field, so it does not end the read
  // and 7 and r are still handled.
  f.keys("\rm7r");
  EXPECT_EQ(f.bells, 4);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_FALSE(f.view.overlays.peek.mail);
}

}  // namespace
}  // namespace jiv::client::overlay_keys::peek_keys_test
