// The corrections-verify verb: the log and journal readers, the flags, the two
// reports, and the revert lookup against real git repositories.
#include "intel/corrections/verify.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

#include "base/testkit/test_env.h"
#include "base/text/text.h"

namespace jiv::corrections_verify::verify_fixture {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The result of the parse is dereferenced unchecked, so pass only stamps that are valid and within
// the clock's range.
TimePoint at(const char* stamp) { return *time_text::parse_rfc3339(stamp); }

// Serves both as the cutoff in the log reader's test and as the time of the corrections in the
// report tests.
const char* const kFix = "2026-01-10T00:00:00Z";

// ---- the corrections log ------------------------------------------------------

TEST(CorrectionsLog, LinesReadAsTheirFiveFieldsWithinTheWindow) {
  // Thirteen lines, deliberately out of time order, of which five are kept. Most of the others
  // break one rule each, and their details name the rule.
  const std::string log =
      "2026-01-10T00:00:02Z | S1 | skill-commit | skills/a.md | split | on | bars sha=abc ref=main\r\n"
      "2026-01-10T00:00:01Z | S1 | git-rule-edit |  rules/git.md  |  kept \n"
      "2026-01-10T00:00:01Z | S2 | skill-commit | skills/second.md | same instant, later in the log\n"
      "  2026-01-10T00:00:03Z | S1 | skill-commit | skills/padded.md | the line is trimmed  \n"
      "2026-01-10T00:00:04Z | S1 | skill-commit | four fields only\n"
      "2026-01-10T00:00:04Z | S1 | target-postmortem | postmortems/x.md | another kind\n"
      "2026-01-10T00:00:04Z | S1 | skill-commit  | skills/blank.md | a blank beside the kind\n"
      "2026-01-10 noon | S1 | skill-commit | skills/when.md | no timestamp\n"
      "9999-12-31T23:59:59Z | S1 | skill-commit | skills/far.md | past the clock's span\n"
      "2026-01-09T23:59:59.999999999Z | S1 | skill-commit | skills/early.md | one nanosecond before the cutoff\n"
      "2026-01-10T00:00:00Z | S1 | skill-commit | skills/cutoff.md | at the cutoff\n"
      "\n"
      "2026-01-10T00:00:05Z|S1|skill-commit|skills/tight.md|no separators\n";
  // The cutoff equals the stamp of the "skills/cutoff.md" line, so that line must be kept while
  // the one a nanosecond earlier goes.
  const auto got = read_corrections(log, at(kFix));
  struct Want {
    const char* file;
    const char* details;
    std::optional<std::string> sha, ref;
    const char* ts;
  };
  // In time order, with "rules/git.md" ahead of "skills/second.md" because they share an instant
  // and the log has them that way round. The first log line ends in "\r\n", and its ref must still
  // be "main" without the "\r".
  const std::vector<Want> want = {
      {"skills/cutoff.md", "at the cutoff", std::nullopt, std::nullopt, "2026-01-10T00:00:00Z"},
      {"rules/git.md", "kept", std::nullopt, std::nullopt, "2026-01-10T00:00:01Z"},
      {"skills/second.md", "same instant, later in the log", std::nullopt, std::nullopt, "2026-01-10T00:00:01Z"},
      {"skills/a.md", "split | on | bars sha=abc ref=main", "abc", "main", "2026-01-10T00:00:02Z"},
      {"skills/padded.md", "the line is trimmed", std::nullopt, std::nullopt, "2026-01-10T00:00:03Z"},
  };
  // Has to stop the test on a mismatch, since the loop indexes both lists by the wanted size.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].file, want[i].file) << i;
    EXPECT_EQ(got[i].details, want[i].details) << i;
    EXPECT_EQ(got[i].sha, want[i].sha) << i;
    EXPECT_EQ(got[i].ref, want[i].ref) << i;
    EXPECT_EQ(got[i].ts, at(want[i].ts)) << i;
  }
  EXPECT_TRUE(read_corrections("", at(kFix)).empty());
}

// ---- the events journal -------------------------------------------------------

std::string termination(const std::string& id, const std::string& ts, const std::string& reason) {
  // The values are pasted into the JSON without escaping, so an id or reason holding a quote or
  // backslash would make an unreadable row.
  return R"({"ts":")" + ts + R"(","type":"termination","source":"loop","data":{"session_id":")" + id +
         R"(","reason":")" + reason + "\"}}\n";
}

// The stamp is the same for each check because the reader counts blocks without looking at their
// time.
std::string loop_check(const std::string& id, const std::string& decision) {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"loop_check","source":"loop","data":{"session_id":")" + id +
         R"(","decision":")" + decision + "\"}}\n";
}

TEST(CorrectionsSessions, EachSessionKeepsItsBlocksAndItsLatestTermination) {
  // For "late" the second stamp is 11:00 at +01:00, which is 10:00 UTC and so later than 07:00. It
  // ends level with "a" and "b" and must replace the earlier reason as well as the time.
  const std::string text =
      // Blocks count only for "block", before or after the termination.
      loop_check("b", "block") + loop_check("b", "allow") + termination("b", "2026-01-09T10:00:00Z", "DonePRGreen") +
      loop_check("b", "block") +
      // The first of two terminations at one instant stands; an earlier one never replaces.
      termination("eq", "2026-01-09T09:00:00Z", "Budget") + termination("eq", "2026-01-09T09:00:00Z", "DonePRGreen") +
      termination("eq", "2026-01-09T08:00:00Z", "DonePRGreen") +
      // A strictly later one replaces.
      termination("late", "2026-01-09T07:00:00Z", "DonePRGreen") +
      termination("late", "2026-01-09T11:00:00+01:00", "Aborted") +
      // Rows without a usable session id or time are not read.
      R"({"ts":"2026-01-09T01:00:00Z","type":"termination","data":{"session_id":"","reason":"Budget"}})" "\n"
      R"({"ts":"2026-01-09T01:00:00Z","type":"termination","data":{"session_id":7,"reason":"Budget"}})" "\n"
      R"({"ts":"2026-01-09T01:00:00Z","type":"termination","data":"s"})" "\n"
      R"({"ts":"2026-01-09T01:00:00Z","type":"termination","session_id":"top","data":{}})" "\n"
      R"({"type":"termination","data":{"session_id":"nots","reason":"Budget"}})" "\n"
      R"({"ts":"yesterday","type":"termination","data":{"session_id":"badts","reason":"Budget"}})" "\n"
      R"({"ts":"2026-01-09T01:00:00Z","type":"other","data":{"session_id":"other","reason":"Budget"}})" "\n"
      "not json\n" +
      // A session with blocks but no termination has no end; a missing reason is empty.
      loop_check("open", "block") +
      R"({"ts":"2026-01-09T10:00:00Z","type":"termination","data":{"session_id":"a","reason":null}})" "\r\n";
  const auto got = read_sessions(text);
  // Sessions carry no id, so order is told by the other fields. The wanted rows are "eq", "a", "b"
  // and "late": the last three end together and differ as 0 blocks finished, 2 blocks finished,
  // and 0 blocks stopped.
  struct Want {
    const char* ended;
    std::uint64_t blocks;
    bool stopped;
  };
  // By end time; "a" and "b" end together and come in id order.
  const std::vector<Want> want = {{"2026-01-09T09:00:00Z", 0, true},
                                  {"2026-01-09T10:00:00Z", 0, false},
                                  {"2026-01-09T10:00:00Z", 2, false},
                                  {"2026-01-09T10:00:00Z", 0, true}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].end_time, at(want[i].ended)) << i;
    EXPECT_EQ(got[i].blocks, want[i].blocks) << i;
    EXPECT_EQ(got[i].unfinished, want[i].stopped) << i;
  }
}

TEST(CorrectionsSessions, OnlyRunsStoppedEarlyCountAsStopped) {
  // The spelling has to match exactly: "Budget" counts as stopped, but "budget" and "Budget " with
  // a trailing blank do not.
  const std::pair<const char*, bool> cases[] = {
      {"Budget", true},         {"NoProgress", true},        {"HeldOnQuestion", true}, {"Interrupted", true},
      {"Aborted", true},        {"DonePRGreen", false},      {"DoneAdvisory", false},  {"DoneDelivery", false},
      {"DoneBatched", false},   {"DoneAwaitingMerge", false}, {"DoneUnreviewed", false}, {"DoneAwaitingReview", false},
      {"DonePlanned", false},   {"NoWork", false},           {"delegated", false},     {"budget", false},
      {"", false},              {"Budget ", false},
  };
  for (const auto& [reason, stopped] : cases) EXPECT_EQ(stopped_reason(reason), stopped) << reason;
}

// ---- the flags ----------------------------------------------------------------

TEST(CorrectionsFlags, ValuesInlineOrNextAndTheLaterOneWins) {
  struct Case {
    std::vector<std::string> args;
    Format format;
    std::uint64_t since;
    std::optional<std::string> log, events;
  };
  // 90 is the default window, wanted wherever --since is absent. Where a flag is repeated the last
  // value holds, as with --since=3 followed by --since 4.
  const Case cases[] = {
      {{"--json"}, Format::json, 90, std::nullopt, std::nullopt},
      {{"-J", "--since=30d"}, Format::json, 30, std::nullopt, std::nullopt},
      {{"--since", "+30", "--markdown"}, Format::markdown, 30, std::nullopt, std::nullopt},
      {{"--since", "7", "-J"}, Format::json, 7, std::nullopt, std::nullopt},
      {{"--since=+7d", "-J"}, Format::json, 7, std::nullopt, std::nullopt},
      {{"--since", "0", "-J"}, Format::json, 0, std::nullopt, std::nullopt},
      // A boolean flag pays no heed to an inline value.
      {{"--json=no"}, Format::json, 90, std::nullopt, std::nullopt},
      {{"--markdown=", "--since=3", "--since", "4"}, Format::markdown, 4, std::nullopt, std::nullopt},
      {{"--json", "--log", "a.log", "--log=b.log"}, Format::json, 90, "b.log", std::nullopt},
      // A dash is a value only inline; an empty next argument is one too.
      {{"--log=-", "--events", "", "--json"}, Format::json, 90, "-", ""},
      {{"--events", "e.jsonl", "--json", "--json"}, Format::json, 90, std::nullopt, "e.jsonl"},
  };
  for (const auto& c : cases) {
    const auto got = read_flags(c.args);
    // Stops here on a refusal, because the checks below read the flags out of the result.
    ASSERT_TRUE(got) << c.args[0] << ": " << got.error().text;
    EXPECT_EQ(got->format, c.format) << c.args[0];
    EXPECT_EQ(got->since_days, c.since) << c.args[0];
    // Paths are turned into strings while absence is kept, so an empty path, as from --events "",
    // is told apart from a flag that was not given.
    EXPECT_EQ(got->log ? std::optional<std::string>(got->log->string()) : std::nullopt, c.log) << c.args[0];
    EXPECT_EQ(got->events ? std::optional<std::string>(got->events->string()) : std::nullopt, c.events)
        << c.args[0];
    EXPECT_FALSE(got->help);
  }
  const auto now = read_flags({"--now", "2026-01-10T05:06:07.5+02:00", "-J"});
  ASSERT_TRUE(now);
  // 05:06:07.5 at two hours ahead of UTC is 03:06:07.5 UTC; the half second must survive.
  EXPECT_EQ(now->now, at("2026-01-10T03:06:07.5Z"));
}

// Both strings are overwritten on each call, so a test can reuse them without clearing.
int run_words(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::ostringstream o, e;
  const int code = run(args, o, e);
  out = o.str();
  err = e.str();
  return code;
}

TEST(CorrectionsFlags, RefusalsGiveTheirLineAndTheUsageWhereItBelongs) {
  const std::string usage = std::string(kUsage) + "\n";
  const std::string pick = "corrections-verify: pick exactly one of --json / --markdown\n" + usage;
  // Has no usage line after it: a bad value gets only its own message, while an unknown argument
  // or a wrong choice of format gets the usage too.
  const std::string since = "corrections-verify: --since needs <Nd>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A next argument that starts with a dash is not taken as a value, so "--since -J" lacks its
  // number and "--log -" lacks its path. 18446744073709551616 is one more than 64 bits can hold,
  // and 200000 days is some 547 years, further back than the clock reaches.
  const std::vector<Case> cases = {
      {{}, pick},
      {{"--json", "--markdown"}, pick},
      {{"-J", "--since", "7", "--markdown"}, pick},
      {{"--since", "10"}, pick},
      {{"--bogus", "--json"}, "corrections-verify: unknown argument: --bogus\n" + usage},
      {{"--json", "--bogus=1"}, "corrections-verify: unknown argument: --bogus=1\n" + usage},
      {{"--json", "30d"}, "corrections-verify: unknown argument: 30d\n" + usage},
      // Argument errors come before the format check, and the first one stops the read.
      {{"--since", "-J"}, since},
      {{"--since"}, since},
      {{"--since", "7dd", "--bogus"}, since},
      {{"-J", "--since", "d"}, since},
      {{"-J", "--since=-1"}, since},
      {{"-J", "--since", ""}, since},
      {{"-J", "--since", "18446744073709551616"}, since},
      // Parsed, but reaching back before the clock can count.
      {{"-J", "--now", "2026-01-10T00:00:00Z", "--since", "200000"}, since},
      {{"-J", "--now"}, "corrections-verify: --now needs an rfc3339 timestamp\n"},
      {{"-J", "--now", "2026-01-10"}, "corrections-verify: --now needs an rfc3339 timestamp\n"},
      {{"-J", "--events"}, "corrections-verify: --events needs a path\n"},
      {{"-J", "--log", "-"}, "corrections-verify: --log needs a path\n"},
      {{"--log"}, "corrections-verify: --log needs a path\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run_words(c.args, out, err), 2) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(err, c.err) << (c.args.empty() ? "(none)" : c.args[0]);
    // A refusal must leave standard output empty, so that a caller reading the report never gets
    // half of one.
    EXPECT_EQ(out, "");
  }
  for (const char* help : {"-h", "--help"}) {
    std::string out, err;
    // "--since 3" is read before the help flag, and "--bogus" after it is never reached, so the
    // run answers 0 although no format was chosen.
    EXPECT_EQ(run_words({"--since", "3", help, "--bogus"}, out, err), 0);
    EXPECT_EQ(out, usage);
    EXPECT_EQ(err, "");
  }
}

TEST(CorrectionsFlags, TheCutoffStaysInTheClocksRange) {
  // The quarter second shows whether the cutoff keeps the part below a whole second.
  const TimePoint now = at("2026-01-10T12:00:00.25Z");
  // Zero days gives back the same instant, fraction included.
  EXPECT_EQ(cutoff_of(now, 0), now);
  EXPECT_EQ(cutoff_of(now, 7), now - hours(7 * 24));
  // The clock counts nanoseconds from 1970 in 64 bits: back to 1677.
  EXPECT_TRUE(cutoff_of(now, 365 * 300));
  // 365 * 300 days reaches back to 1726, which the clock can hold; 365 * 400 days reaches 1626,
  // which it cannot.
  EXPECT_FALSE(cutoff_of(now, 365 * 400));
  EXPECT_FALSE(cutoff_of(now, std::numeric_limits<std::uint64_t>::max()));
  // The earliest time the clock holds is refused even for zero days, because rounding it down to a
  // whole second would already leave the range.
  EXPECT_FALSE(cutoff_of(TimePoint::min(), 0));
}

// ---- the reports through the verb ---------------------------------------------

// One correction's surroundings: the frictions of the sessions that ended
// before it (latest last) and after it, an hour apart.
std::string sessions_around(const std::string& fix, const std::vector<int>& before, const std::vector<int>& after,
                            const std::string& tag = "") {
  // The stamp of the correction is the centre; each session ends a whole number of hours from it,
  // so none falls on the instant itself.
  const TimePoint t = at(fix.c_str());
  std::string text;
  auto add = [&](const std::string& id, TimePoint end, int friction) {
    // One unit of friction is a stopped run, the rest are blocks.
    for (int i = 1; i < friction; ++i) text += loop_check(id, "block");
    // Friction 3 becomes two blocks and a "Budget" end, which scores 2 + 1 = 3. Friction 0 becomes
    // no blocks and a finished run.
    text += termination(id, time_text::rfc3339_shortest(end), friction > 0 ? "Budget" : "DonePRGreen");
  };
  // For three values the first ends three hours before the correction and the last one hour
  // before, so with more than three the leading values are the ones left out.
  for (std::size_t i = 0; i < before.size(); ++i)
    add(tag + "b" + std::to_string(i), t - hours(before.size() - i), before[i]);
  // Here the first value is the nearest, one hour after. The letters "b" and "a" keep the ids of
  // the two sides apart; the tag does so for separate calls.
  for (std::size_t i = 0; i < after.size(); ++i) add(tag + "a" + std::to_string(i), t + hours(i + 1), after[i]);
  return text;
}

// Runs the verb on files of its own, with the environment set so that neither the user's home nor
// a surrounding repository can affect the result.
struct VerbRun : ::testing::Test {
  // One directory per test name, so tests of this fixture do not see each other's logs or
  // repositories.
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path log = base / "corrections.log", events = base / "events.jsonl", claude = base / "claude";
  // Must be declared after base and claude: members are initialised in declaration order, and the
  // values here are built from those two.
  EnvScope env{{{"POSTMORTEM_CORRECTIONS_LOG", std::nullopt},
                {"JIV_HOME", std::nullopt},
                {"HOME", (base / "home").string()},
                {"CLAUDE_DIR_OVERRIDE", claude.string()},
                // git never looks past the test's own directory for a repository.
                {"GIT_CEILING_DIRECTORIES", base.string()}}};

  void SetUp() override {
    // Clears what an earlier run may have left, such as a repository whose commits would change
    // the lookup.
    fs::remove_all(base);
    // The directory has to exist before git is pointed at it with -C.
    fs::create_directories(claude);
  }

  int verb(std::vector<std::string> args, std::string& out, std::string& err) {
    // The fixed end of the window makes the default of 90 days begin on 2025-11-03 whatever the
    // real date. The flags are appended after the test's own arguments.
    for (const char* w : {"--log", log.c_str(), "--events", events.c_str(), "--now", "2026-02-01T00:00:00Z"})
      args.emplace_back(w);
    return run_words(args, out, err);
  }
};

TEST_F(VerbRun, JsonPrintsTheVerdictRowsIndentedByTwo) {
  // The second line is from 2025-10-01 and so falls outside the default window.
  write_file(log, std::string(kFix) + " | S1 | skill-commit | skills/a.md | tightened the loop rule sha=abc ref=main\n" +
                      "2025-10-01T00:00:00Z | S1 | skill-commit | skills/old.md | before the window\n");
  // The means are (2 + 1 + 3) / 3 = 2.0 and 1 / 3, so the ratio is 1/6, printed as 0.1667.
  write_file(events, sessions_around(kFix, {2, 1, 3}, {0, 1, 0}));
  std::string out, err;
  ASSERT_EQ(verb({"--json"}, out, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, R"([
  {
    "ts": "2026-01-10T00:00:00+00:00",
    "file": "skills/a.md",
    "details": "tightened the loop rule sha=abc ref=main",
    "sha": "abc",
    "ref": "main",
    "before": 2.0,
    "after": 0.3333,
    "ratio": 0.1667,
    "verdict": "improved",
    "sessions_before": 3,
    "sessions_after": 3
  }
]
)");
  // A wider window takes the older correction in first.
  ASSERT_EQ(verb({"--json", "--since", "200"}, out, err), 0) << err;
  // With position 0, rfind matches only at the very start, so this checks that the older
  // correction comes first. 200 days before the fixed end is 2025-07-16.
  EXPECT_EQ(out.rfind("[\n  {\n    \"ts\": \"2025-10-01T00:00:00+00:00\",\n    \"file\": \"skills/old.md\"", 0), 0u)
      << out;
}

TEST_F(VerbRun, NoCorrectionsIsAnEmptyArrayOrOneLine) {
  std::string out, err;
  ASSERT_EQ(verb({"-J"}, out, err), 0) << err;  // neither file exists
  EXPECT_EQ(out, "[]\n");
  // A file field that is not UTF-8 still prints, its bad byte replaced.
  write_file(log, "2026-01-10T00:00:00Z | S1 | skill-commit | skills/\xff.md | x\n");
  ASSERT_EQ(verb({"-J"}, out, err), 0) << err;
  // The byte 0xff cannot occur in UTF-8; the three bytes expected here are the replacement
  // character U+FFFD.
  EXPECT_NE(out.find("\"file\": \"skills/\xef\xbf\xbd.md\""), std::string::npos) << out;
  write_file(log, "2026-01-10T00:00:00Z | S1 | target-postmortem | p.md | not a correction\n");
  // A log that holds only other kinds gives the same line as one with no corrections at all.
  ASSERT_EQ(verb({"--markdown"}, out, err), 0) << err;
  EXPECT_EQ(out, "no applied corrections in window\n");
  EXPECT_EQ(err, "");
}

TEST_F(VerbRun, MarkdownSaysWhatToDoAboutEachVerdict) {
  struct Case {
    const char* what;
    std::vector<int> before, after;
    const char* details;
    const char* line;
  };
  // The flat case has means of 4/3 on both sides and so a ratio of 1. The worse case goes from 0
  // to 1/3, an infinite ratio, and takes the last sha of the two. The insufficient case has four
  // sessions before but counts three, and only two after. With "ref=" the ref is present but
  // empty, so it is still printed.
  const Case cases[] = {
      {"improved", {1, 1, 1}, {0, 0, 0}, "x ref=main", "improved (keep; ref=main)"},
      {"flat", {2, 1, 1}, {1, 1, 2}, "x ref=r1", "flat (improve; ref=r1)"},
      {"worse", {0, 0, 0}, {1, 0, 0}, "sha=one sha=cafe ref=r2", "worse (git revert cafe; ref=r2)"},
      {"insufficient", {1, 1, 1, 1}, {1, 1}, "x", "insufficient-data (insufficient-data (before=3, after=2))"},
      {"empty ref", {1, 1, 1}, {0, 0, 0}, "ref= sha=", "improved (keep; ref=)"},
  };
  for (const auto& c : cases) {
    write_file(log, std::string(kFix) + " | S1 | git-rule-edit | rules/git.md | " + c.details + "\n");
    write_file(events, sessions_around(kFix, c.before, c.after));
    std::string out, err;
    ASSERT_EQ(verb({"--markdown"}, out, err), 0) << c.what << err;
    EXPECT_EQ(out, std::string("- 2026-01-10T00:00:00+00:00 rules/git.md: ") + c.line + "\n") << c.what;
  }
  // Lines come in time order, one per correction.
  write_file(log, "2026-01-20T00:00:00.5Z | S1 | skill-commit | skills/b.md | later\n" + std::string(kFix) +
                      " | S1 | skill-commit | skills/a.md | earlier\n");
  // The six sessions all end within hours of 10 January. For the correction of 20 January they all
  // lie before it, so it counts the nearest three and has none after.
  write_file(events, sessions_around(kFix, {1, 1, 1}, {0, 0, 0}));
  std::string out, err;
  ASSERT_EQ(verb({"--markdown"}, out, err), 0) << err;
  EXPECT_EQ(out,
            "- 2026-01-10T00:00:00+00:00 skills/a.md: improved (keep)\n"
            "- 2026-01-20T00:00:00.500+00:00 skills/b.md: insufficient-data (insufficient-data (before=3, after=0))\n");
}

// ---- the revert lookup in real repositories -----------------------------------

std::string git_in(const fs::path& dir, const std::vector<std::string>& args, const std::string& date = "") {
  // Identity and signing are given on the command line, so commits work on a machine without a git
  // identity and do not ask for a signing key.
  std::vector<std::string> argv{"/usr/bin/env", "git", "-C", dir.string(), "-c", "user.name=T", "-c",
                                "user.email=t@e", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  jiv::testing::RunOptions o;
  // Keeps system-wide git settings from changing how the test repository behaves.
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  // Both dates are set because the lookup's --before goes by the committer date; the author date
  // alone would leave the commit at the present time.
  if (!date.empty()) o.env["GIT_AUTHOR_DATE"] = o.env["GIT_COMMITTER_DATE"] = date;
  const auto r = jiv::testing::run(argv, o);
  // Does not stop the test, but puts git's own error text next to the failure.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(text::trim(r.out));
}

std::string commit_file(const fs::path& repo, const std::string& file, const std::string& date) {
  // The date is the file's content, so a second commit of the same file has a change to record;
  // git refuses a commit with none.
  write_file(repo / file, date + "\n");
  git_in(repo, {"add", "--", file});
  git_in(repo, {"commit", "-q", "-m", "edit " + file}, date);
  return git_in(repo, {"rev-parse", "HEAD"});
}

TEST_F(VerbRun, AWorseCorrectionWithoutAShaIsLookedUpInTheClaudeDirectory) {
  git_in(claude, {"init", "-q", "-b", "main"});
  // This is the commit the lookup has to find: the next one touches another file, and the two of
  // 12 January come after the correction.
  const std::string before = commit_file(claude, "skills/a.md", "2026-01-05T00:00:00+00:00");
  commit_file(claude, "skills/other.md", "2026-01-08T00:00:00+00:00");
  commit_file(claude, "skills/a.md", "2026-01-12T00:00:00+00:00");
  commit_file(claude, "skills/b.md", "2026-01-12T00:00:00+00:00");
  // Guards the premise of the comparison, since the lookup accepts an answer of 40 characters
  // only.
  ASSERT_EQ(before.size(), 40u);
  // Stays absent as long as git takes the third file name as a path. Read as an option,
  // "--output=" would have made git write there.
  const fs::path leak = base / "leak";
  write_file(log, std::string(kFix) + " | S1 | skill-commit | skills/a.md | tightened ref=main\n" + kFix +
                      " | S2 | skill-commit | skills/b.md | only committed after\n" + kFix +
                      " | S3 | skill-commit | --output=" + leak.string() + " | an option-like file\n");
  // No friction before and one unit in each session after make all three corrections worse, and
  // none of them carries a sha.
  write_file(events, sessions_around(kFix, {0, 0, 0}, {1, 1, 1}));
  std::string out, err;
  ASSERT_EQ(verb({"--markdown"}, out, err), 0) << err;
  const std::string dir = claude.string();
  // The first correction resolves to the commit of 5 January. The other two have no commit before
  // the correction's time and fall back to the text with the command to run by hand.
  EXPECT_EQ(out, "- 2026-01-10T00:00:00+00:00 skills/a.md: worse (git revert " + before + "; ref=main)\n" +
                     "- 2026-01-10T00:00:00+00:00 skills/b.md: worse (roll back (sha unresolved: git -C " + dir +
                     " log --before=2026-01-10T00:00:00+00:00 -- skills/b.md))\n" +
                     "- 2026-01-10T00:00:00+00:00 --output=" + leak.string() +
                     ": worse (roll back (sha unresolved: git -C " + dir + " log --before=2026-01-10T00:00:00+00:00 -- "
                     "--output=" + leak.string() + "))\n");
  // The file field only ever reached git as a path.
  EXPECT_FALSE(fs::exists(leak));
  // The JSON report runs nothing and keeps the sha absent.
  ASSERT_EQ(verb({"--json"}, out, err), 0) << err;
  // The sha stays null although the Markdown report could resolve one for the first correction
  // from the same files.
  EXPECT_NE(out.find("\"sha\": null"), std::string::npos);
}

TEST_F(VerbRun, ALookupOutsideARepositoryLeavesTheCommitUnresolved) {
  // The file exists, but its directory is no repository, so git fails and there is no commit to
  // name.
  write_file(claude / "skills/a.md", "not committed\n");
  write_file(log, std::string(kFix) + " | S1 | skill-commit | skills/a.md | x\n");
  // One unfinished session after and no friction before is enough for worse: 1/3 over 0 is
  // infinite.
  write_file(events, sessions_around(kFix, {0, 0, 0}, {0, 1, 0}));
  std::string out, err;
  ASSERT_EQ(verb({"--markdown"}, out, err), 0) << err;
  EXPECT_EQ(out, "- 2026-01-10T00:00:00+00:00 skills/a.md: worse (roll back (sha unresolved: git -C " +
                     claude.string() + " log --before=2026-01-10T00:00:00+00:00 -- skills/a.md))\n");
  // The failure of git must not leak into the verb's own error output; it shows only in the report
  // line.
  EXPECT_EQ(err, "");
}

TEST(CorrectionsRevert, OnlyAFinishedSuccessfulFortyCharacterAnswerIsASha) {
  const fs::path dir = tree() / "revert-standins";
  // Forty characters is the length the lookup accepts, so the short and long cases miss it by one
  // on either side.
  const std::string sha(40, 'f');
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::string> want;
  };
  // The accepted answer has blanks in front and a line feed behind, which are trimmed before the
  // length is checked. The failed case prints a full sha and then exits with 1, so the exit code
  // must outweigh the output. The hung case uses exec so that the sleep replaces the shell and is
  // itself the process that runs out of time.
  const Case cases[] = {
      {"forty", "printf '  " + sha + "\\n'", sha},
      {"failed", "printf '" + sha + "'; exit 1", std::nullopt},
      {"short", "printf '" + sha.substr(1) + "'", std::nullopt},
      {"long", "printf '" + sha + "0'", std::nullopt},
      {"nothing", "true", std::nullopt},
      {"hung", "exec sleep 60", std::nullopt},
  };
  // Only the file and the time are needed, since the lookup reads nothing else of the verdict.
  Verdict v;
  v.file = "skills/a.md";
  v.ts = at(kFix);
  for (const auto& c : cases) {
    const fs::path program = dir / c.what;
    write_file(program, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(program.c_str(), 0755);
    // The limit of two seconds keeps the hung case short.
    EXPECT_EQ(revert_sha(dir, v, program.string(), 2), c.want) << c.what;
  }
  // A program that cannot be started gives no sha, just like one that fails.
  EXPECT_EQ(revert_sha(dir, v, (dir / "absent").string(), 2), std::nullopt);
}

// ---- the default places -------------------------------------------------------

TEST(CorrectionsDefaults, TheLogAndJournalComeFromTheEnvironment) {
  const fs::path base = tree() / "defaults";
  // Each place gets its own log with its own file name, so the printed row tells which log was
  // read.
  const fs::path home = base / "home", jiv_home = base / "jh", named = base / "named.log";
  const std::string line = std::string(kFix) + " | S1 | skill-commit | skills/";
  write_file(named, line + "named.md | x\n");
  write_file(jiv_home / "logs/corrections.log", line + "jiv-home.md | x\n");
  write_file(home / ".jiv/logs/corrections.log", line + "home.md | x\n");
  // The two journals lead to different verdicts, improved here and flat for the one under the home
  // directory, so the row also tells which journal was read.
  write_file(jiv_home / "events.jsonl", sessions_around(kFix, {1, 1, 1}, {0, 0, 0}, "j"));
  write_file(home / ".jiv/events.jsonl", sessions_around(kFix, {1, 1, 1}, {1, 1, 1}, "h"));
  struct Case {
    // An absent value leaves that variable unset for the case.
    std::optional<std::string> named, jiv_home, home;
    std::string out;
  };
  const auto row = [](const char* file, const char* verdict) {
    return std::string("- 2026-01-10T00:00:00+00:00 skills/") + file + ": " + verdict + "\n";
  };
  // The log named by its own variable goes first, then the one under JIV_HOME, then the one under
  // HOME. That variable does not move the journal, so the first case still reads the journal under
  // JIV_HOME. No verdict is worse, so git is not asked.
  const Case cases[] = {
      {named.string(), jiv_home.string(), home.string(), row("named.md", "improved (keep)")},
      {std::nullopt, jiv_home.string(), home.string(), row("jiv-home.md", "improved (keep)")},
      {std::nullopt, std::nullopt, home.string(), row("home.md", "flat (improve)")},
      // Without either state root the journal is empty.
      {named.string(), std::nullopt, std::nullopt,
       row("named.md", "insufficient-data (insufficient-data (before=0, after=0))")},
  };
  for (const auto& c : cases) {
    EnvScope env{{{"POSTMORTEM_CORRECTIONS_LOG", c.named}, {"JIV_HOME", c.jiv_home}, {"HOME", c.home}}};
    std::string out, err;
    // The end of the window is fixed, or the correction would drop out of the default 90 days as
    // real time passes.
    EXPECT_EQ(run_words({"--markdown", "--now", "2026-02-01T00:00:00Z"}, out, err), 0) << err;
    EXPECT_EQ(out, c.out);
  }
  EnvScope none{{{"POSTMORTEM_CORRECTIONS_LOG", std::nullopt}, {"JIV_HOME", std::nullopt}, {"HOME", std::nullopt}}};
  std::string out, err;
  // Answers 1, not 2: the arguments are in order, but there is no place to look for the log.
  EXPECT_EQ(run_words({"--json"}, out, err), 1);
  EXPECT_EQ(err, "corrections-verify: no home resolved for corrections.log\n");
  EXPECT_EQ(out, "");
  // A log named on the command line needs no home.
  write_file(base / "given.log", "");
  // The journal has no place either at this point, and that is no error: it reads as empty.
  EXPECT_EQ(run_words({"--json", "--log", (base / "given.log").string()}, out, err), 0) << err;
  EXPECT_EQ(out, "[]\n");
}

}  // namespace
}  // namespace jiv::corrections_verify::verify_fixture
