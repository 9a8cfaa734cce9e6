// The attention API's logic against a scripted seam: the projection, the
// journal and the clear step are recorded, so each case shows what was read,
// what was appended and what was cleared.
#include <gtest/gtest.h>

#include <string>

#include "web/attention_api/attention_api.h"

namespace jiv::attention_api {
namespace {

// Text that does not parse gives a null Json instead of stopping the test.
Json parse_json(std::string_view text) { return json_text::parse(text).value_or(Json()); }

// Stands in for the projection, journal and clear step. Rows appended by one answer show up in the
// journal text read by the next, so a test can play a whole sequence of answers on one object.
struct FakeIo {
  // Setting one of these makes the matching callback fail with that text.
  std::optional<std::string> items_error, journal_error, append_error, clear_error;
  Json as_of = 1767225600;
  // One item for each shape of options: plain strings, none at all, and numbered objects listed
  // out of order.
  std::vector<Json> items = {
      parse_json(R"({"id":"q-1","state":"open","kind":"question","ready":true,"project":"p","options":["yes","no","later"]})"),
      parse_json(R"({"id":"pin-1","state":"open","kind":"pin","ready":false,"project":"p"})"),
      parse_json(R"({"id":"q-2","state":"waiting","kind":"question","ready":true,"project":"o",
                     "options":[{"n":2,"text":"second"},{"n":1,"text":"first"}]})"),
  };
  // Asked about here but absent from `items`, which makes gone-1 the closed item of the 409 case.
  std::string journal = R"({"type":"operator_question","data":{"question_id":"gone-1"}})"
                        "\n";
  std::vector<Json> appended;
  std::vector<std::pair<std::string, std::string>> cleared;

  // The callbacks capture `this`, so the FakeIo must outlive the ApiIo. Changes made to its fields
  // later are seen by later calls.
  ApiIo io() {
    ApiIo a;
    a.items = [this]() -> Result<Projection, std::string> {
      if (items_error) return Err(*items_error);
      return Projection{as_of, items};
    };
    a.journal_text = [this]() -> Result<std::string, std::string> {
      if (journal_error) return Err(*journal_error);
      std::string text = journal;
      // Without this step a repeated key would not be recognized and no answer would be
      // superseded, since handle_answer learns of earlier answers from the journal alone.
      for (const auto& r : appended) text += json_text::compact_dumps(r, false) + "\n";
      return text;
    };
    a.append_row = [this](const Json& row) -> Result<void, std::string> {
      // Fails before recording, so `appended` holds only rows that were written.
      if (append_error) return Err(*append_error);
      appended.push_back(row);
      return {};
    };
    a.clear = [this](const std::string& id, const std::string& text) -> Result<void, std::string> {
      // Recorded before the error is returned, so a test can see that a failing clear was
      // attempted.
      cleared.emplace_back(id, text);
      if (clear_error) return Err(*clear_error);
      return {};
    };
    return a;
  }
};

const std::vector<SinkAuth> kSinks = {{"phone", "tok-phone"}, {"watch", "tok-watch"}};

// Sends an answer as the phone sink unless told otherwise. Passing nullopt as bearer stands for a
// request without a token.
Answer answer(FakeIo& f, const std::string& id, const std::string& body, std::optional<std::string> bearer = "tok-phone",
              std::optional<std::string> identity = std::nullopt) {
  return handle_answer(f.io(), kSinks, id, bearer, identity, body);
}

// Joins the ids with blanks in list order, so one string comparison checks both membership and
// order. An empty list gives "".
std::string ids_of(const Answer& a) {
  std::string out;
  for (const auto& i : a.second["items"]) out += (out.empty() ? "" : " ") + i.value("id", std::string("?"));
  return out;
}

// Covers exact matching ("Open" finds nothing), filters combined with and, and the two cases that
// leave the list whole: a ready value other than true or false, and an unknown key.
TEST(AttentionList, FiltersAreExactAndTheProjectionPassesThrough) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string ids;
  } cases[] = {
      {{}, "q-1 pin-1 q-2"},
      {{{"ready", "yes"}}, "q-1 pin-1 q-2"},
      {{{"ready", "true"}}, "q-1 q-2"},
      {{{"ready", "false"}}, "pin-1"},
      {{{"state", "open"}, {"kind", "question"}}, "q-1"},
      {{{"state", "Open"}}, ""},
      {{{"project", "o"}}, "q-2"},
      {{{"node", "x"}}, "q-1 pin-1 q-2"},
  };
  for (const auto& c : cases) {
    FakeIo f;
    const auto a = handle_list(f.io(), c.query);
    EXPECT_EQ(a.first, 200);
    EXPECT_EQ(ids_of(a), c.ids);
    EXPECT_EQ(a.second["as_of"], 1767225600) << "as_of unchanged";
  }
  FakeIo down;
  down.items_error = "needs: timed out";
  // Comparing the whole text also fixes the order of the problem members.
  EXPECT_EQ(json_text::compact_dumps(handle_list(down.io(), {}).second, false),
            R"({"type":"about:blank","title":"projection unavailable","status":503,"detail":"needs: timed out"})");
  FakeIo f;
  EXPECT_EQ(handle_get(f.io(), "pin-1").second["kind"], "pin");
  // The id is repeated in the detail, so the caller can see which one was looked up.
  const auto missing = handle_get(f.io(), "nope");
  EXPECT_EQ(missing.first, 404);
  EXPECT_EQ(missing.second["detail"], "no attention item nope");
}

// Several cases break more than one rule, and the expected detail shows which check comes first. A
// wrong token with the body "{nope" must give 401, not 422, because the token is judged before the
// body is parsed.
TEST(AttentionAnswer, RefusalsInTheirOrderAndNothingAppended) {
  struct Case {
    std::string name, id, body;
    std::optional<std::string> bearer;
    std::uint16_t status;
    std::string detail;
  } cases[] = {
      {"no token", "q-1", "{nope", std::nullopt, 401, "a bearer sink token is required"},
      {"wrong token before a bad body", "q-1", "{nope", "tok-nobody", 401, "the bearer token matches no configured sink"},
      {"empty token", "q-1", R"({"words":"x","idempotency_key":"k"})", "", 401, "the bearer token matches no configured sink"},
      {"empty body", "q-1", "{}", "tok-phone", 422, "not a valid AnswerRequest: missing field `idempotency_key`"},
      {"done false", "pin-1", R"({"done":false,"idempotency_key":"k"})", "tok-phone", 422,
       "exactly one of option, words or done is required"},
      {"option and words", "q-1", R"({"option":1,"words":"w","idempotency_key":"k"})", "tok-phone", 422,
       "exactly one of option, words or done is required"},
      {"option and done", "pin-1", R"({"option":1,"done":true,"idempotency_key":"k"})", "tok-phone", 422,
       "exactly one of option, words or done is required"},
      {"blank key", "q-1", R"({"words":"w","idempotency_key":"   "})", "tok-phone", 422, "idempotency_key is required"},
      {"option 0", "q-1", R"({"option":0,"idempotency_key":"k"})", "tok-phone", 422, "item q-1 has 3 options"},
      {"option 4", "q-1", R"({"option":4,"idempotency_key":"k"})", "tok-phone", 422, "item q-1 has 3 options"},
      {"no options", "pin-1", R"({"option":1,"idempotency_key":"k"})", "tok-phone", 422, "item pin-1 has 0 options"},
      {"done on a question", "q-1", R"({"done":true,"idempotency_key":"k"})", "tok-phone", 422,
       "done answers a pin; name an option or write words"},
      {"asked and gone", "gone-1", R"({"words":"w","idempotency_key":"k"})", "tok-phone", 409,
       "item gone-1 is closed; nothing was recorded"},
      {"never asked", "never", R"({"words":"w","idempotency_key":"k"})", "tok-phone", 404, "no attention item never"},
      {"duplicate key", "q-1", R"({"words":"a","words":"b","idempotency_key":"k"})", "tok-phone", 422,
       "not a valid AnswerRequest: duplicate field `words`"},
  };
  // Each case gets a fresh FakeIo, so nothing recorded by one can change the outcome of another.
  for (const auto& c : cases) {
    FakeIo f;
    const auto a = answer(f, c.id, c.body, c.bearer);
    EXPECT_EQ(a.first, c.status) << c.name;
    EXPECT_EQ(a.second["detail"], c.detail) << c.name;
    // The status inside the body must agree with the one returned beside it.
    EXPECT_EQ(a.second["status"], c.status) << c.name;
    EXPECT_TRUE(f.appended.empty()) << c.name;
    EXPECT_TRUE(f.cleared.empty()) << c.name;
  }
  // The item exists and the request is valid, but without the journal there is no telling whether
  // it was answered before, so nothing may be appended.
  FakeIo no_journal;
  no_journal.journal_error = "questions.jsonl: No such file or directory";
  const auto a = answer(no_journal, "q-1", R"({"words":"w","idempotency_key":"k"})");
  EXPECT_EQ(a.first, 503);
  EXPECT_EQ(a.second["title"], "journal unreadable");
  EXPECT_TRUE(no_journal.appended.empty());
}

// Follows one item through its first answer, a replay, a superseded answer with its own replay,
// and finally its removal from the projection. Each step depends on the rows left by the ones
// before.
TEST(AttentionAnswer, FirstAnswerReplaySupersededAndTheirReceipts) {
  FakeIo f;
  // The blanks around k1 are deliberate: they show that the key is trimmed for the emptiness test
  // only.
  const auto first = answer(f, "q-1", R"({"option":3,"idempotency_key":" k1 ","evidence":"tapped"})", "tok-phone", "ann@x");
  ASSERT_EQ(first.first, 200) << first.second.dump();
  ASSERT_EQ(f.appended.size(), 1u);
  const Json& row = f.appended[0];
  EXPECT_EQ(row["type"], "attention_answer");
  EXPECT_EQ(row["source"], "endpoint");
  std::vector<std::string> keys;
  for (auto it = row["data"].begin(); it != row["data"].end(); ++it) keys.push_back(it.key());
  // The comparison depends on order, so it fixes the layout of the journal row and not just its
  // set of members.
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "sink", "option", "words", "done", "answered_at", "authority",
                                            "attested_by", "mapped_by", "superseded", "decision_id", "idempotency_key",
                                            "identity"}));
  EXPECT_EQ(row["data"]["idempotency_key"], " k1 ") << "kept as sent";
  EXPECT_EQ(row["data"]["attested_by"], "phone:tapped");
  EXPECT_EQ(row["data"]["identity"], "ann@x");
  EXPECT_EQ(row["data"]["superseded"], false);
  EXPECT_EQ(row["ts"], row["data"]["answered_at"]);
  EXPECT_TRUE(row["ts"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(row.dump().find("tok-phone"), std::string::npos) << "no token in the journal";
  // Option 3 of ["yes","no","later"] is index 2, so the item is cleared with "later".
  EXPECT_EQ(f.cleared, (std::vector<std::pair<std::string, std::string>>{{"q-1", "later"}}));
  EXPECT_EQ(first.second["superseded"], false);
  EXPECT_EQ(first.second["sink"], "phone");

  // The same key again, from another sink: the recorded receipt, nothing new.
  const auto replay = answer(f, "q-1", R"({"option":3,"idempotency_key":" k1 "})", "tok-watch");
  // The sink is still "phone" although the watch sent the repeat, because the receipt takes the
  // sink from the recorded row.
  EXPECT_EQ(replay.second, first.second);
  EXPECT_EQ(f.appended.size(), 1u);
  EXPECT_EQ(f.cleared.size(), 1u);

  // Another key while the first is in force: recorded as superseded, not cleared again.
  const auto second = answer(f, "q-1", R"({"words":"","idempotency_key":"k2"})", "tok-watch");
  ASSERT_EQ(second.first, 200);
  EXPECT_EQ(second.second["superseded"], true);
  EXPECT_EQ(second.second["sink"], "watch");
  // An empty words string counts as an answer and is recorded as it is.
  EXPECT_EQ(second.second["words"], "");
  EXPECT_EQ(f.appended.size(), 2u);
  EXPECT_EQ(f.cleared.size(), 1u);
  // The replay of a superseded answer reports superseded again, and names the watch although the
  // phone sent it.
  EXPECT_EQ(answer(f, "q-1", R"({"words":"","idempotency_key":"k2"})", "tok-phone").second, second.second);

  // Once the item left the projection, the repeat is refused by the journal's record.
  f.items.erase(f.items.begin());
  // The journal holds answers to q-1 but no operator_question row for it, and answers alone do not
  // prove that an item was asked, so this is 404.
  EXPECT_EQ(answer(f, "q-1", R"({"option":3,"idempotency_key":" k1 "})").first, 404);
  // Here question_id stands at the top level rather than in `data`; both places are read. With the
  // question on record, the same request turns from 404 into 409.
  f.journal += R"({"type":"operator_question","question_id":"q-1"})" "\n";
  EXPECT_EQ(answer(f, "q-1", R"({"option":3,"idempotency_key":" k1 "})").first, 409);
}

// The two failures differ because the append comes before the clear. After a failed clear the
// answer is already recorded and the reply is 200; after a failed append there is nothing to
// confirm and the clear is not tried.
TEST(AttentionAnswer, AFailedClearStillAnswersAndAFailedAppendDoesNot) {
  FakeIo f;
  f.clear_error = "clear exited non-zero";
  ::testing::internal::CaptureStderr();
  const auto a = answer(f, "pin-1", R"({"done":true,"idempotency_key":"k"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.first, 200);
  // The clear was attempted once, with "done" as the text for a pin.
  EXPECT_EQ(f.cleared, (std::vector<std::pair<std::string, std::string>>{{"pin-1", "done"}}));
  EXPECT_EQ(err, "jiv attention api: clear failed for pin-1: clear exited non-zero\n");
  FakeIo g;
  g.append_error = "disk full";
  const auto b = answer(g, "pin-1", R"({"done":true,"idempotency_key":"k"})");
  EXPECT_EQ(b.first, 500);
  EXPECT_EQ(b.second["title"], "row append failed");
  // An item must not be cleared when its answer could not be written.
  EXPECT_TRUE(g.cleared.empty());
}

// Feeds the scan a journal with a blank line, a line that is not JSON, CRLF endings and a row of
// another type, none of which may stop it or count as an answer.
TEST(AttentionRows, PriorAnswersReadTheRowRule) {
  const std::string journal =
      R"({"type":"attention_answer","data":{"item_id":"a","idempotency_key":"x","superseded":true}})" "\n"
      "\n"
      "not json\r\n"
      R"({"type":"attention_answer","item_id":"b","data":{"idempotency_key":"y"}})" "\r\n"
      R"({"type":"other","data":{"item_id":"c"}})" "\n";
  EXPECT_EQ(prior_answer(journal, "a", "z").kind, PriorAnswer::Kind::unanswered) << "a superseded row is not in force";
  // A superseded row does not count as an answer in force, yet its key is still recognized.
  EXPECT_EQ(prior_answer(journal, "a", "x").kind, PriorAnswer::Kind::replay);
  EXPECT_EQ(prior_answer(journal, "b", "z").kind, PriorAnswer::Kind::already_answered)
      << "a top-level item_id and no superseded flag: an answer in force";
  EXPECT_EQ(prior_answer(journal, "b", "y").kind, PriorAnswer::Kind::replay);
  // The row names item c but its type is not attention_answer, so it is passed over.
  EXPECT_EQ(prior_answer(journal, "c", "z").kind, PriorAnswer::Kind::unanswered);
  // A missing flag is nullopt and not false.
  EXPECT_FALSE(row_bool(parse_json(R"({"data":{}})")));
  // Without a `data` object the member is read from the top level.
  EXPECT_EQ(row_str(parse_json(R"({"sink":"s"})")), "s");
  // With an empty `data` each field shows its default: words is "", authority is "sink", and the
  // rest that come from the row are null.
  EXPECT_EQ(receipt(parse_json(R"({"data":{}})"), "s", false).dump(),
            R"({"item_id":null,"option":null,"words":"","sink":"s","answered_at":null,"superseded":false,"authority":"sink","attested_by":null,"decision_id":null})");
}

// Option 2 is found by its number in a list of objects and by position in a list of strings. A
// matching entry without text, and an item without options, both give "option 2".
TEST(AttentionRows, TheAnswerTextsOfOptionTwo) {
  AnswerRequest two;
  two.option = 2;
  EXPECT_EQ(answer_text_of(parse_json(R"({"options":[{"n":1,"text":"a"},{"n":2,"text":"b"}]})"), two), "b");
  EXPECT_EQ(answer_text_of(parse_json(R"({"options":["first","second"]})"), two), "second");
  EXPECT_EQ(answer_text_of(parse_json(R"({"options":[{"n":2}]})"), two), "option 2");
  EXPECT_EQ(answer_text_of(parse_json(R"({})"), two), "option 2");
  AnswerRequest words;
  // Words go through unchanged, even when they look like a command-line flag.
  words.words = "--force it";
  EXPECT_EQ(answer_text_of(Json::object(), words), "--force it");
}

// Goes through route itself, so the cases cover what the handlers do not see: path splitting,
// percent-decoding, methods, the authorization header and the size limit.
TEST(AttentionRouter, PathsMethodsHeadersAndTheBodyLimit) {
  FakeIo f;
  const ApiIo io = f.io();
  const auto sinks = [] { return kSinks; };
  const auto call = [&](std::string_view method, std::string_view target, std::optional<std::string> auth = std::nullopt,
                        std::string_view body = {}) {
    return route(io, HttpRequest{method, target, std::move(auth), std::nullopt, body}, sinks);
  };
  EXPECT_EQ(call("GET", "/v1/attention/items").status, 200u);
  // pin-1 is open but not ready, so its absence shows that the second query pair took effect as
  // well.
  EXPECT_EQ(call("GET", "/v1/attention/items?ready=true&state=open").body.find("pin-1"), std::string::npos);
  // %2D is '-', so the decoded id is q-1.
  EXPECT_EQ(call("GET", "/v1/attention/items/q%2D1").status, 200u);
  // An empty id, an unknown suffix, a path that is too short and an unrelated one all get a bare
  // 404 without a problem body.
  for (const char* path : {"/v1/attention/items/", "/v1/attention/items/a/b", "/v1/attention", "/elsewhere"}) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  const auto del = call("DELETE", "/v1/attention/items");
  EXPECT_EQ(del.status, 405u);
  // A 405 has to name the methods the path does accept.
  EXPECT_FALSE(del.allow.empty());
  EXPECT_EQ(call("GET", "/v1/attention/items/q-1/answer").status, 405u);
  // The escape is well formed, but the byte 0xff cannot occur in UTF-8, hence 400 and not 404.
  EXPECT_EQ(call("GET", "/v1/attention/items/%ff").status, 400u);
  const std::string body = R"({"words":"w","idempotency_key":"k"})";
  // The lower-case scheme is not recognized, so the request counts as having no token at all,
  // which the detail text shows.
  EXPECT_EQ(call("POST", "/v1/attention/items/q-1/answer", "bearer tok-phone", body).body.find("a bearer sink token is required") !=
                std::string::npos,
            true);
  // Exactly one blank belongs to the scheme. The second stays in the token, and " tok-phone"
  // matches no sink.
  EXPECT_EQ(call("POST", "/v1/attention/items/q-1/answer", "Bearer  tok-phone", body).status, 401u);
  // One byte over the limit. No token is sent either, so 413 instead of 401 shows that the size is
  // checked first.
  const std::string big(2'097'153, ' ');
  EXPECT_EQ(call("POST", "/v1/attention/items/q-1/answer", std::nullopt, big).status, 413u);
  const auto ok = call("POST", "/v1/attention/items/q-1/answer", "Bearer tok-phone", body);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.content_type, "application/json");
}

}  // namespace
}  // namespace jiv::attention_api
