/*
 * Feeds raw terminal bytes to `launcher_keys` and checks the composer state they leave behind:
 * draft, focus, picker, phase and the requests sent. A fixture loads a small catalog and opens a
 * composer on "/p", so a test starts with an empty prompt in focus. Some tests then set focus,
 * receipt, stash or catalog by hand to reach a state directly. Several keys in one string act as
 * one terminal read, which matters where an early key closes something and the rest must be
 * dropped.
 */
#include "mux/launcher/keys.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::client::agent_launcher {
namespace {

namespace t = jiv::testing;

// Holds an open composer with two installed harnesses; claude lists efforts and codex does not,
// which the ring and effort checks depend on. The `send` callback captures `this`, so a fixture
// must not be copied or moved.
struct KeysFixture {
  LauncherApp app;
  std::vector<proto::AgentLaunchRequest> sent;
  KeysIo io;
  KeysFixture() {
    app.mux_dir = t::tree() / "mux";
    HarnessChoice claude;
    claude.name = "claude";
    claude.installed = true;
    claude.efforts = std::vector<std::string>{"low", "high"};
    HarnessChoice codex;
    codex.name = "codex";
    codex.installed = true;
    // The one project has the readable policy "never" and both a branch list and a current branch,
    // so `shows_branch` is true for it.
    app.catalog.set(
        CatalogOutcome{CatalogReady{{claude, codex}, {ProjectFacts{{true, "never"}, "/p", {"main"}, "main"}}, {}}, {}});
    io.submit.session = "keys";
    io.rows = 40;
    io.cols = 120;
    io.submit.send = [this](const proto::AgentLaunchRequest& r) -> Result<void, std::string> {
      sent.push_back(r);
      return {};
    };
    // Must follow the catalog setup: `sync_harness_names` fills nothing from a slot that is not
    // loaded.
    open(app, {"/p"});
  }
  // Valid only while the composer is open; after a close, look at `app.stash` instead.
  Launcher& l() { return *app.open; }
  // A failed ASSERT here returns from this helper only, so the calling test carries on.
  void keys(std::string_view bytes) { ASSERT_TRUE(launcher_keys(app, bytes, io)); }
};

TEST(Keys, OpenPicksClaudeAndAsksForNoCatalogWhenItHasAll) {
  KeysFixture f;
  EXPECT_EQ(f.l().draft.harness_name(), "claude");
  EXPECT_EQ(f.l().focus, Focus::Prompt);
  EXPECT_FALSE(f.app.catalog_wanted);
  KeysFixture g;
  close(g.app);
  // An empty slot is `NotLoaded`, so the reopened composer has to ask for a catalog.
  g.app.catalog = {};
  open(g.app, {"/p"});
  EXPECT_TRUE(g.app.catalog_wanted);
}

// The three cases are a name the catalog lacks, one it has, and text that trims to nothing. Only
// "codex" is honoured; the other two end at the claude fallback.
TEST(Keys, RememberedHarnessNoLongerOfferedFallsBackToClaude) {
  for (const char* remembered : {"gone", "codex", "  \n"}) {
    KeysFixture f;
    t::write_file(last_harness_path(f.app.mux_dir), remembered);
    // A new app is needed because a draft that already has harness names never reads the file
    // again.
    LauncherApp fresh;
    fresh.mux_dir = f.app.mux_dir;
    fresh.catalog = f.app.catalog;
    open(fresh, {"/p"});
    EXPECT_EQ(fresh.open->draft.harness_name(), std::string(remembered) == "codex" ? "codex" : "claude") << remembered;
  }
}

TEST(Keys, TabRingFromModeAndBack) {
  KeysFixture f;
  f.l().focus = Focus::Mode;
  std::vector<Focus> seen;
  for (int i = 0; i < 4; ++i) {
    f.keys("\t");
    seen.push_back(f.l().focus);
  }
  // Effort is in the ring because claude lists efforts; the step after it wraps to Placement.
  EXPECT_EQ(seen, (std::vector<Focus>{Focus::Harness, Focus::Model, Focus::Effort, Focus::Placement}));
  f.keys("\x1b[Z");
  EXPECT_EQ(f.l().focus, Focus::Effort);
  // Flags is not a member of the ring. Leaving it gives the same neighbours as Placement, the
  // first entry: Project forwards and Effort backwards.
  f.l().focus = Focus::Flags;
  f.keys("\t");
  EXPECT_EQ(f.l().focus, Focus::Project);
  f.l().focus = Focus::Flags;
  f.keys("\x1b[Z");
  EXPECT_EQ(f.l().focus, Focus::Effort);
}

TEST(Keys, BranchAndWorktreeLeaveTheRingWithoutBranches) {
  KeysFixture f;
  // Both must go: `shows_branch` stays true while either a current branch or a branch list
  // remains.
  f.app.catalog.catalog.projects[0].branch.reset();
  f.app.catalog.catalog.projects[0].branches.clear();
  const auto order = tab_order(f.l(), f.app.catalog);
  EXPECT_EQ(std::count(order.begin(), order.end(), Focus::Branch), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), Focus::Worktree), 0);
}

TEST(Keys, TwoDashesOpenTheFlagEntryAndSpaceMakesAPill) {
  KeysFixture f;
  f.keys("--");
  // The first dash is ordinary prompt text. The second opens the picker without being inserted,
  // and committing the flag later takes the first dash out again.
  EXPECT_EQ(f.l().draft.prompt(), "-");
  ASSERT_TRUE(f.l().picker);
  f.keys("a ");
  EXPECT_FALSE(f.l().picker);
  EXPECT_EQ(f.l().draft.prompt(), "");
  EXPECT_EQ(f.l().draft.pills, (std::vector<Pill>{{"--a", std::nullopt}}));
  // The pill exists before its value, so the next typed text would go to the value.
  EXPECT_TRUE(f.l().draft.pill_value_pending);
}

TEST(Keys, TypedFlagBecomesAPillAndBackspaceRemovesTheLast) {
  KeysFixture f;
  f.keys("--verbose ");
  EXPECT_EQ(f.l().draft.pills.size(), 1u);
  EXPECT_TRUE(f.l().draft.pill_value_pending);
  f.keys("x ");
  EXPECT_EQ(f.l().draft.pills[0].value, std::optional<std::string>("x"));
  // Three pills now exist: --verbose with "x", then --b and --c without values.
  f.keys("--b  --c ");  // the second space ends the empty value entry of --b
  f.keys("\x7f");  // leaves the value entry of --c
  ASSERT_EQ(f.l().draft.pills.size(), 3u);
  f.keys("\x7f");
  ASSERT_EQ(f.l().draft.pills.size(), 2u);
  EXPECT_EQ(f.l().draft.pills[1].flag, "--b");
  KeysFixture g;
  // Pasted dashes stay literal text and open no flag entry, so the space typed after them makes no
  // pill.
  g.keys("\x1b[200~--\x1b[201~ x");
  EXPECT_EQ(g.l().draft.prompt(), "-- x");
  EXPECT_TRUE(g.l().draft.pills.empty());
}

TEST(Keys, ShellBangOnlyOnAnEmptyDraft) {
  KeysFixture f;
  f.keys("!");
  EXPECT_TRUE(f.l().shell_mode);
  EXPECT_EQ(f.l().draft.prompt(), "");
  f.keys("\x7f");
  EXPECT_FALSE(f.l().shell_mode);
  // A pill alone makes the draft non-empty, so "!" is then typed as text.
  f.l().draft.pills.push_back({"--v", std::nullopt});
  f.keys("!");
  EXPECT_FALSE(f.l().shell_mode);
  EXPECT_EQ(f.l().draft.prompt(), "!");
}

TEST(Keys, EnterLaunchesOnceAndEscClearsThenCloses) {
  KeysFixture f;
  // Both Enters arrive in one read; the first moves the phase to Waiting and the second sends
  // nothing.
  f.keys("fix it\r\r");
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].message, "fix it");
  EXPECT_EQ(f.l().phase.kind, Phase::Kind::Waiting);
  // The first Esc only ends the wait and forgets the pending request; the composer stays open with
  // its prompt.
  f.keys("\x1b");
  EXPECT_EQ(f.l().phase.kind, Phase::Kind::Editing);
  EXPECT_FALSE(f.l().pending_request);
  ASSERT_TRUE(f.app.open);
  f.keys("\x1bx");
  EXPECT_FALSE(f.app.open);
  ASSERT_TRUE(f.app.stash);
  EXPECT_EQ(f.app.stash->draft.prompt(), "fix it");  // x was dropped with the close
  open(f.app, {"/p"});
  EXPECT_EQ(f.l().draft.prompt(), "fix it");
}

TEST(Keys, ReopenedWhileStartingIsWaiting) {
  KeysFixture f;
  f.keys("go\r");
  close(f.app);
  // Wipes the stashed phase so that Waiting can only be rebuilt from the receipt, with its request
  // id 1.
  f.app.stash->phase = Phase{};
  f.app.receipt = AgentAttempt{AgentAttempt::Kind::starting, std::nullopt, 1};
  open(f.app, {"/p"});
  EXPECT_EQ(f.l().phase, Phase::waiting(1));
}

TEST(Keys, PasteStopsAtFourHundredCharacters) {
  KeysFixture f;
  // Of 500 pasted characters the first 400 fit and the rest are cut; at the limit a further paste
  // adds nothing.
  f.keys("\x1b[200~" + std::string(500, 'a') + "\x1b[201~");
  EXPECT_EQ(f.l().draft.prompt().size(), 400u);
  f.keys("\x1b[200~b\x1b[201~");
  EXPECT_EQ(f.l().draft.prompt().size(), 400u);
}

// A chip's values are in its picker: the arrows leave the chip alone, Enter
// opens the picker, typing filters it and Enter commits the selected row.
TEST(Keys, ModeTypingAndChipPickers) {
  KeysFixture f;
  f.l().focus = Focus::Mode;
  // The mode chip takes typed text directly, so the backspace turns "plan" into "pla".
  f.keys("plan\x7f");
  EXPECT_EQ(f.l().draft.permission_mode, "pla");
  f.l().focus = Focus::Effort;
  f.keys("\x1b[C");
  EXPECT_EQ(f.l().draft.effort, "");
  EXPECT_FALSE(f.l().picker);
  f.keys("\r");
  ASSERT_TRUE(f.l().picker);
  EXPECT_EQ(f.l().picker->kind, Focus::Effort);
  f.keys("\x1b[B\r");  // "claude decides", then "low"
  EXPECT_EQ(f.l().draft.effort, "low");
  EXPECT_FALSE(f.l().picker);
  f.l().focus = Focus::Placement;
  // All in one read: Enter opens the picker, "split" narrows it to "thread split beside", and the
  // second Enter commits that row.
  f.keys("\rsplit\r");
  EXPECT_EQ(f.l().draft.placement, Placement::ThreadSplit);
  f.l().focus = Focus::Harness;
  // The filter ignores case, so "COD" finds codex.
  f.keys("\rCOD\r");
  EXPECT_EQ(f.l().draft.harness_name(), "codex");
  // Changing harness drops the "low" chosen under claude.
  EXPECT_EQ(f.l().draft.effort, "");  // codex offers no efforts
  // Esc at the top level closes the picker and nothing else; Tab closes it and keeps the focus.
  f.keys("\r\x1b");
  EXPECT_FALSE(f.l().picker);
  ASSERT_TRUE(f.app.open);
  f.keys("\r\t");
  EXPECT_FALSE(f.l().picker);
  EXPECT_EQ(f.l().focus, Focus::Harness);
  // On a screen too small for the composer no picker opens.
  f.io.rows = 11;
  f.keys("\r");
  EXPECT_FALSE(f.l().picker);
}

// "@" opens the backlog cards over the prompt; Enter puts the node id in.
TEST(Keys, AtPicksABacklogCardIntoThePrompt) {
  KeysFixture f;
  proto::BacklogCard a, b;
  a.id = "N7";
  a.slug = "fix-login";
  a.priority = "p1";
  b.id = "N9";
  b.slug = "docs";
  f.io.cards = {a, b};
  f.keys("see @");
  ASSERT_TRUE(f.l().picker);
  EXPECT_EQ(f.l().picker->kind, Focus::Prompt);
  f.keys("doc");
  EXPECT_EQ(f.l().picker->popup.chrome.title, " · filter: doc");
  f.keys("\r");
  // The typed "@" is replaced by the node id and a trailing space.
  EXPECT_EQ(f.l().draft.prompt(), "see N9 ");
  // "?" on an empty prompt opens the help; Esc there drops the rest of the read.
  KeysFixture g;
  g.keys("?\x1bx");
  EXPECT_FALSE(g.l().picker);
  EXPECT_EQ(g.l().draft.prompt(), "");
}

TEST(Keys, OpenWithRefusesOverADraft) {
  KeysFixture f;
  f.keys("draft");
  EXPECT_EQ(open_with(f.app, {"/p"}, "/jiv:target N1 ", "/q", "N1"),
            std::optional<std::string>("the launcher holds a draft; empty it and press t again"));
  EXPECT_EQ(f.l().draft.prompt(), "draft");
  // A receipt of a finished launch releases the old draft, so the same call now replaces it. "/q"
  // is selected although the candidates name only "/p".
  f.app.receipt = AgentAttempt{AgentAttempt::Kind::launched, "w", 1};
  EXPECT_FALSE(open_with(f.app, {"/p"}, "/jiv:target N1 ", "/q", "N1"));
  EXPECT_EQ(f.l().draft.prompt(), "/jiv:target N1 ");
  EXPECT_EQ(f.l().draft.cwd(), "/q");
  EXPECT_EQ(f.l().draft.node, std::optional<std::string>("N1"));
}

}  // namespace
}  // namespace jiv::client::agent_launcher
