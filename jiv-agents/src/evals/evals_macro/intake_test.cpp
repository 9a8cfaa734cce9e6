// The journal intake: paths, coverage, duplicates, times, and the row fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "evals/evals_macro/intake.h"
#include "journal/event_store/import.h"
#include "journal/event_store/schema.h"

namespace jiv::evals_macro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses at run time and throws on broken JSON, so a mistyped expected value fails the test
// instead of comparing as null.
Json pj(const char* text) { return Json::parse(text); }

// The time of day is a plain offset from midnight, so 24h - 1s gives 23:59:59 of the same day.
Instant utc(int y, unsigned m, unsigned d, std::chrono::microseconds in_day = {}) {
  return Instant{std::chrono::sys_days{std::chrono::year{y} / m / d}} + in_day;
}

// Builds one journal line with its newline. The verdict is the one label field set, so it comes
// back as the row's label and serves to identify the event.
std::string event_line(const char* type, const char* session, const char* ts, const char* verdict) {
  Json e = {{"type", type}, {"session_id", session}, {"ts", ts}, {"data", {{"verdict", verdict}}}};
  return e.dump() + "\n";
}

// Lists the labels in row order, so one comparison checks both which events were kept and how they
// were sorted. A row with no label shows as "?".
std::vector<std::string> verdicts_of(const Intake& in) {
  std::vector<std::string> out;
  for (const Row& r : in.rows) out.push_back(r.label.value_or("?"));
  return out;
}

// One read over several spellings and kinds of path, checking the coverage entry of each, the
// removal of repeats and the merged time order.
TEST(MacroIntake, PathsAndCoverage) {
  const fs::path root = testing::tree() / "intake";
  const fs::path home = root / "home";
  // These events fall at 10:00 and 11:00, between those of the other journals, so reading the
  // files one after another without sorting would give the wrong order.
  testing::write_file(root / "a.jsonl", event_line("dispatch", "s1", "2025-05-01T10:00:00Z", "a1") +
                                            event_line("dispatch", "s1", "2025-05-01T11:00:00Z", "a2"));
  // a blank line, a CR alone, an array, broken JSON and a CRLF line; the last line repeats
  // an event of a.jsonl with its keys in another order
  testing::write_file(root / "b.jsonl",
                      "\n\r\n[1,2]\n{\"type\":\n" + event_line("dispatch", "s2", "2025-05-01T09:00:00Z", "b1") +
                          "{\"type\":\"x\",\"ts\":\"2025-05-01T12:00:00Z\",\"data\":{\"verdict\":\"b2\"}}\r\n" +
                          R"({"data":{"verdict":"a1"},"ts":"2025-05-01T10:00:00Z","session_id":"s1","type":"dispatch"})");
  testing::write_file(home / "h.jsonl", event_line("dispatch", "s3", "2025-05-01T08:00:00Z", "h1"));
  // A directory exists but holds no journal text, which brings out the "unreadable" status rather
  // than "missing".
  fs::create_directories(root / "dir.jsonl");
  // HOME points into the test tree, so "~/h.jsonl" is found there.
  testing::EnvScope env("HOME", home.string());
  const fs::path before = fs::current_path();
  // The relative paths below are resolved against this directory; it is restored right after the
  // read.
  fs::current_path(root);
  // Eight paths give six entries: the absolute and "./" forms of a.jsonl resolve to the file
  // already read. In "x/~/h.jsonl" the tilde is not at the start, so it stays literal and the file
  // is missing.
  const Intake in = read_journals({"a.jsonl", "b.jsonl", "gone.jsonl", (root / "a.jsonl").string(), "./a.jsonl",
                                   "~/h.jsonl", "dir.jsonl", "x/~/h.jsonl"},
                                  utc(2025, 1, 1));
  fs::current_path(before);
  // Canonical like the paths in the record; a symlink above the test tree would otherwise make the
  // two differ.
  const std::string r = fs::canonical(root).string();
  // The four malformed lines of b.jsonl are the empty one, the lone CR, the array and the broken
  // object; the CRLF line parses. The error text is copied from the record itself, because its
  // wording is not fixed here.
  EXPECT_EQ(in.coverage.to_json(), pj(("{\"complete\":false,\"malformed_lines\":4,\"unreadable_paths\":1,\"paths\":["
                                       "{\"path\":\"" + r + "/a.jsonl\",\"status\":\"ok\",\"malformed_lines\":0},"
                                       "{\"path\":\"" + r + "/b.jsonl\",\"status\":\"malformed\",\"malformed_lines\":4},"
                                       "{\"path\":\"" + r + "/gone.jsonl\",\"status\":\"missing\",\"malformed_lines\":0},"
                                       "{\"path\":\"" + r + "/home/h.jsonl\",\"status\":\"ok\",\"malformed_lines\":0},"
                                       "{\"path\":\"" + r + "/dir.jsonl\",\"status\":\"unreadable\",\"error\":" +
                                       Json(in.coverage.paths.at(4).value("error", "")).dump() +
                                       ",\"malformed_lines\":0},"
                                       "{\"path\":\"" + r + "/x/~/h.jsonl\",\"status\":\"missing\",\"malformed_lines\":0}]}")
                                          .c_str()));
  // The comparison above would hold for an empty error too, so its presence is checked separately.
  EXPECT_FALSE(in.coverage.paths.at(4).value("error", "").empty());
  EXPECT_EQ(in.coverage.line(), "coverage: 6 journals, 4 malformed lines skipped");
  // one row per distinct event, in time order across the journals
  EXPECT_EQ(verdicts_of(in), (std::vector<std::string>{"h1", "b1", "a1", "a2", "b2"}));
  // The numbers are positions in the sorted rows: h1 is 0, b1 is 1, a1 is 2, a2 is 3 and b2 is 4.
  // b2 carries no session, so position 4 appears under no key.
  EXPECT_EQ(in.sessions, (SessionIndex{{"s1", {2, 3}}, {"s2", {1}}, {"s3", {0}}}));
}

// A journal that is not there gets its own entry, yet neither clears the complete flag nor stops
// the next journal from being read.
TEST(MacroIntake, MissingJournalsLeaveTheRecordComplete) {
  const fs::path root = testing::tree() / "missing";
  testing::write_file(root / "a.jsonl", event_line("dispatch", "s1", "2025-05-01T10:00:00Z", "a1"));
  // a path the store cannot be named for, and that does not exist, is missing too
  const Intake in = read_journals({(root / "nope.jsonl").string(), (root / "a.jsonl").string(), (root / "gone/").string()},
                                  utc(2025, 1, 1));
  // ASSERT ends the test here on a wrong size, before the entries are indexed below.
  ASSERT_EQ(in.coverage.paths.size(), 3u);
  EXPECT_EQ(in.coverage.paths[0].at("status"), "missing");
  EXPECT_EQ(in.coverage.paths[1].at("status"), "ok");
  // The trailing slash survives, because a path that does not exist is not normalised.
  EXPECT_EQ(in.coverage.paths[2], Json({{"path", (root / "gone/").string()}, {"status", "missing"}, {"malformed_lines", 0}}));
  EXPECT_TRUE(in.coverage.complete);
  // Comparing the dumped text also pins the order of the keys and shows that invalid_timestamps is
  // left out when there are none.
  EXPECT_EQ(in.coverage.to_json().dump(), R"({"complete":true,"malformed_lines":0,"unreadable_paths":0,"paths":[)" +
                                              in.coverage.paths[0].dump() + "," + in.coverage.paths[1].dump() + "," +
                                              in.coverage.paths[2].dump() + "]}");
  EXPECT_EQ(in.rows.size(), 1u);
}

// Imports a journal into its store and deletes the file, so the events can come from nowhere but
// the store.
TEST(MacroIntake, AJournalWhoseFileIsGoneIsReadThroughItsStore) {
  const fs::path journal = testing::tree() / "stored" / "events.jsonl";
  // One event lies before the cutoff of 2 May and one after it, so the read also shows that since
  // applies to events from the store.
  testing::write_file(journal, event_line("dispatch", "s1", "2025-05-01T10:00:00Z", "old") +
                                   event_line("dispatch", "s1", "2025-05-03T10:00:00Z", "new"));
  ASSERT_TRUE(event_store::import_all(journal).has_value());
  fs::remove(journal);
  // Confirms the setup: deleting the journal must have left its store behind, or the read below
  // would test the missing case instead.
  ASSERT_TRUE(fs::exists(*event_store::try_store_path(journal)));
  const Intake in = read_journals({journal.string()}, utc(2025, 5, 2));
  EXPECT_EQ(verdicts_of(in), std::vector<std::string>{"new"});
  ASSERT_EQ(in.coverage.paths.size(), 1u);
  // The status is "ok" although the file is gone: what counts is whether the events could be read.
  EXPECT_EQ(in.coverage.paths[0].at("status"), "ok");
  EXPECT_TRUE(in.coverage.complete);
}

// The accepted cases have a capital T, one to six fraction digits or no fraction at all, and end
// in "Z" or "+00:00". Rejected ones include other offsets, no offset, small letters, a space for
// the T, seven digits and dates or times out of range, such as 29 February 2023 or second 60.
TEST(MacroIntake, RowTimes) {
  struct Case {
    // Held as JSON rather than text, so that a number and null can be tried as well; both are
    // refused.
    Json ts;
    std::optional<Instant> expected;
  } cases[] = {
      {Json("2024-05-01T10:00:00Z"), utc(2024, 5, 1, 10h)},
      {Json("2024-05-01T10:00:00.5Z"), utc(2024, 5, 1, 10h + 500ms)},
      {Json("2024-05-01T10:00:00.123456+00:00"), utc(2024, 5, 1, 10h + 123456us)},
      {Json("2024-02-29T23:59:59.000001Z"), utc(2024, 2, 29, 24h - 1s + 1us)},
      {Json("0001-01-01T00:00:00Z"), utc(1, 1, 1)},
      {Json("9999-12-31T23:59:59Z"), utc(9999, 12, 31, 24h - 1s)},
      {Json("2024-05-01T10:00:00"), std::nullopt},
      {Json("2024-05-01T12:00:00+02:00"), std::nullopt},
      {Json("2024-05-01T10:00:00.1234567Z"), std::nullopt},
      {Json("2024-05-01T10:00:00.Z"), std::nullopt},
      {Json("2024-05-01T10:00:00.5.5Z"), std::nullopt},
      {Json("2024-05-01 10:00:00Z"), std::nullopt},
      {Json("2024-05-01t10:00:00Z"), std::nullopt},
      {Json("2024-05-01T10:00:00z"), std::nullopt},
      {Json("2024-5-01T10:00:00Z"), std::nullopt},
      {Json("+024-05-01T10:00:00Z"), std::nullopt},
      {Json("2023-02-29T10:00:00Z"), std::nullopt},
      {Json("2024-13-01T10:00:00Z"), std::nullopt},
      {Json("2024-05-01T24:00:00Z"), std::nullopt},
      {Json("2024-05-01T10:60:00Z"), std::nullopt},
      {Json("2024-05-01T10:00:60Z"), std::nullopt},
      {Json("Z"), std::nullopt},
      {Json(1714557600), std::nullopt},
      {Json(), std::nullopt},
  };
  // The dumped value is added to the failure message, as the loop would otherwise not tell which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(row_time(c.ts), c.expected) << c.ts.dump();
}

// Separates two reasons for leaving an event out: one with no usable time is counted in the
// coverage, one that is merely too early is not.
TEST(MacroIntake, InvalidTimesAreCountedAndEarlyOnesDropped) {
  const fs::path journal = testing::tree() / "times.jsonl";
  // Six events: "at" and "fallback" are kept, "early" is dropped, and "number", "none" and
  // "offset" have no valid time. The "offset" time is refused for its +02:00, not for its date.
  testing::write_file(journal,
                      R"({"type":"t","ts":"2025-05-01T00:00:00Z","data":{"verdict":"at"}})"
                      "\n"
                      R"({"type":"t","ts":"2025-04-30T23:59:59.999999Z","data":{"verdict":"early"}})"
                      "\n"
                      R"({"type":"t","ts":null,"timestamp":"2025-05-02T00:00:00Z","data":{"verdict":"fallback"}})"
                      "\n"
                      R"({"type":"t","ts":1746057600,"data":{"verdict":"number"}})"
                      "\n"
                      R"({"type":"t","data":{"verdict":"none"}})"
                      "\n"
                      R"({"type":"t","ts":"2025-05-03T00:00:00+02:00","data":{"verdict":"offset"}})"
                      "\n");
  // The cutoff equals the time of "at", which shows the bound is inclusive; "early" lies one
  // microsecond before it.
  const Intake in = read_journals({journal.string()}, utc(2025, 5, 1));
  EXPECT_EQ(verdicts_of(in), (std::vector<std::string>{"at", "fallback"}));
  EXPECT_EQ(in.coverage.invalid_timestamps, 3u);
  // No line was malformed and no path unreadable, so the invalid times alone clear the flag.
  EXPECT_FALSE(in.coverage.complete);
  // The count is the last key of the object, after the paths.
  EXPECT_EQ(in.coverage.to_json().back(), Json(3));
  EXPECT_EQ(in.coverage.line(), "coverage: 1 journals, 0 malformed lines skipped, 3 invalid timestamps skipped");
  // With ts null the row takes its time from "timestamp", and its ts field holds that text rather
  // than the null.
  EXPECT_EQ(in.rows[1].ts, Json("2025-05-02T00:00:00Z"));
}

// Checks which field wins when several could fill the type, session or node. Empty and null values
// are passed over: an empty type gives way to kind, and an empty session_id in both places to
// attester_session_id. Fields of the event come before those of its data, as where graph_node_id
// "eg" beats the node_id "dn" inside data.
TEST(MacroIntake, RowFields) {
  struct Case {
    const char* event;
    // An unset value means no source was found, which is not the same as empty: the key "node:"
    // gives an empty node, while "Node:42" gives none because the prefix is case-sensitive.
    std::optional<std::string> type, session, node;
    // The object the row keeps as its data; null when neither data nor payload is an object.
    Json data;
  } cases[] = {
      {R"({"type":"","kind":"dispatch","session_id":"s","node_id":"n"})", "dispatch", "s", "n", Json()},
      {R"({"type":null,"kind":7,"data":{"session_id":"ds","attester_session_id":"as","graph_node_id":"g"}})", "7",
       "ds", "g", pj(R"({"session_id":"ds","attester_session_id":"as","graph_node_id":"g"})")},
      {R"({"session_id":"","data":{"session_id":"","attester_session_id":"as","node":"dn","key":"node:9"}})",
       std::nullopt, "as", "dn", pj(R"({"session_id":"","attester_session_id":"as","node":"dn","key":"node:9"})")},
      {R"({"graph_node_id":"eg","data":{"node_id":"dn"}})", std::nullopt, std::nullopt, "eg", pj(R"({"node_id":"dn"})")},
      {R"({"data":{"key":"node:42"}})", std::nullopt, std::nullopt, "42", pj(R"({"key":"node:42"})")},
      {R"({"data":{"key":"node:"}})", std::nullopt, std::nullopt, "", pj(R"({"key":"node:"})")},
      {R"({"data":{"key":"Node:42"}})", std::nullopt, std::nullopt, std::nullopt, pj(R"({"key":"Node:42"})")},
      {R"({"data":{"key":["node:42"]}})", std::nullopt, std::nullopt, std::nullopt, pj(R"({"key":["node:42"]})")},
      // payload only when data is no object
      {R"({"data":[1],"payload":{"node_id":"p"}})", std::nullopt, std::nullopt, "p", pj(R"({"node_id":"p"})")},
      {R"({"data":{"a":1},"payload":{"node_id":"p"}})", std::nullopt, std::nullopt, std::nullopt, pj(R"({"a":1})")},
      {R"({"payload":"x"})", std::nullopt, std::nullopt, std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    // Prints the event with any failure, since the four checks below are shared by all cases.
    SCOPED_TRACE(c.event);
    const Row row = row_of(pj(c.event));
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.session, c.session);
    EXPECT_EQ(row.node, c.node);
    EXPECT_EQ(row.data, c.data);
  }
}

// First checks how a label is picked from the data, then how type and label join into a pattern
// key, and which keys are held back unless all patterns are asked for.
TEST(MacroIntake, LabelsAndPatternKeys) {
  // Each "é" is one character but two bytes in UTF-8, so the expected 60 characters take 120
  // bytes. A cut at 60 bytes would leave 30 of them and fail the case.
  std::string e100, e60;
  for (int i = 0; i < 100; ++i) e100 += "é";
  for (int i = 0; i < 60; ++i) e60 += "é";
  struct Case {
    Json data;
    // An unset label means none of the label fields had a usable value; "status" is not one of
    // them. Other types are turned into text: true becomes "True", 3 becomes "3", and an object
    // its compact JSON with the keys in their given order.
    std::optional<std::string> label;
  } cases[] = {
      {pj(R"({"reason":"r","outcome":"o","verdict":"v","termination_reason":"t"})"), "r"},
      {pj(R"({"reason":"","outcome":null,"verdict":"fail"})"), "fail"},
      {pj(R"({"outcome":true,"verdict":"v"})"), "True"},
      {pj(R"({"verdict":3})"), "3"},
      {pj(R"({"verdict":{"b":1,"a":[2]}})"), R"({"b":1,"a":[2]})"},
      {pj(R"({"termination_reason":"idle"})"), "idle"},
      {pj(R"({"status":"bad"})"), std::nullopt},
      {Json{{"reason", e100}}, e60},
      {pj(R"(["reason"])"), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(label_of(c.data), c.label) << c.data.dump();

  struct Key {
    const char* event;
    // The key is what pattern(false) gives, key_all what pattern(true) gives. Where the second
    // alone is set, the type or the label is among those normally held back, such as type
    // "gh_probe" or label "pass". Where both are unset, the event lacks a type or a label.
    std::optional<std::string> key, key_all;
  } keys[] = {
      {R"({"type":"dispatch","data":{"verdict":"fail"}})", "dispatch:fail", "dispatch:fail"},
      {R"({"type":"dispatch","data":{"verdict":"pass"}})", std::nullopt, "dispatch:pass"},
      {R"({"type":"dispatch","data":{"verdict":"DoneAwaitingReview"}})", std::nullopt, "dispatch:DoneAwaitingReview"},
      {R"({"type":"dispatch","data":{"verdict":"idempotent_noop"}})", std::nullopt, "dispatch:idempotent_noop"},
      // exact and case-sensitive comparisons
      {R"({"type":"dispatch","data":{"verdict":"Pass"}})", "dispatch:Pass", "dispatch:Pass"},
      {R"({"type":"dispatch","data":{"verdict":"pass "}})", "dispatch:pass ", "dispatch:pass "},
      {R"({"type":"gh_probe","data":{"verdict":"fail"}})", std::nullopt, "gh_probe:fail"},
      {R"({"type":"control_plane_tick","data":{"verdict":"fail"}})", std::nullopt, "control_plane_tick:fail"},
      {R"({"type":"guard_decision","data":{"verdict":"deny"}})", std::nullopt, "guard_decision:deny"},
      {R"({"type":"GH_PROBE","data":{"verdict":"fail"}})", "GH_PROBE:fail", "GH_PROBE:fail"},
      {R"({"type":"dispatch","data":{"status":"fail"}})", std::nullopt, std::nullopt},
      {R"({"data":{"verdict":"fail"}})", std::nullopt, std::nullopt},
      {R"({"type":"a:b","data":{"verdict":"c:d"}})", "a:b:c:d", "a:b:c:d"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.event);
    const Row row = row_of(pj(k.event));
    EXPECT_EQ(row.pattern(false), k.key);
    EXPECT_EQ(row.pattern(true), k.key_all);
    // Without a key there is no text to ask has_pattern about.
    if (k.key_all) {
      // has_pattern must agree with pattern: a key that is held back does not match when all is
      // false, even though its text is equal.
      EXPECT_EQ(row.has_pattern(*k.key_all, false), k.key.has_value());
      EXPECT_TRUE(row.has_pattern(*k.key_all, true));
      // One letter too many at the end, and below at the start, must break the match, so a
      // comparison of just a prefix or a suffix would fail here.
      EXPECT_FALSE(row.has_pattern(*k.key_all + "x", true));
      EXPECT_FALSE(row.has_pattern("x" + *k.key_all, true));
    }
  }
  // the split point matters: "a:b" + "c" is not "a" + "b:c"
  EXPECT_FALSE(row_of(pj(R"({"type":"a","data":{"verdict":"bc"}})")).has_pattern("ab:c", true));
}

}  // namespace
}  // namespace jiv::evals_macro
