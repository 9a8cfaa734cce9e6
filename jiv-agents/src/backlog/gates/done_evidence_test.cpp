/*
 * Runs the done-evidence gate on small sets of rows from before and after a write, and compares
 * its whole answer: nothing for a pass, the exact refusal text otherwise. The first table keeps
 * one node going from open to closed and varies the members the closed row carries. The second
 * varies the row sets themselves, to pin which closes are judged at all.
 */
#include "backlog/gates/done_evidence.h"

#include <gtest/gtest.h>

namespace jiv::backlog::done_evidence {
namespace {

// Must match the format string in `enforce` character for character, with the id in all three
// places, so a wording change there has to be repeated here.
std::string refusal(const std::string& id) {
  return "refused: " + id +
         " would close done with no record of why. It carries no pr_number, pr_url or additional_prs, no "
         "completion_note and no artifact_url. Nothing was written. Close it with one of: jiv backlog done " +
         id + " --pr-number <n>, --note \"<why it is done>\", or --link <artifact url>. To stamp the note before a "
              "bare close, use the native door: jiv-agents backlog update " +
         id + " --completion-note \"<why>\".";
}

Json open_row(const std::string& id) { return Json{{"id", id}, {"title", "Node " + id}}; }

// The row closed, with the given members added.
Json closed(const std::string& id, const char* extra = "{}") {
  Json r = open_row(id);
  r["completed_at"] = "2026-02-02T00:00:00Z";
  // `update` overwrites members of the same name, and it throws unless `extra` parses to a JSON
  // object.
  r.update(Json::parse(extra));
  return r;
}

TEST(DoneEvidence, WhatCountsAsEvidence) {
  struct Case {
    const char* extra;
    bool passes;
  } cases[] = {
      {"{}", false},
      {R"({"completion_note":"   "})", false},
      {R"({"completion_note":"\u00a0\u2003"})", false},
      {R"({"completion_note":"merged by hand"})", true},
      {R"({"pr_number":0})", true},
      {R"({"pr_number":12})", true},
      {R"({"pr_number":-3})", false},
      {R"({"pr_number":"12"})", false},
      {R"({"pr_number":12.0})", false},
      {R"({"pr_url":" "})", false},
      {R"({"pr_url":"https://example.test/pr/1"})", true},
      {R"({"additional_prs":[]})", false},
      {R"({"additional_prs":[{}]})", true},
      {R"({"additional_prs":{"a":1}})", false},
      {R"({"artifact_url":"https://example.test/a"})", true},
      {R"({"artifact_url":""})", false},
      {R"({"retired":"folded into ab-2"})", true},
      {R"({"retired":" "})", false},
      {R"({"completion_note":7})", false},
  };
  for (const auto& c : cases) {
    // The before row must hold the same id, still open: with no before rows `enforce` returns
    // early and the refusal cases would pass.
    Rows before = {open_row("n-1")}, after = {closed("n-1", c.extra)};
    EXPECT_EQ(enforce(before, after), c.passes ? std::nullopt : std::optional(refusal("n-1"))) << c.extra;
  }
  EXPECT_TRUE(has_pr_ref(closed("n", R"({"pr_number":0})")));
  // A note satisfies `enforce` but is no pull-request reference.
  EXPECT_FALSE(has_pr_ref(closed("n", R"({"completion_note":"x"})")));
}

TEST(DoneEvidence, WhichClosesAreJudged) {
  Json was_null = open_row("n-1");
  was_null["completed_at"] = nullptr;
  Json false_close = open_row("n-1");
  // Only null or a missing member means open, so false reads as completed.
  false_close["completed_at"] = false;
  Json done_note = closed("n-1", R"({"completion_note":"done"})");
  // With two before rows of n-1, open then closed, the second overwrites the first's entry, so n-1
  // counts as already completed and passes.
  struct Case {
    const char* name;
    Rows before, after;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a node new in the write passes", {open_row("n-0")}, {open_row("n-0"), closed("n-1")}, std::nullopt},
      {"no before rows pass every row", {}, {closed("n-1"), closed("n-2")}, std::nullopt},
      {"a node done before keeps passing when its note goes", {done_note}, {closed("n-1")}, std::nullopt},
      {"a null completed_at before is open", {was_null}, {closed("n-1")}, refusal("n-1")},
      {"completed_at false counts as completed", {open_row("n-1")}, {false_close}, refusal("n-1")},
      {"the first of two offenders is named",
       {open_row("n-1"), open_row("n-2"), open_row("n-3")},
       {open_row("n-1"), closed("n-3"), closed("n-2")},
       refusal("n-3")},
      {"an open row stays open", {open_row("n-1")}, {open_row("n-1")}, std::nullopt},
      {"the later of two before rows of one id decides",
       {open_row("n-1"), closed("n-1")},
       {closed("n-1")},
       std::nullopt},
      {"a row without a text id is skipped", {Json{{"id", 1}}}, {Json{{"id", 1}, {"completed_at", "x"}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enforce(c.before, c.after), c.refusal) << c.name;
}

}  // namespace
}  // namespace jiv::backlog::done_evidence
