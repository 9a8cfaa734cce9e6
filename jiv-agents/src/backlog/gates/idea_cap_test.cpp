/*
 * Checks the idea cap from the inside out: which rows count, which scope they fall in, what a
 * write is refused for, and how the setting and the load are read. Small builders make ideas that
 * differ in one field, and the after rows are mostly the before rows with new ideas appended.
 * Refusals are compared as complete text, so the count, the scope, the idea named and the list of
 * oldest ideas are checked together.
 */
#include "backlog/gates/idea_cap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::idea_cap {
namespace {

// An empty `created` leaves the field out, which makes an undated idea. Ideas built with the
// default share one date, so their order in a refusal falls back to the id.
Json idea(const std::string& id, const std::string& project = "p", const std::string& created = "2026-01-01") {
  Json r = {{"id", id}, {"status", "idea"}, {"project", project}, {"title", "Idea " + id}};
  if (!created.empty()) r["created_at"] = created;
  return r;
}

Json with(Json r, const std::string& key, const std::string& value) {
  r[key] = value;
  return r;
}

Json under(Json r, const std::string& parent) {
  r["parent"] = parent;
  return r;
}

// `n` dated ideas of project p, i00 oldest.
Rows ideas(int n) {
  // The two-digit padding makes text order match number order for both id and date, so the oldest
  // three are i00, i01 and i02.
  Rows out;
  for (int i = 0; i < n; ++i) out.push_back(idea(fmt::format("i{:02}", i), "p", fmt::format("2026-01-{:02}", i + 1)));
  return out;
}

// Appends without looking for an equal id, so it suits new ideas and not edits of stored ones.
Rows plus(Rows rows, std::initializer_list<Json> more) {
  for (const auto& r : more) rows.push_back(r);
  return rows;
}

// Repeats the gate's wording, so the two texts must change together. `count` includes the new
// idea, and `oldest` is the list already joined.
std::string refusal(const std::string& id, const std::string& title, const std::string& scope, int count, int cap,
                    const std::string& oldest) {
  return fmt::format(
      "idea cap: refusing to file '{0}' ('{1}') in {2}: it would hold {3} unplanned ideas and the cap is {4} "
      "(backlog.max_open_ideas). No node was minted. Fold the finding into the open node it belongs to: jiv backlog "
      "idea \"{1}\" --wave-of <node-id> --difficulty <low|medium|high>. Or put it under an epic with room: --parent "
      "<epic-id>. Or free room by closing the oldest unplanned ideas in {2}: {5}. An operator ask files with "
      "--source-kind operator_request and is not capped.",
      id, title, scope, count, cap, oldest);
}

TEST(IdeaCap, WhatCountsAsACappedIdea) {
  // The pairs around one field show where it starts to matter: an empty or null `plan_path` leaves
  // an idea capped, a filled one does not. A `source_kind` of 7 is not the operator's text, and a
  // row that is no object must be turned down without a failure.
  struct Case {
    const char* row;
    bool capped;
  } cases[] = {
      {R"({"id":"a","status":"idea"})", true},
      {R"({"id":"a","status":"ready"})", false},
      {R"({"id":"a","status":"idea","plan_path":"plans/a.md"})", false},
      {R"({"id":"a","status":"idea","plan_path":""})", true},
      {R"({"id":"a","status":"idea","plan_path":null})", true},
      {R"({"id":"a","status":"idea","type":"epic"})", false},
      {R"({"id":"a","status":"idea","type":"task"})", true},
      {R"({"id":"a","status":"idea","group_slug":"g"})", false},
      {R"({"id":"a","status":"idea","group_slug":null})", true},
      {R"({"id":"a","status":"idea","source_kind":"operator_request"})", false},
      {R"({"id":"a","status":"idea","source_kind":"agent"})", true},
      {R"({"id":"a","status":"idea","source_kind":7})", true},
      {R"(["not","a","row"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_idea(Json::parse(c.row)), c.capped) << c.row;
}

TEST(IdeaCap, TheScopeIsTheNearestEpicElseTheProject) {
  // One epic with a task under it, so an idea below t needs two links to reach E. The loop1 and
  // loop2 rows name each other as parent and have no epic to find.
  Rows rows = {Json::parse(R"({"id":"E","type":"epic"})"), Json::parse(R"({"id":"t","parent":"E"})"),
               Json::parse(R"({"id":"loop1","parent":"loop2"})"), Json::parse(R"({"id":"loop2","parent":"loop1"})")};
  auto index = graph_store::index_by_id(rows);
  EXPECT_EQ(scope_for(under(idea("x", "p"), "t"), index), "epic:E");
  EXPECT_EQ(scope_for(under(idea("x", "p"), "E"), index), "epic:E");
  EXPECT_EQ(scope_for(under(idea("x", "p"), "gone"), index), "project:p");
  // The climb has to end by its link limit here and then fall back to the project.
  EXPECT_EQ(scope_for(under(idea("x", "p"), "loop1"), index), "project:p");
  // A project that is not text gives an empty name, not an error.
  EXPECT_EQ(scope_for(Json::parse(R"({"id":"x","project":5})"), index), "project:");
  // With an empty index the parent cannot be looked up, so the idea counts in its project although
  // t lies under an epic.
  EXPECT_EQ(scope_for(under(idea("x", "p"), "t"), {}), "project:p");
}

TEST(IdeaCap, EdgeCases) {
  Json epic = Json::parse(R"({"id":"E","type":"epic","status":"in_progress","project":"p"})");
  Json task = Json::parse(R"({"id":"t","parent":"E","status":"ready","project":"p"})");
  // The ideas e0 and e1 hang below the task, so they fill the scope of E at a cap of 2 while
  // project p holds none. That is why the same new idea is refused under t and passes in the
  // project.
  Rows epic_full = {epic, task};
  for (int i = 0; i < 2; ++i) epic_full.push_back(under(idea(fmt::format("e{}", i), "p"), "t"));
  Json quoted = idea("new", "p");
  // The words before the run of q take 9 characters with their quotes and spaces, so a cut at 80
  // leaves 71 of the 90.
  quoted["title"] = "say \"hi\" " + std::string(90, 'q');
  // Listed last in its case although it comes first in the rows, because a missing date sorts
  // after any real one.
  Json undated = idea("i-undated", "p", "");
  // An empty `refusal` means the write passes. With both scopes over the cap, z-new is named
  // although a-new has the lower id, since epic:E sorts before project:p and the scope is chosen
  // first. Where zz and aa are both new, the count of 4 covers two old ideas and both new ones,
  // and aa is named by id.
  struct Case {
    const char* name;
    Rows before, after;
    std::optional<std::uint64_t> cap;
    std::optional<std::string> refusal;
  } cases[] = {
      {"the 26th idea under the default cap", ideas(25), plus(ideas(25), {idea("new", "p", "2026-12-01")}), kDefaultCap,
       refusal("new", "Idea new", "project:p", 26, 25, "i00, i01, i02")},
      {"the 25th passes", ideas(24), plus(ideas(24), {idea("new")}), kDefaultCap, std::nullopt},
      {"no cap refuses nothing", ideas(25), plus(ideas(25), {idea("new")}), std::nullopt, std::nullopt},
      {"an idea under a task counts in its epic", epic_full, plus(epic_full, {under(idea("new", "p"), "t")}), 2,
       refusal("new", "Idea new", "epic:E", 3, 2, "e0, e1, new")},
      {"the same idea in its project has room", epic_full, plus(epic_full, {idea("new", "p")}), 2, std::nullopt},
      {"an operator ask is not capped", ideas(3),
       plus(ideas(3), {with(idea("new"), "source_kind", "operator_request"), with(idea("new2"), "plan_path", "x.md")}),
       3, std::nullopt},
      {"re-saving an idea in a scope over its cap passes", ideas(5),
       [] {
         // Five ideas stand over a cap of 3, but the changed one keeps its id, so the scope gains
         // nothing new and is not judged.
         Rows r = ideas(5);
         r[2]["title"] = "Changed";
         return r;
       }(),
       3, std::nullopt},
      {"existing excess does not block a new idea elsewhere", ideas(5), plus(ideas(5), {idea("new", "q")}), 3,
       std::nullopt},
      {"of two full scopes the first in byte order refuses", plus(epic_full, {idea("p1", "p"), idea("p2", "p")}),
       plus(plus(epic_full, {idea("p1", "p"), idea("p2", "p")}), {idea("a-new", "p"), under(idea("z-new", "p"), "t")}),
       2, refusal("z-new", "Idea z-new", "epic:E", 3, 2, "e0, e1, z-new")},
      {"the new idea named is the first by id", ideas(2), plus(ideas(2), {idea("zz"), idea("aa")}), 2,
       refusal("aa", "Idea aa", "project:p", 4, 2, "aa, i00, zz")},
      {"an undated idea lists after every dated one", {undated, idea("i-b", "p", "2026-03-01")},
       {undated, idea("i-b", "p", "2026-03-01"), idea("i-a", "p", "2026-03-01")}, 2,
       refusal("i-a", "Idea i-a", "project:p", 3, 2, "i-a, i-b, i-undated")},
      {"a long title is cut at eighty characters, its quotes kept", ideas(1), plus(ideas(1), {quoted}), 1,
       refusal("new", "say \"hi\" " + std::string(71, 'q'), "project:p", 2, 1, "i00, new")},
      {"no rows before: every idea is new", {}, ideas(3), 2, refusal("i00", "Idea i00", "project:p", 3, 2, "i00, i01, i02")},
  };
  for (const auto& c : cases) EXPECT_EQ(enforce(c.before, c.after, c.cap), c.refusal) << c.name;
  // An oldest idea without an id is left out of the list.
  Rows anonymous = {Json::parse(R"({"status":"idea","project":"p","created_at":"2025"})"), idea("i1")};
  // The row without an id is the oldest and still counts, which makes 3 against a cap of 2. It
  // takes one of the three places in the list, so two ids are left.
  EXPECT_EQ(enforce(anonymous, plus(anonymous, {idea("new")}), 2),
            refusal("new", "Idea new", "project:p", 3, 2, "i1, new"));
}

TEST(IdeaCap, TheCapSettingAndItsSource) {
  namespace fs = std::filesystem;
  using Cap = std::pair<std::optional<std::uint64_t>, std::string>;
  struct Case {
    // The raw TOML value, or null for no config file. Zero means no cap, while a negative, quoted
    // or fractional value falls back to 25.
    const char* setting;
    Cap cap;
  } cases[] = {{nullptr, {25, "default"}}, {"0", {std::nullopt, "off"}}, {"7", {7, "config"}},
               {"-1", {25, "default"}},    {"\"7\"", {25, "default"}},  {"2.5", {25, "default"}}};
  int n = 0;
  for (const auto& c : cases) {
    // Separate directories keep a case from reading the config of the one before it.
    fs::path dir = testing::tree() / std::to_string(n++);
    fs::create_directories(dir);
    if (c.setting) testing::write_file(dir / "config.toml", std::string("[backlog]\nmax_open_ideas = ") + c.setting + "\n");
    EXPECT_EQ(configured_cap(dir / "graph.json"), c.cap) << (c.setting ? c.setting : "absent");
  }
}

TEST(IdeaCap, TheLoadListsScopesMostIdeasFirst) {
  Json epic = Json::parse(R"({"id":"E","type":"epic","project":"p"})");
  // The epic row and the ready row are no ideas, so neither adds to a scope and project z does not
  // appear. The scopes epic:E and project:a tie at two ideas and come out in scope order.
  Rows rows = {epic, under(idea("e1", "p"), "E"), under(idea("e2", "p"), "E"), idea("b1", "b"), idea("a1", "a"),
               idea("a2", "a"), Json::parse(R"({"id":"r","status":"ready","project":"z"})")};
  Json got = Json::array();
  for (const auto& l : idea_load(rows, 2)) got.push_back(l.to_json());
  EXPECT_EQ(got.dump(), R"([{"scope":"epic:E","open_ideas":2,"full":true},{"scope":"project:a","open_ideas":2,"full":true},)"
                        R"({"scope":"project:b","open_ideas":1,"full":false}])");
  // Without a cap no scope is full, however many ideas it holds.
  for (const auto& l : idea_load(rows, std::nullopt)) EXPECT_FALSE(l.full) << l.scope;
}

TEST(IdeaCap, OnlyANewCappedIdeaAmongTheMovedRowsCanTrip) {
  // The stored twin of a makes its retitling an edit. A row b has no twin, so it trips the check
  // when it is a capped idea, and not when it is ready or an operator request.
  Rows twins = {idea("a")};
  EXPECT_FALSE(moved_rows_can_trip(twins, {with(idea("a"), "title", "x")}));
  EXPECT_TRUE(moved_rows_can_trip(twins, {idea("b")}));
  EXPECT_FALSE(moved_rows_can_trip(twins, {Json::parse(R"({"id":"b","status":"ready"})")}));
  EXPECT_FALSE(moved_rows_can_trip({}, {with(idea("b"), "source_kind", "operator_request")}));
}

}  // namespace
}  // namespace jiv::backlog::idea_cap
