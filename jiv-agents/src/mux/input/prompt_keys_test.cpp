// The text prompts' keys: what each commit sends or refuses, the editing keys
// and their limits, and the search field's steps and clear.

#include "mux/input/prompt_keys.h"

#include <gtest/gtest.h>

#include "mux/input/dispatch.h"
#include "mux/input/modal_keys.h"
#include "mux/input/testing/place_fixture.h"
#include "mux/view/view_modals.h"

namespace jiv::client::overlay_keys::prompt_key_cases {
namespace {

using client::testing::PlaceFixture;
using Strings = std::vector<std::string>;

// Opens a prompt through dispatch, as a bound key would. A dispatch error fails the test through
// the expectation; the returned value is always taken and says nothing about the outcome.
Routed event(PlaceFixture& f, keys::EventKind k) {
  auto flow = dispatch_event(f.view, f.io, keys::Event::of(k));
  EXPECT_TRUE(flow);
  return Routed::taken();
}

TEST(RenamePrompt, TabAndWorkspaceTakeTheTextAsTyped) {
  struct Case {
    std::string typed;
    std::string sent;
  };
  // The fixture's current tab has id 11. The cases cover a plain name, an empty one, outer spaces
  // kept, delete, clear, and 40 typed bytes cut to 32. The literal after \x7f is split because "c"
  // is a hex digit and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"build\r", R"({"Command":{"RenameTab":{"tab":11,"name":"build"}}})"},
      {"\r", R"({"Command":{"RenameTab":{"tab":11,"name":""}}})"},
      {" a b \r", R"({"Command":{"RenameTab":{"tab":11,"name":" a b "}}})"},
      {"ab\x7f" "c\r", R"({"Command":{"RenameTab":{"tab":11,"name":"ac"}}})"},
      {"ab\x15x\r", R"({"Command":{"RenameTab":{"tab":11,"name":"x"}}})"},
      {std::string(40, 'n') + "\r", R"({"Command":{"RenameTab":{"tab":11,"name":")" + std::string(32, 'n') + "\"}}}"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the sent list and the prompt from carrying over.
    PlaceFixture f;
    event(f, keys::EventKind::RenameTab);
    EXPECT_EQ(rename_keys(f.view, f.io, c.typed), Routed::taken());
    EXPECT_EQ(f.sent, Strings{c.sent}) << c.typed;
    EXPECT_FALSE(f.view.overlays.name_modal);
    EXPECT_FALSE(f.view.overlays.open);
  }
  PlaceFixture f;
  // The seed counts as text already typed: "op" plus "s" commits as "ops".
  open_rename_seeded(f.view, RenameTarget{RenameTarget::Workspace{2}}, "op");
  rename_keys(f.view, f.io, "s\r");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"RenameSquad":{"squad":2,"name":"ops"}}})"});
}

TEST(RenamePrompt, AnAgentTakesLabelCharactersUpTo64) {
  PlaceFixture f;
  open_rename_seeded(f.view, RenameTarget{RenameTarget::Agent{"alpha"}}, "");
  // The space, the slash, both bytes of the accented letter and the tab are refused one by one,
  // leaving "ab".
  rename_keys(f.view, f.io, "a b/é\t");
  EXPECT_EQ(f.view.overlays.name_modal->text, "ab");
  // Two deletes empty the label, so Enter reaches the refusal and not a send.
  rename_keys(f.view, f.io, "\x7f\x7f\r");
  EXPECT_EQ(f.notice(), "label required - type the new registry label");
  ASSERT_TRUE(f.view.overlays.name_modal) << "kept open";
  EXPECT_TRUE(f.sent.empty());
  // Goes on in the prompt kept open above. The 64 x's fill the label, so the "y" is dropped before
  // Enter commits.
  rename_keys(f.view, f.io, std::string(64, 'x') + "y\r");
  EXPECT_EQ(f.sent,
            Strings{R"({"Command":{"RenameAgent":{"name":"alpha","new_name":")" + std::string(64, 'x') + "\"}}}"});
}

TEST(RenamePrompt, AFailedSendEndsTheRoutingWithThePromptGone) {
  PlaceFixture f;
  event(f, keys::EventKind::RenameTab);
  f.fail_with = "gone";
  // The error joins the label that rename_keys passes to send_command with the text set in
  // fail_with.
  EXPECT_EQ(rename_keys(f.view, f.io, "x\r"), Routed::failed("rename send failed: gone"));
  EXPECT_FALSE(f.view.overlays.name_modal);
}

TEST(CreatePrompt, TrimsAndRefusesBlank) {
  PlaceFixture f;
  event(f, keys::EventKind::NewWorkspace);
  ASSERT_TRUE(f.view.overlays.create_input);
  // Spaces are printable and so enter the text; only the trim at Enter makes the name blank.
  create_keys(f.view, f.io, "   \r");
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.view.overlays.create_input) << "spaces only keep the prompt";
  f.view.overlays.create_input->clear();
  // "tail" follows the Enter that closes the prompt, so it is dropped and does not start a new
  // name.
  create_keys(f.view, f.io, "  api  \rtail");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"NewSquad":{"name":"api","origin":null}}})"});
  EXPECT_FALSE(f.view.overlays.create_input) << "and the read ends there";
  // The prompt stays when the send fails, so the name can be sent again.
  PlaceFixture g;
  event(g, keys::EventKind::NewWorkspace);
  g.fail_with = "closed";
  EXPECT_EQ(create_keys(g.view, g.io, "x\r"), Routed::failed("new-workspace send failed: closed"));
  ASSERT_TRUE(g.view.overlays.create_input);
  // The name is still there after the failure, so Enter alone could send it again.
  EXPECT_EQ(*g.view.overlays.create_input, "x");
}

TEST(MoveToPrompt, PositionsOfTheTab) {
  struct Case {
    std::string typed;
    Strings sent;
    std::string notice;
    std::optional<std::string> kept;  ///< the prompt's text when it stays open
  };
  // Tab 11 is second of three in workspace 1, so "1" gives delta -1 and "3" gives 1. "0003" fits
  // the four-digit limit and reads as 3, while "123456" stops at "1234". In "1x2" with a delete,
  // the x is refused and the 2 removed, leaving "1". The arrow sequence closes the prompt at its
  // Esc byte, so the Enter behind it commits nothing.
  const std::vector<Case> cases = {
      {"2\r", {}, "tab already at 2", std::nullopt},
      {"5\r", {}, "position is 1..=3", "5"},
      {"\r", {}, "position is 1..=3", ""},
      {"1\r", {R"({"Command":{"ReorderTab":{"squad":1,"tab":11,"delta":-1}}})"}, "", std::nullopt},
      {"3\r", {R"({"Command":{"ReorderTab":{"squad":1,"tab":11,"delta":1}}})"}, "", std::nullopt},
      {"0003\r", {R"({"Command":{"ReorderTab":{"squad":1,"tab":11,"delta":1}}})"}, "", std::nullopt},
      {"123456", {}, "", "1234"},
      {"1x2\x7f", {}, "", "1"},
      {"12\x15", {}, "", ""},
      {"1\x1b[D\r", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    PlaceFixture f;
    event(f, keys::EventKind::MoveTabTo);
    ASSERT_TRUE(f.view.overlays.move_to);
    // Taken is expected for every case, refusals included, because a notice is not a routing
    // failure.
    EXPECT_EQ(move_to_keys(f.view, f.io, c.typed), Routed::taken());
    EXPECT_EQ(f.sent, c.sent) << c.typed;
    EXPECT_EQ(f.notice(), c.notice) << c.typed;
    // An unset kept means the prompt must be closed; an empty string means open with no text.
    if (c.kept) {
      ASSERT_TRUE(f.view.overlays.move_to) << c.typed;
      EXPECT_EQ(f.view.overlays.move_to->text, *c.kept) << c.typed;
    } else {
      EXPECT_FALSE(f.view.overlays.move_to) << c.typed;
    }
  }
  // An empty read leaves it open; a tab that went away is said so.
  PlaceFixture f;
  // No workspace in the fixture holds tab 99, so the search for its home comes up empty.
  open_move_to(f.view, 99);
  EXPECT_EQ(move_to_keys(f.view, f.io, ""), Routed::taken());
  ASSERT_TRUE(f.view.overlays.move_to);
  move_to_keys(f.view, f.io, "1\r");
  EXPECT_EQ(f.notice(), "tab is no longer here");
  EXPECT_TRUE(f.sent.empty());
}

TEST(RecruitPrompt, SendsTheMarksIntoTheTrimmedWorkspace) {
  PlaceFixture f;
  // Given out of order on purpose: the command below lists the ids sorted, in the order the marks
  // are iterated.
  f.view.side.marked = {"att-z", "att-b"};
  open_recruit(f.view);
  recruit_keys(f.view, f.io, "  \r");
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.view.overlays.recruit_input) << "blank keeps the prompt";
  f.fail_with = "eof";
  EXPECT_EQ(recruit_keys(f.view, f.io, " ops \r"), Routed::failed("recruit send failed: eof"));
  ASSERT_TRUE(f.view.overlays.recruit_input) << "a failed send keeps the prompt";
  EXPECT_EQ(f.view.side.marked.size(), 2u) << "and the marks";
  f.fail_with.reset();
  // Enter alone is enough, because the text typed before the failed send is still in the prompt
  // and is trimmed again. The single entry expected in f.sent also shows that the failed attempt
  // was not recorded there.
  recruit_keys(f.view, f.io, "\r");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"RecruitAgents":{"squad":"ops","ids":["att-b","att-z"]}}})"});
  EXPECT_FALSE(f.view.overlays.recruit_input);
  EXPECT_TRUE(f.view.side.marked.empty());
  // The name stops at 32 bytes; Esc closes and keeps the marks.
  PlaceFixture g;
  g.view.side.marked = {"att-b"};
  open_recruit(g.view);
  recruit_keys(g.view, g.io, std::string(40, 'r'));
  EXPECT_EQ(*g.view.overlays.recruit_input, std::string(32, 'r'));
  recruit_keys(g.view, g.io, "\x1b");
  // The Esc came alone in its read, so the empty read that stands for the end of the escape wait
  // follows before the prompt is checked.
  recruit_keys(g.view, g.io, "");
  EXPECT_FALSE(g.view.overlays.recruit_input);
  EXPECT_EQ(g.view.side.marked.size(), 1u);
  EXPECT_TRUE(g.sent.empty());
}

TEST(SearchField, TypesSendsStepsAndClears) {
  PlaceFixture f;
  event(f, keys::EventKind::Search);
  ASSERT_TRUE(f.view.overlays.search);
  // The delete removes the "x", so the query becomes "err"; typing alone sends nothing.
  search_keys(f.view, f.io, "erx\x7fr");
  EXPECT_EQ(f.view.overlays.search->query, "err");
  EXPECT_TRUE(f.sent.empty());
  search_keys(f.view, f.io, "\r");
  EXPECT_TRUE(f.view.overlays.search->committed);
  // The "x" is ignored once the search is committed, so these four bytes give three steps: Next,
  // Prev, Next.
  search_keys(f.view, f.io, "NxnN");
  search_keys(f.view, f.io, "\x1b");
  search_keys(f.view, f.io, "");
  EXPECT_FALSE(f.view.overlays.search);
  EXPECT_EQ(f.sent, (Strings{R"({"SearchOpen":{"pane":1,"query":"err"}})", R"({"SearchStep":{"pane":1,"dir":"Next"}})",
                             R"({"SearchStep":{"pane":1,"dir":"Prev"}})", R"({"SearchStep":{"pane":1,"dir":"Next"}})",
                             R"({"SearchClear":{"pane":1}})"}));
  // Esc before Enter sends nothing.
  PlaceFixture g;
  event(g, keys::EventKind::Search);
  // Here a plain byte follows Esc in the same read, so the field closes without an empty read, and
  // the "q" is dropped.
  search_keys(g.view, g.io, "abc\x1bq");
  EXPECT_FALSE(g.view.overlays.search);
  EXPECT_TRUE(g.sent.empty());
}

TEST(PromptKeyEditing, DropLastCharTakesAWholeCharacter) {
  struct Case {
    std::string in, out;
  };
  // Covers an empty text, one-byte characters, a two-byte character after "a", and a three-byte
  // character alone; in the last two no stray UTF-8 bytes may remain.
  for (const auto& c : std::vector<Case>{{"", ""}, {"a", ""}, {"ab", "a"}, {"a\xc3\xa9", "a"}, {"\xe2\x80\xba", ""}}) {
    std::string s = c.in;
    drop_last_char(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace
}  // namespace jiv::client::overlay_keys::prompt_key_cases
