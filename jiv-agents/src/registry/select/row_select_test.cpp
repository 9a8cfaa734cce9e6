/*
 * Checks the row selection functions against small hand-built registries, one area per test: lanes
 * and providers, watched sessions, blueprint names, retirement, handles, reap targets, lead scopes
 * and JSON output. Rows are made by row, adjusted by with, and handed to a selector whose result
 * is compared by name, by address or as dumped JSON. The pointers compared here point into the
 * test's own vectors, so a vector has to stay alive and unchanged while such a result is in use.
 * Many rosters repeat a name or a session id on purpose, because which of the duplicates wins is
 * part of what is checked.
 */
#include "registry/select/row_select.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::row_select {
namespace {

using state::AgentStatus;

// The default status Idle passes the active and thread filters, so a test names a status only when
// it matters. The shared cwd "/w" is the directory that the heir checks later ask for.
RegistryEntry row(std::string name, AgentStatus status = AgentStatus::Idle) {
  RegistryEntry r;
  r.name = std::move(name);
  r.status = status;
  r.cwd = "/w";
  return r;
}

// Takes the row by value, lets f edit that copy and returns it, so a row with extra fields can be
// written inside an initializer list.
template <typename F>
RegistryEntry with(RegistryEntry r, F f) {
  f(r);
  return r;
}

std::vector<std::string> names(const RowRefs& refs) { return row_names(refs); }

TEST(RowSelect, LanesAndGate) {
  Rows rows = {
      with(row("a", AgentStatus::Restarting), [](auto& r) { r.provider = "p"; }),
      with(row("b", AgentStatus::Busy),
           [](auto& r) {
             r.provider = "p";
             r.short_id = "sb";
             r.legacy_provider = "claude";
           }),
      with(row("c", AgentStatus::Exited), [](auto& r) { r.provider = "p"; }),
      with(row("d"), [](auto& r) { r.provider = "q"; }),
      with(row("e"),
           [](auto& r) {
             r.provider = "p";
             r.short_id = "se";
             r.harness = "claude";
             r.pid = 7;
           }),
      with(row("f"), [](auto& r) { r.provider = ""; }),
  };
  // Only the Exited row c drops out; Restarting and Busy still count as active.
  EXPECT_EQ(names(active_rows(rows)), (std::vector<std::string>{"a", "b", "d", "e", "f"}));
  // Provider p is set on a, b, c and e, but c has exited, so the lane holds three rows in registry
  // order.
  auto prov = provider_rows(rows, "p");
  EXPECT_EQ(names(prov), (std::vector<std::string>{"a", "b", "e"}));
  // A Claude row by its legacy provider counts; a row with a pid never does.
  EXPECT_EQ(claude_worker_candidates(prov), (NameSet{"sb"}));
  // One entry per active row with a provider, repeats included: a, b, d and e give p, p, q, p. The
  // empty provider of f adds nothing, and neither does the exited c.
  EXPECT_EQ(providers_in_use(rows), (std::vector<std::string>{"p", "p", "q", "p"}));
  // A restarting row is active for a lane but not a thread row for a restart; neither is a busy one.
  Rows threads = rows;
  // A harness session id is given to every row of the copy, so status alone decides which of them
  // come back as thread rows.
  for (auto& r : threads) r.harness_session_id = "h-" + r.name;
  std::vector<std::string> thread_names;
  for (const auto& t : thread_rows(threads)) thread_names.push_back(t.name);
  EXPECT_EQ(thread_names, (std::vector<std::string>{"d", "e", "f"}));
}

TEST(RowSelect, WatchedRows) {
  Rows rows = {
      with(row("x"),
           [](auto& r) {
             r.provider = "p";
             r.harness_session_id = "";
             r.session_id = "s0";
           }),
      with(row("y"),
           [](auto& r) {
             r.provider = "p";
             r.session_id = "s1";
           }),
      with(row("y"),
           [](auto& r) {
             r.provider = "p";
             r.harness_session_id = "h2";
           }),
      with(row("z"), [](auto& r) { r.provider = "p"; }),
  };
  // Keys are session ids and values are what the result should carry. Both y rows share one name,
  // so the result has a single y entry, holding k2 from the second row's harness session id h2.
  std::map<std::string, std::string> watched = {{"s0", "k0"}, {"s1", "k1"}, {"h2", "k2"}};
  // An empty harness session id is looked up as the empty text, not as the session id.
  EXPECT_EQ(watched_rows(provider_rows(rows, "p"), watched), (std::map<std::string, std::string>{{"y", "k2"}}));
  // With the empty text watched, x appears through its empty harness session id. Row z, which has
  // no session id set at all, still stays out, so unset and empty are told apart.
  watched[""] = "empty";
  EXPECT_EQ(watched_rows(provider_rows(rows, "p"), watched),
            (std::map<std::string, std::string>{{"x", "empty"}, {"y", "k2"}}));
  EXPECT_TRUE(watched_rows(provider_rows(rows, "p"), {}).empty());
}

TEST(RowSelect, BlueprintsAndSpawns) {
  Rows rows = {
      with(row("ab-bp-1f2e3d4c-plan"), [](auto& r) { r.node = "1f2e3d4c"; }),
      with(row("ab-BP-1f2e3d4c-plan"), [](auto& r) { r.node = "1f2e3d4c"; }),
      with(row("ab-bpx-1f2e3d4c-plan"), [](auto& r) { r.node = "1f2e3d4c"; }),
      row("scout"),
      with(row("ab-bp-2f2e3d4c-other"),
           [](auto& r) {
             r.node = "2f2e3d4c";
             r.provider = "p";
           }),
  };
  RowRefs live = active_rows(rows);
  // The marker must be exactly "-bp-" in lower case: the BP and bpx rows carry a node of the same
  // form and are still refused.
  auto bp = blueprint_rows(live);
  EXPECT_EQ(names(bp), (std::vector<std::string>{"ab-bp-1f2e3d4c-plan", "ab-bp-2f2e3d4c-other"}));
  EXPECT_EQ(names(territory_rows(bp, {"2f2e3d4c"})), (std::vector<std::string>{"ab-bp-2f2e3d4c-other"}));
  // An empty set of nodes selects nothing; it does not mean that the filter is off.
  EXPECT_TRUE(territory_rows(bp, {}).empty());
  // Names of live rows come first and the extra names are appended in the order given.
  EXPECT_EQ(slot_names({&rows[3]}, {"r1", "r2"}), (std::vector<std::string>{"scout", "r1", "r2"}));
  // The dump is compared as text, so key order matters as well as values, and an unset node or
  // provider must appear as null instead of being left out.
  EXPECT_EQ(
      registry_spawns({&rows[3], &rows[4]}).dump(),
      R"([{"kind":"registry","name":"scout","node":null,"provider":null},{"kind":"registry","name":"ab-bp-2f2e3d4c-other","node":"2f2e3d4c","provider":"p"}])");
}

TEST(RowSelect, RetirementAndHeirs) {
  Rows rows = {
      with(row("lead"),
           [](auto& r) {
             r.role_level = 1;
             r.origin = "spawn";
           }),
      with(row("spawned"),
           [](auto& r) {
             r.origin = "spawn";
             r.harness = "codex";
           }),
      with(row("gone"),
           [](auto& r) {
             r.pid = 41;
             r.harness = "codex";
           }),
      with(row("alive"),
           [](auto& r) {
             r.pid = 42;
             r.harness = "codex";
           }),
      with(row("legacy-claude"), [](auto& r) { r.legacy_provider = "claude"; }),
      with(row("adopted-done"),
           [](auto& r) {
             r.harness = "gemini";
             r.origin = "adopted";
           }),
  };
  // Counts how often the process callback is asked, to prove that rows without a pid do not reach
  // it.
  int pid_checks = 0;
  RetirementFacts facts{true,
                        [&](uint32_t pid) {
                          ++pid_checks;
                          return pid == 41;
                        },
                        [](const RegistryEntry& r) { return r.name == "adopted-done"; }};
  // The callback answers true for pid 41, so gone is a candidate and alive, with 42, is not. Rows
  // without a pid qualify in other ways, as spawned and legacy-claude do, and adopted-done through
  // the last callback. The row lead is left out although its origin is spawn too.
  EXPECT_EQ(names(retirement_candidates(rows, facts)),
            (std::vector<std::string>{"spawned", "gone", "legacy-claude", "adopted-done"}));
  // Two rows carry a pid, gone and alive, and each is checked once.
  EXPECT_EQ(pid_checks, 2);
  // Without a graph read the answer is empty, even for rows that qualified a moment ago by their
  // process or origin alone.
  facts.has_graph_read = false;
  EXPECT_TRUE(retirement_candidates(rows, facts).empty());

  Rows heirs = {with(row("m"), [](auto& r) { r.short_id = "sm"; }), row("k"), row("k"),
                with(row("a"), [](auto& r) { r.cwd = "/other"; })};
  // A short id on the second k makes the two equal names distinguishable, while showing that
  // exclusion goes by name.
  heirs[2].short_id = "second-k";
  const RegistryEntry* h = heir_of_cwd(heirs, "/w", {});
  ASSERT_NE(h, nullptr);
  // Among the rows in "/w" the smallest name wins, so k beats m although m comes first, and of the
  // two k rows the earlier is taken. Row a would sort lower but lives in another directory.
  EXPECT_EQ(h, &heirs[1]);
  // The label is the short id where there is one, as with sm, and otherwise the name.
  EXPECT_EQ(heir_label(*h), "k");
  EXPECT_EQ(heir_label(heirs[0]), "sm");
  // Excluding k removes both rows of that name, including the one whose label is second-k, and
  // leaves m.
  EXPECT_EQ(heir_of_cwd(heirs, "/w", {"k"}), &heirs[0]);
  EXPECT_EQ(heir_of_cwd(heirs, "/w", {"k", "m"}), nullptr);
}

TEST(RowSelect, CommitRetirements) {
  Rows rows = {with(row("a"),
                    [](auto& r) {
                      r.created_at = "t1";
                      r.harness_session_id = " AbC ";
                    }),
               with(row("b"), [](auto& r) { r.created_at = "t9"; }),
               with(row("c"), [](auto& r) { r.created_at = "t3"; })};
  // Each request pairs a name with the creation time seen when the row was chosen. Row b was
  // requested with t2 but now has t9, so it is taken for a different row of the same name and
  // kept.
  auto removal = commit_retirements(rows, {{"a", "t1"}, {"b", "t2"}});
  EXPECT_EQ(removal.removed, (NameSet{"a"}));
  ASSERT_EQ(removal.remaining.size(), 2u);
  EXPECT_EQ(removal.remaining[0].name, "b");
  EXPECT_EQ(removal.remaining[1].name, "c");
  // The input rows still hold a after the commit, which is how its session id can be read here.
  // The id " AbC " comes back trimmed and in lower case.
  EXPECT_EQ(closed_session_ids(rows, removal.removed), (NameSet{"abc"}));
  EXPECT_TRUE(closed_session_ids(rows, {"b"}).empty());
}

TEST(RowSelect, HandlesAndIdentities) {
  Rows rows = {
      with(row("a"), [](auto& r) { r.harness_session_id = "h"; }),
      with(row("b"),
           [](auto& r) {
             r.harness_session_id = "h";
             r.short_id = "sb";
           }),
      with(row("c"), [](auto& r) { r.harness_session_id = "h"; }),
      with(row("d"),
           [](auto& r) {
             r.harness_session_id = "";
             r.short_id = "sd";
           }),
      row("e"),
  };
  // The handle is the harness session id if it is not empty, then the short id, then the name: b
  // gives h despite its short id, d falls to sd and e to its name.
  EXPECT_EQ(probe_handles(rows), (std::vector<std::string>{"h", "h", "h", "sd", "e"}));
  // Same handles with repeats dropped, keeping the first position of each.
  EXPECT_EQ(first_truth_handles(rows), (std::vector<std::string>{"h", "sd", "e"}));
  // An empty session id is a key of its own, here for d, while e with an unset id does not take
  // that key over. For h the last of the three rows wins.
  EXPECT_EQ(rows_by_session(rows).at(""), &rows[3]);
  EXPECT_EQ(rows_by_session(rows).at("h"), &rows[2]);

  Rows roster = {with(row("kept"), [](auto& r) { r.aliases = {"old"}; }),
                 with(row("adopted-lead"),
                      [](auto& r) {
                        r.origin = "adopted";
                        r.role_level = 2;
                        r.short_id = "al";
                      }),
                 with(row("adopted"), [](auto& r) {
                   r.origin = "adopted";
                   r.short_id = "ad";
                   r.harness_session_id = "x";
                 })};
  // A plain adopted row contributes nothing, but one with a role level gives its name and short
  // id. Aliases count as identities, and the empty text is a member of the set too.
  EXPECT_EQ(roster_identities(roster), (NameSet{"", "adopted-lead", "al", "kept", "old"}));

  Rows ids = {with(row("a"),
                   [](auto& r) {
                     r.session_id = "s";
                     r.codex_session_id = "";
                     r.claude_session_uuid = "u";
                   }),
              with(row("b"), [](auto& r) { r.harness_session_id = "h"; })};
  // The ids are gathered from all four session fields, and the empty codex id is skipped.
  EXPECT_EQ(known_session_ids(ids), (NameSet{"h", "s", "u"}));
}

TEST(RowSelect, ReapTargetMatchesExactlyFirst) {
  Rows rows = {
      row("Scout"),
      with(row("scout"), [](auto& r) { r.short_id = "s2"; }),
      with(row("other"),
           [](auto& r) {
             r.short_id = "AbC";
             r.harness_session_id = "hs";
             r.session_id = "ss";
           }),
      row("Lone"),
      row("twin"),
      row("TWIN"),
  };
  struct Case {
    const char* target;
    const char* want;  // the name of the selected row, or "" for none
  };
  const Case cases[] = {
      {"scout", "scout"},                 // the exact name wins over an earlier row that differs only in case
      {"Scout", "Scout"}, {"SCOUT", ""},  // two rows of different names match ignoring case: none
      {"lone", "Lone"},                   // no exact match: the one case-folded match
      {"abc", ""},                        // short ids match exactly only
      {"AbC", "other"},   {"hs", "other"}, {"ss", "other"}, {"Twin", ""}, {"nobody", ""},
  };
  for (const auto& c : cases) {
    const RegistryEntry* r = reap_row_of_target(rows, c.target);
    EXPECT_EQ(r ? r->name : "", c.want) << c.target;
  }
  // Two rows with an identical name are not ambiguous the way twin and TWIN are, so the
  // case-folded match gives the first.
  Rows dup = {row("Dup"), row("Dup")};
  EXPECT_EQ(reap_row_of_target(dup, "dup"), &dup[0]);
}

TEST(RowSelect, WorkingRowsAndNames) {
  Rows rows = {row("a", AgentStatus::Spawning), row("b", AgentStatus::Busy),  row("c", AgentStatus::Restarting),
               row("d", AgentStatus::Idle),     row("e", AgentStatus::Ready), row("f", AgentStatus::Live),
               row("b", AgentStatus::Busy)};
  // Row c, passed as the second argument, is absent from the result, and Idle, Ready and Live do
  // not count as working. Both b rows are listed, since names are not merged.
  EXPECT_EQ(rows_still_working(rows, {"c"}), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(rows_named(rows, "b").size(), 2u);
  EXPECT_TRUE(rows_named(rows, "B").empty());
  // Removes both b rows in place, taking seven rows to five and moving c up to index 1.
  remove_named(rows, "b");
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].name, "c");
  // PermanentDead is a different status from Exited and is not reported.
  EXPECT_EQ(exited_names({row("x", AgentStatus::Exited), row("y", AgentStatus::PermanentDead)}), (NameSet{"x"}));
}

TEST(RowSelect, LeadsAndSessions) {
  Rows rows = {
      with(row("w1"), [](auto& r) { r.role_scope = "src/a"; }),
      with(row("w2", AgentStatus::Failed), [](auto& r) { r.role_scope = "src/a"; }),
      with(row("w3", AgentStatus::Orphaned), [](auto& r) { r.role_scope = "src/a"; }),
      with(row("w4", AgentStatus::Orphaned), [](auto& r) { r.role_scope = "src/a/x"; }),
      with(row("w5"), [](auto& r) { r.role_scope = "docs"; }),
      row("w6"),
  };
  std::vector<std::string> verdicts_asked;
  // A prefix test, so argument order matters: the row's scope comes first and the asked scope
  // second. "src/a/x" cut to five characters equals "src/a", while the reverse call would fail.
  auto overlap = [](std::string_view a, std::string_view b) { return a.substr(0, b.size()) == b; };
  auto finished = [&](const RegistryEntry& r) {
    verdicts_asked.push_back(r.name);
    return r.name == "w3";
  };
  EXPECT_EQ(names(lead_scope_rows(rows, "src/a", overlap, finished)), (std::vector<std::string>{"w1", "w4"}));
  // The costly verdict is asked only for orphaned rows whose scope overlaps. Failed w2 is dropped
  // without asking, and w1 is kept without asking.
  EXPECT_EQ(verdicts_asked, (std::vector<std::string>{"w3", "w4"}));

  Rows sessions = {with(row("me"), [](auto& r) { r.harness_session_id = "s1"; }),
                   with(row("me-lead"),
                        [](auto& r) {
                          r.harness_session_id = "s1";
                          r.role_level = 1;
                        }),
                   with(row("other"), [](auto& r) {
                     r.harness_session_id = "S1";
                     r.role_level = 1;
                   })};
  // Session ids are compared with case here, so the row with S1 is not an own row. Leads appear in
  // both lists.
  auto own = own_rows(sessions, "s1");
  EXPECT_EQ(names(own.own), (std::vector<std::string>{"me", "me-lead"}));
  EXPECT_EQ(names(own.own_leads), (std::vector<std::string>{"me-lead"}));

  Rows panes = {with(row("p1"),
                     [](auto& r) {
                       r.legacy_provider = "claude";
                       r.harness_session_id = "s";
                     }),
                with(row("p2"),
                     [](auto& r) {
                       r.harness = "codex";
                       r.harness_session_id = "s";
                     }),
                with(row("p3"),
                     [](auto& r) {
                       r.harness = "claude";
                       r.harness_session_id = "s";
                     }),
                with(row("p4"), [](auto& r) { r.harness = "claude"; })};
  // A row matches on harness or, as p1 shows, on its legacy provider, and it must also hold the
  // session; p4 has the harness but no session id.
  auto rebind = rows_to_rebind(panes, "claude", "s");
  ASSERT_EQ(rebind.size(), 2u);
  EXPECT_EQ(rebind[0], &panes[0]);
  EXPECT_EQ(rebind[1], &panes[2]);
}

TEST(RowSelect, JsonSelections) {
  using J = nlohmann::ordered_json;
  // The harness session id comes first even though the JSON lists it second. A member that is not
  // text, like the 5 below, is skipped without an error.
  EXPECT_EQ(row_session_ids(J::parse(R"({"related_session_id":"r","harness_session_id":"h"})")),
            (std::vector<std::string>{"h", "r"}));
  EXPECT_EQ(row_session_ids(J::parse(R"({"harness_session_id":5,"related_session_id":"r"})")),
            (std::vector<std::string>{"r"}));
  EXPECT_TRUE(row_session_ids(J::parse("[]")).empty());
  // The order follows the requested keys, not the document, and the absent dispatch_brief leaves
  // no gap.
  EXPECT_EQ(text_members(J::parse(R"({"details":"d","title":"t"})"), {"title", "details", "dispatch_brief"}),
            (std::vector<std::string>{"t", "d"}));

  Rows rows = {
      with(row("a"),
           [](auto& r) {
             r.node = "n1";
             r.harness_session_id = "h1";
           }),
      with(row("b"), [](auto& r) { r.harness_session_id = "h2"; }),
      with(row("c"), [](auto& r) { r.harness_session_id = "h3"; }),
      with(row("d", AgentStatus::Exited), [](auto& r) { r.node = "n4"; }),
      with(row("e"), [](auto& r) { r.node = "n5"; }),
  };
  // Row b has no node and gets n2 through its session id; c has neither and is left out, as is the
  // exited d. Without a session id the token falls back to the name, as for e.
  EXPECT_EQ(
      driver_rows(rows, {{"h2", "n2"}}).dump(),
      R"([{"name":"a","node":"n1","token":"h1"},{"name":"b","node":"n2","token":"h2"},{"name":"e","node":"n5","token":"e"}])");

  EXPECT_EQ(joiner_prefixes("ab-12ef"),
            (std::vector<std::string>{"j-ab-12ef-", "jn-t-ab-12ef-", "j-12ef-", "jn-t-12ef-"}));
  // A name without the "ab-" part has nothing to strip, so the same two prefixes appear twice.
  EXPECT_EQ(joiner_prefixes("plain"), (std::vector<std::string>{"j-plain-", "jn-t-plain-", "j-plain-", "jn-t-plain-"}));
  Rows joiners = {row("j-ab-12ef-1"), row("jn-t-12ef-x", AgentStatus::Exited), row("j-ab-12ef"), row("x-j-12ef-1")};
  J live = live_joiners(joiners, "ab-12ef");
  // The first two rows match, and an Exited status does not keep one out. "j-ab-12ef" lacks the
  // closing dash of the prefix, and "x-j-12ef-1" holds a prefix but does not start with it.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], state::encode_entry(joiners[0]));
  EXPECT_EQ(live[1]["name"], "jn-t-12ef-x");
  EXPECT_EQ(rows_as_json(joiners).size(), 4u);

  J before = J::array({state::encode_entry(joiners[0]), J("not a row"), J::object(), state::encode_entry(joiners[2])});
  Rows decoded = rows_before_removal(before);
  // The text element and the empty object do not decode to rows and are passed over, so the last
  // element ends up at index 1.
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1].name, "j-ab-12ef");
}

}  // namespace
}  // namespace jiv::row_select
