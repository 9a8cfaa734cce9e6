/*
 * Checks the column rules, the project fallback and the plain-text conversion with tables of small
 * JSON literals. Each literal is parsed and passed to one function, and the literal is printed on
 * failure to identify the case. The column cases share one set of epics, priorities and index, so
 * a row's id or parent selects which of these applies.
 */
#include "backlog/projections/projections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::projections {
namespace {

using json_text::Json;

// Many rows satisfy two rules at once, and the expected column shows which comes first: a roadmap
// item marked done stays hidden, and a completed row that is also deferred is Done.
TEST(KanbanColumn, FirstMatchWins) {
  struct Case {
    const char* row;
    std::optional<std::string> column;
  };
  const std::vector<Case> cases = {
      {R"({"id":"r","type":"roadmap","status":"done"})", std::nullopt},
      {R"({"id":"a","completed_at":"2026-01-01","status":"deferred"})", "Done"},
      {R"({"id":"a","completed_at":"","status":"done"})", "Done"},
      {R"({"id":"a","completed_at":"","status":"ready","priority":"p3"})", "Later"},
      {R"({"id":"a","completed_at":0,"priority":"p1"})", "Now"},
      {R"({"id":"a","completed_at":true})", "Done"},
      {R"({"id":"a","status":"superseded"})", std::nullopt},
      {R"({"id":"a","status":"deferred"})", std::nullopt},
      {R"({"id":"a","status":"Done"})", "Next"},
      {R"({"id":"a","status":"claimed","priority":"p1"})", "Now"},
      {R"({"id":"a","status":"in_progress"})", "In Progress"},
      {R"({"id":"ep","queued_at":"t"})", "In Progress"},  // an in-progress epic, though queued
      {R"({"id":"a","queued_at":"t","priority":"p0"})", "Triage"},
      {R"({"id":"mapped","priority":"p0"})", "Later"},  // the effective priority decides
      {R"({"id":"a","priority":"P1"})", "Next"},
      {R"({"id":"a","priority":"urgent"})", "Next"},
      {R"({"id":"c3","parent":"e1","priority":"p3"})", "Now"},  // under a live p1 epic
      {R"({"id":"c0","parent":"e3","priority":"p0"})", "Now"},
  };
  // One epic is stronger and one weaker than its child, so both directions are covered: c3 rises
  // from p3 to p1, and c0 keeps its p0 under the p3 epic.
  backlog_ready::RowIndex index;
  index["e1"] = Json::parse(R"({"id":"e1","type":"epic","priority":"p1","status":"ready"})");
  index["e3"] = Json::parse(R"({"id":"e3","type":"epic","priority":"p3","status":"ready"})");
  const backlog_ready::IdSet progress;
  for (const auto& c : cases) {
    const Json row = Json::parse(c.row);
    // Row "mapped" says p0 itself, but the map says p3, so it must come out as Later.
    EXPECT_EQ(kanban_column(row, {"ep"}, {{"mapped", "p3"}}, index, progress), c.column) << c.row;
  }
}

// Surrounding blanks survive in a real name, while a blank, empty, missing or non-string project
// falls back.
TEST(ProjectKey, BlanksOnlyDecideEmptiness) {
  EXPECT_EQ(project_key(Json::parse(R"({"project":"  core  "})")), "  core  ");
  for (const char* row : {R"({"project":"   "})", R"({"project":7})", R"({"project":null})", R"({})", R"({"project":""})"})
    EXPECT_EQ(project_key(Json::parse(row)), "(unscoped)") << row;
}

TEST(PyStr, PlainText) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The last case parses its escapes first: the accented letter comes out as two UTF-8 bytes and
  // 0x7f as a raw byte, but the tab is escaped again. The number 2.0 must keep its ".0".
  const std::vector<Case> cases = {
      {"null", "None"},  {"false", "False"},       {"true", "True"},
      {R"("a \"q\"")", "a \"q\""}, {"1.5", "1.5"},      {"2.0", "2.0"},
      {"30", "30"},      {R"({"a":1})", R"({"a":1})"}, {R"([1,"\u00e9","\u007f\t"])", "[1,\"\xc3\xa9\",\"\x7f\\t\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(Json::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace jiv::backlog::projections
