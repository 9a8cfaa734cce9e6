/*
 * Checks the strict readers of the needs listings and the filters over the held questions.
 * Accepted documents show what the fields read as, which keys may be left out and that unknown
 * ones are passed over. Refused documents carry one fault apiece, so a failure points to a single
 * rule. The filter cases build items by hand or send a document through parse_questions, which
 * applies the kind and state rule as well.
 */
#include "mux/questions/records.h"

#include <gtest/gtest.h>

#include <string>

#include "mux/questions/doors.h"

using namespace jiv::needs_overlay;

namespace {

TEST(QuestionRecords, ItemsAloneReadAsAnEmptyFold) {
  // The shortest document the reader accepts, as `items` is its only required key.
  const auto r = read_questions_response(R"({"items": []})");
  ASSERT_TRUE(r);
  const auto fold = fold_of(*r);
  EXPECT_TRUE(fold.items.empty());
  EXPECT_TRUE(fold.answered.empty());
  EXPECT_EQ(fold.as_of, std::nullopt);
}

TEST(QuestionRecords, EveryFieldIsReadAndUnknownKeysAreSkippedAtEveryDepth) {
  // The unknown keys `x`, `y`, `z` and `sources` sit in the item, the asker, the option and the
  // top level. The option's `n` is 2^32 - 1 and `as_of` is 2^64 - 1, the largest values their
  // fields can hold.
  const auto r = read_questions_response(R"({
    "items": [{"id": "q-1", "kind": "question", "title": "T", "body": "B", "x": {"deep": [1]},
      "asker": {"handle": "ada", "session_id": "s1", "harness": "codex", "live": false, "reach": "pane", "y": 1},
      "node": "n-1", "blocks": ["a"], "created_at": "2026-01-01T00:00:00Z", "priority": "p1", "ready": true,
      "missing": ["m"], "state": "open", "settled": false,
      "options": [{"n": 4294967295, "text": "one", "next": "go", "pros": ["p"], "cons": ["c"], "z": null}],
      "blocked_because": "bb", "options_rationale": "or", "recommendation": {"option": 1, "why": "w", "downside": "d"},
      "unknowns": "u", "reversible": "costly", "cost_if_wrong": "cw", "meanwhile": "mw", "class": "k"}],
    "answered": [{"id": "q-2", "title": "t2", "asker": "bo", "answer": "yes", "rung": "r", "outcome": "o", "at": "now"}],
    "as_of": 18446744073709551615, "sources": [1]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->items.size(), 1u);
  const auto& q = r->items[0];
  EXPECT_EQ(q.id, "q-1");
  EXPECT_EQ(q.body, "B");
  ASSERT_TRUE(q.asker);
  EXPECT_EQ(q.asker->handle, "ada");
  // An absent `live` would not equal false, so this also proves that the value was set.
  EXPECT_EQ(q.asker->live, false);
  EXPECT_EQ(q.asker->reach, "pane");
  EXPECT_TRUE(q.ready);
  ASSERT_EQ(q.options.size(), 1u);
  EXPECT_EQ(q.options[0].n, 4294967295u);
  EXPECT_EQ(q.options[0].next, "go");
  EXPECT_EQ(q.options[0].cons, std::vector<std::string>{"c"});
  ASSERT_TRUE(q.recommendation);
  EXPECT_EQ(q.recommendation->downside, "d");
  EXPECT_EQ(q.klass, "k");
  EXPECT_EQ(q.cost_if_wrong, "cw");
  ASSERT_EQ(r->answered.size(), 1u);
  EXPECT_EQ(r->answered[0].asker, "bo");
  EXPECT_EQ(r->as_of, 18446744073709551615u);
  // A copy is deep: changing it leaves the original as read.
  auto copy = q;
  copy.options[0].pros.push_back("more");
  copy.asker->handle = "eve";
  EXPECT_EQ(q.options[0].pros.size(), 1u);
  EXPECT_EQ(q.asker->handle, "ada");
}

TEST(QuestionRecords, NullReadsAsAbsentOnlyForOptionalFields) {
  // Neither item has an id, kind or state, and both are still read, as an item has no required
  // key. Inside an asker, `handle` is given because there it is required.
  const auto r = read_questions_response(R"({"items": [{"asker": null, "body": null}, {"asker": {"handle": "h", "live": null}}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->items[0].asker, std::nullopt);
  EXPECT_EQ(r->items[0].body, std::nullopt);
  EXPECT_EQ(r->items[1].asker->live, std::nullopt);
}

TEST(QuestionRecords, OneBadRecordMakesTheWholeDocumentUnreadable) {
  // One fault is enough to lose everything, even where the rest of the document is in order.
  // 4294967296 is 2^32, one more than `n` can hold, and 1.0 fails by its form although its value
  // is whole.
  for (const char* text : {
           R"({"answered": []})",                                              // no items
           R"({"items": [{"options": [{"text": "no n"}]}]})",                  // option without n
           R"({"items": [{"options": [{"n": 1}]}]})",                          // option without text
           R"({"items": [{"recommendation": {"why": "w"}}]})",                 // recommendation without option
           R"({"items": [{"asker": {"session_id": "s"}}]})",                   // asker without handle
           R"({"items": [], "answered": [{"title": "no id"}]})",              // answered without id
           R"({"items": [{"title": null}]})",                                  // null for a defaulted text
           R"({"items": [{"ready": "true"}]})",                                // wrong type
           R"({"items": [{"options": [{"n": 4294967296, "text": "t"}]}]})",  // over 32 bits
           R"({"items": [{"options": [{"n": -1, "text": "t"}]}]})",          // negative
           R"({"items": [{"options": [{"n": 1.0, "text": "t"}]}]})",         // a fraction's form
           R"({"items": [{"id": "a", "id": "b"}]})",                           // a key twice
           R"({"items": []} trailing)",                                        // more than one document
           R"([])",                                                            // not an object
       })
    EXPECT_FALSE(read_questions_response(text)) << text;
  // White space may follow the document, unlike the stray word in the list above.
  EXPECT_TRUE(read_questions_response("{\"items\": []}\n  \t"));
}

TEST(QuestionRecords, KeepQuestionTakesExactKindsAndStates) {
  // Kind and state must both match, letter for letter: a capital in `Question` or a state such as
  // `closed` is enough to drop an item.
  struct Case {
    const char* kind;
    const char* state;
    bool kept;
  } cases[] = {{"pin", "answered", true}, {"question", "open", true},  {"Question", "open", false},
               {"question", "closed", false}, {"pin", "dismissed", false}, {"note", "open", false},
               {"", "", false}};
  for (const auto& c : cases) {
    QuestionItem q;
    q.kind = c.kind;
    q.state = c.state;
    EXPECT_EQ(keep_question(q), c.kept) << c.kind << "/" << c.state;
  }
  // The empty object is readable but has no kind, so it is filtered out and not a fault; the note
  // goes the same way. `a` and `b` stay in their order, and the answered entry passes through
  // although it has only an id.
  const auto fold = parse_questions(
      R"({"items": [{"id": "a", "kind": "pin", "state": "answered"}, {}, {"id": "b", "kind": "question", "state": "open"},)"
      R"( {"id": "c", "kind": "note", "state": "open"}], "answered": [{"id": "z"}], "as_of": 7})");
  ASSERT_TRUE(fold);
  ASSERT_EQ(fold->items.size(), 2u);
  EXPECT_EQ(fold->items[0].id, "a");
  EXPECT_EQ(fold->items[1].id, "b");
  EXPECT_EQ(fold->answered.size(), 1u);
  EXPECT_EQ(fold->as_of, 7u);
}

TEST(QuestionRecords, ASettledOpenItemIsSettledAndNotOpen) {
  QuestionsFold fold;
  // The three items are open, open but settled, and answered and settled. The middle one decides
  // the test: it must show up in the settled list alone.
  fold.items.resize(3);
  fold.items[0].id = "open";
  fold.items[0].state = "open";
  fold.items[1].id = "settled-open";
  fold.items[1].state = "open";
  fold.items[1].settled = true;
  fold.items[2].id = "settled-answered";
  fold.items[2].state = "answered";
  fold.items[2].settled = true;
  // The results point into `fold`, so it has to stay unchanged until the last check on them.
  const auto open = open_questions(&fold);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->id, "open");
  const auto settled = settled_questions(&fold);
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0]->id, "settled-open");
  EXPECT_EQ(settled[1]->id, "settled-answered");
  // A null fold stands for no listing held yet and must give empty lists.
  EXPECT_TRUE(open_questions(nullptr).empty());
  EXPECT_TRUE(settled_questions(nullptr).empty());
}

TEST(FoldRecords, KindAndSessionAreRequiredAndTheRestDefaults) {
  // Only the two required keys and one unknown key are given, so the checks below see the
  // defaults.
  const auto ok = read_fold_items(R"([{"kind": "budget_stop", "session_id": "s", "other": 1}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].ts, "");
  EXPECT_EQ((*ok)[0].evidence, "");
  EXPECT_FALSE((*ok)[0].live);
  // An empty array is a good document with no needs, not an unreadable one; the dereference relies
  // on that.
  EXPECT_TRUE(read_fold_items("[]")->empty());
  // The first record is complete and the second lacks `kind`; the good one must not come back
  // alone.
  EXPECT_FALSE(read_fold_items(R"([{"kind": "k", "session_id": "s"}, {"session_id": "s"}])"));
  EXPECT_FALSE(read_fold_items(R"([{"kind": "k"}])"));
  // A single record without the array around it is refused too.
  EXPECT_FALSE(read_fold_items(R"({"kind": "k", "session_id": "s"})"));
}

TEST(MineRecords, NumberTextAndDoneAreRequired) {
  // A null `node` is allowed and `x` is skipped; only the three keys of the test's name are
  // needed.
  const auto ok = read_mine_response(R"({"mine": [{"n": 3, "text": "t", "done": false, "node": null, "x": 1}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->mine.size(), 1u);
  EXPECT_EQ(ok->mine[0].n, 3u);
  // The first three documents leave out one required key each, and the last lacks `mine` itself.
  for (const char* text : {R"({"mine": [{"text": "t", "done": false}]})", R"({"mine": [{"n": 1, "done": false}]})",
                           R"({"mine": [{"n": 1, "text": "t"}]})", R"({})"})
    EXPECT_FALSE(read_mine_response(text)) << text;
}

}  // namespace
