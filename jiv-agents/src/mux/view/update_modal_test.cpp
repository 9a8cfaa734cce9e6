/*
 * Feeds hand-made probes to `build_update_modal` and compares the whole popup, flattened to one
 * string per row by `um_rows`, so a missing separator or a changed order fails as surely as a
 * wrong text. `um_report` gives a baseline report that counts as up to date, and each test changes
 * just the fields it is about. Where rows can be chosen, the tests also check the action list,
 * whose order has to follow the item rows.
 */
#include "mux/view/update_modal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jiv::client::update_menu {
namespace {

namespace rc = release_check;
using Kind = AuxAction::Kind;

// Each row as one line: "# " a header, "---" a separator, "glyph label" an item, else the text.
std::vector<std::string> um_rows(const AuxPopup& m) {
  // A gap row, being an empty header, comes out as "# ". A row of a kind not handled here becomes
  // "?", which makes the comparison fail instead of silently dropping the row.
  std::vector<std::string> out;
  for (const auto& r : m.popup.rows) {
    if (const auto* h = std::get_if<popup::Header>(&r)) out.push_back("# " + h->text);
    else if (const auto* t = std::get_if<popup::Text>(&r)) out.push_back(t->text);
    else if (std::holds_alternative<popup::Separator>(r)) out.push_back("---");
    else if (const auto* it = std::get_if<popup::Item>(&r)) out.push_back(it->glyph + " " + it->label);
    else out.push_back("?");
  }
  return out;
}

// Both revisions have 16 digits, so the expected rows also show the cut to 10. No pin, no running
// components and no notes are set, which leaves just the revision header and the guidance.
UpdateReadiness um_report() {
  UpdateReadiness r;
  r.installed_rev = "0123456789abcdef";
  r.source_rev = "fedcba9876543210";
  r.guidance = "nothing to do";
  return r;
}

UpdateProbe um_probe(UpdateOutcome u, rc::ReleaseOutcome rel) { return UpdateProbe{std::move(u), std::move(rel)}; }

TEST(UpdateModal, BeforeAnyProbeOneHeaderAndNoAction) {
  const AuxPopup m = build_update_modal(std::nullopt);
  EXPECT_EQ(um_rows(m), (std::vector<std::string>{"# update check has not run yet"}));
  EXPECT_TRUE(m.actions.empty());
  // Title and footer are set after the branch on the probe, so even the modal without a probe has
  // them.
  EXPECT_EQ(m.popup.chrome.title, "update");
  EXPECT_EQ(m.popup.chrome.footer, "esc close");
  EXPECT_FALSE(m.is_sideline_menu());
  EXPECT_FALSE(m.is_settings());
}

TEST(UpdateModal, RowsOfEachReleaseAndReadinessState) {
  struct Case {
    const char* name;
    UpdateProbe probe;
    std::vector<std::string> rows;
  };
  // The three variants share a version and differ only in the count: 1 gives "1 PR", 3 gives "3
  // PRs", and 0 falls back to the pair of revisions.
  UpdateReadiness ahead = um_report();
  ahead.installed_version = "0.9.2";
  ahead.source_prs_ahead = 1;
  UpdateReadiness ahead3 = ahead;
  ahead3.source_prs_ahead = 3;
  UpdateReadiness ahead0 = ahead;
  ahead0.source_prs_ahead = 0;
  // A waiting update removes the "up to date" header and the optional hint together, since both
  // hang on the same decision. The changelog appears because there are no release notes.
  UpdateReadiness ready = um_report();
  ready.update_ready = true;
  ready.changelog = {"abc fix one", "def fix two"};
  // Being degraded costs the report its "up to date" header, but the reason itself gets no row.
  UpdateReadiness degraded = um_report();
  degraded.degraded = "no source checkout";
  // The pin is 2 behind, which alone is enough to deny "up to date".
  UpdateReadiness behind = um_report();
  behind.source_pin = SourcePinView{2};
  // Without a source revision the revision header goes, but the report still counts as up to date.
  UpdateReadiness no_rev = um_report();
  no_rev.source_rev.reset();
  // Closes every case that starts with "# up to date", because none of these reports has a stale
  // component.
  const std::string optional = "optional: restart the mux server to load new mux code. panes are kept.";
  const std::vector<Case> cases = {
      {"timed out", um_probe(UpdateFailed{"update --check: timed out"}, rc::Unknown{}),
       {"# update check failed: update --check: timed out"}},
      {"current", um_probe(um_report(), rc::Current{false}),
       {"# up to date", "# release: current (uv)", "---", "# 0123456789 -> fedcba9876", "---", "nothing to do",
        optional}},
      {"one pr ahead", um_probe(ahead, rc::Unknown{}),
       {"# up to date", "# jiv 0.9.2 at 0123456789, main is 1 PR ahead", "---", "nothing to do", optional}},
      {"three prs ahead", um_probe(ahead3, rc::Unknown{}),
       {"# up to date", "# jiv 0.9.2 at 0123456789, main is 3 PRs ahead", "---", "nothing to do", optional}},
      {"none ahead", um_probe(ahead0, rc::Unknown{}),
       {"# up to date", "# 0123456789 -> fedcba9876", "---", "nothing to do", optional}},
      {"ready with a changelog", um_probe(ready, rc::Current{true}),
       {"# release: current (brew)", "---", "# 0123456789 -> fedcba9876", "---", "abc fix one", "def fix two", "---",
        "nothing to do"}},
      {"degraded", um_probe(degraded, rc::Current{false}),
       {"# release: current (uv)", "---", "# 0123456789 -> fedcba9876", "---", "nothing to do"}},
      {"pin behind", um_probe(behind, rc::Current{false}),
       {"# release: current (uv)", "---", "# 0123456789 -> fedcba9876", "---", "nothing to do"}},
      {"no source revision", um_probe(no_rev, rc::Unknown{}), {"# up to date", "---", "nothing to do", optional}},
      {"release check failed", um_probe(um_report(), rc::Failed{"uv tool dir: exit 2"}),
       {"# up to date", "# release check failed: uv tool dir: exit 2", "---", "# 0123456789 -> fedcba9876", "---",
        "nothing to do", optional}},
      {"both failed", um_probe(UpdateFailed{"update --check: exit 3"}, rc::Failed{"brew: exit 1"}),
       {"# release check failed: brew: exit 1", "---", "# update check failed: update --check: exit 3"}},
  };
  for (const auto& c : cases) {
    const AuxPopup m = build_update_modal(c.probe);
    EXPECT_EQ(um_rows(m), c.rows) << c.name;
    // These cases have no newer release, no linked notes and nothing stale, the three sources of
    // item rows.
    EXPECT_TRUE(m.actions.empty()) << c.name;
  }
}

TEST(UpdateModal, AnAvailableReleaseShowsItsNotesAndOffersTheUpgradeFirst) {
  // The first section has no title, so its line stands without a header. The "# " row after it is
  // the gap between sections; none follows "- b", because the last gap is taken away.
  rc::Digest notes = {{"", {"lead line"}}, {"Fixes", {"a", "b"}}};
  UpdateReadiness rep = um_report();
  // The fields are component, name, verdict, effect of a restart and what survives it. Only the
  // verdict "stale" brings the row into the modal.
  rep.running = {{"daemon", "jiv-agents-daemon", "stale", "restarts", "registry"}};
  // The guidance "nothing to do" is missing from the expected rows because a release is on offer.
  const AuxPopup m = build_update_modal(um_probe(rep, rc::Available{"0.9.1", "0.9.2", true, notes}));
  EXPECT_EQ(um_rows(m), (std::vector<std::string>{
                            "# release 0.9.1 -> 0.9.2 (brew)", "---", "- lead line", "# ", "# Fixes", "- a", "- b",
                            "the upgrade replaces the wheel. restart afterwards to run it.",
                            "⬆ upgrade now: brew upgrade jiv", "---", "# 0123456789 -> fedcba9876", "---",
                            "daemon jiv-agents-daemon: restarts; keeps registry",
                            "restart keeps panes. keepers stay on the old build until their pane ends.",
                            "restart detaches, runs `jiv agents restart --mux` in the foreground, reattaches.", "---",
                            "↻ restart now (keeps panes)"}));
  ASSERT_EQ(m.actions.size(), 2u);
  EXPECT_EQ(m.actions[0].kind, Kind::UpdateAction);
  EXPECT_EQ(m.actions[0].byte, kUpgradeViaBrew);
  EXPECT_EQ(m.actions[1].kind, Kind::Restart);
  // The popup must have exactly one selectable target per action, since a chosen row finds its
  // action by position.
  EXPECT_EQ(m.popup.targets().size(), m.actions.size());

  // Through uv without notes: the release header runs straight into the upgrade rows.
  const AuxPopup uv = build_update_modal(um_probe(UpdateFailed{"x"}, rc::Available{"1", "2", false, {}}));
  EXPECT_EQ(um_rows(uv), (std::vector<std::string>{"# release 1 -> 2 (uv)",
                                                   "the upgrade replaces the wheel. restart afterwards to run it.",
                                                   "⬆ upgrade now: uv tool upgrade jiv", "---",
                                                   "# update check failed: x"}));
  // Only the upgrade is offered: the restart item comes from the readiness report, and here that
  // check failed.
  ASSERT_EQ(uv.actions.size(), 1u);
  EXPECT_EQ(uv.actions[0].byte, kUpgradeViaUv);
}

TEST(UpdateModal, StaleComponentsAreListedAndKeepersCounted) {
  UpdateReadiness rep = um_report();
  // The keepers stand between other components, so the expected rows show that they are pulled out
  // and counted after the list. The entry without a name reads "unnamed", and the current "web"
  // entry is left out.
  rep.running = {{"daemon", "jiv-agents-daemon", "stale", "restarts", "registry"},
                 {"pane-keeper", "k1", "stale", "stays", "pane"},
                 {"mux-server", std::nullopt, "stale", "restarts", "panes"},
                 {"pane-keeper", "k2", "stale", "stays", "pane"},
                 {"web", "w", "current", "restarts", "nothing"}};
  const AuxPopup m = build_update_modal(um_probe(rep, rc::Unknown{}));
  const std::vector<std::string> rows = um_rows(m);
  // The last 8 rows are the restart block from its opening separator on: two components, the
  // keeper count, two explanations, a separator and the item.
  const std::vector<std::string> tail(rows.end() - 8, rows.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "---", "daemon jiv-agents-daemon: restarts; keeps registry",
                      "mux-server unnamed: restarts; keeps panes", "2 pane keepers on the old build",
                      "restart keeps panes. keepers stay on the old build until their pane ends.",
                      "restart detaches, runs `jiv agents restart --mux` in the foreground, reattaches.", "---",
                      "↻ restart now (keeps panes)"}));
  // Up to date with stale rows: no "optional" line; one keeper takes no plural.
  EXPECT_EQ(rows.front(), "# up to date");
  for (const auto& r : rows) EXPECT_EQ(r.find("optional:"), std::string::npos);
  rep.running = {{"pane-keeper", "k1", "stale", "stays", "pane"}};
  // Rows 0 to 4 are the two headers, a separator, the guidance and the block's separator, so the
  // keeper count is row 5.
  EXPECT_EQ(um_rows(build_update_modal(um_probe(rep, rc::Unknown{})))[5], "1 pane keeper on the old build");
}

TEST(UpdateModal, ReleaseNoteLinesWithLinksOpenThemAndEmptyNotesFallBackToTheChangelog) {
  UpdateReadiness rep = um_report();
  rep.changelog = {"abc changelog line"};
  ReleaseNotes notes;
  // The fields are pull request, link and text. The same text with and without a link gives first
  // an item, then plain text; the third highlight is empty and shows as a blank row.
  notes.highlights = {{42, "https://example.com/pull/42", "fix x"}, {42, std::nullopt, "fix x"}, {{}, {}, ""}};
  // The group "empty" has no lines, so not even its header may appear. The changelog line set
  // above must stay out as well, since usable notes take its place.
  notes.groups = {{"mux", {{std::nullopt, "https://example.com/a", "menu"}}}, {"empty", {}}};
  notes.hidden_line = "and 3 more";
  rep.release_notes = notes;
  const AuxPopup m = build_update_modal(um_probe(rep, rc::Unknown{}));
  EXPECT_EQ(um_rows(m), (std::vector<std::string>{"# up to date", "# 0123456789 -> fedcba9876", "---",
                                                  "• fix x (#42)", "fix x (#42)", "", "# mux", "• menu",
                                                  "and 3 more", "---", "nothing to do",
                                                  "optional: restart the mux server to load new mux code. panes are kept."}));
  // Two of the rows have links. Their actions follow row order, the highlight before the group
  // line.
  ASSERT_EQ(m.actions.size(), 2u);
  EXPECT_EQ(m.actions[0].kind, Kind::OpenPr);
  EXPECT_EQ(m.actions[0].text, "https://example.com/pull/42");
  EXPECT_EQ(m.actions[1].text, "https://example.com/a");

  // Highlights all empty and groups without lines count as no notes at all.
  rep.release_notes = ReleaseNotes{{{{}, {}, ""}}, {{"mux", {}}}, std::nullopt};
  EXPECT_EQ(um_rows(build_update_modal(um_probe(rep, rc::Unknown{}))),
            (std::vector<std::string>{"# up to date", "# 0123456789 -> fedcba9876", "---", "abc changelog line", "---",
                                      "nothing to do",
                                      "optional: restart the mux server to load new mux code. panes are kept."}));
}

TEST(UpdateModal, OutsideTextReachesTheScreenWithoutItsControls) {
  // Escape sequences vanish, while a lone control character is made visible: the bell turns into
  // the four characters \x07.
  rc::Digest notes = {{"\x1b[1mBold\x1b[0m", {"line\x07 with bell"}}};
  UpdateReadiness rep = um_report();
  // The title sequence goes together with its text and the bell that ends it. The carriage return
  // is a control left on its own, so it has to be shown in printable form.
  rep.guidance = "run \x1b]0;pwned\x07 now\r";
  const AuxPopup m = build_update_modal(um_probe(rep, rc::Available{"1", "2", false, notes}));
  const std::vector<std::string> rows = um_rows(m);
  // Rows 0 and 1 are the release header and its separator, so the notes start at row 2.
  EXPECT_EQ(rows[2], "# Bold");
  EXPECT_EQ(rows[3], "- line\\x07 with bell");
  // The cast matters: the glyphs and arrows are UTF-8 bytes above 0x7f, which a signed char would
  // hold as negative numbers and so count as below 0x20.
  for (const auto& r : rows)
    for (const char ch : r) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << r;
}

}  // namespace
}  // namespace jiv::client::update_menu
