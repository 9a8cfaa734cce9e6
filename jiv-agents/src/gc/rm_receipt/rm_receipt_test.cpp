/*
 * Pins the exact wording of the removal line, the claims tail and the stop tail. Each test is a
 * table that pairs a JSON answer with the full expected text, so a change of punctuation or order
 * also fails. Many rows feed missing or wrongly typed members, which must lead to a fallback word
 * or to silence.
 */
#include "gc/rm_receipt/rm_receipt.h"

#include <gtest/gtest.h>

namespace jiv::rm_receipt {
namespace {

using json_text::Json;

// The parse result is dereferenced unchecked, so each table entry must be valid JSON.
Json answer(const char* text) { return *json_text::parse(text); }

TEST(RmReceipt, EachSurfaceAndSurvivorIsNamed) {
  // Some rows turn on types, not values: harness_removed as "yes" is no boolean and counts as
  // unverified, and pane_id -1 prints as unknown. In the row with the resume handle the session id
  // is empty, so "ab12" from the row id is used. The row with a worktree and a failed event record
  // fixes the order of the notes, and the last row shows the claims following the resume command
  // on its line.
  struct Case {
    const char* what;
    const char* answer;
    std::string line;
  } cases[] = {
      {"only the registry row", R"({"harness":""})", "removed: w1"},
      {"a null pane member is no pane step", R"({"pane_removed":null})", "removed: w1"},
      {"the pane already absent", R"({"pane_removed":false,"pane_reason":"pane 3 already absent"})",
       "removed: w1 (jiv; mux pane already absent)"},
      {"a surviving pane", R"({"pane_removed":false,"pane_reason":"kill refused","pane_session":"s","pane_id":3})",
       "removed: w1 (jiv only; mux pane s:3 survives: kill refused)"},
      {"a surviving pane of unknown place", R"({"pane_removed":false,"pane_reason":"x","pane_id":-1})",
       "removed: w1 (jiv only; mux pane unknown:unknown survives: x)"},
      {"a removed pane with its note", R"({"pane_removed":true,"pane_reason":"pane process ended by pid"})",
       "removed: w1 (jiv + mux; pane process ended by pid)"},
      {"an unverified Claude side", R"({"harness":"claude"})",
       "removed: w1 (jiv only; claude list unreadable, harness side unverified)"},
      {"an unverified other side with its reason", R"({"harness":"codex","harness_removed":"yes","harness_reason":"index busy"})",
       "removed: w1 (jiv only; codex side unverified: index busy)"},
      {"an unverified other side without a reason is silent", R"({"harness":"codex"})", "removed: w1"},
      {"a harness row already absent", R"({"harness":"codex","harness_removed":false,"harness_reason":"row already absent"})",
       "removed: w1 (jiv; codex row already absent)"},
      {"a surviving harness row", R"({"harness":"claude","harness_removed":false,"harness_reason":"rm exited 1"})",
       "removed: w1 (jiv only; claude row unknown survives: rm exited 1)"},
      {"a removed harness row with its resume handle",
       R"({"harness":"claude","harness_removed":true,"harness_row_id":"ab12","harness_session_id":"","pane_removed":true})",
       "removed: w1 (jiv + claude + mux)\nthe claude session record was the resume handle; the transcript stays on "
       "disk.\nreverse it with: jiv agents adopt ab12 --cross-project"},
      {"an unknown session has no resume note", R"({"harness":"codex","harness_removed":true})",
       "removed: w1 (jiv + codex)"},
      {"the event not journaled", R"({"event_written":false})", "removed: w1 (jiv; event record not written: unknown error)"},
      {"a removed worktree, measured and not",
       R"({"worktree_outcome":"removed","reclaimed_bytes":4096,"event_written":false,"event_reason":"disk full"})",
       "removed: w1 (jiv; event record not written: disk full; WARNING: worktree removed by guarded cleanup "
       "(reclaimed_bytes=4096))"},
      {"an unmeasured worktree", R"({"worktree_outcome":"removed"})",
       "removed: w1 (jiv; WARNING: worktree removed by guarded cleanup (reclaimed_bytes=unmeasured))"},
      {"claims on the short form", R"({"claims":{"released":["a","b"],"kept":[]}})", "removed: w1; released 2 claim(s)"},
      {"claims after the resume note",
       R"({"harness":"codex","harness_removed":true,"harness_session_id":"s-1","claims":{"released":[],"kept":[{"key":"k1","observed":"held by w2"}]}})",
       "removed: w1 (jiv + codex)\nthe codex session record was the resume handle; the transcript stays on disk.\n"
       "reverse it with: jiv agents adopt s-1 --cross-project; released 0 claim(s); kept k1 (held by w2)"},
  };
  // The row's description is printed on a mismatch, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(receipt("w1", answer(c.answer)), c.line) << c.what;
}

TEST(RmReceipt, TheClaimsSuffix) {
  // The first four rows must stay empty: no claims, two empty lists, a missing kept list, and a
  // kept value that is an object. The last row has kept entries without usable members, such as a
  // numeric key and a bare 5, which still appear, as "? (unknown)".
  struct Case {
    const char* answer;
    std::string suffix;
  } cases[] = {
      {R"({})", ""},
      {R"({"claims":{"released":[],"kept":[]}})", ""},
      {R"({"claims":{"released":["a"]}})", ""},
      {R"({"claims":{"released":["a"],"kept":{}}})", ""},
      {R"({"claims":{"released":[],"kept":[{"key":"k","observed":"o"},{"key":7},5]}})",
       "; released 0 claim(s); kept k (o); kept ? (unknown); kept ? (unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(claims_release_suffix(answer(c.answer)), c.suffix) << c.answer;
}

TEST(RmReceipt, TheStopSuffix) {
  // From [12,-3,"7",1.5,40] only 12 and 40 are printed. The phrase vanishes when no usable pid is
  // left, when the stop went by socket, or when pids is not an array. The last row fixes the
  // order: pids first, then claims.
  struct Case {
    const char* answer;
    std::string suffix;
  } cases[] = {
      {R"({"stopped_by":"pid","pids":[12,-3,"7",1.5,40]})", " (ended pid 12, 40 after the stop ask)"},
      {R"({"stopped_by":"pid","pids":["7",1.5]})", ""},
      {R"({"stopped_by":"socket","pids":[12]})", ""},
      {R"({"stopped_by":"pid","pids":12})", ""},
      {R"({"stopped_by":"pid","pids":[9],"claims":{"released":["a"],"kept":[]}})",
       " (ended pid 9 after the stop ask); released 1 claim(s)"},
  };
  // The answer text itself labels a failing row, as these rows have no description.
  for (const auto& c : cases) EXPECT_EQ(stop_receipt_suffix(answer(c.answer)), c.suffix) << c.answer;
}

}  // namespace
}  // namespace jiv::rm_receipt
