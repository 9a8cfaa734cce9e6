// `find` over whole journals: the scan and its usage errors, the journals in
// path order, the merge, the coverage verdict and its exit status.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "doctor/event_cli/event_cli.h"
#include "doctor/event_cli/testing/std_capture.h"
#include "doctor/event_cli/testing/stored_rows.h"
#include "journal/event_store/import.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::Ran;
using time_text::testing::FixedClock;

constexpr std::int64_t kEpochMs = 1'796'083'200'000;  // 2026-12-01T00:00:00Z

time_text::Clock::time_point at_ms(std::int64_t ms) { return time_text::Clock::time_point(std::chrono::milliseconds(ms)); }

fs::path fj(const std::string& name) { return tree() / "find" / name; }

// Calls run_find in this process, and the capture hands back its exit status with what it wrote to
// stdout and stderr.
Ran find(std::vector<std::string> words) {
  return testing::run_captured([&] { return run_find(words); });
}

// Adds --json as the last word, so the given words must not end in a flag that still wants a
// value, or that flag would swallow it. An unparsable answer is recorded as a failure and comes
// back as null.
Json find_json(std::vector<std::string> words, int want_code) {
  words.push_back("--json");
  const Ran r = find(words);
  EXPECT_EQ(r.code, want_code) << r.err;
  auto v = json_text::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : Json();
}

// One envelope line; `n` tells the rows apart in the answers.
std::string line(const std::string& type, int n, const std::string& ts, const std::string& j = "") {
  // The members stand in the compact form that `find` prints for a match, newline included, so the
  // same call can write a journal row and spell the expected output.
  return R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":"test","data":{"n":)" + std::to_string(n) +
         (j.empty() ? "" : R"(,"j":")" + j + "\"") + "}}\n";
}

// A journal whose store exists with its coverage epoch at kEpochMs, then lines
// written after it; the clock is left at the epoch plus 20 days.
void journal_after_epoch(FixedClock& clock, const fs::path& journal, const std::string& lines) {
  // The order matters: the empty journal is imported while the clock stands at the epoch, which
  // creates the store with that stamp, and only then does time move on and the rows arrive. With a
  // clock starting at 2026-12-01 it ends at 2026-12-21.
  write_file(journal, "");
  ASSERT_TRUE(event_store::import_all(journal));
  clock.advance(std::chrono::hours(24 * 20));
  write_file(journal, lines);
}

// Changes the working directory for one scope. The old path is saved in the initializer, before
// the body moves away, and is restored even when an assertion leaves the test early.
struct FindCwdScope {
  explicit FindCwdScope(const fs::path& to) : was(fs::current_path()) { fs::current_path(to); }
  ~FindCwdScope() { fs::current_path(was); }
  fs::path was;
};

// Many cases hold two errors at once, to fix which one is reported. In "x y --bogus" the second
// KIND stops the scan before the flag, and a bad --since wins over a missing --events.
TEST(EventFind, UsageErrorsInTheirOrder) {
  const std::string j = fj("e.jsonl").string();
  const std::string both = "error: pass KIND or --kinds, not both\n";
  const std::string events = "error: --events <events.jsonl> is required (repeatable)\n";
  const std::string limit = "error: --limit must be a positive integer\n";
  const std::string bad_since = "error: --since must be ISO-8601 or a duration such as 7d: ";
  // The largest 64-bit limit with a "+" passes the scan, so its case ends at the missing --events.
  // The case with bytes that are not UTF-8 ends there too: both words are skipped, leaving no KIND
  // to clash with --kinds.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, events},
      {{"--events"}, events},
      {{"--since"}, events},
      {{"x", "y", "--bogus"}, both},
      {{"x", "--kinds", "--events", j}, both},
      {{"--kinds", "x", "--since", "7w"}, both},
      {{"--since", "7w"}, bad_since + "\"7w\"\n"},
      {{"--since", "7D", "--events", j}, bad_since + "\"7D\"\n"},
      {{"--since", " 7w\t"}, bad_since + "\"7w\"\n"},
      {{"--since", "1.5h"}, bad_since + "\"1.5h\": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)\n"},
      {{"--since", "7"}, bad_since + "\"7\": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)\n"},
      {{"--since", "-7d"}, bad_since + "\"-7d\": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)\n"},
      {{"--since", "2026-12-01T00:00:00"}, bad_since + "\"2026-12-01T00:00:00\": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)\n"},
      {{"--since", "a\"b"}, bad_since + "\"a\\\"b\": not an RFC 3339 date-time with a UTC offset (such as 2026-12-01T00:00:00Z)\n"},
      {{"--since", "9223372036854775808d"}, "error: --since: number too large to fit in a signed 64-bit integer\n"},
      {{"--since", "106751991168d"}, "error: --since: 106751991168d is more milliseconds than a signed 64-bit integer holds\n"},
      {{"--limit", "0", "--bogus"}, limit},
      {{"--limit", "-1"}, limit},
      {{"--limit", "+"}, limit},
      {{"--limit", ""}, limit},
      {{"--limit", "5x"}, limit},
      {{"--limit", "18446744073709551616"}, limit},
      {{"--limit", "+18446744073709551615"}, events},
      {{"--bogus", "--limit", "0"}, "error: unknown flag --bogus\n"},
      {{"-"}, "error: unknown flag -\n"},
      {{"--help"}, "error: unknown flag --help\n"},
      {{"--events=x"}, "error: unknown flag --events=x\n"},
      {{"\xff", "\xfe", "--kinds"}, events},
  };
  for (const auto& c : cases) {
    const Ran r = find(c.words);
    // Joins the words into a label, so a failing case can be told from the others.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // Usage errors are settled before a journal is folded, so naming one in --events must not have
  // created its store.
  EXPECT_FALSE(fs::exists(fj("e.db")));
}

TEST(EventFind, SinceDurationsCountBackFromNowAndDatesKeepTheirOffset) {
  // Now is held at midnight on 2026-12-01, which makes the expected instants exact: 90m back is
  // 22:30 on the day before.
  FixedClock clock(at_ms(kEpochMs));
  // This journal is never written. The search therefore exits with 3, but the requested start is
  // still reported, and that is what the cases read.
  const std::string j = fj("s.jsonl").string();
  // The last case is the longest span in days that fits: 1796083200000 - 9223372036828800000 =
  // -9223370240745600000, which is shown as a plain number instead of a date.
  struct Case {
    std::string since;
    std::string want;
  } cases[] = {
      {"7d", "2026-11-24T00:00:00.000Z"},
      {"90m", "2026-11-30T22:30:00.000Z"},
      {"30s", "2026-11-30T23:59:30.000Z"},
      {"0d", "2026-12-01T00:00:00.000Z"},
      {" 2h\n", "2026-11-30T22:00:00.000Z"},
      {"2026-12-01T00:00:00+02:00", "2026-11-30T22:00:00.000Z"},
      {"2026-12-01T00:00:00.123987Z", "2026-12-01T00:00:00.123Z"},
      {"106751991167d", "-9223370240745600000"},
  };
  for (const auto& c : cases) {
    const Json out = find_json({"--events", j, "--since", c.since}, 3);
    EXPECT_EQ(out["coverage"]["requested_since"], c.want) << c.since;
  }
  // A later --since replaces an earlier one; one left without a value is ignored.
  EXPECT_EQ(find_json({"--events", j, "--since", "7w", "--since", "30s"}, 3)["coverage"]["requested_since"],
            "2026-11-30T23:59:30.000Z");
  // Here --json has to come first, because the closing --since has no value and find_json would
  // have supplied its own --json as one.
  const Ran last = find({"--json", "--events", j, "--since", "30s", "--since"});
  EXPECT_EQ(last.code, 3);
  EXPECT_EQ(Json::parse(last.out)["coverage"]["requested_since"], "2026-11-30T23:59:30.000Z");
  // With no --since the requested start is null, not some default date.
  EXPECT_EQ(find_json({"--events", j}, 3)["coverage"]["requested_since"], nullptr);
}

TEST(EventFind, JournalsAreSearchedOnceEachInPathOrder) {
  // The rows of a.jsonl are later than those of b.jsonl, so a merge by time would give other first
  // matches than the merge by path.
  write_file(fj("a.jsonl"), line("deploy", 1, "2026-11-01T00:00:00Z", "a") + line("deploy", 2, "2026-11-02T00:00:00Z", "a") +
                                line("deploy", 3, "2026-11-03T00:00:00Z", "a"));
  write_file(fj("b.jsonl"), line("deploy", 4, "2026-10-01T00:00:00Z", "b") + line("deploy", 5, "2026-10-02T00:00:00Z", "b") +
                                line("deploy", 6, "2026-10-03T00:00:00Z", "b"));
  const std::string root = (tree() / "find").string();
  // Three of the four paths are spellings of a.jsonl, with b.jsonl named first, so this call tests
  // the sort and the removal of duplicates together.
  const Json out = find_json({"deploy", "--events", root + "/b.jsonl", "--events", root + "//a.jsonl", "--events",
                              root + "/a.jsonl", "--events", root + "/./a.jsonl", "--limit", "2"},
                             0);
  EXPECT_EQ(out["file_count"], 2);
  // The limit of 2 cuts the returned rows but not the count, which still covers three matches in
  // each journal.
  EXPECT_EQ(out["match_count"], 6);
  EXPECT_EQ(out["returned_count"], 2);
  EXPECT_EQ(out["row_count"], 6);
  ASSERT_EQ(out["matches"].size(), 2u);
  // Rows 1 and 2 both come from a.jsonl: it sorts first and fills the limit before b.jsonl adds
  // anything.
  EXPECT_EQ(out["matches"][0]["data"]["n"], 1);
  EXPECT_EQ(out["matches"][1]["data"]["n"], 2);
  // The first spelling of a journal is the one shown.
  EXPECT_EQ(out["files"][0]["path"], root + "//a.jsonl");
  EXPECT_EQ(out["files"][1]["path"], root + "/b.jsonl");
  // The span of the whole search is the stores' own, not the journal order.
  EXPECT_EQ(out["observed_span"].dump(), R"({"earliest":"2026-10-01T00:00:00.000Z","latest":"2026-11-03T00:00:00.000Z"})");

  // A relative spelling with "." components is the same journal too.
  FindCwdScope here(tree() / "find");
  // The trailing slash of "b.jsonl/" is dropped from the key alone; the search still gets the path
  // as it was typed.
  const Json rel = find_json({"deploy", "--events", "./a.jsonl", "--events", "a.jsonl", "--events", "b.jsonl/"}, 3);
  EXPECT_EQ(rel["file_count"], 2);
  EXPECT_EQ(rel["files"][0]["path"], "./a.jsonl");
}

TEST(EventFind, KindsMergeAcrossJournalsWithTheirFiles) {
  // Kind "a" appears under "type" and under "kind" in this journal, so the merged entry has to
  // keep the two keys apart while adding up one count.
  write_file(fj("one.jsonl"), line("b", 1, "2026-11-01T00:00:00Z") + line("a", 2, "2026-11-02T00:00:00Z") +
                                  R"({"ts":"2026-11-03T00:00:00Z","kind":"a","source":"test","data":{"n":3}})" "\n");
  write_file(fj("two.jsonl"), line("c", 4, "2026-11-04T00:00:00Z") + line("a", 5, "2026-11-05T00:00:00Z"));
  const std::string one = fj("one.jsonl").string(), two = fj("two.jsonl").string();
  // The journals are given in reverse, yet one.jsonl is folded first, so the kinds come out as b,
  // a, c: the order of first sight, neither sorted nor by count.
  const Json out = find_json({"--kinds", "--events", two, "--events", one}, 0);
  EXPECT_EQ(out["kind"], nullptr);
  EXPECT_EQ(out["kinds"], true);
  // Comparing the dumped text checks the member order as well as the numbers. Kind "a" has 2 rows
  // in one.jsonl and 1 in two.jsonl, which makes 3.
  EXPECT_EQ(out["kind_counts"].dump(),
            R"({"b":{"count":1,"keys":{"type":1,"kind":0,"event":0},"files":{")" + one + R"(":1}},)"
            R"("a":{"count":3,"keys":{"type":2,"kind":1,"event":0},"files":{")" + one + R"(":2,")" + two + R"(":1}},)"
            R"("c":{"count":1,"keys":{"type":1,"kind":0,"event":0},"files":{")" + two + R"(":1}}})");
  // Without a KIND each of the five rows counts as a match, so --kinds still returns rows in the
  // JSON answer, while the text answer lists kinds in their place.
  EXPECT_EQ(out["matches"].size(), 5u);

  Ran r = find({"--kinds", "--events", two, "--events", one});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "event kinds:\n  b: 1\n  a: 3\n  c: 1\n"
                   "coverage partial: unknown\n5 matches in 5 rows across 2 files\n");
  // An absent journal yields no kinds, and since nothing proves that none existed, the status is
  // 3.
  r = find({"--kinds", "--events", fj("none.jsonl").string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.out.starts_with("event kinds: none\n")) << r.out;
}

TEST(EventFind, RotatedAndJournalClassesByFileName) {
  const std::string d = (tree() / "find").string() + "/";
  // None of these files exist; the class comes from the name alone. "events.jsonl.7" and ".12" end
  // in a dot and digits, while "dot." has nothing after its dot and "1a" is not all digits.
  const Json out = find_json({"--events", d + "events.jsonl.7", "--events", d + "events.jsonl", "--events",
                              d + "events.7.jsonl", "--events", d + "plain", "--events", d + "dot.", "--events",
                              d + ".12", "--events", d + "x.jsonl.1a"},
                             3);
  EXPECT_EQ(out["file_count"], 7);
  EXPECT_EQ(out["rotated_count"], 2);
  EXPECT_EQ(out["journal_count"], 5);
}

TEST(EventFind, FieldConditionsSplitAtTheFirstEquals) {
  write_file(fj("f.jsonl"), R"({"ts":"2026-11-01T00:00:00Z","type":"t","source":"test","data":{"a":"b=c","n":1}})" "\n" +
                                line("t", 2, "2026-11-02T00:00:00Z"));
  const std::string j = fj("f.jsonl").string();
  // A split at the last "=" would look for a field named "a=b" and find nothing.
  EXPECT_EQ(find_json({"--events", j, "--field", "a=b=c"}, 0)["match_count"], 1);
  // Without "=" the condition is ignored.
  EXPECT_EQ(find_json({"--events", j, "--field", "a"}, 0)["match_count"], 2);
  // --session is the short spelling of --session-id. The rows carry no session, so this condition
  // leaves no match even though a row has n equal to 2.
  EXPECT_EQ(find_json({"--events", j, "--field", "n=2", "--session", "x"}, 3)["match_count"], 0);
  // An empty word is a KIND of its own, reported as "" and not as null. No row has that kind,
  // hence status 3.
  EXPECT_EQ(find_json({"", "--events", j}, 3)["kind"], "");
}

TEST(EventFind, TheCoverageLineAndTheExitStatus) {
  FixedClock clock(at_ms(kEpochMs));
  const fs::path fresh = fj("fresh.jsonl");
  // After this call the store is complete from 2026-12-01 and the clock stands at 2026-12-21,
  // which is what "1d" in a case below counts back from.
  journal_after_epoch(clock, fresh, line("deploy", 1, "2026-12-10T00:00:00Z") + line("other", 2, "2026-12-11T00:00:00Z"));
  const std::string j = fresh.string();
  // A store whose coverage stamp is no text: its coverage is unknown.
  const fs::path old = fj("old.jsonl");
  write_file(old, line("deploy", 3, "2026-11-01T00:00:00Z"));
  // The import has to come first, because it creates the store whose stamp the next statement
  // overwrites.
  ASSERT_TRUE(event_store::import_all(old));
  testing::store_sql(old, "UPDATE events_meta SET value = X'31' WHERE key = 'coverage_complete_since_ms'");
  // A store that is no database.
  write_file(fj("bad.db"), std::string(4096, 'z'));
  const std::string bad = fj("bad.jsonl").string(), absent = fj("absent.jsonl").string();
  const std::string totals_one = " rows across 1 files\n";
  // The same search for "missing" exits with 0 or 3 by its --since alone: 2026-12-05 lies within
  // the proven time, while 2026-11-30, or no start at all, reaches back before the epoch.
  struct Case {
    std::vector<std::string> words;
    std::string out;
    int code;
  } cases[] = {
      {{"deploy", "--events", j, "--since", "2026-12-01T00:00:00Z"},
       "match (key: type): " + line("deploy", 1, "2026-12-10T00:00:00Z") +
           "complete since 2026-12-01T00:00:00.000Z; earlier unknown\n1 matches in 2" + totals_one,
       0},
      {{"missing", "--events", j, "--since", "2026-12-05T00:00:00Z"},
       "no matches\ncomplete since 2026-12-01T00:00:00.000Z; earlier unknown\n0 matches in 2" + totals_one, 0},
      {{"deploy", "--events", j},
       "match (key: type): " + line("deploy", 1, "2026-12-10T00:00:00Z") + "coverage partial: unknown\n1 matches in 2" +
           totals_one,
       0},
      {{"missing", "--events", j},
       "no matches\ncount refused: no rows, and nothing before 2026-12-01T00:00:00.000Z is proven\n0 matches in 2" +
           totals_one,
       3},
      {{"missing", "--events", j, "--since", "2026-11-30T00:00:00Z"},
       "no matches\ncount refused: no rows, and nothing before 2026-12-01T00:00:00.000Z is proven\n0 matches in 2" +
           totals_one,
       3},
      {{"missing", "--events", old.string(), "--since", "1d"},
       "no matches\ncount refused: no rows, and store predates the coverage epoch (no stamp)\n0 matches in 1" +
           totals_one,
       3},
      {{"deploy", "--events", old.string()},
       "match (key: type): " + line("deploy", 3, "2026-11-01T00:00:00Z") +
           "coverage unknown: store predates the coverage epoch (no stamp)\n1 matches in 1" + totals_one,
       0},
      {{"deploy", "--events", absent},
       "no matches\ncount refused: no rows, and the store predates the coverage epoch\n0 matches in 0" + totals_one, 3},
  };
  for (const auto& c : cases) {
    const Ran r = find(c.words);
    EXPECT_EQ(r.out, c.out) << c.words[0] << " " << c.words.back();
    EXPECT_EQ(r.code, c.code) << c.words[0] << " " << c.words.back();
    // A refused count is an answer and not an error, so it goes to stdout and leaves stderr empty.
    EXPECT_EQ(r.err, "");
  }

  // An unreadable journal comes first, the others are still searched, and the
  // answer never stands.
  Ran r = find({"deploy", "--events", j, "--events", bad});
  // One match was found, yet the status is 3, because an unreadable journal outweighs it.
  EXPECT_EQ(r.code, 3);
  const std::string bad_line = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(bad_line.starts_with("unreadable: " + bad + ": ")) << r.out;
  // This is SQLite's own message, passed on inside the line.
  EXPECT_NE(bad_line.find("file is not a database"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nmatch (key: type): "), std::string::npos) << r.out;
  // The coverage line shows "partial", the status of the readable journal, and the file count of 2
  // includes the unreadable one.
  EXPECT_TRUE(r.out.ends_with("\ncoverage partial: unknown\n1 matches in 2 rows across 2 files\n")) << r.out;
  // With no coverage but the unreadable one's, its error is the reason.
  Json alone = find_json({"deploy", "--events", bad, "--events", absent}, 3);
  // The two halves of this verdict have different sources: the status is the absent journal's
  // coverage, and the reason is the error of bad.jsonl.
  EXPECT_EQ(alone["coverage"]["status"], "unreadable");
  EXPECT_EQ(alone["coverage"]["reason"], alone["unreadable_files"][0]["error"]);

  // Every coverage complete but one journal unreadable: the status stays
  // complete, the search is not, and nothing stands.
  Json out = find_json({"missing", "--events", j, "--events", bad, "--since", "2026-12-05T00:00:00Z"}, 3);
  EXPECT_EQ(out["coverage"]["status"], "complete");
  EXPECT_EQ(out["coverage"]["reason"], nullptr);
  // Null beside a match_count of 0 is the point: the rows seen held no match, but that zero is not
  // claimed as complete.
  EXPECT_EQ(out["complete_count"], nullptr);
  EXPECT_EQ(out["match_count"], 0);
  ASSERT_EQ(out["unreadable_files"].size(), 1u);
  EXPECT_EQ(out["unreadable_files"][0]["path"], bad);
  EXPECT_EQ(out["unreadable_files"][0]["status"], "unreadable");
  // Index 0 is the bad journal although it was given second, since "bad.jsonl" sorts before
  // "fresh.jsonl".
  EXPECT_EQ(out["unreadable_files"][0]["error"], out["files"][0]["error"]);
  out = find_json({"missing", "--events", j, "--since", "2026-12-05T00:00:00Z"}, 0);
  // The same search without the bad journal gives a real 0 here, not null, and status 0.
  EXPECT_EQ(out["complete_count"], 0);
  // An absent journal beside a complete one: its unreadable coverage is the worst.
  out = find_json({"deploy", "--events", j, "--events", absent, "--since", "2026-12-05T00:00:00Z"}, 0);
  // The status is still 0, since the match in the readable journal is enough. An absent journal is
  // not listed under unreadable_files, so there is no error to give as the reason.
  EXPECT_EQ(out["coverage"]["status"], "unreadable");
  EXPECT_EQ(out["coverage"]["reason"], nullptr);
  EXPECT_EQ(out["unreadable_files"], Json::array());
}

TEST(EventFind, TheResultObjectKeepsItsKeyOrder) {
  FixedClock clock(at_ms(kEpochMs));
  // The first row stands for 4 occurrences and the second names no number and counts as 1, which
  // gives the 5 expected below from only 2 matches.
  journal_after_epoch(clock, fj("k.jsonl"),
                      R"({"ts":"2026-12-10T00:00:00Z","type":"deploy","source":"test","occurrence_count":4})" "\n" +
                          line("deploy", 2, "2026-12-11T00:00:00Z"));
  // find_json adds --json to the -J given here, so the flag appears in both spellings, which does
  // no harm. The clock is at 2026-12-21, so 14d reaches back to 2026-12-07, after the epoch, and
  // coverage is complete.
  const Json out = find_json({"deploy", "-J", "--events", fj("k.jsonl").string(), "--since", "14d"}, 0);
  std::vector<std::string> keys;
  // Iteration follows the stored order of the members, so the comparison below fails if a key is
  // moved, added or dropped.
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "kinds", "match_count", "returned_count", "row_count", "file_count",
                                            "journal_count", "rotated_count", "observed_span", "fields_searched", "files",
                                            "matches", "kind_counts", "unreadable_files", "occurrence_count",
                                            "complete_count", "coverage"}));
  EXPECT_EQ(out["kind"], "deploy");
  EXPECT_EQ(out["kinds"], false);
  EXPECT_EQ(out["fields_searched"].dump(), R"(["type","kind","event"])");
  EXPECT_EQ(out["occurrence_count"], 5);
  // Counts matching rows and not occurrences, so it is 2 where occurrence_count is 5.
  EXPECT_EQ(out["complete_count"], 2);
  EXPECT_EQ(out["coverage"].dump(),
            R"({"status":"complete","complete_since":"2026-12-01T00:00:00.000Z","requested_since":"2026-12-07T00:00:00.000Z",)"
            R"("observed_first":"2026-12-10T00:00:00.000Z","observed_last":"2026-12-11T00:00:00.000Z","reason":null})");
  EXPECT_EQ(out["files"][0]["occurrence_count"], 5);
}

}  // namespace
}  // namespace jiv::event_cli
