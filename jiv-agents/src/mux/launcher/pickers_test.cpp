/*
 * Checks what each picker offers, how typing narrows it, how its levels nest and what a committed
 * row does to the draft. The tests build a catalog slot and a launcher by hand, call the picker
 * functions directly, and mostly compare rows flattened to text, so glyphs, hints, order and
 * disabled rows are checked together. Rows and actions are parallel lists, which is why an action
 * is looked up by the index of its row. Nested levels are reached by committing the action of a
 * row in the open picker, so those steps depend on the ones before them.
 */
#include "mux/launcher/pickers.h"

#include <gtest/gtest.h>

#include "mux/launcher/sheet.h"

namespace jiv::client::agent_launcher {
namespace {

using Kind = PickerAction::Kind;

using StateKind = model_catalog::ModelState::Kind;

// The id doubles as the model text, so a test can compare either with the same string. Leaving the
// provider out makes it one of the harness's own models, which the picker lists under the harness
// name instead of a provider header.
ModelChoice choice(std::string id, std::optional<std::string> provider = {}, StateKind state = StateKind::Ready) {
  ModelChoice m;
  m.id = id;
  m.model = id;
  m.provider = std::move(provider);
  m.state.kind = state;
  return m;
}

// claude with efforts, two permission modes, provider and own models and a routed list; codex installed; gemini not.
CatalogSlot loaded_slot() {
  HarnessChoice claude;
  claude.name = "claude";
  claude.installed = true;
  claude.efforts = std::vector<std::string>{"low", "high"};
  claude.permission_modes = std::vector<std::string>{"plan", "auto"};
  claude.launch_flags = std::vector<std::string>{"--verbose", "--add-dir <dir>"};
  // The zai model stands before the moonshot one here while the expected rows list moonshot first,
  // so a picker that merely kept the catalog's order would fail.
  claude.models = {choice("opus"), choice("sonnet"), choice("glm-5", "zai"), choice("kimi", "moonshot")};
  claude.models[1].route = "the fast one";
  // A model that needs a key carries both texts the pickers use: the variable name becomes the
  // hint of its row in the full list, and the hints become the lines of the Connect level.
  ModelChoice missing = choice("gpt-x", "openrouter", StateKind::NeedsKey);
  missing.state.env = "OPENROUTER_API_KEY";
  missing.state.hints = {"export OPENROUTER_API_KEY=...", "reopen the composer"};
  ModelChoice blocked = choice("o9", "openai", StateKind::Unroutable);
  blocked.state.reason = "openai is not reachable from claude";
  claude.routed_models = {choice("glm-5", "zai"), missing, blocked};
  HarnessChoice codex;
  codex.name = "codex";
  codex.installed = true;
  HarnessChoice gemini;
  gemini.name = "gemini";
  CatalogSlot s;
  // The project facts are for "/w/proj", the first project of the test draft, with "feat-x" as the
  // checked-out branch. The branch rows and the worktree choice after a branch commit both depend
  // on that.
  s.set(CatalogOutcome{
      CatalogReady{{claude, codex, gemini},
                   {ProjectFacts{{true, "auto"}, "/w/proj", {"feat-x", "main", "old"}, "feat-x"}},
                   {}},
      {}});
  return s;
}

// The first entry of each list is the one in effect, so claude and "/w/proj" are current until a
// test commits another. The trailing slash on the second project checks that its label still comes
// out as "other".
Launcher draft_launcher() {
  Launcher l;
  l.draft.harnesses = {"claude", "codex"};
  l.draft.projects = {"/w/proj", "/w/other/"};
  return l;
}

// Each row as one line: "H text" for a header, else "glyph label [hint] (off)".
std::vector<std::string> lines(const PickerRows& r) {
  std::vector<std::string> out;
  // Rows that are neither a header nor an item add no line, so an index into the result matches a
  // row index only while the rows are just these two kinds.
  for (const auto& row : r.rows) {
    if (const auto* h = std::get_if<popup::Header>(&row)) {
      out.push_back("H " + h->text);
    } else if (const auto* it = std::get_if<popup::Item>(&row)) {
      out.push_back(it->glyph + " " + it->label + (it->hint.empty() ? "" : " [" + it->hint + "]") +
                    (it->enabled ? "" : " (off)"));
    }
  }
  return out;
}

using L = std::vector<std::string>;

TEST(Pickers, RowsOfEachChip) {
  const CatalogSlot slot = loaded_slot();
  Launcher l = draft_launcher();
  // These values differ from the first row of their pickers, so a check mark that simply stuck to
  // the top row would be caught.
  l.draft.placement = Placement::ThreadNewTab;
  l.draft.effort = "high";
  l.draft.permission_mode = "plan";
  l.draft.branch = "old";
  proto::BacklogCard card;
  card.id = "N3";
  card.slug = "fix-it";
  card.priority = "p2";
  struct Case {
    Focus kind;
    L want;
  };
  // For branches, "main" moves to the front as the base of a fresh branch although the catalog
  // lists "feat-x" first, and the check mark follows the draft's "old", not the checked-out
  // branch. Worktree has no rows at all.
  const Case cases[] = {
      {Focus::Placement,
       {"H Run on", "✓ Local", "H Open as", "• thread", "• thread split beside", "✓ thread new tab",
        "• pane: active tab"}},
      {Focus::Project, {"✓ proj [/w/proj]", "• other [/w/other/]"}},
      {Focus::Branch,
       {"• main [fresh branch off origin/main]", "• feat-x [current]", "✓ old"}},
      {Focus::Worktree, {}},
      {Focus::Prompt, {"• N3 fix-it [p2]"}},
      {Focus::Flags,
       {"H jiv spawn options", "• --force [past the admission brake and the spawn gate; journaled]",
        "• --name <name> [name the worker]", "• --account <account> [pick the provider account]", "• --verbose",
        "• --add-dir <dir>"}},
      // The mode picker marks no row.
      {Focus::Mode, {"• claude decides", "• plan", "• auto"}},
      {Focus::Harness, {"✓ claude", "• codex"}},
      {Focus::Effort, {"• claude decides", "• low", "✓ high"}},
  };
  // The same card goes to every kind, yet only the Prompt rows may show it. The title is printed
  // on a mismatch to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(lines(picker_rows(l, slot, c.kind, {card})), c.want) << title_for(c.kind);

  // The empty and unloaded cases.
  Launcher bare = draft_launcher();
  bare.draft.projects.clear();
  // A slot never set stands for a catalog still loading, while one set with an error and no
  // catalog stands for a failed load. The harness picker words the two differently and shows the
  // error as its hint.
  const CatalogSlot none;
  CatalogSlot failed;
  failed.set(CatalogOutcome{std::nullopt, "no harness table"});
  EXPECT_EQ(lines(picker_rows(bare, slot, Focus::Project, {})), L{"• no project candidates (off)"});
  EXPECT_EQ(lines(picker_rows(bare, slot, Focus::Prompt, {})), L{"• no backlog cards (off)"});
  EXPECT_EQ(lines(picker_rows(bare, none, Focus::Harness, {})), L{"• reading harnesses... (off)"});
  EXPECT_EQ(lines(picker_rows(bare, failed, Focus::Harness, {})), L{"• harness list unavailable [no harness table] (off)"});
  EXPECT_EQ(lines(picker_rows(bare, failed, Focus::Flags, {})).back(), "• reading harnesses... (off)");
  EXPECT_EQ(lines(picker_rows(bare, none, Focus::Model, {})), L{"• reading models... (off)"});
  bare.draft.harnesses = {"codex"};
  EXPECT_EQ(lines(picker_rows(bare, slot, Focus::Flags, {})).back(), "• no captured flags; type --flag value and Space");
  // Captured flags of the chosen harness come before its declared ones.
  bare.captured_for = "codex";
  bare.captured_flags = {{"--quiet", "say less"}, {"--config <file>", "read FILE"}};
  const auto flags = picker_rows(bare, slot, Focus::Flags, {});
  EXPECT_EQ(lines(flags).back(), "• --config <file> [read FILE]");
  ASSERT_TRUE(flags.actions.back());
  EXPECT_EQ(flags.actions.back()->text, "--config");
  EXPECT_TRUE(flags.actions.back()->takes_value);
}

TEST(Pickers, ModelPickerLevels) {
  const CatalogSlot slot = loaded_slot();
  Launcher l = draft_launcher();
  // The flagship comes first, then the provider groups, then the remaining models of the harness.
  // The 3 on the last row counts the routed list, glm-5, gpt-x and o9, so models that cannot
  // launch are included.
  EXPECT_EQ(lines(picker_rows(l, slot, Focus::Model, {})),
            (L{"✓ harness default", "● opus [flagship]", "H moonshot", "● kimi", "H zai", "● glm-5", "H claude",
               "● sonnet [the fast one]", "• more… [3 models, type to search]"}));
  // A picked model with the model text empty is no current row.
  l.draft.picked_model = "opus";
  EXPECT_EQ(lines(picker_rows(l, slot, Focus::Model, {}))[0], "✓ harness default");
  l.draft.model = "opus";
  const auto top = lines(picker_rows(l, slot, Focus::Model, {}));
  EXPECT_EQ(top[0], "• harness default");
  EXPECT_EQ(top[1], "✓ opus [flagship]");

  EXPECT_EQ(lines(more_rows(l, slot)),
            (L{"H zai", "● glm-5", "H openrouter", "○ gpt-x [OPENROUTER_API_KEY]", "H openai",
               "– o9 [openai is not reachable from claude]"}));
  const auto more = more_rows(l, slot);
  // Headers take a slot in the actions too: gpt-x is row 3 after two headers and glm-5, and o9 is
  // row 5. Both blocked models still carry an action, whose text names what stands in the way.
  ASSERT_TRUE(more.actions[3]);
  EXPECT_EQ(more.actions[3]->kind, Kind::Connect);
  EXPECT_EQ(more.actions[3]->text, "connect openrouter");
  EXPECT_EQ(more.actions[5]->text, "openai on claude");

  // A routed list with nothing in it leaves "more…" disabled and says 0.
  CatalogSlot empty = slot;
  // Only the copy is changed, and index 0 is claude, the draft's current harness.
  empty.catalog.harnesses[0].routed_models.clear();
  EXPECT_EQ(lines(picker_rows(l, empty, Focus::Model, {})).back(), "• more… [0 models, type to search] (off)");
}

TEST(Pickers, RecentModels) {
  const CatalogSlot slot = loaded_slot();
  Launcher l = draft_launcher();
  auto pick = [&](const std::string& id, std::optional<std::string> provider = {}) {
    PickerAction a;
    a.kind = Kind::Model;
    a.text = "claude";
    a.model = choice(id, std::move(provider));
    commit_picker_action(l, slot, a, 0, Focus::Model, {});
  };
  // Picking opus again moves it to the front instead of adding a third entry, which leaves opus,
  // sonnet.
  for (const char* id : {"opus", "sonnet", "opus"}) pick(id);
  ASSERT_EQ(l.recent_models.size(), 2u);
  EXPECT_EQ(l.recent_models[0].choice.id, "opus");
  // The list runs newest first and holds five: after these picks it is d, c, b, a, opus.
  for (const char* id : {"a", "b", "c", "d"}) pick(id);
  ASSERT_EQ(l.recent_models.size(), 5u);
  EXPECT_EQ(l.recent_models[4].choice.id, "opus");  // "sonnet", the oldest, left
  // Only those still in the harness's list are shown; "a" to "d" stay in the list unshown.
  pick("sonnet");
  // Picking sonnet gives sonnet, d, c, b, a, and picking opus then gives opus, sonnet, d, c, b, so
  // the last entry is "b".
  pick("opus");
  ASSERT_EQ(l.recent_models.size(), 5u);
  EXPECT_EQ(l.recent_models[4].choice.id, "b");
  pick("sonnet");
  const auto rows = lines(picker_rows(l, slot, Focus::Model, {}));
  EXPECT_EQ(rows[0], "H recent");
  EXPECT_EQ(rows[1], "• sonnet");
  EXPECT_EQ(rows[2], "• opus");
  EXPECT_EQ(rows[3], "• harness default");
  EXPECT_EQ(l.draft.model, "sonnet");
  EXPECT_EQ(l.draft.picked_model, "sonnet");
}

TEST(Pickers, FilterKeepsHeadersOfMatchingRowsAndTitlesTheQuery) {
  const CatalogSlot slot = loaded_slot();
  const Launcher l = draft_launcher();
  const auto rows = picker_rows(l, slot, Focus::Model, {});
  // Wraps the popup's rows so that the same flattening can be used; the actions stay empty because
  // it never reads them.
  auto shown = [](const popup::Popup& p) {
    PickerRows r;
    r.rows = p.rows;
    return lines(r);
  };
  // The query matches whatever its case, but the title shows it as typed. The surviving header
  // keeps its own slot in the actions, so glm-5 is at index 1 of 2.
  auto [p, actions] = filtered_popup(Focus::Model, rows, "GLM", {});
  EXPECT_EQ(shown(p), (L{"H zai", "● glm-5"}));
  EXPECT_EQ(p.chrome.title, "model · filter: GLM");
  EXPECT_EQ(p.max_h_pct, 50);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1]->model.provider, std::optional<std::string>("zai"));
  auto [none, no_actions] = filtered_popup(Focus::Model, rows, "zz", {});
  EXPECT_TRUE(none.rows.empty());
  auto [all, _] = filtered_popup(Focus::Harness, picker_rows(l, slot, Focus::Harness, {}), "", {});
  EXPECT_EQ(all.chrome.title, "harness");
  EXPECT_EQ(all.chrome.footer, std::optional<std::string>("up/down move · type to filter · enter pick · esc close"));
  EXPECT_EQ(all.max_h_pct, 0);
  PickerRows zz;
  // Both sides have to be lower-cased for this match: "BuZZer" becomes "buzzer", which contains
  // "zz".
  zz.rows = {popup::Item{true, "•", "BuZZer", ""}};
  zz.actions = {std::nullopt};
  EXPECT_EQ(filtered_popup(Focus::Flags, zz, "ZZ", {}).first.rows.size(), 1u);
}

TEST(Pickers, MoreConnectAndBack) {
  const CatalogSlot slot = loaded_slot();
  Launcher l = draft_launcher();
  ASSERT_TRUE(open_picker_at(l, slot, {}, popup::PopupAnchor{popup::PopupAnchor::At{5, 7}}, Focus::Model));
  EXPECT_FALSE(open_picker_at(l, slot, {}, std::nullopt, Focus::Model));  // not on screen: the open one stays
  ASSERT_TRUE(l.picker);
  commit_picker_action(l, slot, *l.picker->all.actions.back(), 0, Focus::Model, l.picker->anchor);  // "more…"
  ASSERT_TRUE(l.picker);
  EXPECT_EQ(l.picker->level, PickerLevel::More);
  // The filter leaves the openrouter header and gpt-x. The selection must land on the item, not on
  // the header above it, for the next step to get an action.
  l.picker->query = "gpt";
  rebuild_picker(*l.picker);
  auto connect = selected_action(*l.picker);
  ASSERT_TRUE(connect);
  commit_picker_action(l, slot, *connect, 0, Focus::Model, l.picker->anchor);
  ASSERT_TRUE(l.picker);
  EXPECT_EQ(l.picker->level, PickerLevel::Connect);
  EXPECT_EQ(lines(l.picker->all),
            (L{"H connect openrouter", "• export OPENROUTER_API_KEY=... (off)", "• reopen the composer (off)"}));
  EXPECT_EQ(l.picker->popup.chrome.footer, std::optional<std::string>("esc back"));
  // Every instruction line is disabled, so there is nothing to commit at this level and the only
  // way on is back.
  EXPECT_FALSE(selected_action(*l.picker));
  picker_step_down(l, slot, {}, *l.picker);
  EXPECT_EQ(l.picker->level, PickerLevel::More);
  EXPECT_EQ(l.picker->query, "");
  picker_step_down(l, slot, {}, *l.picker);
  EXPECT_EQ(l.picker->level, PickerLevel::Top);
  EXPECT_EQ(l.picker->anchor, (popup::PopupAnchor{popup::PopupAnchor::At{5, 7}}));
  picker_step_down(l, slot, {}, *l.picker);  // at the top it stays
  EXPECT_EQ(l.picker->level, PickerLevel::Top);
}

TEST(Pickers, CommitsChangeTheDraft) {
  const CatalogSlot slot = loaded_slot();
  // Takes the launcher by value, so each case starts from an untouched base. A picker is put in
  // place first, which lets a case tell whether the commit cleared it.
  auto run = [&](Launcher l, PickerAction a, Focus kind) {
    l.picker = make_picker(kind, PickerLevel::Top, {}, {});
    commit_picker_action(l, slot, a, 9, kind, {});
    return l;
  };
  auto action = [](Kind k, std::string text = {}) {
    PickerAction a;
    a.kind = k;
    a.text = std::move(text);
    return a;
  };
  const Launcher base = draft_launcher();
  // The baseline for the commits that must be ignored: an unchanged revision shows that nothing in
  // the draft was touched.
  const uint64_t rev = base.draft.revision();

  auto l = run(base, action(Kind::Branch, "feat-x"), Focus::Branch);  // the checked-out branch
  EXPECT_EQ(l.draft.branch, std::optional<std::string>("feat-x"));
  EXPECT_EQ(l.draft.worktree, Box::Unset);
  EXPECT_FALSE(l.picker);
  // "old" is not the checked-out branch, so picking it also turns the worktree on, while "feat-x"
  // above left that box unset.
  l = run(base, action(Kind::Branch, "old"), Focus::Branch);
  EXPECT_EQ(l.draft.worktree, Box::On);

  l = run(base, action(Kind::Value, "plan"), Focus::Mode);
  EXPECT_EQ(l.draft.permission_mode, "plan");
  EXPECT_EQ(l.draft.revision(), rev + 1);
  l = run(l, action(Kind::HarnessDecides), Focus::Mode);
  EXPECT_EQ(l.draft.permission_mode, "");
  l = run(base, action(Kind::Value, "low"), Focus::Harness);  // a value means nothing to another kind
  EXPECT_EQ(l.draft.revision(), rev);

  // Force keeps the flag picker open and is added once.
  l = run(base, action(Kind::Force), Focus::Flags);
  EXPECT_TRUE(l.picker);
  commit_picker_action(l, slot, action(Kind::Force), 0, Focus::Flags, {});
  EXPECT_EQ(l.draft.pills, (std::vector<Pill>{{"--force", std::nullopt}}));

  // A flag replaces the "--" word being typed.
  Launcher typing = base;
  typing.draft.text.prompt = "fix --na";
  PickerAction name = action(Kind::Flag, "--name");
  name.takes_value = true;
  l = run(typing, name, Focus::Flags);
  EXPECT_EQ(l.draft.prompt(), "fix ");
  EXPECT_EQ(l.draft.pills.back().flag, "--name");
  EXPECT_TRUE(l.draft.pill_value_pending);

  l = run(base, action(Kind::Harness, "codex"), Focus::Harness);
  EXPECT_EQ(l.draft.harness_name(), "codex");
  l = run(base, action(Kind::Harness, "gone"), Focus::Harness);
  EXPECT_EQ(l.draft.harness_name(), "claude");
  EXPECT_EQ(l.draft.revision(), rev);

  PickerAction project = action(Kind::Project);
  project.index = 1;
  EXPECT_EQ(run(base, project, Focus::Project).draft.cwd(), "/w/other/");
  // Only indexes 0 and 1 exist, so an index past the end leaves the first project selected.
  project.index = 5;
  EXPECT_EQ(run(base, project, Focus::Project).draft.project, 0u);

  PickerAction placement = action(Kind::Placement);
  placement.placement = Placement::PaneActiveTab;
  l = run(base, placement, Focus::Placement);
  EXPECT_EQ(l.draft.placement, Placement::PaneActiveTab);
  // The 9 is the free portal that run passes in; a pane placement takes it over into the draft.
  EXPECT_EQ(l.draft.portal, 9);

  Launcher with_text = base;
  with_text.draft.text.prompt = "see ";
  // The card's id goes in at the cursor with a space after it, so "see " becomes "see N3 " and
  // typing can go on at once.
  with_text.draft.text.cursor = 4;
  EXPECT_EQ(run(with_text, action(Kind::Card, "N3"), Focus::Prompt).draft.prompt(), "see N3 ");

  Launcher pinned = base;
  pinned.draft.model = "glm-5";
  pinned.draft.picked_model = "glm-5";
  pinned.draft.provider = "zai";
  pinned.draft.route = "r";
  l = run(pinned, action(Kind::HarnessDefault), Focus::Model);
  // The joined string is empty only if all three fields were cleared, so one comparison covers
  // them.
  EXPECT_EQ(l.draft.model + l.draft.provider + l.draft.route, "");
  EXPECT_FALSE(l.draft.picked_model);
}

// A picker opened before the catalog came fills in at the next refresh, keeping its query.
TEST(Pickers, AStalePickerIsRefreshed) {
  CatalogSlot slot;
  Launcher l = draft_launcher();
  ASSERT_TRUE(open_picker_at(l, slot, {}, popup::PopupAnchor{}, Focus::Model));
  EXPECT_EQ(lines(l.picker->all), L{"• reading models... (off)"});
  // The "o" is chosen to cut the later rows: opus, sonnet and "more…" contain it, while kimi does
  // not. The moonshot header goes with kimi although its own text has an "o", because headers are
  // not matched themselves.
  l.picker->query = "o";
  rebuild_picker(*l.picker);
  slot = loaded_slot();
  refresh_stale_picker(l, slot, {});
  EXPECT_EQ(l.picker->query, "o");
  EXPECT_EQ(l.picker->all.rows, picker_rows(l, slot, Focus::Model, {}).rows);
  PickerRows shown;
  shown.rows = l.picker->popup.rows;
  EXPECT_EQ(lines(shown), (L{"● opus [flagship]", "H claude", "● sonnet [the fast one]",
                             "• more… [3 models, type to search]"}));
  // The marks follow a change made elsewhere.
  l.draft.model = "opus";
  l.draft.picked_model = "opus";
  refresh_stale_picker(l, slot, {});
  // Row 0 is "harness default", which had the check mark until the draft named a model.
  EXPECT_EQ(std::get<popup::Item>(l.picker->all.rows[0]).glyph, "•");
}

}  // namespace
}  // namespace jiv::client::agent_launcher
