/*
 * Pins the exact text of the graph page: the empty board, the cut of the Done column, single
 * cards, the provenance section and the two page paths. Rows are built as JSON in memory and
 * compared with whole strings, so a changed space or separator fails a test. Cards are checked
 * through kanban_card with a hand-made blocker table, while the column and provenance tests also
 * go through render_graph_md, which puts the pieces together. The provenance test needs real files
 * and writes them under the test tree.
 */
#include "backlog/projections/graph_md.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;

// Headings are printed even for columns without cards, in this fixed order, so both the framed and
// the plain page can be compared against the same text.
const char* const kEmptyColumns =
    "## In Progress\n\n\n## Now\n\n\n## Next\n\n\n## Later\n\n\n## Triage\n\n\n## Done\n\n\n";

TEST(GraphMd, EmptyPageWithAndWithoutFraming) {
  EXPECT_EQ(render_graph_md({}, true),
            std::string("---\nkanban-plugin: board\n---\n\n") + kEmptyColumns +
                "***\n\n%% kanban:settings\n```\n{\"kanban-plugin\":\"board\"}\n```\n%%\n");
  // Without framing, the page is the six headings alone, with neither front matter nor settings
  // block.
  EXPECT_EQ(render_graph_md({}, false), kEmptyColumns);
  // Rows the board never shows, and values that are no rows, leave it empty.
  EXPECT_EQ(render_graph_md({Json{{"id", "r"}, {"type", "roadmap"}}, Json{{"id", "d"}, {"status", "deferred"}},
                             Json{{"id", "s"}, {"status", "superseded"}}, Json(3), Json("x")},
                            false),
            kEmptyColumns);
}

// Thirteen rows count as done and ten are shown. The undated row goes in first, so it would lead
// the column if input order decided.
TEST(GraphMd, DoneColumnKeepsTheTenNewest) {
  std::vector<Json> rows;
  rows.push_back(Json{{"id", "undated"}, {"status", "done"}, {"title", "u"}});
  for (int i = 0; i < 12; ++i) {
    char stamp[32];
    // The zero-padded day makes text order equal date order: d0 gets 2026-01-01 and d11 gets
    // 2026-01-12. These rows carry no status, so completed_at alone puts them in Done.
    std::snprintf(stamp, sizeof stamp, "2026-01-%02dT00:00:00Z", i + 1);
    rows.push_back(Json{{"id", "d" + std::to_string(i)}, {"completed_at", stamp}, {"title", "t"}});
  }
  const std::string page = render_graph_md(rows, false);
  std::vector<std::string> order;
  // Cards print their id between backticks, so each hit on a backtick followed by "d" starts an id
  // that runs to the next backtick. That leaves the ids in page order.
  for (std::size_t at = page.find("`d"); at != std::string::npos; at = page.find("`d", at + 1))
    order.push_back(page.substr(at + 1, page.find('`', at + 1) - at - 1));
  EXPECT_EQ(order, (std::vector<std::string>{"d11", "d10", "d9", "d8", "d7", "d6", "d5", "d4", "d3", "d2"}));
  // The scan above only picks up ids starting with "d", so the undated row needs its own check.
  // Ten dated rows outrank it, and d0 and d1 fall off as the oldest dated ones.
  EXPECT_EQ(page.find("undated"), std::string::npos);
}

TEST(KanbanCard, LinesOfOpenAndDoneCards) {
  const std::vector<Json> rows = {
      Json{{"id", "blk"}, {"title", "A blocker whose title runs well past forty characters"}, {"type", "epic"}},
      Json{{"id", "fin"}, {"title", "finished"}, {"completed_at", "2026-01-01"}},
      // A task under no epic: the board marks it an orphan.
      Json{{"id", "o"}, {"type", "task"}, {"title", "t"}, {"plan_path", "plans/o.md"},
           {"blocked_by", {"blk", "fin", "ghost", 4}}, {"deferred_at", "x"}, {"deferred_reason", "  later  "},
           {"contained_in", "ab-9"}, {"artifact_url", " docs/a.md "}, {"pr_url", "https://x/pull/1"}},
  };
  const Board board(rows, {});
  // The pointers aim into rows, which must outlive the map. "ghost" is left out on purpose and the
  // 4 in blocked_by is no string, so neither shows up on the card for "o"; "fin" is found but
  // completed, so it no longer blocks.
  std::map<std::string, const Json*> blockers = {{"blk", &rows[0]}, {"fin", &rows[1]}};
  struct Case {
    Json row;
    std::string card;
  };
  // A missing id prints "?" while a null id prints "None". Blocker titles are cut at 40
  // characters, which ends the long one at "past for". An open card leaves out its pr_url; a done
  // card shows it but drops the blocked, deferred and contained lines. An additional pull request
  // prints its number, or else its url, and an entry with neither is skipped.
  const std::vector<Case> cases = {
      {Json{{"id", "n-1a2b"}, {"title", "Fix the flaky test"}, {"project", "core"}, {"priority", "p1"}},
       "- [ ] **Fix the flaky test** `n-1a2b` \u00b7 core \u00b7 p1"},
      {Json{{"title", " \n "}}, "- [ ] **(untitled)** `?` \u00b7 (unscoped) \u00b7 p2"},
      {Json{{"id", nullptr}, {"title", "two\nlines"}}, "- [ ] **two lines** `None` \u00b7 (unscoped) \u00b7 p2"},
      {rows[2],
       "- [ ] **t** `o` \u00b7 (unscoped) \u00b7 p2 \u00b7 [orphan]\n  plans/o.md\n"
       "  blocked by: blk (A blocker whose title runs well past for)\n  deferred: later\n  ships inside: ab-9\n"
       "  artifact: `docs/a.md`"},
      {Json{{"id", "o2"}, {"title", "t"}, {"deferred_at", "x"}, {"blocked_by", {"fin"}}, {"artifact_url", "HTTPS://A"}},
       "- [ ] **t** `o2` \u00b7 (unscoped) \u00b7 p2\n  deferred\n  artifact: `HTTPS://A`"},
      {Json{{"id", "d"}, {"title", "t"}, {"status", "done"}, {"blocked_by", {"blk"}}, {"deferred_at", "x"},
            {"contained_in", "ab-9"}, {"pr_url", "https://x/pull/1"},
            {"additional_prs", {Json{{"number", 7}, {"note", "  hotfix  "}}, Json{{"url", "https://x/pull/2"}},
                                Json{{"note", "lost"}}, Json(5)}},
            {"artifact_url", "https://a.example/r"}},
       "- [x] **t** `d` \u00b7 (unscoped) \u00b7 p2\n  https://x/pull/1\n  #7 - hotfix\n  https://x/pull/2\n"
       "  artifact: https://a.example/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(kanban_card(c.row, board, blockers), c.card) << c.row.dump();
}

// Rows a and b share a directory, yet its records appear once. The file that is not JSON and the
// missing one add no lines, and neither does the record that is a plain string. A has_remote of 0
// reads as unknown; only a real false gives "no remote".
TEST(ProvenanceLines, OneReadPerDirectoryAndItsPieces) {
  const auto dir = t::tree() / "work";
  t::write_file(dir / ".jiv" / "branch-provenance.json",
                R"([{"branch":"feat/x","node":"n-1a2b","has_remote":true,"unpushed":2,"pr_number":41,"live":1,"age":"3h"},
                    {"has_remote":0}, {"has_remote":false,"unpushed":0}, "skipped"])");
  t::write_file(t::tree() / "bad" / ".jiv" / "branch-provenance.json", "{not json");
  const std::vector<Json> rows = {Json{{"id", "a"}, {"cwd", dir.string()}}, Json{{"id", "b"}, {"cwd", dir.string()}},
                                  Json{{"id", "c"}, {"cwd", (t::tree() / "bad").string()}},
                                  Json{{"id", "e"}, {"cwd", (t::tree() / "missing").string()}}};
  EXPECT_EQ(provenance_lines(rows),
            (std::vector<std::string>{
                "- **n-1a2b** (feat/x): has remote, 2 unpushed, PR #41, LIVE, newest commit 3h",
                "- *(unmapped)* (no branch): remote unknown, 0 unpushed, no PR, newest commit unknown",
                "- *(unmapped)* (no branch): no remote, 0 unpushed, no PR, newest commit unknown",
            }));
  const std::string page = render_graph_md(rows, false);
  EXPECT_NE(page.find("## Branch Provenance\n\n- **n-1a2b** (feat/x)"), std::string::npos) << page;
  // The last 23 characters are the 21 of "newest commit unknown" plus two line feeds, so the page
  // ends in a blank line after the provenance list.
  EXPECT_EQ(page.substr(page.size() - 23), "newest commit unknown\n\n");
}

// Both pages share one directory below the test environment's home.
TEST(PagePaths, UnderTheStateRoot) {
  EXPECT_EQ(graph_md_path(), t::tree() / "home/.jiv/pages/graph.md");
  EXPECT_EQ(graph_html_path(), t::tree() / "home/.jiv/pages/graph.html");
}

}  // namespace
}  // namespace jiv::backlog::projections
