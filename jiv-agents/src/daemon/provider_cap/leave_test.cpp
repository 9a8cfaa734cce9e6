/*
 * Pins the leave lane from its pure parts up to whole passes: answer parsing, the decision table
 * and sleep windows are checked as tables, then the journal, the operator question and the wait
 * outcomes through the files they leave behind. Times are fixed offsets from kNoon, so results
 * don't depend on the clock. Session operations come from RecordingDeps, whose call list shows
 * what a pass did or left alone. The last test covers the stored capacity snapshot, which must be
 * replaced whole or not at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/internal/lanes_testing.h"
#include "daemon/provider_cap/lanes.h"
#include "journal/event_store/journal_text.h"

namespace jiv::provider_cap::lanes {
namespace {

namespace t = jiv::testing;
using testing::rows_of;
using testing::shown;
using testing::text_of;
using agents_config::ProviderCapConfig;

// 2026-01-10T12:00:00Z.
constexpr std::int64_t kNoon = 1768046400;

// Any text in held, even "x", makes the member unmovable; the default leaves it free to move.
CapMember member(const std::string& name, std::optional<std::string> held = std::nullopt) {
  CapMember m;
  m.name = name;
  m.provider = "anthropic";
  m.harness = "claude";
  m.held = std::move(held);
  return m;
}

// The lane name contains a colon, so the file helpers are exercised with a name that differs from
// its file token. A nullopt reset stands for a cap whose end isn't known.
CapLane lane_of(std::vector<CapMember> members, std::optional<std::int64_t> reset) {
  CapLane l;
  l.lane = "anthropic:work";
  l.provider = "anthropic";
  l.account = "work";
  l.state = "open";
  l.reset_epoch = reset;
  l.members = std::move(members);
  return l;
}

// The zone defaults to UTC so that sleep hours don't depend on the machine running the test.
// min_wait_minutes keeps its built-in default, and the decision table relies on that being 30.
ProviderCapConfig config(std::string mode = "ask", std::optional<std::string> hours = std::nullopt,
                         std::optional<std::string> zone = std::string("UTC")) {
  ProviderCapConfig c;
  c.mode = std::move(mode);
  c.sleep_hours = std::move(hours);
  c.sleep_timezone = std::move(zone);
  return c;
}

// The operator questions journal's rows, as the event store holds them.
std::vector<Json> question_rows(const fs::path& home) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(questions_path(home), {"operator_question", "operator_question_closed"}));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The malformed cases differ from a valid one by a single trait, such as upper case, a leading
// space, an array or a missing brace, and each must read as no answer. "some:" must stay distinct
// from those: it is an answer that names nobody.
TEST(OperatorAnswer, TheDecisionFileTexts) {
  const fs::path home = t::tree() / "agents";
  struct Case {
    const char* file;  // nullptr: no decision file
    std::optional<OperatorAnswer> want;
  } cases[] = {
      {R"({"answer":"all"})", AnswerAll{}},
      {R"({"answer":"wait","by":"op"})", AnswerWait{}},
      {R"({"answer":"superseded-by-reset"})", AnswerSupersededByReset{}},
      {R"({"answer":"some: a , ,b,"})", AnswerSome{{"a", "b"}}},
      {R"({"answer":"some:"})", AnswerSome{}},
      {R"({"answer":"ALL"})", std::nullopt},
      {R"({"answer":" all"})", std::nullopt},
      {R"({"answer":["all"]})", std::nullopt},
      {R"({"other":"all"})", std::nullopt},
      {R"({"answer":"all")", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clearing the home keeps the previous case's decision file from answering for the case
    // without one.
    fs::remove_all(home);
    if (c.file) t::write_file(decision_path(home, "anthropic:work"), c.file);
    EXPECT_EQ(read_decision(home, "anthropic:work"), c.want) << (c.file ? c.file : "no file");
  }
}

// Covers the precedence of the checks as well as their results. Answers are paired with resets and
// modes that would decide otherwise: "some" is obeyed with the reset 60 seconds away, which would
// be a short-reset hold without an answer, and "wait" holds a lane that auto mode would move.
TEST(LeaveDecision, TheTable) {
  // The boundary of the short wait: a reset 1740 seconds away is below 1800 and holds, while
  // exactly 1800 is not below it and goes on to the mode.
  const std::int64_t min30 = 30 * 60;
  // b is held, so "all" yields a and c. The answer c, b, A, zz yields just c, because b is held, A
  // differs in case from a, and zz is no member.
  const std::vector<CapMember> abc = {member("a"), member("b", "compacting"), member("c")};
  struct Case {
    const char* what;
    std::vector<CapMember> members;
    std::optional<std::int64_t> reset;
    std::optional<OperatorAnswer> answer;
    ProviderCapConfig cfg;
    LeaveDecision want;
  } cases[] = {
      {"every member held, even with all", {member("a", "x"), member("b", "y")}, kNoon + 7200, AnswerAll{}, config(),
       Hold{"all-members-held"}},
      {"all takes the movable ones", abc, std::nullopt, AnswerAll{}, config(), Leave{{"a", "c"}}},
      {"some picks movable names exactly", abc, kNoon + 60, AnswerSome{{"c", "b", "A", "zz"}}, config(),
       Leave{{"c"}}},
      {"some of nobody", abc, kNoon + 60, AnswerSome{}, config(), Leave{}},
      {"wait", abc, kNoon + 7200, AnswerWait{}, config("auto"), Hold{"operator-wait"}},
      {"superseded", abc, kNoon + 7200, AnswerSupersededByReset{}, config(), Hold{"superseded-by-reset"}},
      {"no reset asks whatever the mode", abc, std::nullopt, std::nullopt, config("auto"), Ask{}},
      {"29 minutes is short", abc, kNoon + min30 - 60, std::nullopt, config("auto"), Hold{"short-reset"}},
      {"a past reset is short", abc, kNoon - 10, std::nullopt, config("auto"), Hold{"short-reset"}},
      {"30 minutes: auto leaves", abc, kNoon + min30, std::nullopt, config("auto"), Leave{{"a", "c"}}},
      {"30 minutes: ask asks", abc, kNoon + min30, std::nullopt, config("ask"), Ask{}},
      {"ask inside the sleep hours leaves", abc, kNoon + 7200, std::nullopt, config("ask", "11:00-13:00"),
       Leave{{"a", "c"}}},
      {"ask outside the sleep hours asks", abc, kNoon + 7200, std::nullopt, config("ask", "23:00-07:00"), Ask{}},
      {"Auto is not auto", abc, kNoon + 7200, std::nullopt, config("Auto"), Ask{}},
  };
  // now is kNoon throughout, so each reset in the table reads directly as a distance from the
  // pass.
  for (const auto& c : cases)
    EXPECT_EQ(leave_decision(lane_of(c.members, c.reset), kNoon, c.answer, c.cfg), c.want) << c.what;
}

TEST(SleepWindow, HoursZonesAndBadValues) {
  // at_0200 is 02:00 on the same day and last_minute is 23:59:30. The latter is minute 1439, equal
  // to the end of 0:0-23:59 and therefore outside, so that window doesn't cover the full day.
  const std::int64_t at_0200 = kNoon - 10 * 3600, last_minute = kNoon + 11 * 3600 + 59 * 60 + 30;
  struct Case {
    const char* what;
    std::optional<std::string> hours;
    std::optional<std::string> zone;
    std::int64_t now;
    bool want;
  } cases[] = {
      {"22:00 to 22:00 never", "22:00-22:00", "UTC", kNoon + 10 * 3600, false},
      {"0:0 to 23:59 at noon", "0:0-23:59", "UTC", kNoon, true},
      {"0:0 to 23:59 not in the last minute", "0:0-23:59", "UTC", last_minute, false},
      {"wrapping midnight at two", "23:00-07:00", "UTC", at_0200, true},
      {"wrapping midnight at noon", "23:00-07:00", "UTC", kNoon, false},
      {"the end is outside", "10:00-12:00", "UTC", kNoon, false},
      {"the start is inside", "12:00-13:00", "UTC", kNoon, true},
      {"spaces everywhere", "  11 : 30  -  12 :  30 ", "UTC", kNoon, true},
      {"signs are read", "+11:+30-12:-0", "UTC", kNoon - 60, true},
      {"judged in the zone", "06:00-08:00", "America/New_York", kNoon, true},
      {"an unknown zone", "0:0-23:59", "Nowhere/Atlantis", kNoon, false},
      {"no dash", "11:00", "UTC", kNoon, false},
      {"no colon", "11-13", "UTC", kNoon, false},
      {"not a number", "11:x0-13:00", "UTC", kNoon, false},
      {"blank", "   ", "UTC", kNoon, false},
      {"absent", std::nullopt, "UTC", kNoon, false},
  };
  // In the signs case the first dash leaves "+11:+30" and "12:-0", which are 690 and 720; a minute
  // before noon is 719, so it is inside. In the zone case New York is five hours behind UTC in
  // January, so noon UTC is 07:00 there.
  for (const auto& c : cases) {
    auto cfg = config("ask", c.hours, c.zone);
    EXPECT_EQ(in_sleep_window(cfg, c.now), c.want) << c.what;
  }
  // Out-of-range parts are added up as they stand: 25 hours and 90 minutes make 1590, past the end
  // of any day.
  EXPECT_EQ(parse_sleep_hours(" 25 : 90 "), 25 * 60 + 90) << "no range check";
  // Minus one hour plus 30 minutes, not minus 90 minutes.
  EXPECT_EQ(parse_sleep_hours("-1:30"), -30);
  EXPECT_EQ(parse_sleep_hours("1:"), std::nullopt);
}

// Covers the branch that takes the zone from TZ, for both an absent and an empty sleep_timezone.
TEST(SleepWindow, WithoutAZoneTheLocalZoneDecides) {
  t::EnvScope env(std::map<std::string, std::optional<std::string>>{{"TZ", "Asia/Tokyo"}});
  // Noon UTC is 21:00 in Tokyo.
  EXPECT_TRUE(in_sleep_window(config("ask", "20:00-22:00", std::nullopt), kNoon));
  // An empty zone name must count as no zone. Were it read as UTC, noon would lie inside
  // 11:00-13:00 and this would be true; in Tokyo it is 21:00, outside.
  EXPECT_FALSE(in_sleep_window(config("ask", "11:00-13:00", std::string()), kNoon));
}

// Both the colon and the slash of the lane name become underscores, so the lane can't introduce a
// subdirectory into the path.
TEST(LaneJournal, OneCompactRowPerLineInTheTokenFile) {
  const fs::path home = t::tree() / "agents";
  journal(home, "claude:work/a", 7, Json{{"step", "decision"}, {"decision", "ask"}});
  journal(home, "claude:work/a", 7, Json{{"step", "x"}, {"member", "é"}});
  EXPECT_EQ(text_of(home / "provider-cap" / "claude_work_a-7.jsonl"),
            "{\"step\":\"decision\",\"decision\":\"ask\"}\n{\"step\":\"x\",\"member\":\"é\"}\n");
  // A file where the directory should be: nothing written, nothing thrown.
  const fs::path blocked = t::tree() / "blocked";
  // A plain file under the directory's name makes create_directories fail, so journal returns
  // before it opens anything.
  t::write_file(blocked / "provider-cap", "");
  journal(blocked, "l", 1, Json{{"step", "x"}});
  EXPECT_EQ(text_of(blocked / "provider-cap"), "");
}

TEST(LeaveLane, AQuestionOncePerLaneWithItsRowFileAndNotice) {
  t::JivStandIn jiv;
  const fs::path home = t::tree() / "agents";
  CapMember a = member("a");
  // Only the second member has a node, so the row's "ab-1f2e" proves that the search goes past
  // members without one.
  a.node = "ab-1f2e";
  // Three hours is well over the 30 minute minimum, and the config is in ask mode without sleep
  // hours, so the decision is Ask.
  auto lane = lane_of({member("z"), a}, kNoon + 3 * 3600);
  testing::RecordingDeps rec;
  const auto deps = rec.deps();

  // The scan can stay empty because a pass that asks never resolves destinations.
  EXPECT_EQ(run_leave_lane(home, CapScan{}, lane, std::nullopt, config(), kNoon, deps), "ask");
  EXPECT_TRUE(rec.calls.empty()) << "a question moves nothing";
  // The reset is kNoon + 10800 = 1768057200, stored as a number, while the opening time is stored
  // as text.
  EXPECT_EQ(text_of(question_path(home, lane.lane)),
            R"({"question_id":"provider-cap:anthropic:work","opened_at":"2026-01-10T12:00:00Z","reset_epoch":1768057200})");
  const auto questions = question_rows(home);
  ASSERT_EQ(questions.size(), 1u);
  const Json& q = questions[0];
  EXPECT_EQ(q["type"], "operator_question");
  EXPECT_EQ(q["source"], "daemon");
  // Comparing dumped text also fixes the order of the keys, and the members appear in lane order,
  // z before a.
  EXPECT_EQ(q["data"].dump(),
            Json({{"question_id", "provider-cap:anthropic:work"},
                  {"question",
                   "lane anthropic:work capped, reset 2026-01-10T15:00:00Z, members: z (anthropic), a (anthropic). "
                   "Answer: jiv agents provider-cap decide anthropic:work --answer all|some:<id,id>|wait"},
                  {"choices", {"all", "some:<id,id>", "wait"}},
                  {"node", "ab-1f2e"}})
                .dump());
  EXPECT_EQ(rows_of(journal_path(home, lane.lane, kNoon)), std::vector<Json>{Json({{"step", "decision"}, {"decision", "ask"}})});
  const auto notice_logged = [] {
    std::ifstream in(t::tree() / "fake" / "calls.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("provider cap: sessions stranded") != std::string::npos;
  };
  // The log is polled, so the check doesn't depend on the notice having been recorded by the time
  // the pass returns.
  ASSERT_TRUE(t::eventually(notice_logged));
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string calls((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(calls.find("lane anthropic:work capped (2 member(s)), reset 2026-01-10T15:00:00Z. Run jiv agents "
                       "provider-cap status for details."),
            std::string::npos)
      << calls;

  // A later pass while the question stands writes nothing at all.
  EXPECT_EQ(run_leave_lane(home, CapScan{}, lane, std::nullopt, config(), kNoon + 120, deps), "ask");
  EXPECT_EQ(question_rows(home).size(), 1u);
  // The journal file is named after the pass time, so a row from the second pass would have
  // created this path.
  EXPECT_FALSE(fs::exists(journal_path(home, lane.lane, kNoon + 120)));
}

// Two kinds of wait are told apart by the refresh: an operator's "wait" ends before any session
// operation, while "all" refreshes usage and then stops for lack of a usable destination. In the
// resolver case the journal keeps the full error and the returned text just the short reason.
TEST(LeaveLane, HoldsAndMissingDestinationsAreWaitRows) {
  const fs::path home = t::tree() / "agents";
  const fs::path settings = t::tree() / "settings.yaml";
  CapScan scan;
  // The first candidate never exists, so the chain must be found in the second settings file when
  // a case writes one.
  scan.settings_candidates = {t::tree() / "missing.yaml", settings};
  struct Case {
    const char* what;
    const char* yaml;  // nullptr: no settings file
    std::optional<OperatorAnswer> answer;
    std::string result;
    std::string reason;
    bool refreshed;
  } cases[] = {
      {"held", nullptr, AnswerWait{}, "wait: operator-wait", "operator-wait", false},
      {"no chain", nullptr, AnswerAll{}, "wait: no-healthy-destination", "no-healthy-destination", true},
      {"an empty chain", "agents:\n  fallback:\n    default: []\n", AnswerAll{}, "wait: no-healthy-destination",
       "no-healthy-destination", true},
      {"the resolver refuses", "agents:\n  fallback:\n    default: [3]\n", AnswerAll{}, "wait: destinations-unreadable",
       "destinations-unreadable: link must be a table; got int", true},
  };
  std::int64_t now = kNoon;
  for (const auto& c : cases) {
    // A new second per case gives each its own journal file, so the check below finds exactly one
    // row.
    ++now;
    // Removes the previous case's settings, which would otherwise supply a chain to a case meant
    // to have none.
    fs::remove(settings);
    if (c.yaml) t::write_file(settings, c.yaml);
    testing::RecordingDeps rec;
    auto lane = lane_of({member("a")}, kNoon + 7200);
    EXPECT_EQ(run_leave_lane(home, scan, lane, c.answer, config(), now, rec.deps()), c.result) << c.what;
    // Comparing the whole call list also proves that nothing was spawned, stopped or mailed.
    EXPECT_EQ(rec.calls, c.refreshed ? std::vector<std::string>{"refresh"} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(rows_of(journal_path(home, lane.lane, now)),
              std::vector<Json>{Json({{"step", "decision"}, {"decision", "wait"}, {"reason", c.reason}})})
        << c.what;
  }
}

TEST(PersistedSnapshot, ReplacedWholeThroughThePidTemporary) {
  const fs::path home = t::tree() / "agents";
  CapSnapshot first;
  first.measured_at = "2026-01-10T12:00:00Z";
  first.measured_at_epoch = kNoon;
  persist_snapshot(home, first);
  const std::string first_text = text_of(home / "provider-cap" / "snapshot.json");
  EXPECT_EQ(first_text,
            R"({"lanes":[],"measured_at":"2026-01-10T12:00:00Z","measured_at_epoch":1768046400,"resolver_unavailable":null})");
  // The temporary is this process's own name; with it blocked, the old file stays whole.
  const fs::path tmp = home / "provider-cap" / (".snapshot.tmp-" + std::to_string(::getpid()));
  // A finished write must leave no temporary behind.
  EXPECT_FALSE(fs::exists(tmp));
  // A directory that isn't empty holds the temporary's name, so the name can't be opened as a file
  // for writing. This makes the next persist fail before it can replace the snapshot.
  fs::create_directories(tmp / "in-the-way");
  CapSnapshot second = first;
  second.lanes.push_back(lane_of({member("a")}, std::nullopt));
  persist_snapshot(home, second);
  // The failed write must leave the old text byte for byte, not an empty or partial file.
  EXPECT_EQ(text_of(home / "provider-cap" / "snapshot.json"), first_text);
  fs::remove_all(tmp);
  persist_snapshot(home, second);
  // With the obstacle gone the same call succeeds, and reading back must restore the lane, its
  // member and the absent reset time.
  EXPECT_EQ(read_persisted_snapshot(home), second);
}

}  // namespace
}  // namespace jiv::provider_cap::lanes
