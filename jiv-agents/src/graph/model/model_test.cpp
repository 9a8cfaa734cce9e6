/*
 * Holds the node codec to exact behaviour by decoding small JSON rows, encoding them again and
 * comparing the result, mostly as compact text. Because `Json` keeps member order, a text
 * comparison checks key order as well as values. Most cases start from one row that decodes,
 * change a key or two, and pass it to a helper that yields either the error text or the re-encoded
 * row. Later tests compare the copying and moving overloads with each other, and call the field
 * readers and `apply_residual` directly. The tests share no state, so they can run in any order.
 */
#include "graph/model/model.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"

namespace jiv::backlog::model {
namespace {

Json J(std::string_view text) { return Json::parse(text); }
std::string dump(const Json& v) { return json_text::compact_dumps(v, false); }

// Holds just the keys these tests need for a clean decode. They are not in the encoder's order
// (`type` precedes `status` here), so a round trip of even this row changes its text.
Json base_row() {
  return J(R"({"id":"ab-1234","slug":"s","title":"T","type":"task","status":"ready","priority":"p2"})");
}

// Takes the row by value, so the caller's row stays as it was and calls can be nested. An existing
// key is overwritten in place and a new one goes to the end. Passing `nullptr` stores a JSON null
// and does not remove the key; cases that need a key gone call `erase` instead.
Json with(Json row, std::string_view key, Json value) {
  row[std::string(key)] = std::move(value);
  return row;
}

// Returns a marker on success, so a row that decodes when it should fail shows up as a readable
// text mismatch and its missing error is never read.
std::string decode_error(const Json& row) {
  auto n = Node::from_json(row);
  return n ? std::string("<ok>") : n.error().message();
}

// A failed decode is recorded as a test failure and a null value is returned, so the result is
// never dereferenced while it holds an error.
Json roundtrip(const Json& row) {
  auto n = Node::from_json(row);
  EXPECT_OK(n);
  return n ? n->to_json() : Json();
}

// Several words may read as one value but only one is written: "high" comes back as "p1", so an
// encoded row does not show which spelling it was read from.
TEST(Words, StatusAndPriority) {
  EXPECT_EQ(Status::parse("claimed")->word(), "in_progress");
  EXPECT_EQ(Status::parse("claimed").value(), Status::parse("in_progress").value());
  EXPECT_EQ(Priority::parse("high")->word(), "p1");
  EXPECT_EQ(Priority::parse("medium")->word(), "p2");
  EXPECT_EQ(Priority::parse("low")->word(), "p3");
  // Words are neither trimmed nor case-folded, and the empty word is an error, not a request for
  // the default priority.
  for (auto w : {"P1", "HIGH", "", " p1", "urgent"}) EXPECT_FALSE(Priority::parse(w)) << w;
  EXPECT_EQ(Status::parse("In_Progress").error().message(), "unknown status \"In_Progress\"");
  EXPECT_EQ(Status::parse("").error().message(), "unknown status \"\"");
  // The offending word is escaped inside the message, so a quote in the input cannot be mistaken
  // for the closing quote.
  EXPECT_EQ(Status::parse("do\"ne").error().message(), "unknown status \"do\\\"ne\"");
  EXPECT_EQ(Priority::parse("P1").error().message(), "unknown priority \"P1\"");
}

TEST(Decode, Errors) {
  struct Case {
    Json row;
    std::string message;
  };
  // The texts are compared whole, so any rewording in the decoder must be matched here. A fixes_pr
  // of 12.0 is refused although its value is whole, because the JSON type decides.
  // 18446744073709551615 is refused because a signed 64-bit integer ends at 9223372036854775807.
  // Both number messages stop at "not an integer", while a string in the same place is quoted
  // after it.
  const Case cases[] = {
      {J("[1,2]"), "row is not an object: [1,2]"},
      {[] {
         Json r = base_row();
         r.erase("priority");
         return r;
       }(),
       "missing required key \"priority\""},
      {with(base_row(), "id", nullptr), "missing required key \"id\""},
      {with(base_row(), "title", 5), "key \"title\" is not a string: 5"},
      {[] {
         // Two things are wrong here, a bad status and no priority. The decode stops at its first
         // error, so the expected text fixes the order in which the two keys are examined.
         Json r = with(base_row(), "status", "nope");
         r.erase("priority");
         return r;
       }(),
       "unknown status \"nope\""},
      {with(base_row(), "has_brief", "yes"), "key \"has_brief\" is not a bool: \"yes\""},
      {with(base_row(), "parent", 3), "key \"parent\" is not a string: 3"},
      {with(base_row(), "fixes_pr", J("12.0")), "key \"fixes_pr\" is not an integer"},
      {with(base_row(), "fixes_pr", J("18446744073709551615")), "key \"fixes_pr\" is not an integer"},
      {with(base_row(), "fixes_pr", "3"), "key \"fixes_pr\" is not an integer: \"3\""},
      {with(base_row(), "rank", "high"), "key \"rank\" is not a number: \"high\""},
      {with(base_row(), "tags", J(R"(["a",1])")), "key \"tags\" holds a non-string item: 1"},
      {with(base_row(), "tags", "a"), "key \"tags\" is not a list: \"a\""},
      {with(base_row(), "ownership_defect", J("{}")), "ownership_defect needs a kind"},
      {with(base_row(), "ownership_defect", "x"), "ownership_defect needs a kind"},
      {with(base_row(), "findings", J("{}")), "findings is not a list: {}"},
      {with(base_row(), "findings", J("[1]")), "findings item is not an object: 1"},
      {with(base_row(), "findings", J(R"([{"finding_id":"f"}])")), "findings item needs body"},
      {with(base_row(), "findings", J(R"([{"finding_id":"f","body":5}])")), "findings item needs body"},
      {with(base_row(), "findings", J("[{}]")), "findings item needs finding_id"},
      {with(base_row(), "sessions", J(R"([{"session_id":"s"}])")), "sessions item needs phase"},
      {with(base_row(), "sessions", J(R"([{"phase":"think","session_id":"s"}])")), "sessions item needs harness"},
      {with(base_row(), "encounters", J(R"([{}])")), "encounters item needs created_at"},
      {with(base_row(), "encounters", J(R"([{"ts":"2025-01-01T00:00:00Z"}])")), "encounters item needs evidence"},
      {with(base_row(), "decisions", "x"), "decisions is not a list: \"x\""},
      {with(base_row(), "additional_prs", nullptr), "additional_prs is not a list: null"},
      {with(base_row(), "additional_prs", J("[3]")), "additional_prs item is not an object: 3"},
      {with(base_row(), "pr_number", "12"), "key \"pr_number\" is not an integer: \"12\""},
      {with(base_row(), "pr_number", J("12.0")), "key \"pr_number\" is not an integer"},
      {with(base_row(), "tasks", J("[{}]")), "tasks item needs id"},
      {with(base_row(), "tasks", J("{}")), "tasks is not a list: {}"},
      {with(base_row(), "cost_sessions", J(R"([{"session_id":"s","cost_usd":"1.5"}])")),
       "cost_sessions item needs a numeric cost_usd"},
      {with(base_row(), "cost_sessions", J(R"([{}])")), "cost_sessions item needs session_id"},
      {with(base_row(), "difficulty_history", 5), "difficulty_history is not a list: 5"},
      {with(base_row(), "priority_history", J("[true]")), "priority_history item is not an object: true"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.row), c.message) << dump(c.row);
}

TEST(Decode, ShortQuotesLongItems) {
  std::string big(200, 'a');
  // The JSON form is 202 bytes with its quotes, so it is cut: 80 bytes kept plus 3 dots gives 83.
  EXPECT_EQ(short_text(Json(big)).size(), 83u);
  EXPECT_EQ(short_text(Json(big)).substr(80), "...");
  std::string exact(78, 'b');  // 78 + two quotes = 80 bytes
  EXPECT_EQ(short_text(Json(exact)), "\"" + exact + "\"");
  // Chosen so that a plain cut would split a character: the opening quote takes 1 byte and 39
  // characters take 78, which ends at byte 79, so byte 80 is the first half of the fortieth
  // character. The check further down works because `dump()` throws on invalid UTF-8 by default.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";  // é, two bytes each
  std::string cut = short_text(Json(wide));
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // The cut falls between characters: what precedes "..." is whole UTF-8.
  EXPECT_NO_THROW((void)Json(cut.substr(0, cut.size() - 3)).dump());
  // The opening quote counts towards the 80 bytes, which leaves room for 79 letters, and the
  // closing quote is lost in the cut.
  EXPECT_EQ(decode_error(with(base_row(), "findings", Json::array({Json(big)}))),
            "findings item is not an object: \"" + std::string(79, 'a') + "...");
}

TEST(Encode, KeyOrderResidualAndWords) {
  // The keys are deliberately shuffled. Known keys come out in the encoder's order, then the
  // unknown ones in row order. The integer rank 3 is held as a double and so is written as 3.0.
  // Inside `zed` the null member disappears while the null array item stays, since removing it
  // would shift the items after it.
  Json row = J(R"({"foo":1,"tasks":[{"id":"t"}],"priority":"high","status":"claimed","bar":null,
    "model":"m","type":"task","title":"T","slug":"s","id":"ab-1","rank":3,"dispatch_verb":"/target",
    "request_origin":"r","source":"x","zed":{"a":null,"b":[null,1]}})");
  Json out = roundtrip(row);
  EXPECT_EQ(dump(out), R"({"id":"ab-1","status":"in_progress","slug":"s","title":"T","priority":"p1","rank":3.0,)"
                       R"("type":"task","dispatch_verb":"/target","model":"m","source":"x","request_origin":"r",)"
                       R"("tasks":[{"id":"t"}],"foo":1,"zed":{"b":[null,1]}})");
  // The null under "bar" is missing from the encoded row but still present in the decoded node:
  // nulls are dropped on writing, not on reading.
  auto n = Node::from_json(row);
  ASSERT_OK(n);
  EXPECT_TRUE(n->residual.contains("bar"));
}

// A row handed over decodes to the node of the same row read in place, its
// residual in the same order (a supersession kept whole after the row's own
// members); a row that fails to decode is left as it was.
TEST(Decode, HandedOverRowIsTheRowReadInPlace) {
  const Json rows[] = {
      J(R"({"foo":[1,{"x":"y"}],"id":"ab-1","slug":"s","title":"T","type":"task","status":"ready","priority":"p2",)"
        R"("deferred_at":7,"supersession":"gone","bar":null,"zed":{"a":"b"}})"),
      with(base_row(), "children", J(R"([{"id":"c-1","title":"Kid"}])")),
      base_row(),
  };
  for (const Json& row : rows) {
    SCOPED_TRACE(dump(row));
    auto read = Node::from_json(row);
    ASSERT_OK(read);
    // A copy is handed over so that `row` stays whole for the comparison and for later use in the
    // loop.
    Json handed = row;
    auto moved = Node::from_json(std::move(handed));
    ASSERT_OK(moved);
    EXPECT_EQ(dump(moved->residual), dump(read->residual));
    EXPECT_EQ(dump(moved->to_json()), dump(read->to_json()));
  }
  // The first row fails on a required key. The second has good required keys and fails on an item
  // of `tags`, so it catches a decoder that moves "foo" out before the optional keys have been
  // checked too.
  for (const char* bad : {R"({"foo":[1,2],"id":"ab-1","slug":"s","title":"T","type":"task","status":5})",
                          R"({"foo":"kept","id":"ab-1","slug":"s","title":"T","type":"task","status":"ready",)"
                          R"("priority":"p2","tags":[3]})"}) {
    Json row = J(bad), handed = row;
    EXPECT_FALSE(Node::from_json(std::move(handed)));
    // `handed` is read after `std::move` on purpose: a failed decode promises to leave it intact,
    // so a caller may still report or store the row.
    EXPECT_EQ(dump(handed), dump(row));
  }
}

// An empty list and a missing one are different states and must stay so across a round trip: `[]`
// is written back as `[]`, and an absent key stays absent.
TEST(Encode, ListsAbsentEmptyAndClaim) {
  Json row = with(with(base_row(), "tags", Json::array()), "locked_by", "someone");
  Json out = roundtrip(row);
  EXPECT_EQ(out["tags"], Json::array());
  EXPECT_FALSE(out.contains("locked_by"));
  EXPECT_FALSE(roundtrip(base_row()).contains("tags"));
}

TEST(Encode, WrongTypedLenientKeysStayInResidual) {
  // A number under "deferred_at" and a boolean under "dispatch_verb" decode
  // without error and are written back, not lost.
  Json row = with(with(base_row(), "deferred_at", 5), "dispatch_verb", true);
  auto n = Node::from_json(row);
  ASSERT_OK(n);
  // The typed field stays empty when the value has the wrong type, so code that reads only the
  // field sees the same as for an absent key.
  EXPECT_FALSE(n->lifecycle.deferred_at);
  EXPECT_FALSE(n->dispatch.verb);
  Json out = n->to_json();
  EXPECT_EQ(out["deferred_at"], 5);
  EXPECT_EQ(out["dispatch_verb"], true);
  // A value set since wins over the stale residual copy.
  n->lifecycle.deferred_at = "2025-01-01T00:00:00Z";
  EXPECT_EQ(n->to_json()["deferred_at"], "2025-01-01T00:00:00Z");
  // And it travels through the extras object the tables keep.
  Node back = *Node::from_json(base_row());
  // Builds one object from the residual and the members of `residual_json`, then merges it into a
  // fresh node. The boolean "dispatch_verb" cannot fill the text field there either, so it has to
  // land in that node's residual to be written again.
  Json extras = n->residual;
  Json rj = n->residual_json();
  for (auto& [k, v] : rj.items()) extras[k] = v;
  ASSERT_TRUE(back.apply_residual(extras));
  EXPECT_EQ(back.to_json()["dispatch_verb"], true);
}

TEST(Encode, WrongTypedSubRecordFieldsStayInExtras) {
  Json row = with(base_row(), "progress_notes", J(R"([{"text":7,"ts":"2025-01-02T03:04:05+01:00","reply_to":"c1"}])"));
  row["additional_prs"] = J(R"([{"number":"12","url":"u","head_sha":"abc"}])");
  row["findings"] = J(R"([{"finding_id":"f1","body":"b","severity":"high","block_cmd":3}])");
  row["encounters"] = J(R"([{"ts":"2025-01-02T03:04:05Z","evidence":"e","effort":4}])");
  // Sub-records are lenient about optional fields: a value of the wrong type does not fail the
  // row, unlike a required one such as a finding's body.
  Json out = roundtrip(row);
  // Neither `ts` nor `text` was taken into its field, yet `ts` is written first although the input
  // had `text` first. Comments therefore put these keys back in their fixed places.
  EXPECT_EQ(dump(out["progress_notes"]), R"([{"ts":"2025-01-02T03:04:05+01:00","text":7,"reply_to":"c1"}])");
  // Here the untaken "number" follows the taken `url` instead of leading the object. Findings do
  // the same with "block_cmd", which comes after the known fields in the order read.
  EXPECT_EQ(dump(out["additional_prs"]), R"([{"url":"u","number":"12","head_sha":"abc"}])");
  EXPECT_EQ(dump(out["findings"]), R"([{"finding_id":"f1","body":"b","severity":"high","block_cmd":3}])");
  EXPECT_EQ(dump(out["encounters"]), R"([{"created_at":"2025-01-02T03:04:05Z","evidence":"e","effort":4}])");
}

TEST(Encode, CommentTimestamps) {
  struct Case {
    const char* ts;
    bool taken;
  };
  // A timestamp must pass both the suffix test and the parse. "+01:00", "-00:00" and a lower-case
  // "z" are refused for their ending, while a lone "Z" has the right ending but is no timestamp.
  for (auto c : {Case{"2025-01-02T03:04:05Z", true}, Case{"2025-01-02T03:04:05+00:00", true},
                 Case{"2025-01-02T03:04:05+01:00", false}, Case{"2025-01-02T03:04:05-00:00", false},
                 Case{"2025-01-02T03:04:05z", false}, Case{"Z", false}}) {
    Json row = with(base_row(), "progress_notes", Json::array({Json{{"ts", c.ts}, {"text", "x"}}}));
    auto n = Node::from_json(row);
    ASSERT_OK(n);
    const Comment& cm = n->progress_notes->at(0);
    // The value lives either in the field or in `extras`, never in both, and the written comment
    // is the same in the two cases.
    EXPECT_EQ(cm.ts.has_value(), c.taken) << c.ts;
    EXPECT_EQ(cm.extras.contains("ts"), !c.taken) << c.ts;
    EXPECT_EQ(dump(n->to_json()["progress_notes"][0]), dump(Json{{"ts", c.ts}, {"text", "x"}})) << c.ts;
  }
}

TEST(Encode, CommentExtrasNullsAndNesting) {
  // Null members go at every depth, even inside an array item: `{"q":null}` becomes `{}` but keeps
  // its place, as does the bare null beside it.
  Json row = with(base_row(), "progress_notes",
                  J(R"([{"text":"a","gone":null,"obj":{"x":null,"y":{"z":null,"w":1}},"arr":[null,{"q":null}]}])"));
  EXPECT_EQ(dump(roundtrip(row)["progress_notes"][0]), R"({"text":"a","obj":{"y":{"w":1}},"arr":[null,{}]})");
}

TEST(Encode, SessionsStartAliasesAndEnd) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A session's start may come under three keys. `started_at` wins and is taken as any text, even
  // "x"; failing that, "at" is preferred to "claimed_at", and an alias counts only if it is a UTC
  // timestamp. Once a start is found the other aliases are dropped, while one that does not
  // qualify, such as "yesterday" or an empty text, is written back under its own key. A null
  // `observed_model` vanishes but a null `ended_at` survives, because its presence alone marks the
  // session as ended.
  const Case cases[] = {
      {R"({"phase":"think","harness":"h","session_id":"s","at":"2025-01-02T03:04:05Z"})",
       R"({"phase":"think","harness":"h","session_id":"s","started_at":"2025-01-02T03:04:05Z"})"},
      {R"({"phase":"think","harness":"h","session_id":"s","started_at":"x","at":"2025-01-02T03:04:05Z"})",
       R"({"phase":"think","harness":"h","session_id":"s","started_at":"x"})"},
      {R"({"phase":"think","harness":"h","session_id":"s","at":"yesterday"})",
       R"({"phase":"think","harness":"h","session_id":"s","at":"yesterday"})"},
      {R"({"phase":"think","harness":"h","session_id":"s","claimed_at":"2025-01-03T00:00:00Z","at":"2025-01-02T00:00:00Z"})",
       R"({"phase":"think","harness":"h","session_id":"s","started_at":"2025-01-02T00:00:00Z"})"},
      {R"({"phase":"think","harness":"h","session_id":"s","claimed_at":""})",
       R"({"phase":"think","harness":"h","session_id":"s","claimed_at":""})"},
      {R"({"phase":"think","harness":"h","session_id":"s","effort":3,"observed_model":null})",
       R"({"phase":"think","harness":"h","session_id":"s","effort":3})"},
      // Ended without a time stays ended.
      {R"({"phase":"think","harness":"h","session_id":"s","ended_at":null,"ended_by":"reap"})",
       R"({"phase":"think","harness":"h","session_id":"s","ended_at":null,"ended_by":"reap"})"},
  };
  for (const auto& c : cases) {
    Json row = with(base_row(), "sessions", Json::array({J(c.in)}));
    EXPECT_EQ(dump(roundtrip(row)["sessions"][0]), c.out) << c.in;
  }
}

TEST(Encode, EncounterTsAndDecision) {
  // "ts" stands in for a missing `created_at`. When both are present `created_at` wins and "ts" is
  // not written back.
  Json row = with(base_row(), "encounters",
                  J(R"([{"ts":"2025-01-01T00:00:00Z","evidence":"e"},{"created_at":"c","ts":"t","evidence":"e"}])"));
  row["decisions"] = J("[{}]");
  Json out = roundtrip(row);
  EXPECT_EQ(dump(out["encounters"]),
            R"([{"created_at":"2025-01-01T00:00:00Z","evidence":"e"},{"created_at":"c","evidence":"e"}])");
  EXPECT_EQ(dump(out["decisions"]), "[{}]");
  // A null "decisions" reads as an absent list, whereas a null "additional_prs" is an error in the
  // table of decode errors. The list readers do not all treat null alike.
  EXPECT_FALSE(Node::from_json(with(base_row(), "decisions", nullptr))->decisions.has_value());
}

TEST(Encode, PullRequestsCostsHistories) {
  // One of the three pull request keys is enough to make a primary pull request, so code that
  // finds one must still check that it has a number.
  Json row = with(base_row(), "pr_url", "https://x/1");
  row["cost_sessions"] = J(R"([{"session_id":"s","cost_usd":2,"model":"m"}])");
  // Each history also carries keys of the other form: "value" among from-to entries, and "from"
  // and "to" beside a value. None of them may be lost.
  row["priority_history"] = J(R"([{"from":"p1","to":"p2","value":"v"}])");
  row["difficulty_history"] = J(R"([{"value":"hard","from":"a","to":"b"}])");
  auto n = Node::from_json(row);
  ASSERT_OK(n);
  ASSERT_TRUE(n->primary_pr);
  EXPECT_FALSE(n->primary_pr->number);
  Json out = n->to_json();
  EXPECT_EQ(dump(out["cost_sessions"]), R"([{"session_id":"s","cost_usd":2.0,"model":"m"}])");
  EXPECT_EQ(dump(out["priority_history"]), R"([{"from":"p1","to":"p2","value":"v"}])");
  EXPECT_EQ(dump(out["difficulty_history"]), R"([{"value":"hard","from":"a","to":"b"}])");
  // Keys that are present but all null count as no pull request, not as an empty one.
  Json nulls = base_row();
  nulls["pr_number"] = nullptr;
  nulls["pr_url"] = nullptr;
  nulls["merge_status"] = nullptr;
  EXPECT_FALSE(Node::from_json(nulls)->primary_pr);
}

TEST(Encode, SupersessionAndOwnershipDefect) {
  Json row = with(base_row(), "ownership_defect", J(R"({"note":"n","kind":"k","holder":"h"})"));
  row["supersession"] = J(R"({"reason":"r","evidence_pr":7,"x":1,"surfaces":["a"]})");
  // In both objects the known fields move to their fixed order and unknown keys follow: "note" was
  // read first and is written last.
  Json out = roundtrip(row);
  EXPECT_EQ(dump(out["ownership_defect"]), R"({"kind":"k","holder":"h","note":"n"})");
  EXPECT_EQ(dump(out["supersession"]), R"({"reason":"r","surfaces":["a"],"evidence_pr":7,"x":1})");
  // A non-object supersession is carried as it was read.
  EXPECT_EQ(roundtrip(with(base_row(), "supersession", "later"))["supersession"], "later");
  EXPECT_FALSE(roundtrip(with(base_row(), "supersession", nullptr)).contains("supersession"));
  // An empty object is still a supersession and is written back as `{}`; null means there is none.
  EXPECT_EQ(dump(roundtrip(with(base_row(), "supersession", J("{}")))["supersession"]), "{}");
}

TEST(Residual, JsonAndApply) {
  auto n = Node::from_json(base_row());
  ASSERT_OK(n);
  // The four claim keys are written as explicit nulls even when there is no claim, an exception to
  // the rule that absent values are left out.
  EXPECT_EQ(dump(n->residual_json()),
            R"({"locked_by":null,"locked_by_harness":null,"locked_by_harness_session":null,"locked_at":null})");
  // Seeds the residual to show that a merge replaces it and does not add to it: "old" is gone
  // afterwards. Keys the node knows go to their fields, so only "foo" remains.
  n->residual = J(R"({"old":1})");
  ASSERT_TRUE(n->apply_residual(J(R"({"tags":["a"],"foo":2,"request_origin":"r"})")));
  EXPECT_EQ(*n->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(dump(n->residual), R"({"foo":2})");
  EXPECT_EQ(n->provenance.request_origin, "r");
  EXPECT_EQ(n->apply_residual(J(R"({"cost_sessions":3})")).error().message(), "cost_sessions is not a list: 3");
  // Anything but an object is accepted as holding nothing, and it still clears the residual left
  // by earlier merges.
  ASSERT_TRUE(n->apply_residual(Json("not an object")));
  EXPECT_TRUE(n->residual.empty());
}

TEST(Encode, HandedOverNodeGivesTheSameRow) {
  // The whole-graph read builds its rows from nodes it hands over; each must be
  // the row the kept node gives, and the claim must stay behind for the caller.
  const char* rows[] = {
      R"({"foo":1,"tasks":[{"id":"t"}],"priority":"high","status":"claimed","bar":null,"model":"m","type":"task",
          "title":"T","slug":"s","id":"ab-1","rank":3,"dispatch_verb":"/target","request_origin":"r","source":"x",
          "zed":{"a":null,"b":[null,{"c":null,"d":"long enough to leave the small-string buffer"}]}})",
      R"({"id":"ab-2","slug":"s","title":"T","type":"task","status":"ready","priority":"p2","deferred_at":5,
          "dispatch_verb":true,"tags":["a","a tag long enough to be allocated on its own"],"blocked_by":[],
          "details":"some details that are longer than a short string","supersession":"later"})",
      R"({"id":"ab-3","slug":"s","title":"T","type":"task","status":"ready","priority":"p2",
          "progress_notes":[{"text":"a","gone":null,"obj":{"x":null}}],"additional_prs":[{"number":"12"}],
          "supersession":{"successor":"ab-1","surfaces":["x"],"extra":{"n":null}},
          "ownership_defect":{"kind":"k","more":null},"cost_sessions":[{"session_id":"s","cost_usd":1.5}]})",
  };
  for (const char* text : rows) {
    auto n = Node::from_json(J(text));
    ASSERT_OK(n);
    n->claim.locked_by = "holder-with-a-name-past-the-short-buffer";
    n->claim.locked_at = "2025-01-02T03:04:05Z";
    // A claim key the residual carries replaces the claim's own value in place.
    n->residual["locked_at"] = "2025-02-02T00:00:00Z";
    // Holds a null member and a null array item, so the moving encoder must strip nulls from
    // residual values just as the copying one does.
    n->residual["after"] = J(R"({"k":null,"v":[null]})");
    const std::string kept = dump(n->to_json());
    // Only the copy is consumed; `n` stays whole as the reference for the claim checks and for
    // every list of kept members below.
    Node given = *n;
    EXPECT_EQ(dump(std::move(given).to_json()), kept) << text;
    EXPECT_EQ(given.claim.locked_by, n->claim.locked_by) << text;
    EXPECT_EQ(given.claim.locked_at, n->claim.locked_at) << text;
    // Kept to a few members, it is that row with the others left out, in its
    // order: among them residual members, one shadowing a known key, and the
    // claim keys the residual replaces.
    const std::vector<std::vector<std::string_view>> keeps = {
        {"id"},
        {"after", "id", "locked_at", "status", "zed"},
        {"bar", "deferred_at", "dispatch_verb", "foo", "id", "locked_by", "supersession", "tags", "title"},
        {"additional_prs", "cost_sessions", "id", "ownership_defect", "progress_notes", "rank", "request_origin"},
        {"absent", "id"},
    };
    // The names in each list are in sorted order because `to_json_keeping` requires it, and so
    // does the binary search used here. An unsorted list could miss members without any error.
    for (const auto& keep : keeps) {
      const Json whole = n->to_json();
      // The expected row is filtered from the full one, so members follow the row's order and not
      // the order of `keep`: "after" sorts first but is written after "id". A name the row does
      // not have simply adds nothing.
      Json cut = Json::object();
      for (const auto& [key, value] : whole.items())
        if (std::binary_search(keep.begin(), keep.end(), std::string_view(key))) cut[key] = value;
      // Encoding from an rvalue empties the node, so each list needs its own copy.
      Node handed = *n;
      EXPECT_EQ(dump(std::move(handed).to_json_keeping(keep)), dump(cut)) << text;
    }
  }
}

TEST(Readers, Table) {
  Json row = J(R"({"i":3.0,"s":"3","u":18446744073709551615,"l":["a",1],"n":null,"ok":-5})");
  EXPECT_EQ(opt_i64(row, "i").error().message(), "key \"i\" is not an integer");
  EXPECT_EQ(opt_i64(row, "s").error().message(), "key \"s\" is not an integer: \"3\"");
  EXPECT_EQ(opt_i64(row, "u").error().message(), "key \"u\" is not an integer");
  EXPECT_EQ(*opt_i64(row, "ok").value(), -5);
  EXPECT_FALSE(opt_i64(row, "n").value());
  EXPECT_EQ(opt_str_list(row, "l").error().message(), "key \"l\" holds a non-string item: 1");
  // The strict reader refuses the whole list for its one number; the lenient one skips that item
  // and returns the rest.
  EXPECT_EQ(*sub_opt_str_list(row, "l"), std::vector<std::string>{"a"});
  // Leniency does not mean conversion: 3.0 is still not an integer, and the result is empty
  // instead of an error.
  EXPECT_FALSE(sub_opt_i64(row, "i"));
  // Shows three outcomes: "a" is kept with its null, "b" is not invented for a row that lacks it,
  // and "c" is left out because it was not asked for.
  Json part = *split_part(J(R"({"a":null,"c":1})"), {"a", "b"});
  EXPECT_EQ(dump(part), R"({"a":null})");
}

// Other tests copy a node and then consume or change the copy, which is sound only if copies share
// no lists.
TEST(Copy, NodeIsDeep) {
  auto a = Node::from_json(with(base_row(), "tags", J(R"(["x"])")));
  ASSERT_OK(a);
  Node b = *a;
  b.tags->push_back("y");
  EXPECT_EQ(a->tags->size(), 1u);
}

}  // namespace
}  // namespace jiv::backlog::model
