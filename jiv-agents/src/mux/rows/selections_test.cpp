/*
 * Fills small vectors of registry rows in memory and checks which rows each selection picks.
 * Within a test the same rows are edited between checks, so an expectation holds only for the
 * edits made above it and the order of lines matters. Results are pointers into the test's own
 * vector: most lists are compared by row name, and single results by address, which tells two rows
 * of one name apart.
 */
#include "mux/rows/selections.h"

#include <gtest/gtest.h>

namespace jiv::agents_view::selections {
namespace {

RegistryAgent row(std::string name) {
  RegistryAgent r;
  r.name = std::move(name);
  return r;
}

std::vector<std::string> names(const Refs& refs) {
  std::vector<std::string> out;
  for (const auto* r : refs) out.push_back(r->name);
  return out;
}

using Names = std::vector<std::string>;

TEST(RowSelections, SessionsIdsAndPrefixes) {
  std::vector<RegistryAgent> rows(5);
  rows[0] = row("a");
  rows[0].harness_session_id = "s-1";
  rows[0].jiv_id = "j-aa";
  rows[1] = row("b");
  rows[1].claude_session_uuid = "u-2";
  rows[1].harness = "claude";
  rows[1].log_path = std::nullopt;
  rows[2] = row("c");  // no session at all
  rows[3] = row("d");
  rows[3].harness_session_id = "s-10";
  // The same name and session id as row 0 under another harness: a search by name or session gives
  // both rows, and only the harness separates them.
  rows[4] = row("a");
  rows[4].harness = "codex";
  rows[4].harness_session_id = "s-1";
  EXPECT_EQ(names(by_name(rows, "a")), (Names{"a", "a"}));
  EXPECT_EQ(names(by_session(rows, "s-1")), (Names{"a", "a"}));
  EXPECT_EQ(names(by_session(rows, "u-2")), (Names{"b"})) << "the Claude uuid stands in";
  EXPECT_EQ(by_harness_session(rows, "codex", "s-1"), &rows[4]);
  EXPECT_EQ(by_harness_session(rows, "claude", "s-1"), nullptr);
  const auto pairs = session_log_pairs(rows);
  ASSERT_EQ(pairs.size(), 4u) << "the row without a key is skipped";
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::optional<std::string>>{"u-2", std::nullopt}));
  EXPECT_EQ(names(local_exact(rows, "j-aa")), (Names{"a"}));
  EXPECT_EQ(names(local_prefix(rows, "s-1")), (Names{"a", "d", "a"}));
  // Row "b" is missing even here, so its Claude uuid is not among the fields a local prefix
  // searches.
  EXPECT_EQ(names(local_prefix(rows, "")), (Names{"a", "d", "a"})) << "an empty needle matches every present field";
  // Row 0 has both ids and gives "j-aa", not "s-1"; the final "s-1" comes from row 4.
  EXPECT_EQ(own_ids(rows), (Names{"j-aa", "s-10", "s-1"}))
      << "the session id stands in; a row with neither is left out";
  EXPECT_EQ(names(selector_exact(rows, "b")), (Names{"b"}));
  EXPECT_EQ(names(selector_prefix(rows, "j-")), (Names{"a"}));
}

TEST(RowSelections, DirectoriesTitlesAndNameSearch) {
  std::vector<RegistryAgent> rows = {row("a"), row("b"), row("c"), row("d")};
  rows[0].cwd = "x";
  rows[2].cwd = "y";
  rows[3].cwd = "x";
  EXPECT_EQ(distinct_cwds(rows), (Names{"x", "y"}));
  rows[1].exited = true;
  rows[1].name = "t";
  rows[2].name = "t";
  rows[3].harness_title = "t";
  // Rows 1 and 2 are both named "t" now, so a single result means that just one of them counts.
  // Row 3 has the text only as its harness title and is not chosen.
  EXPECT_EQ(names(unclaimed_title(rows, "t")), (Names{"t"}));
  rows[2].mux = MuxBinding{"main", 4};
  EXPECT_EQ(names(portal_viewer_titles(rows, "t")), (Names{"d"})) << "a pane-bound row is no portal viewer";
  std::vector<RegistryAgent> named = {row("Ärger-Worker"), row("other")};
  EXPECT_EQ(names(name_search(named, "ärger")), (Names{"Ärger-Worker"})) << "full Unicode lower case";
  EXPECT_TRUE(name_search(named, "ÄRGER").empty()) << "the needle is compared as given";
  EXPECT_EQ(known_names({row("a"), row("a"), row("b")}), (std::set<std::string>{"a", "b"}));
}

TEST(RowSelections, PanesAndAttachIds) {
  std::vector<RegistryAgent> rows = {row("a"), row("b"), row("c"), row("d")};
  rows[0].mux = MuxBinding{"main", 3};
  rows[0].exited = true;  // never pane-bound, even with the pane named
  rows[1].mux = MuxBinding{"main", 3};
  rows[2].attach_id = "ab12";
  rows[3].attach_id = "ab12";
  int asked = 0;
  const auto server = [&](const RegistryAgent& r) -> std::optional<uint64_t> {
    ++asked;
    return r.name == "c" ? std::optional<uint64_t>(3) : std::nullopt;
  };
  // Row 1 matches by its own reference; rows 2 and 3 name no pane, so both are asked, and only "c"
  // is answered with pane 3.
  EXPECT_EQ(names(pane_bound(rows, "main", 3, server)), (Names{"b", "c"}));
  EXPECT_EQ(asked, 2) << "the server is asked only when the reference does not match, never for an exited row";
  EXPECT_EQ(names(bound_to(rows, "main", 3)), (Names{"a", "b"})) << "the first bound row leads";
  EXPECT_EQ(paneless_by_attach(rows, "ab12"), &rows[2]);
  EXPECT_EQ(row_for_pane(rows, "ab12"), &rows[2]);
  EXPECT_EQ(row_for_pane(rows, "b"), nullptr) << "a pane-bound row is not a portal's";
  const Refs all = {&rows[0], &rows[1], &rows[2]};
  // One exited and one live row name the same pane, so it appears in both lists.
  EXPECT_EQ(exited_panes(all), (std::vector<MuxBinding>{{"main", 3}}));
  EXPECT_EQ(live_panes(all), (std::vector<MuxBinding>{{"main", 3}}));
}

}  // namespace
}  // namespace jiv::agents_view::selections
