/*
 * Tests the page writer against real files below a test tree, comparing whole pages or long
 * stretches of them, so a change in wording or spacing shows up here. The helpers build a small
 * record and a matching fold, which the tests then alter to reach one edge at a time. The record
 * and the fold are passed separately and need not agree, and some tests use that to show which of
 * them a value comes from. Directory names differ between tests because a page that exists is
 * never rewritten.
 */
#include "lead/eval/eval_pages.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "lead/eval/fold.h"

namespace jiv::lead_eval {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Covers the ways a write can end: created, kept or failed. The "kept" line is the only sign of
// the second, since keeping a file also counts as success.
TEST(LeadEvalWriteIfMissing, CreatesOnceAndKeepsWhatIsThereLinksIncluded) {
  // Neither `e` nor `data` exists yet, so the first write must create both.
  const fs::path page = t::tree() / "e" / "data" / "page.md";
  std::ostringstream out;
  ASSERT_TRUE(write_if_missing(page, "first", out));
  EXPECT_EQ(t::read_file(page), "first");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(write_if_missing(page, "second", out));
  EXPECT_EQ(t::read_file(page), "first");
  EXPECT_EQ(out.str(), "kept page.md\n");

  // A planted link, live or dangling, is kept and its target never written.
  const fs::path target = t::tree() / "target.md";
  t::write_file(target, "theirs");
  // The status check doesn't follow links, so the dangling one counts as present too. Following it
  // would create `nowhere.md`, which the last check here rules out.
  fs::create_symlink(target, t::tree() / "e" / "live.md");
  fs::create_symlink(t::tree() / "nowhere.md", t::tree() / "e" / "dangling.md");
  std::ostringstream links;
  ASSERT_TRUE(write_if_missing(t::tree() / "e" / "live.md", "ours", links));
  ASSERT_TRUE(write_if_missing(t::tree() / "e" / "dangling.md", "ours", links));
  EXPECT_EQ(links.str(), "kept live.md\nkept dangling.md\n");
  EXPECT_EQ(t::read_file(target), "theirs");
  EXPECT_FALSE(fs::exists(t::tree() / "nowhere.md"));

  // A parent that cannot be made, and a directory where the file should be.
  t::write_file(t::tree() / "plain", "x");
  // `plain` is a regular file, so making `plain/sub` fails and the error names that parent
  // directory, not the page.
  auto parent = write_if_missing(t::tree() / "plain" / "sub" / "p.md", "x", out);
  ASSERT_FALSE(parent);
  // rfind with position 0 matches only at the start, which makes this a prefix test; the system's
  // message after it is left open.
  EXPECT_EQ(parent.error().rfind((t::tree() / "plain" / "sub").string() + ": ", 0), 0u) << parent.error();
  // Here the parent exists but can't be written to, so creating directories succeeds and it is the
  // open that fails, with the page's own path in the error. The mode is restored before any
  // assertion can end the test.
  fs::create_directories(t::tree() / "ro");
  ::chmod((t::tree() / "ro").c_str(), 0555);
  auto denied = write_if_missing(t::tree() / "ro" / "p.md", "x", out);
  ::chmod((t::tree() / "ro").c_str(), 0755);
  // Root ignores the permission bits, so the write succeeds for it and there is nothing to check.
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), (t::tree() / "ro" / "p.md").string() + ": Permission denied");
  }
}

// Times, hours and counts are taken as Json so that a test can pass null, text or negative
// numbers. The wakes and tokens are fixed, which is why the metrics rows built from it end in `2 |
// 9 | 7`: typed wakes, cache_read, output.
Json window(std::uint64_t n, Json start, Json end, Json hours, Json tools, Json errors) {
  return Json{{"n", n},
              {"start", start},
              {"end", end},
              {"hours", hours},
              {"tool_calls", tools},
              {"errors", errors},
              {"wakes", {{"typed", 2}, {"machine", 1}}},
              {"tokens", {{"output", 7}, {"cache_read", 9}}}};
}

// A record in the fold record's shape, small enough to read whole.
Json record() {
  // The windows meet at 11:00 and the merge falls exactly on that seam. The second window has no
  // tool calls, which exercises the zero divisor, and the spawn carries both a command and a
  // target.
  return Json{
      {"session", "abcdef1234"},
      {"windows", Json::array({window(1, "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", 1.0, 4, 1),
                               window(2, "2026-03-01T11:00:00Z", "2026-03-01T13:00:00Z", 2.0, 0, 0)})},
      {"totals", {{"tool_calls", 4}, {"buckets", {{"denied", 1}}}, {"tools", {{"Bash", 4}}}, {"wakes_by_class", {}}}},
      {"bound_error_rates", {{"inside", {{"errors", 1}, {"tool_calls", 4}}}, {"after", {{"errors", 0}, {"tool_calls", 0}}}}},
      {"typed_turns", Json::array({{{"ts", "2026-03-01T10:30:00Z"}, {"class", "operator"}, {"text", "go"}}})},
      {"repeated_refusals", Json::array({{{"lead", "no (exit code N)"}, {"count", 2}, {"windows", {1, 2}}},
                                         {{"lead", "denied"}, {"count", 3}, {"windows", {1}}}})},
      {"hygiene", Json::array({{{"check", "c1"}}})},
      {"lead_checkin", {{"scopes", {"alpha"}}}},
      {"merges", Json::array({{{"ts", "2026-03-01T11:00:00Z"}, {"target", "pr 7"}}})},
      {"spawns", Json::array({{{"ts", "2026-03-01T10:10:00Z"}, {"command", "jiv agents spawn"}, {"target", "x"}}})},
      {"team_moves", Json::array()},
      {"verbs", {{"agents spawn", 1}}},
  };
}

// Only the second window has a summary, so exactly one summary file is expected. No check-ins are
// set; a test that wants them adds its own.
Fold fold_of(const fs::path& transcript) {
  Fold f;
  f.session = "abcdef1234";
  f.transcript = transcript;
  f.first_row_ts = "2026-03-01T09:59:00Z";
  f.windows = {Window::make(1, std::nullopt), Window::make(2, std::nullopt)};
  f.windows[1].summary = "the summary\n";
  return f;
}

// Runs the writer twice over one directory: the first run must create the four parts, the fold
// record, one summary and the index, and the second must leave them all alone.
TEST(LeadEvalPages, TheSevenFilesInOrderAndARerunKeepsEveryOne) {
  const fs::path transcript = t::tree() / "lead.jsonl";
  t::write_file(transcript, "0123456789");
  const fs::path dir = t::tree() / "evals" / "e1";
  Fold f = fold_of(transcript);
  // These differ from the fold's first_row_ts of 09:59, so the index shows that check-ins take
  // precedence: teamed 10:05, ended 12:50.
  f.checkins = {Json{{"ts", "2026-03-01T10:05:00Z"}}, Json{{"ts", "2026-03-01T12:50:00Z"}}};
  const Json rec = record();
  std::ostringstream out;
  ASSERT_TRUE(write_eval(f, rec, dir, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(t::read_file(t::tree() / "evals" / "e1.md"),
            "---\nsession: abcdef1234\nhandle: abcdef12\nscope: [\"alpha\"]\nteamed: 2026-03-01T10:05:00Z\n"
            "ended: 2026-03-01T12:50:00Z\ntranscript: " +
                transcript.string() +
                "\nwindows: 2\ntool_calls: 4\ngraded_by: pending\n"
                "method: jiv-agents intel --session abcdef1234 --windows --write\n---\n\n# Lead eval\n\n"
                "The one number candidate: 1 errors of 4 tool calls inside the compaction bound, then 0 errors of 0 "
                "after it.\n\n- [Part 1: metrics](e1/part1-metrics.md)\n- [Part 2: timeline](e1/part2-timeline.md)\n"
                "- [Part 3: failures](e1/part3-failures.md)\n- [Part 4: reforms](e1/part4-reforms.md)\n");
  EXPECT_EQ(t::read_file(dir / "data" / "fold.json"), json_text::compact_dumps(rec, false) + "\n");
  EXPECT_EQ(t::read_file(dir / "data" / "window-02-summary.md"), "the summary\n");
  EXPECT_FALSE(fs::exists(dir / "data" / "window-01-summary.md"));
  EXPECT_EQ(t::read_file(dir / "part4-reforms.md"),
            "---\nstatus: pending\n---\n\n# Part 4: reforms\n\nEach reform names its specimen and its home, a node "
            "filed with `jiv backlog idea --parent <epic>`.\n");
  // The refusal rows keep the record's order, with count 2 ahead of count 3.
  EXPECT_EQ(t::read_file(dir / "part3-failures.md"),
            "---\nstatus: pending\n---\n\n# Part 3: failures\n\nSource: `data/fold.json`.\n\n## Repeated refusals\n\n"
            "| Lead | Count | Windows |\n|---|---:|---|\n| \"no (exit code N)\" | 2 | [1,2] |\n| \"denied\" | 3 | [1] |"
            "\n\n## Hygiene\n\n```json\n[{\"check\":\"c1\"}]\n```\n");
  const std::string part1 = t::read_file(dir / "part1-metrics.md");
  // Window 1 has 1 error in 4 calls over 1.0 hours, giving 25.0 percent and 4.0 per hour. Window 2
  // has no calls and shows 0.0 twice. The 10 bytes are the length of the transcript text written
  // above.
  EXPECT_NE(part1.find("| 1 | \"2026-03-01T10:00:00Z\" | 1.0 | 4 | 1 | 25.0 | 4.0 | 2 | 9 | 7 |\n"
                       "| 2 | \"2026-03-01T11:00:00Z\" | 2.0 | 0 | 0 | 0.0 | 0.0 | 2 | 9 | 7 |\n\n## Size\n\n"
                       "Transcript bytes: 10. Windows: 2. Tool calls: 4.\n\n"
                       "## Inside and after the compaction bound\n\nInside: 1 errors over 4 tool calls. After: 0 errors "
                       "over 0 tool calls.\n\n## Error buckets\n\n```json\n{\"denied\":1}\n```\n"),
            std::string::npos)
      << part1;
  for (const char* title : {"Tools", "Top jiv verbs", "Wake economy by class", "Merges", "Spawns and subagents",
                            "Check-in journal", "Hygiene", "Fold"})
    EXPECT_NE(part1.find(std::string("\n## ") + title + "\n\n```json\n"), std::string::npos) << title;

  const auto before = t::files_under(t::tree() / "evals");
  std::vector<std::string> bodies;
  for (const auto& p : before) bodies.push_back(t::read_file(p));
  std::ostringstream again;
  // The second run gets a nearly empty record, whose pages would read differently, so unchanged
  // bodies prove that nothing was rewritten. The "kept" lines follow the writing order, with the
  // index last.
  ASSERT_TRUE(write_eval(f, Json{{"windows", Json::array()}}, dir, again));
  EXPECT_EQ(again.str(),
            "kept part1-metrics.md\nkept part2-timeline.md\nkept part3-failures.md\nkept part4-reforms.md\n"
            "kept fold.json\nkept window-02-summary.md\nkept e1.md\n");
  ASSERT_EQ(t::files_under(t::tree() / "evals"), before);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(t::read_file(before[i]), bodies[i]) << before[i];
}

// One page is put in place beforehand, as if graded after an earlier run. It alone is reported as
// kept, and it doesn't stop the remaining pages or the index from being created.
TEST(LeadEvalPages, AGradedPageStaysWhileTheMissingOnesAreWritten) {
  const fs::path dir = t::tree() / "e2";
  t::write_file(dir / "part1-metrics.md", "graded");
  std::ostringstream out;
  ASSERT_TRUE(write_eval(fold_of(t::tree() / "missing.jsonl"), record(), dir, out));
  EXPECT_EQ(out.str(), "kept part1-metrics.md\n");
  EXPECT_EQ(t::read_file(dir / "part1-metrics.md"), "graded");
  for (const char* f : {"part2-timeline.md", "part3-failures.md", "part4-reforms.md", "data/fold.json"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_TRUE(fs::exists(t::tree() / "e2.md"));
}

TEST(LeadEvalPages, MetricsCountOnlyWholeNonNegativeNumbers) {
  Json rec = record();
  // Window 1 has zero hours, so its rate is 0.0 while 3 errors in 12 calls still give 25.0
  // percent. Window 2 mixes text, a fraction and a negative number, which all become 0. Window 3
  // keeps its 2 errors but has no valid tool count, so its percentage is 0.0. Window 4 gives 1/3
  // as 33.3.
  rec["windows"] = Json::array({window(1, "s", "e", 0.0, 12, 3), window(2, nullptr, nullptr, "x", 2.5, -1),
                                window(3, "s", "e", 0.5, -4, 2), window(4, "s", "e", 3.0, 3, 1)});
  // Without "wakes" the nested lookup yields null, and the row prints `null` instead of a number.
  rec["windows"][1].erase("wakes");
  const fs::path dir = t::tree() / "e3";
  std::ostringstream out;
  ASSERT_TRUE(write_eval(fold_of(t::tree() / "none"), rec, dir, out));
  const std::string part1 = t::read_file(dir / "part1-metrics.md");
  EXPECT_NE(part1.find("| 1 | \"s\" | 0.0 | 12 | 3 | 25.0 | 0.0 | 2 | 9 | 7 |\n"
                       "| 2 | null | 0.0 | 0 | 0 | 0.0 | 0.0 | null | 9 | 7 |\n"
                       "| 3 | \"s\" | 0.5 | 0 | 2 | 0.0 | 0.0 | 2 | 9 | 7 |\n"
                       "| 4 | \"s\" | 3.0 | 3 | 1 | 33.3 | 1.0 | 2 | 9 | 7 |\n\n## Size\n\nTranscript bytes: 0."),
            std::string::npos)
      << part1;
  // The timeline shows the values as the record holds them.
  const std::string part2 = t::read_file(dir / "part2-timeline.md");
  // Tool calls and errors appear here as 2.5 and -1, unlike in the metrics table. Hours are
  // converted on both pages, so "x" is 0.0 here as well.
  EXPECT_NE(part2.find("## Window 2\n\nStart: null  \nEnd: null  \nHours: 0.0  \nTool calls: 2.5  \nErrors: -1\n\n"),
            std::string::npos)
      << part2;
  EXPECT_NE(part2.find("Tool calls: -4  \n"), std::string::npos);
}

TEST(LeadEvalPages, TimelineEventsFallInEveryWindowThatHoldsThemInTimeOrder) {
  Json rec = record();
  // The first turn spells the 11:00 seam with an offset and milliseconds, so it matches both
  // windows only if times are compared as instants and not as text. The turns without a usable
  // time must vanish, and the earliest turn comes last to show that the rows are sorted.
  rec["typed_turns"] = Json::array({{{"ts", "2026-03-01T11:00:00.000+00:00"}, {"text", "at the seam"}},
                                    {{"text", "no time"}},
                                    {{"ts", "yesterday"}, {"text", "bad time"}},
                                    {{"ts", "2026-03-01T10:20:00Z"}, {"text", "early"}}});
  // With neither a command nor a target, the whole entry becomes the detail.
  rec["merges"] = Json::array({{{"ts", "2026-03-01T12:59:59.999Z"}, {"pr", 7}}});
  rec["spawns"] = "not a list";
  // One millisecond past the end of window 2, so it belongs to no window.
  rec["team_moves"] = Json::array({{{"ts", "2026-03-01T13:00:00.001Z"}, {"command", "late"}}});
  const fs::path dir = t::tree() / "e4";
  std::ostringstream out;
  ASSERT_TRUE(write_eval(fold_of(t::tree() / "none"), rec, dir, out));
  // Comparing the whole page also proves the absence of the events that must not be listed.
  EXPECT_EQ(t::read_file(dir / "part2-timeline.md"),
            "# Part 2: timeline\n\nSource: `data/fold.json`.\n\n"
            "## Window 1\n\nStart: \"2026-03-01T10:00:00Z\"  \nEnd: \"2026-03-01T11:00:00Z\"  \nHours: 1.0  \n"
            "Tool calls: 4  \nErrors: 1\n\n### Timeline events\n\n| Time | Kind | Detail |\n|---|---|---|\n"
            "| \"2026-03-01T10:20:00Z\" | \"typed_turn\" | \"early\" |\n"
            "| \"2026-03-01T11:00:00.000+00:00\" | \"typed_turn\" | \"at the seam\" |\n\n"
            "## Window 2\n\nStart: \"2026-03-01T11:00:00Z\"  \nEnd: \"2026-03-01T13:00:00Z\"  \nHours: 2.0  \n"
            "Tool calls: 0  \nErrors: 0\n\n### Timeline events\n\n| Time | Kind | Detail |\n|---|---|---|\n"
            "| \"2026-03-01T11:00:00.000+00:00\" | \"typed_turn\" | \"at the seam\" |\n"
            "| \"2026-03-01T12:59:59.999Z\" | \"merge\" | {\"ts\":\"2026-03-01T12:59:59.999Z\",\"pr\":7} |\n\n");
}

TEST(LeadEvalPages, TheIndexDatesFallBackAndSummaryNumbersAreZeroPadded) {
  // The cases cover no check-ins with both fallbacks set, no source at all, and a check-in whose
  // "ts" is a number. In the last, that single entry is both first and last, so both dates fall
  // back. "first" and "until" come through unparsed.
  struct Case {
    std::vector<Json> checkins;
    std::optional<std::string> first_row_ts, until;
    const char* teamed;
    const char* ended;
  } cases[] = {
      {{}, "2026-03-01T09:00:00Z", "2026-03-02T00:00:00+00:00", "2026-03-01T09:00:00Z", "2026-03-02T00:00:00+00:00"},
      {{}, std::nullopt, std::nullopt, "", ""},
      {{Json{{"ts", 5}}}, "first", "until", "first", "until"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Fold f = fold_of(t::tree() / "none");
    f.checkins = c.checkins;
    f.first_row_ts = c.first_row_ts;
    f.until = c.until;
    f.windows = {Window::make(7, std::nullopt), Window::make(123, std::nullopt)};
    f.windows[0].summary = "seven";
    f.windows[1].summary = "many";
    // Each case needs its own directory; in a shared one the first case's index would be kept and
    // the later ones never seen.
    const fs::path dir = t::tree() / ("i" + std::to_string(i++));
    std::ostringstream out;
    // The record is empty while the fold has two windows. The index therefore counts 0 windows,
    // yet both summary files are written, because those come from the fold.
    ASSERT_TRUE(write_eval(f, Json::object(), dir, out));
    const std::string index = t::read_file(dir.string() + ".md");
    EXPECT_NE(index.find(std::string("\nteamed: ") + c.teamed + "\nended: " + c.ended + "\n"), std::string::npos)
        << index;
    EXPECT_NE(index.find("\nscope: null\n"), std::string::npos);
    EXPECT_NE(index.find("\nwindows: 0\ntool_calls: null\n"), std::string::npos);
    EXPECT_EQ(t::read_file(dir / "data" / "window-07-summary.md"), "seven");
    EXPECT_EQ(t::read_file(dir / "data" / "window-123-summary.md"), "many");
  }
}

// Checks two points of failure: partway through the pages, and before the first of them.
TEST(LeadEvalPages, AFailedWriteStopsBeforeTheIndex) {
  const fs::path dir = t::tree() / "e5";
  // With a plain file at `data`, the four parts are written and then `data/fold.json` fails on its
  // parent, so part 4 exists and the index doesn't.
  t::write_file(dir / "data", "a file where the data directory goes");
  std::ostringstream out;
  auto w = write_eval(fold_of(t::tree() / "none"), record(), dir, out);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind((dir / "data").string() + ": ", 0), 0u) << w.error();
  EXPECT_TRUE(fs::exists(dir / "part4-reforms.md"));
  EXPECT_FALSE(fs::exists(t::tree() / "e5.md"));
  t::write_file(t::tree() / "flat", "x");
  // Here the evaluation directory itself can't be made, so the error names it.
  auto made = write_eval(fold_of(t::tree() / "none"), record(), t::tree() / "flat" / "e6", out);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind((t::tree() / "flat" / "e6").string() + ": ", 0), 0u) << made.error();
}

}  // namespace
}  // namespace jiv::lead_eval
