// The sweep's receipts, its scope modal and its prune runs: which scopes a
// preview enables and why the rest stays, every receipt that lacks its counts,
// and the prune command each request runs with what its failures say.
#include "mux/input/sweep_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "mux/input/testing/menu_fixture.h"

namespace jiv::client::sweep_scope {
namespace {

using Json = nlohmann::ordered_json;

// Follows a sweep from request to landing: take_sweep_request turns the view's pending state into
// a request byte, run_sweep_verb runs the prune for it, parse_sweep_receipt turns the output into
// a SweepMsg, and land_sweep puts that answer in the view, where a preview becomes the modal of
// build_sweep_modal. Byte 255 asks for the preview, while 0 to 5 apply one of the modal's scopes.
// The helper here builds a complete receipt with each count at 0, so a test names only the counts
// it is about and can erase or spoil one key to break exactly one thing.
Json preview(std::map<std::string, int64_t> set = {}) {
  Json r = Json::object();
  for (const char* k : {"tabs_skipped_named", "tabs_named_would_close", "tabs_used_shells", "tabs_kept_not_pristine",
                        "tabs_kept_last_in_squad", "tabs_kept_zero_panes", "tabs_kept_not_probed", "kept_protected",
                        "kept_unknown", "skipped_named", "members_kept_live", "members_kept_unknown",
                        "tabs_would_close", "members_reaped", "pruned_count"})
    r[k] = 0;
  // Runs after the zeros, since the other order would reset what the caller set.
  for (const auto& [k, v] : set) r[k] = v;
  return r;
}

// Flattens the modal to one string per row, so a test compares text, order and enabled state at
// once. The leading + or - is the enabled state; some labels start with a + of their own, hence "+
// + used shells". A row of another kind adds no string.
std::vector<std::string> rows_of(const AuxPopup& m) {
  std::vector<std::string> out;
  for (const auto& r : m.popup.rows) {
    if (const auto* it = std::get_if<popup::Item>(&r))
      out.push_back(std::string(it->enabled ? "+" : "-") + " " + it->label + " | " + it->hint);
    else if (const auto* h = std::get_if<popup::Header>(&r))
      out.push_back("# " + h->text);
    else if (std::holds_alternative<popup::Separator>(r))
      out.push_back("---");
  }
  return out;
}

// The request bytes behind the modal's actions, in order. A wrong action kind fails the test but
// its byte is still collected, so the later comparison shows the whole list.
std::vector<uint8_t> scopes_of(const AuxPopup& m) {
  std::vector<uint8_t> out;
  for (const auto& a : m.actions) {
    EXPECT_EQ(a.kind, AuxAction::Kind::SweepApply);
    out.push_back(a.byte);
  }
  return out;
}

// One text covers a count that is absent, negative, fractional or a string, and a receipt that is
// no object.
const std::string kMissing = "prune output missing count fields - stale jiv CLI? run jiv doctor update";

TEST(SweepReceipt, APreviewReadsItsCountsAndTheReasonsTheRestStays) {
  const auto got = parse_sweep_receipt(std::nullopt, preview({{"tabs_would_close", 3},
                                                              {"tabs_used_shells", 4},
                                                              {"tabs_kept_not_pristine", 1},
                                                              {"tabs_kept_last_in_squad", 2},
                                                              {"tabs_skipped_named", 5},
                                                              {"tabs_named_would_close", 2},
                                                              {"kept_unknown", 1},
                                                              {"members_kept_live", 6},
                                                              {"members_reaped", 7},
                                                              {"pruned_count", 8}}));
  SweepCounts want;
  // Named tabs show the difference of two counts: 5 skipped less the 2 a named sweep would close
  // leaves 3. Reasons with a count of 0, such as zero panes here, add no line. The order matters,
  // as the vectors are compared whole.
  want.kept = {"last tabs 2 - closing one removes its workspace", "named tabs 3 - last tab, empty, or in use",
               "workspace rows 1 - liveness unknown", "agents 6 - still live"};
  want.tabs_would_close = 3;
  want.tabs_used_shells = 4;
  want.members_reaped = 7;
  want.tabs_named_would_close = 2;
  want.pruned_count = 8;
  EXPECT_EQ(got, SweepMsg(want)) << "not-pristine 1 under used shells 4 floors at 0 and makes no line";
}

TEST(SweepReceipt, AReceiptWithoutItsCountsOrWithANoticeIsANotice) {
  Json no_pruned = preview();
  no_pruned.erase("pruned_count");
  // With both a missing count and a notice, the missing count is what gets reported.
  no_pruned["notice"] = "no server answered";
  Json with_notice = preview({{"tabs_would_close", 1}});
  with_notice["notice"] = "store unreadable";
  Json empty_notice = preview();
  empty_notice["notice"] = "";
  Json fractional = preview();
  // A fractional count is refused rather than cut to 1.
  fractional["kept_unknown"] = 1.5;
  Json text = preview();
  text["members_reaped"] = "2";
  struct Case {
    std::optional<uint8_t> scope;
    Json receipt;
    SweepMsg want;
  };
  // The scope picks which receipt is expected: none means a preview with all its counts, a value
  // means an apply with tabs_closed, members_reaped and pruned_count. A non-empty notice replaces
  // a preview's counts, but an apply ignores it.
  const Case cases[] = {
      {std::nullopt, no_pruned, Notice{kMissing}},
      {std::nullopt, with_notice, Notice{"store unreadable"}},
      {std::nullopt, empty_notice, SweepCounts{}},
      {std::nullopt, fractional, Notice{kMissing}},
      {std::nullopt, text, Notice{kMissing}},
      {std::nullopt, Json::array(), Notice{kMissing}},
      {0, Json{{"tabs_closed", 2}, {"members_reaped", 1}, {"pruned_count", 0}, {"notice", "ignored"}}, Applied{2, 1, 0}},
      {3, Json{{"tabs_closed", -1}, {"members_reaped", 1}, {"pruned_count", 0}}, Notice{kMissing}},
      {5, Json{{"tabs_closed", 1}, {"members_reaped", 1}}, Notice{kMissing}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sweep_receipt(c.scope, c.receipt), c.want) << c.receipt.dump();
}

TEST(SweepModal, EachScopeIsOfferedOnlyWhereItWouldDoSomething) {
  const AuxPopup none = build_sweep_modal(SweepCounts{});
  EXPECT_EQ(rows_of(none), (std::vector<std::string>{
                               "# sweep threads", "---", "- tabs (0) | close surplus shell tabs",
                               "- + used shells (0) | close spent shells plus the 0 surplus tabs (0 total)",
                               "- dead agents (0) | reap dead member rows", "- both | tabs, spent shells, and dead agents",
                               "- + named tabs (0) | close named-workspace tabs plus the 0 surplus tabs (0 total)",
                               "- + stale workspace rows (0) | remove them plus the 0 surplus tabs and 0 dead agents",
                               "# nothing to sweep"}));
  // Disabled rows still appear, but carry neither an action nor a selectable target.
  EXPECT_TRUE(none.actions.empty());
  EXPECT_TRUE(none.popup.targets().empty());
  EXPECT_EQ(none.popup.chrome.footer, std::optional<std::string>("esc close"));

  struct Case {
    SweepCounts counts;
    std::vector<uint8_t> scopes;
  };
  SweepCounts tabs_shells;
  tabs_shells.tabs_would_close = 3;
  tabs_shells.tabs_used_shells = 2;
  SweepCounts dead_named_stale;
  dead_named_stale.members_reaped = 1;
  dead_named_stale.tabs_named_would_close = 4;
  dead_named_stale.pruned_count = 2;
  // Tabs 3 and shells 2 enable scopes 0, 1 and 3. One dead agent enables 2 and also 3, since
  // "both" needs only one of its parts; named tabs and stale rows add 4 and 5. Scope 0 stays off
  // there because no surplus tab exists.
  for (const Case& c : {Case{tabs_shells, {0, 1, 3}}, Case{dead_named_stale, {2, 3, 4, 5}}}) {
    const AuxPopup m = build_sweep_modal(c.counts);
    EXPECT_EQ(scopes_of(m), c.scopes);
    EXPECT_EQ(m.popup.targets().size(), m.actions.size()) << "the actions line up with the selectable rows";
  }
  const auto rows = rows_of(build_sweep_modal(tabs_shells));
  EXPECT_EQ(rows[2], "+ tabs (3) | close surplus shell tabs");
  // The total adds the surplus tabs this scope closes as well: 2 + 3 = 5.
  EXPECT_EQ(rows[3], "+ + used shells (2) | close spent shells plus the 3 surplus tabs (5 total)");
  EXPECT_EQ(rows[5], "+ both | tabs, spent shells, and dead agents");

  SweepCounts kept;
  kept.kept = {"agents 2 - still live"};
  kept.pruned_count = 1;
  const auto tail = rows_of(build_sweep_modal(kept));
  // Compares only the last three rows, so the reasons must close the modal, after the scopes.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{"---", "# left in place, and why", "# agents 2 - still live"}));
}

TEST(SweepRun, EachRequestRunsItsPruneAndEachFailureSaysWhy) {
  const auto dir = jiv::testing::tree() / "prog";
  std::filesystem::create_directories(dir);
  // A stand-in for this program: it records its words and prints what the case wants.
  const auto program = dir / "jiv";
  // The script appends its arguments to one file, prints a second and exits with the code in a
  // third. It reads them when it runs, so each case changes the files and leaves the script alone.
  jiv::testing::write_file(program, "#!/bin/sh\necho \"$@\" >> \"" + (dir / "words").string() +
                                        "\"\ncat \"" + (dir / "out").string() + "\"\nexit $(cat \"" +
                                        (dir / "code").string() + "\")\n");
  // The program is started by its path, which needs the execute bit.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct Case {
    uint8_t request;
    std::string out, code;
    std::string words;
    SweepMsg want;
  };
  // Exit code 3 with "{}" yields the exit notice, not the missing counts, so the code is checked
  // before the output. The later "{}" cases exit 0 and get as far as the receipt; their main point
  // is the flags.
  const Case cases[] = {
      {255, preview().dump(), "0", "mux workspace prune --json --dry-run", SweepCounts{}},
      {0, R"({"tabs_closed":1,"members_reaped":0,"pruned_count":0})", "0", "mux workspace prune --json --tabs-only",
       Applied{1, 0, 0}},
      {1, "{}", "3", "mux workspace prune --json --tabs-only --include-used-shells", Notice{"prune exited 3"}},
      {2, "{}", "0", "mux workspace prune --json --dead-only", Notice{kMissing}},
      {3, "{}", "0", "mux workspace prune --json --tabs-only --dead-only --include-used-shells", Notice{kMissing}},
      {4, "{}", "0", "mux workspace prune --json --tabs-only --include-named", Notice{kMissing}},
      {5, "{}", "0", "mux workspace prune --json", Notice{kMissing}},
  };
  for (const Case& c : cases) {
    jiv::testing::write_file(dir / "out", c.out);
    jiv::testing::write_file(dir / "code", c.code);
    // The script appends, so words left from the case before would spoil the comparison.
    std::filesystem::remove(dir / "words");
    EXPECT_EQ(run_sweep_verb(program.string(), c.request), c.want) << c.words;
    EXPECT_EQ(jiv::testing::read_file(dir / "words"), c.words + "\n");
  }
  jiv::testing::write_file(dir / "out", "not json");
  jiv::testing::write_file(dir / "code", "0");
  const auto garbled = run_sweep_verb(program.string(), 255);
  ASSERT_TRUE(std::holds_alternative<Notice>(garbled));
  // Only the start is compared, as the rest is detail that the test does not fix.
  EXPECT_EQ(std::get<Notice>(garbled).text.rfind("prune output unparseable (", 0), 0u);
  // An apply whose child is ended by a signal has no exit code to show.
  jiv::testing::write_file(program, "#!/bin/sh\nkill -9 $$\n");
  EXPECT_EQ(run_sweep_verb(program.string(), 2), SweepMsg(Notice{"prune exited -1"}));
  const auto missing = run_sweep_verb((dir / "absent").string(), 255);
  ASSERT_TRUE(std::holds_alternative<Notice>(missing));
  EXPECT_EQ(std::get<Notice>(missing).text.rfind("prune spawn failed: ", 0), 0u);
}

TEST(SweepKick, ARequestIsAlwaysTakenAndOnlyStartsWhenNoSweepRuns) {
  using S = AuxState::Sweep;
  struct Case {
    S pending;
    uint8_t scope;
    bool running;
    // The byte to run, or none. Scope 0 is a real request, so it must stay distinct from no
    // request.
    std::optional<uint8_t> started;
  };
  // Choosing asks for the preview whatever scope is stored, so its 0 becomes 255; Chosen passes
  // its scope through.
  const Case cases[] = {
      {S::Idle, 0, false, std::nullopt},
      {S::Choosing, 0, false, uint8_t{255}},
      {S::Chosen, 4, false, uint8_t{4}},
      {S::Chosen, 0, false, uint8_t{0}},
      {S::Choosing, 0, true, std::nullopt},  // dropped: a sweep already runs
      {S::Chosen, 3, true, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::MenuFixture f;
    View& v = f.view;
    v.aux.sweep = c.pending;
    v.aux.sweep_scope = c.scope;
    v.aux.sweep_running = c.running;
    EXPECT_EQ(take_sweep_request(v), c.started);
    // The request is cleared even when it was dropped, so it does not wait for the running sweep
    // to end.
    EXPECT_EQ(v.aux.sweep, S::Idle);
    // Taking a request marks the sweep as running at once; a dropped one leaves the flag of the
    // sweep in progress set.
    EXPECT_EQ(v.aux.sweep_running, c.running || c.started.has_value());
    // Nothing is left to start a second sweep on the next turn.
    EXPECT_EQ(take_sweep_request(v), std::nullopt);
  }
}

TEST(SweepLanding, APreviewOpensTheModalUnlessAPopupIsOpenAndEveryOtherAnswerIsANotice) {
  // All five counts are above 0, so all six scopes are enabled, and the different values show a
  // swapped count in the notice.
  SweepCounts counts;
  counts.tabs_would_close = 1;
  counts.tabs_used_shells = 2;
  counts.members_reaped = 3;
  counts.tabs_named_would_close = 4;
  counts.pruned_count = 5;
  struct Case {
    SweepMsg answer;
    bool popup_open;
    std::string notice;
    bool modal;
  };
  const Case cases[] = {
      {counts, false, "", true},
      {counts, true, "sweep ready: tabs 1, used shells 2, dead agents 3, named tabs 4, stale rows 5 - reopen the menu",
       false},
      {Applied{2, 1, 0}, false, "swept: closed 2 tab(s), reaped 1 dead member(s), removed 0 workspace row(s)", false},
      {Notice{"prune timed out"}, false, "sweep failed: prune timed out", false},
  };
  for (const Case& c : cases) {
    testing::MenuFixture f;
    View& v = f.view;
    // Set beforehand so that clearing it can be seen: each answer, failures included, must end the
    // running state or later requests would be dropped.
    v.aux.sweep_running = true;
    if (c.popup_open) open_sideline_menu(v, popup::PopupAnchor::At{1, 1}, std::nullopt);
    land_sweep(v, c.answer);
    EXPECT_FALSE(v.aux.sweep_running);
    EXPECT_EQ(v.notice().value_or(""), c.notice);
    // The sweep modal is recognised by its six actions, one per scope.
    const bool modal = v.aux.popup && v.aux.popup->actions.size() == 6;
    EXPECT_EQ(modal, c.modal);
    // A menu that was already open stays open, and an apply or a failure opens no popup.
    EXPECT_EQ(v.aux.popup.has_value(), c.modal || c.popup_open);
  }
}

}  // namespace
}  // namespace jiv::client::sweep_scope
