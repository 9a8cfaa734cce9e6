// The fold of one journal: what counts, what matches, and the record's shape
// for a readable, an absent and an unreadable journal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "doctor/event_cli/event_cli.h"
#include "doctor/event_cli/testing/stored_rows.h"
#include "journal/event_store/schema.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::put_rows;

// The store the fold uses for this journal is `events.db` in the same directory, which the later
// tests write and remove directly.
fs::path fold_j() { return tree() / "fold" / "events.jsonl"; }

// Keys come out in stored order, so comparing the list checks the order of the record as well as
// its content.
std::vector<std::string> key_list(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

Json fold_with(const FindFilter& f) { return fold_journal(fold_j(), f); }

// A filter built up field by field.
struct Ask {
  FindFilter f;
  // Each setter assigns and then returns the object through the comma operator, so calls chain
  // inside one expression.
  Ask& kind(std::string k) { return f.kind = std::move(k), *this; }
  Ask& since(std::int64_t ms) { return f.since_ms = ms, *this; }
  Ask& session(std::string s) { return f.session_id = std::move(s), *this; }
  Ask& field(std::string n, std::string t) { return f.fields.emplace_back(std::move(n), std::move(t)), *this; }
  Ask& limit(std::uint64_t n) { return f.limit = n, *this; }
  // Lets a chain of setters be passed straight to fold_with.
  operator const FindFilter&() const { return f; }
};

// The `data.n` of the kept envelopes, in order.
std::string kept_ns(const Json& record) {
  std::string out;
  // Needs an integer `data.n` in every kept envelope. Each number is followed by a space, so rows
  // 1 and 2 read "1 2 " and no rows read "".
  for (const auto& e : record["matching_rows"]) out += std::to_string(e["data"]["n"].get<int>()) + " ";
  return out;
}

// Row 2 has an empty `type` and falls through to `kind`; row 4 has a numeric `type` and an empty
// `kind` and falls through to `event`. The last two rows name no kind, so they count as rows but
// not as matches, though row 5 may still set the span.
TEST(EventFold, KindKeysCountEveryKindedRowAndTheSpanTakesFirstAndLast) {
  put_rows(fold_j(), {
                         {100, R"({"ts":"first","type":"a","data":{"n":1}})"},
                         {100, R"({"ts":"second","type":"","kind":"agent_spawned","data":{"n":2}})"},
                         {50, R"({"ts":7,"event":"a","data":{"n":3}})"},
                         {300, R"({"ts":"late-1","type":5,"kind":"","event":"b","data":{"n":4}})"},
                         {300, R"({"ts":"late-2","type":null,"data":{"n":5}})"},
                         {10, "not json"},
                     });
  const Json r = fold_with({});
  // The last two keys are the ones fold_journal appends once the rows have been read.
  EXPECT_EQ(key_list(r), (std::vector<std::string>{"path", "status", "rows", "matches", "keys", "span",
                                                   "kind_counts", "matching_rows", "coverage", "occurrence_count"}));
  EXPECT_EQ(r["status"], "readable");
  EXPECT_EQ(r["path"], fold_j().string());
  EXPECT_EQ(r["rows"], 6);
  EXPECT_EQ(r["matches"], 4);
  EXPECT_EQ(r["keys"].dump(), R"({"type":1,"kind":1,"event":2})");
  // Equal stored times: the earliest keeps the first, the latest takes the last;
  // the numeric `ts` of the oldest row never enters the span.
  EXPECT_EQ(r["span"].dump(), R"({"earliest":"first","latest":"late-2"})");
  // Row 1 names "a" by `type` and row 3 by `event`; both fall into one tally whose `keys` tell
  // them apart. The kinds are listed by first match, not by name or count.
  EXPECT_EQ(r["kind_counts"].dump(),
            R"({"a":{"count":2,"keys":{"type":1,"kind":0,"event":1}},)"
            R"("agent_spawned":{"count":1,"keys":{"type":0,"kind":1,"event":0}},)"
            R"("b":{"count":1,"keys":{"type":0,"kind":0,"event":1}}})");
  EXPECT_EQ(kept_ns(r), "1 2 3 4 ");
}

// Every row carries its own number in `data.n`, so each case can state its result as the list of
// rows that pass.
TEST(EventFold, FiltersKindSinceSessionAndFields) {
  put_rows(fold_j(), {
                         {1000, R"({"ts":"t","type":"agent_spawned","session_id":null,"data":{"n":1,"count":42}})"},
                         {2000, R"({"ts":"t","type":"agent_spawned","session_id":"null","data":{"n":2}})"},
                         {3000, R"({"ts":"t","type":"agent_spawned","target_session":"s-9","count":42,"data":{"n":3}})"},
                         {4000, R"({"ts":"t","type":"agent_spawned","data":{"n":4,"to_session_id":"s-9","done":true}})"},
                         {5000, R"({"ts":"t","type":"agent_spawned","payload":{"done":"true"},"data":{"n":5}})"},
                         {6000, R"({"ts":"t","type":"other","session_id":"s-9","data":{"n":6}})"},
                     });
  // Session "null" takes the real null of row 1 and the string of row 2. Session "s-9" is found
  // under three different keys, one of them inside `data`. "TRUE" matches only the boolean of row
  // 4, while "true" also matches the string in row 5's payload.
  struct Case {
    Ask f;
    std::string want;
  } cases[] = {
      {Ask().kind("agent_spawned"), "1 2 3 4 5 "},
      {Ask().kind("Agent_Spawned"), ""},
      {Ask().kind(""), ""},
      {Ask().since(3000), "3 4 5 6 "},
      {Ask().since(3001), "4 5 6 "},
      {Ask().session("null"), "1 2 "},
      {Ask().session("s-9"), "3 4 6 "},
      {Ask().kind("agent_spawned").session("s-9"), "3 4 "},
      {Ask().field("count", "42"), "1 3 "},
      {Ask().field("count", "042"), ""},
      {Ask().field("done", "TRUE"), "4 "},
      {Ask().field("done", "true"), "4 5 "},
      {Ask().field("count", "42").field("n", "3"), "3 "},
      {Ask().field("data.n", "1"), ""},
  };
  for (const auto& c : cases) {
    const Json r = fold_with(c.f);
    EXPECT_EQ(kept_ns(r), c.want) << c.f.f.kind.value_or("-") << " " << c.f.f.session_id.value_or("-") << " " << c.f.f.fields.size();
    // The filter must not change the row count, even where nothing matches.
    EXPECT_EQ(r["rows"], 6);
  }
}

// Row 2 has a string at the top and takes 5 from `data`; row 3 has only the string and counts 1.
// The values 2.0, 1.5 and one past the signed 64-bit maximum are not accepted as integers, so
// those rows count 1 each, while -2 is subtracted.
TEST(EventFold, OccurrencesAndTheLimit) {
  put_rows(fold_j(), {
                         {1, R"({"type":"a","occurrence_count":3,"data":{"n":1}})"},
                         {2, R"({"type":"a","occurrence_count":"3","data":{"n":2,"occurrence_count":5}})"},
                         {3, R"({"type":"a","occurrence_count":"3","data":{"n":3}})"},
                         {4, R"({"type":"a","occurrence_count":-2,"data":{"n":4}})"},
                         {5, R"({"type":"a","occurrence_count":2.0,"data":{"n":5}})"},
                         {6, R"({"type":"a","occurrence_count":9223372036854775808,"data":{"n":6}})"},
                         {7, R"({"type":"a","data":{"n":7,"occurrence_count":1.5}})"},
                     });
  // 3 + 5 + 1 - 2 + 1 + 1 + 1
  Json r = fold_with(Ask().limit(2));
  EXPECT_EQ(r["occurrence_count"], 10);
  EXPECT_EQ(r["matches"], 7);
  EXPECT_EQ(kept_ns(r), "1 2 ");
  // A smaller limit shortens only the kept list; the match count stays at 7.
  r = fold_with(Ask().limit(1));
  EXPECT_EQ(kept_ns(r), "1 ");
  EXPECT_EQ(r["matches"], 7);
}

// The sum goes from 0 to -5, and adding the minimum would then overflow, so it is held at the
// minimum. Adding -1 leaves it there.
TEST(EventFold, NegativeOccurrencesMayMakeTheSumNegativeButNeverWrap) {
  put_rows(fold_j(), {{1, R"({"type":"a","occurrence_count":-5})"},
                      {2, R"({"type":"a","occurrence_count":-9223372036854775808})"},
                      {3, R"({"type":"a","occurrence_count":-1})"}});
  EXPECT_EQ(fold_with({})["occurrence_count"], INT64_MIN);
}

// Row 1 does hold a `type`, but the refusal drops the whole line, so its kind is lost with it.
// Both deep rows still count as rows, and only the third can match.
TEST(EventFold, ALineTooDeepForTheReaderIsAnEmptyObject) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  const std::string deep_object = R"({"type":"a","x":)" + deep + "}";
  put_rows(fold_j(), {{1, deep_object}, {2, deep}, {3, R"({"type":"a","ts":"t"})"}});
  const Json r = fold_with({});
  EXPECT_EQ(r["rows"], 3);
  EXPECT_EQ(r["matches"], 1);
  EXPECT_EQ(r["keys"]["type"], 1);
}

TEST(EventFold, AnEmptyStoreAndAnImportedJournal) {
  // 1800000000000 ms is 2027-01-15T08:00:00Z. Holding the clock there makes the start of coverage
  // for the new store predictable.
  jiv::time_text::testing::FixedClock at(jiv::time_text::Clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
  // No rows, but a store must exist afterwards: without one the fold would return the absent
  // record, which has no `occurrence_count`.
  put_rows(fold_j(), {});
  Json r = fold_with(Ask().since(1'800'000'000'000));
  EXPECT_EQ(r["rows"], 0);
  EXPECT_EQ(r["matches"], 0);
  EXPECT_EQ(r["occurrence_count"], 0);
  EXPECT_EQ(r["span"].dump(), R"({"earliest":null,"latest":null})");
  EXPECT_EQ(r["coverage"].dump(),
            R"({"status":"complete","complete_since":"2027-01-15T08:00:00.000Z",)"
            R"("requested_since":"2027-01-15T08:00:00.000Z","observed_first":null,"observed_last":null,"reason":null})");
  // The fold brings the store up to date from the journal first.
  write_file(fold_j(), R"({"ts":"2026-12-17T04:26:57Z","type":"agent_spawned","source":"t","data":{"n":1}})"
                       "\n");
  r = fold_with(Ask().kind("agent_spawned"));
  // The line was written only to the journal file, so a match shows that the import ran before the
  // query.
  EXPECT_EQ(r["matches"], 1);
  EXPECT_EQ(r["coverage"]["status"], "partial");
  // This filter has no lower time bound, and a missing bound prints as null.
  EXPECT_EQ(r["coverage"]["requested_since"], nullptr);
  EXPECT_EQ(r["coverage"]["observed_first"], "2026-12-17T04:26:57.000Z");
  EXPECT_EQ(r["coverage"]["observed_last"], "2026-12-17T04:26:57.000Z");
}

// Walks the early returns of fold_journal in the order the function reaches them: no store path,
// nothing on disk, a refused import and a failed query, with the absent case tried first.
TEST(EventFold, AbsentAndUnreadableJournalsAreRecordsNotFailures) {
  // Joins the keys with a comma after each, so one string comparison catches a missing, extra or
  // misplaced key.
  const auto keys_and_tail = [](const Json& r) {
    std::string out;
    for (const auto& k : key_list(r)) out += k + ",";
    return out;
  };
  const std::string start = "path,status,rows,matches,keys,span,kind_counts,matching_rows,";

  // A lower bound is asked for, yet `requested_since` is expected to be null: the absent record
  // fills its coverage with fixed nulls and does not echo the filter.
  Json r = fold_with(Ask().since(5));
  EXPECT_EQ(keys_and_tail(r), start + "coverage,");
  EXPECT_EQ(r["status"], "absent");
  EXPECT_EQ(r["coverage"].dump(), R"({"status":"unreadable","complete_since":null,"requested_since":null,)"
                                  R"("observed_first":null,"observed_last":null,"reason":"store )" +
                                      (tree() / "fold" / "events.db").string() + R"( does not exist"})");
  // The lookup must leave nothing behind, which holds because the absent case returns before the
  // import.
  EXPECT_FALSE(fs::exists(tree() / "fold" / "events.db"));

  // A path with no store of its own.
  r = fold_journal("", {});
  // Resolving the store path fails first, so neither the disk check nor the import is reached and
  // the record ends in `error` rather than `coverage`.
  EXPECT_EQ(keys_and_tail(r), start + "error,");
  EXPECT_EQ(r["status"], "unreadable");
  EXPECT_FALSE(r["error"].get<std::string>().empty());

  // A store that is no database: the import refuses it.
  write_file(tree() / "fold" / "events.db", std::string(4096, 'z'));
  // There is still no journal file here, but the store file alone is enough to pass the absent
  // check and reach the import.
  r = fold_with({});
  EXPECT_EQ(keys_and_tail(r), start + "error,");
  EXPECT_NE(r["error"].get<std::string>().find("file is not a database"), std::string::npos) << r["error"];
  // The bad file has to go before put_rows can build a real store at the same path.
  fs::remove(tree() / "fold" / "events.db");

  // A stored row the read cannot decode: the import succeeds, the read fails.
  put_rows(fold_j(), {{1, R"({"type":"a"})"}});
  testing::store_sql(fold_j(), "UPDATE events SET ts_ms = 'soon'");
  r = fold_with({});
  EXPECT_EQ(keys_and_tail(r), start + "error,");
  EXPECT_EQ(r["status"], "unreadable");
  // The query fails before the row loop, so the zero from the starting record is what remains.
  EXPECT_EQ(r["rows"], 0);
}

// `value` is JSON source and `text` is the plain filter text. 2.0 keeps its decimal point when
// printed, so "2" does not match it; arrays must be written without spaces, and objects must have
// their keys in the stored order.
TEST(EventFieldMatch, ByTheKindOfTheValue) {
  struct Case {
    const char* value;
    const char* text;
    bool want;
  } cases[] = {
      {"null", "null", true},
      {"null", "NULL", true},
      {"null", "Null", true},
      {"null", "nul", false},
      {"null", "null ", false},
      {"null", "", false},
      {"true", "TRUE", true},
      {"true", "tRuE", true},
      {"true", "true", true},
      {"true", "1", false},
      {"true", "false", false},
      {"false", "FALSE", true},
      {"false", "TRUÉ", false},
      {R"("true")", "true", true},
      {R"("true")", "TRUE", false},
      {R"("Straße")", "Straße", true},
      {R"("")", "", true},
      {"42", "42", true},
      {"42", "042", false},
      {"42", "42.0", false},
      {"-1", "-1", true},
      {"4.5", "4.5", true},
      {"2.0", "2.0", true},
      {"2.0", "2", false},
      {R"([1,"a"])", R"([1,"a"])", true},
      {R"([1,"a"])", R"([1, "a"])", false},
      {R"({"b":1,"a":"é"})", R"({"b":1,"a":"é"})", true},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})", false},
  };
  // The parse result is dereferenced unchecked, so every `value` in the table must be valid JSON.
  for (const auto& c : cases)
    EXPECT_EQ(field_matches(*json_text::parse(c.value), c.text), c.want) << c.value << " vs " << c.text;
}

// The null at the top hides the 1 under `data`, and `b` comes from `data` before `payload`. The
// search goes one level down, so `d` inside `c` is not found by either spelling, while "x.y" is
// found as a literal key.
TEST(EventFieldLookup, TopLevelThenDataThenPayload) {
  const Json e = Json::parse(R"({"a":null,"data":{"a":1,"b":2,"c":{"d":3}},"payload":{"b":4,"e":5},"x.y":6})");
  struct Case {
    const char* name;
    const char* want;  // compact value, or "-" for none
  } cases[] = {{"a", "null"}, {"b", "2"}, {"e", "5"}, {"d", "-"}, {"c.d", "-"}, {"x.y", "6"}, {"zz", "-"}};
  for (const auto& c : cases) {
    const Json* v = field_lookup(e, c.name);
    EXPECT_EQ(v ? v->dump() : "-", c.want) << c.name;
  }
  // An array under `data` is skipped, not indexed by "0", and a string under `payload` is skipped
  // too.
  EXPECT_EQ(field_lookup(Json::parse(R"({"data":[1],"payload":"p"})"), "0"), nullptr);
  EXPECT_EQ(field_lookup(Json::array({1}), "a"), nullptr);
}

// Covers the borrow below zero, a leap day, and both ends of the four-digit years. 253402300799999
// is the last millisecond of 9999, and one more switches to the plain count; the same happens one
// millisecond before year 0.
TEST(EventTimestampText, MillisecondsAsUtcOrAsTheirCount) {
  struct Case {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1797481617000, "2026-12-17T04:26:57.000Z"},
      {951782400123, "2000-02-29T00:00:00.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "253402300800000"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-62167219200001"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace jiv::event_cli
