/*
 * Runs report requests through handle_report and checks three things for each: the compact JSON
 * reply, the registry row left behind, and the events journaled in order. The tests share helpers
 * that build a context, seed rows and read the journal back, while the buffer of parked reports
 * hangs off the context itself. Tests whose result depends on elapsed time hold a FixedClock and
 * advance it by hand. The flush, the posture parser and the backfill row search are also called
 * directly, because their edge cases are easier to reach without a request around them.
 */
#include "daemon/reports/report.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "daemon/reports/testing/report_fixture.h"

namespace jiv::daemon::report {
namespace {

using namespace daemon::testing;
using time_text::testing::FixedClock;

// The received_at strings expected below spell out this same instant, so the two have to change
// together.
const auto kNoon = time_text::Clock::time_point{} + std::chrono::seconds(1772366400);  // 2026-03-01T12:00:00Z

// Calls the handler in process, so a test sees the reply before any transport has touched it.
protocol::Response send(const Ctx& ctx, Json params) { return handle_report(ctx, request("agent.report", params)); }

// Checks the echoed request id, then flattens the reply to one string. An error becomes "error:
// ..." text, so a comparison with the expected JSON fails with the message in view instead of
// reading an empty result.
std::string result_of(const protocol::Response& r) {
  EXPECT_EQ(r.id, 5u);
  if (!r.result) return "error: " + r.error->message();
  return json_text::compact_dumps(*r.result);
}

// A row that already records its session, so a report for that session finds it without any
// backfill.
state::RegistryEntry claude_row(const std::string& name, const std::string& session) {
  auto r = row_named(name);
  r.harness = "claude";
  r.claude_session_uuid = session;
  return r;
}

// A params value that is not an object lacks every field, yet the reply names only `session_id`,
// which pins that check as the first. The last case has a valid model and a well-formed posture,
// so only the rule against combining the two can refuse it.
TEST(ReportParams, RefusalsInValidationOrder) {
  auto ctx = report_ctx();
  // The params are raw JSON text so that number types survive: 2.0 is a float and is refused as
  // `seq` although its value is whole. State words are compared exactly, so "Working" and " done"
  // fail, while a model or a posture half made only of blanks counts as missing.
  struct Case {
    const char* params;
    const char* message;
  } cases[] = {
      {R"("not an object")", "missing `session_id`"},
      {R"({"session_id":"","seq":1,"state":"working"})", "missing `session_id`"},
      {R"({"session_id":7,"seq":1,"state":"working"})", "missing `session_id`"},
      {R"({"session_id":"s","seq":-1,"state":"working"})", "missing or non-integer `seq`"},
      {R"({"session_id":"s","seq":1.5,"state":"working"})", "missing or non-integer `seq`"},
      {R"({"session_id":"s","seq":2.0,"state":"working"})", "missing or non-integer `seq`"},
      {R"({"session_id":"s","state":"working"})", "missing or non-integer `seq`"},
      {R"({"session_id":"s","seq":1,"state":"Working"})", "`state` must be working|blocked|done|model"},
      {R"({"session_id":"s","seq":1,"state":" done"})", "`state` must be working|blocked|done|model"},
      {R"({"session_id":"s","seq":1,"state":"model","model":"  "})", "state=model requires `model` or `effort`"},
      {R"({"session_id":"s","seq":1,"state":"model","model":5})", "state=model requires `model` or `effort`"},
      {R"({"session_id":"s","seq":1,"state":"working","posture":null})", "`posture` must be `<sandbox>:<approval>`"},
      {R"({"session_id":"s","seq":1,"state":"working","posture":3})", "`posture` must be `<sandbox>:<approval>`"},
      {R"({"session_id":"s","seq":1,"state":"working","posture":"ro"})", "`posture` must be `<sandbox>:<approval>`"},
      {R"({"session_id":"s","seq":1,"state":"working","posture":" :ask"})", "`posture` must be `<sandbox>:<approval>`"},
      {R"({"session_id":"s","seq":1,"state":"model","model":"m","posture":"ro:ask"})",
       "posture requires state working|blocked|done"},
  };
  for (const auto& c : cases) {
    auto r = send(ctx, Json::parse(c.params));
    // An ASSERT, because the next two lines dereference the error.
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << c.params;
    EXPECT_EQ(r.error->message(), c.message) << c.params;
  }
  // A refused request leaves no event at all, not even a dropped one.
  EXPECT_TRUE(journaled().empty());
}

// Only the first colon separates, so "a:b:c" gives sandbox "a" and approval "b:c". Either half
// being empty refuses the whole text.
TEST(ParsePosture, SplitsAtTheFirstColonAndTrims) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, const char*>> want;
  } cases[] = {
      {"ro:never", std::pair{"ro", "never"}},
      {" workspace-write : on-request ", std::pair{"workspace-write", "on-request"}},
      {"a:b:c", std::pair{"a", "b:c"}},
      {"ro:", std::nullopt},
      {":ask", std::nullopt},
      {"ro", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_posture(c.text);
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.text;
    // The refused cases end here; their `want` is empty and must not be dereferenced.
    if (!p) continue;
    EXPECT_EQ(p->kind, "observed");
    EXPECT_EQ(p->sandbox, c.want->first) << c.text;
    EXPECT_EQ(p->approval, c.want->second) << c.text;
  }
}

// One blocked report that carries every optional field, so a single request shows each row change
// and the order of the four events.
TEST(ReportHandler, AppliesTheReportAndJournalsTheChanges) {
  FixedClock clock(kNoon);
  auto row = claude_row("alpha", "sess-1");
  // Put on the row beforehand so that the test can see the report clear it.
  state::ScreenStateReport screen;
  screen.state = "idle";
  row.screen_state = screen;
  row.model = "old-model";
  // The unrelated row comes first, so a handler that wrote to the first row instead of the
  // matching one would fail here.
  seed_rows({row_named("other"), row});
  auto ctx = report_ctx();
  auto r = send(ctx, Json::parse(R"({"session_id":"sess-1","seq":3,"state":"blocked","reason":"",
      "ttl_ms":5000,"posture":"ro:never","model":" new-model ","effort":"high"})"));
  EXPECT_EQ(result_of(r), R"({"stored":true,"seq":3})");
  auto got = stored_row("alpha");
  ASSERT_TRUE(got.inside_leg);
  EXPECT_EQ(got.inside_leg->state, state::InsideLegState::Blocked);
  EXPECT_EQ(got.inside_leg->seq, 3u);
  EXPECT_EQ(got.inside_leg->received_at, "2026-03-01T12:00:00Z");
  // An empty reason is kept as a present, empty string and does not collapse into "no reason".
  EXPECT_EQ(got.inside_leg->reason, std::optional<std::string>(""));
  EXPECT_EQ(got.inside_leg->ttl_ms, std::optional<uint64_t>(5000));
  EXPECT_EQ(got.inside_leg->posture, (state::ObservedPosture{"observed", "ro", "never"}));
  EXPECT_FALSE(got.screen_state);
  // The request sent " new-model " with blanks around it; the trimmed form is what is stored and
  // journaled.
  EXPECT_EQ(got.model, std::optional<std::string>("new-model"));
  EXPECT_EQ(got.model_basis, std::optional<std::string>("verified"));
  EXPECT_EQ(got.effort, std::optional<std::string>("high"));
  EXPECT_FALSE(stored_row("other").inside_leg);

  // The report event comes first, then posture, model and effort. `from` is null where the row had
  // no earlier value, as for posture and effort, and holds the old text where it had one, as for
  // the model.
  auto events = journaled();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "inside_leg_report");
  EXPECT_EQ(json_text::compact_dumps(events[0].second), R"({"session_id":"sess-1","seq":3,"state":"blocked"})");
  EXPECT_EQ(events[1].first, "agent_posture_changed");
  EXPECT_EQ(json_text::compact_dumps(events[1].second),
            R"({"name":"alpha","harness_session_id":"sess-1","from":null,"to":"ro:never"})");
  EXPECT_EQ(events[2].first, "agent_model_changed");
  EXPECT_EQ(json_text::compact_dumps(events[2].second),
            R"({"name":"alpha","harness_session_id":"sess-1","from":"old-model","to":"new-model"})");
  EXPECT_EQ(events[3].first, "agent_effort_changed");
  EXPECT_EQ(json_text::compact_dumps(events[3].second),
            R"({"name":"alpha","harness_session_id":"sess-1","from":null,"to":"high"})");
}

// A sequence number that is not higher than the stored one is refused only while the stored report
// is recent. Beyond 120 seconds the same number is accepted again.
TEST(ReportHandler, StaleBySeqUntilMoreThan120SecondsLater) {
  FixedClock clock(kNoon);
  seed_rows({claude_row("alpha", "s")});
  auto ctx = report_ctx();
  ASSERT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"s","seq":7,"state":"working"})"))),
            R"({"stored":true,"seq":7})");
  // Ten seconds after the stored report, seq 7 against a stored 7 is stale: an equal number is
  // refused too.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"s","seq":7,"state":"done","model":"m"})"))),
            R"({"stored":false,"dropped":"stale_seq","last_seq":7})");
  EXPECT_FALSE(stored_row("alpha").model);  // a stale report applies no model either
  // Now 10 + 111 = 121 seconds after the stored report, just over the limit. The age still counts
  // from that report: had the dropped one renewed the time, only 111 seconds would have passed and
  // this report would be stale too.
  clock.advance(std::chrono::seconds(111));
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"s","seq":7,"state":"done"})"))),
            R"({"stored":true,"seq":7})");
  EXPECT_EQ(stored_row("alpha").inside_leg->state, state::InsideLegState::Done);
  auto events = journaled();
  // Stored, dropped, stored: the drop is journaled between the two accepted reports.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "inside_leg_report_dropped");
  EXPECT_EQ(json_text::compact_dumps(events[1].second),
            R"({"session_id":"s","seq":7,"reason":"stale_seq","last_seq":7})");
}

// A report is journaled when it changes something on the row. Repeats are still accepted and
// answered with a result, but add no event.
TEST(ReportHandler, JournalsOnlyTransitionsAndKeepsThePosture) {
  FixedClock clock(kNoon);
  seed_rows({claude_row("alpha", "s")});
  auto ctx = report_ctx();
  // Traced by seq: 1 gives a report and a posture event, 2 repeats the state and gives none, 3
  // changes the state, 4 changes only the reason and still counts, 5 changes only the posture, 6
  // sets the model, 7 repeats it and gives none. That makes the six events in `want`.
  const char* reports[] = {
      R"({"session_id":"s","seq":1,"state":"working","posture":"ro:never"})",
      R"({"session_id":"s","seq":2,"state":"working"})",
      R"({"session_id":"s","seq":3,"state":"blocked","reason":"a"})",
      R"({"session_id":"s","seq":4,"state":"blocked","reason":"b"})",
      R"({"session_id":"s","seq":5,"state":"blocked","reason":"b","posture":"ro:always"})",
      R"({"session_id":"s","seq":6,"state":"model","model":"m"})",
      R"({"session_id":"s","seq":7,"state":"model","model":"m"})",
  };
  for (const char* p : reports) ASSERT_TRUE(send(ctx, Json::parse(p)).result) << p;
  std::vector<std::string> want = {"inside_leg_report", "agent_posture_changed", "inside_leg_report",
                                   "inside_leg_report", "agent_posture_changed", "agent_model_changed"};
  EXPECT_EQ(journaled_types(), want);
  // Reports 2 to 4 carried no posture, and `from` is still the one sent with report 1: a missing
  // posture keeps the stored one instead of clearing it.
  EXPECT_EQ(json_text::compact_dumps(journaled()[4].second),
            R"({"name":"alpha","harness_session_id":"s","from":"ro:never","to":"ro:always"})");
  auto row = stored_row("alpha");
  EXPECT_EQ(row.inside_leg->seq, 5u);  // model reports carry no inside-leg state
  EXPECT_EQ(row.inside_leg->posture, (state::ObservedPosture{"observed", "ro", "always"}));
  EXPECT_EQ(row.model_basis, std::optional<std::string>("verified"));
}

// The basis describes where the model came from, so a report that brings only an effort must not
// set it. It creates no inside-leg state either.
TEST(ReportHandler, EffortOnlyLeavesTheModelBasisAlone) {
  seed_rows({claude_row("alpha", "s")});
  auto ctx = report_ctx();
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"s","seq":1,"state":"model","effort":"low"})"))),
            R"({"stored":true,"seq":1})");
  auto row = stored_row("alpha");
  EXPECT_EQ(row.effort, std::optional<std::string>("low"));
  EXPECT_FALSE(row.model_basis);
  EXPECT_FALSE(row.inside_leg);
}

// Walks a session without a row through the possible answers: parked, stale against its own parked
// report, unknown, and refused for lack of room.
TEST(ReportHandler, UnknownSessionsAreParkedUntilTheBufferIsFull) {
  auto ctx = report_ctx();
  seed_rows({claude_row("alpha", "known")});
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"new","seq":3,"state":"working"})"))),
            R"({"stored":false,"buffered":true,"seq":3})");
  // The staleness test also applies inside the buffer: the parked report has seq 3, so a second
  // seq 3 is refused.
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"new","seq":3,"state":"done"})"))),
            R"({"stored":false,"dropped":"stale_seq","last_seq":3})");
  // A model report has no inside-leg state to park, so without a row it is dropped at once and
  // takes no slot.
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"ghost","seq":1,"state":"model","model":"m"})"))),
            R"({"stored":false,"dropped":"unknown_session"})");
  // Adds 63 sessions to the one already parked, which makes 64 and fills the buffer. They go in
  // directly, past the handler, so they add no events and the count below stays at four.
  for (int i = 1; i < 64; ++i)
    ASSERT_EQ(ctx.inside_leg_buffer->insert("other" + std::to_string(i), {}).kind, InsideLegBuffer::Insert::inserted);
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"one-more","seq":1,"state":"working"})"))),
            R"({"stored":false,"dropped":"buffer_full"})");
  // One event for each of the four requests sent: buffered, then the stale, unknown and full
  // drops.
  auto events = journaled();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "inside_leg_report_buffered");
  EXPECT_EQ(json_text::compact_dumps(events[0].second), R"({"session_id":"new","seq":3,"state":"working"})");
  EXPECT_EQ(json_text::compact_dumps(events[2].second), R"({"session_id":"ghost","seq":1,"reason":"unknown_session"})");
  EXPECT_EQ(json_text::compact_dumps(events[3].second), R"({"session_id":"one-more","seq":1,"reason":"buffer_full"})");
  EXPECT_FALSE(stored_row("alpha").inside_leg);
}

// Sessions that never get a row would otherwise refuse every later early report
// once 64 of them are parked: their reports expire and free the buffer.
TEST(ReportHandler, ParkedReportsOfRowlessSessionsExpire) {
  FixedClock clock(kNoon);
  auto ctx = report_ctx();
  seed_rows({row_named("alpha")});
  // Fills all 64 slots through the handler, so each report is parked at the fixed clock's time and
  // they all age together.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(
        result_of(send(ctx, Json{{"session_id", "ghost-" + std::to_string(i)}, {"seq", 1}, {"state", "working"}})),
        R"({"stored":false,"buffered":true,"seq":1})");
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"lane","seq":1,"state":"working"})"))),
            R"({"stored":false,"dropped":"buffer_full"})");
  // One second past the time to live. The same request that was refused just above now finds room,
  // and its earlier refusal left no sequence number behind to make it stale.
  clock.advance(InsideLegBuffer::kTimeToLive + std::chrono::seconds(1));
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"lane","seq":1,"state":"working"})"))),
            R"({"stored":false,"buffered":true,"seq":1})");
}

// With the buffer out of use the handler does not fail; it answers as it does for a report that
// cannot be parked.
TEST(ReportHandler, AnUnusableBufferAnswersUnknownSession) {
  auto ctx = report_ctx();
  ctx.inside_leg_buffer->mark_unusable();
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"new","seq":1,"state":"working"})"))),
            R"({"stored":false,"dropped":"unknown_session"})");
}

// A failed registry write must not look like an unknown session: the caller gets an internal
// error, and the report is neither journaled nor parked.
TEST(ReportHandler, RegistryFailureIsInternalAndLeavesNoTrace) {
  auto ctx = report_ctx();
  break_registry();
  auto r = send(ctx, Json::parse(R"({"session_id":"s","seq":1,"state":"blocked"})"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::internal);
  // rfind with position 0 tests for a prefix; the text after it is the store's own error and is
  // not pinned.
  EXPECT_EQ(r.error->message().rfind("registry write failed during inside-leg report: ", 0), 0u);
  EXPECT_TRUE(journaled().empty());
  EXPECT_EQ(ctx.inside_leg_buffer->size(), 0u);
}

// The backfill records the session on the row before the staleness test, so a
// stale report still leaves the row knowing its session.
TEST(ReportHandler, BackfillRecordsTheSessionEvenWhenTheReportIsStale) {
  FixedClock clock(kNoon);
  // Has a short id but no session recorded, so "ab12cd34-9999" can match it only by the short id
  // followed by a hyphen.
  auto claude = row_named("c");
  claude.harness = "claude";
  claude.short_id = "ab12cd34";
  // Received at the clock's present time with seq 9, so the incoming seq 2 is both lower and
  // recent, and therefore stale.
  state::InsideLegReport held;
  held.seq = 9;
  held.received_at = "2026-03-01T12:00:00Z";
  claude.inside_leg = held;
  // Matched through its log path instead: the rollout file's name ends in the session's uuid.
  auto codex = row_named("x");
  codex.harness = "codex";
  codex.log_path = "/r/rollout-2026-03-01T10-00-00-0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  seed_rows({claude, codex});
  auto ctx = report_ctx();
  EXPECT_EQ(result_of(send(ctx, Json::parse(R"({"session_id":"ab12cd34-9999","seq":2,"state":"working"})"))),
            R"({"stored":false,"dropped":"stale_seq","last_seq":9})");
  EXPECT_EQ(stored_row("c").claude_session_uuid, std::optional<std::string>("ab12cd34-9999"));
  EXPECT_EQ(result_of(send(
                ctx, Json::parse(R"({"session_id":"0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b","seq":1,"state":"done"})"))),
            R"({"stored":true,"seq":1})");
  // The codex row gets its session in harness_session_id, whereas the claude row above got it in
  // claude_session_uuid.
  auto x = stored_row("x");
  EXPECT_EQ(x.harness_session_id, std::optional<std::string>("0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_EQ(x.inside_leg->state, state::InsideLegState::Done);
}

// Puts a shell script in place of the real program and reads back the arguments it was started
// with.
TEST(ReportHandler, ANewlyBlockedRowRaisesTheOperatorNotice) {
  auto log = jiv::testing::tree() / "jiv.log";
  // This local does not hide the namespace in `jiv::testing`, because a name before `::` is looked
  // up only among namespaces, types and templates.
  auto jiv = jiv::testing::tree() / "jiv";
  jiv::testing::write_file(jiv, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  // The file was written as plain text and needs the execute bit before it can be started.
  std::filesystem::permissions(jiv, std::filesystem::perms::owner_all);
  jiv::testing::EnvScope env("JIV_BIN", jiv.string());
  seed_rows({claude_row("alpha", "s")});
  auto ctx = report_ctx();
  ctx.options.notify_on_blocked = true;
  ASSERT_TRUE(send(ctx, Json::parse(R"({"session_id":"s","seq":1,"state":"blocked","reason":"needs a key"})")).result);
  std::string got;
  // The log may appear only after the reply has come back, so the test polls: at most 500 waits of
  // 10 ms, about five seconds, ending as soon as there is text.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = jiv::testing::read_file(log);
  }
  EXPECT_EQ(got, "inbox notify -- alpha needs a key\n");
}

// No rows are seeded here, because seeding could itself create the store and the last check would
// then prove nothing.
TEST(Flush, NothingParkedMeansNoTransactionAndNoJournal) {
  auto ctx = report_ctx();
  flush_buffered_inside_leg(ctx, "nothing", "alpha");
  EXPECT_TRUE(journaled().empty());
  // Any registry transaction would have created the store.
  EXPECT_FALSE(std::filesystem::exists(jiv::testing::tree() / "home/.jiv/db"));
}

TEST(Flush, MovesTheParkedReportOntoTheRowAndJournalsThePosture) {
  FixedClock clock(kNoon);
  auto ctx = report_ctx();
  seed_rows({row_named("alpha")});
  // At this point the row does not hold lane-1, so the report is parked and not stored.
  ASSERT_TRUE(send(ctx, Json::parse(R"({"session_id":"lane-1","seq":4,"state":"done","posture":"rw:ask"})")).result);
  // The lane writes its row, then flushes.
  auto row = row_named("alpha");
  row.harness = "claude";
  row.claude_session_uuid = "lane-1";
  seed_rows({row});
  // Has to follow the write of the row: the flush looks for a row that now holds the session.
  flush_buffered_inside_leg(ctx, "lane-1", "alpha");
  auto got = stored_row("alpha");
  ASSERT_TRUE(got.inside_leg);
  EXPECT_EQ(got.inside_leg->seq, 4u);
  EXPECT_EQ(got.inside_leg->state, state::InsideLegState::Done);
  // Parked, posture changed, flushed. The posture event comes before the flush event, and moving
  // the report adds no separate report event.
  auto events = journaled();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "agent_posture_changed");
  EXPECT_EQ(json_text::compact_dumps(events[1].second),
            R"({"name":"alpha","harness_session_id":"lane-1","from":null,"to":"rw:ask"})");
  EXPECT_EQ(events[2].first, "inside_leg_buffer_flushed");
  EXPECT_EQ(json_text::compact_dumps(events[2].second),
            R"({"name":"alpha","session_id":"lane-1","state":"done","seq":4})");
  EXPECT_EQ(ctx.inside_leg_buffer->size(), 0u);
}

// Taking the report out of the buffer comes before the registry write, so when the write fails the
// report is gone. The posture change is not journaled, since it never reached a row.
TEST(Flush, AFailedTransactionStillJournalsTheFlushAndNothingElse) {
  auto ctx = report_ctx();
  state::InsideLegReport rep;
  rep.state = state::InsideLegState::Blocked;
  rep.seq = 2;
  rep.received_at = "2026-03-01T12:00:00Z";
  rep.posture = state::ObservedPosture{"observed", "ro", "never"};
  // Inserted directly instead of through a request, so that the journal is still empty when the
  // flush starts.
  ASSERT_EQ(ctx.inside_leg_buffer->insert("lane-2", rep).kind, InsideLegBuffer::Insert::inserted);
  break_registry();
  flush_buffered_inside_leg(ctx, "lane-2", "beta");
  EXPECT_EQ(journaled_types(), std::vector<std::string>{"inside_leg_buffer_flushed"});
  EXPECT_EQ(ctx.inside_leg_buffer->size(), 0u);  // the taken report is not put back
}

// A claude row matches when the session starts with its short id and a hyphen, a codex row when
// its rollout file name ends in the session's uuid. A row that already has a session is passed
// over.
TEST(FindUuidBackfillRow, ClaudePrefixAndCodexRolloutMatches) {
  auto claude = [](std::string sid, std::optional<std::string> uuid = std::nullopt) {
    auto r = row_named("c" + sid);
    r.harness = "claude";
    r.short_id = sid;
    r.claude_session_uuid = std::move(uuid);
    return r;
  };
  // Names its provider through legacy_provider where the claude rows use harness, so the match has
  // to honour that field as well. A value in session_id is enough to count as having a session.
  auto codex = [](std::string log, bool has_session = false) {
    auto r = row_named("x");
    r.legacy_provider = "codex";
    r.log_path = std::move(log);
    if (has_session) r.session_id = "held";
    return r;
  };
  const std::string uuid = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
  using K = BackfillMatch::Kind;
  // `index` is the expected position in `rows` and means something only when `kind` is one; the
  // other cases hold 0 as filler. Two matching rows give ambiguous rather than the first of them.
  struct Case {
    const char* what;
    std::vector<state::RegistryEntry> rows;
    std::string session;
    K kind;
    size_t index;
  } cases[] = {
      {"prefix and hyphen", {row_named("plain"), claude("ab12")}, "ab12-rest", K::one, 1},
      {"other character", {claude("ab12")}, "ab12x-rest", K::none, 0},
      {"equal to the short id", {claude("ab12")}, "ab12", K::none, 0},
      {"uuid already recorded", {claude("ab12", "u")}, "ab12-rest", K::none, 0},
      {"a shorter prefix", {claude("ab"), claude("ab12")}, "ab12-rest", K::one, 1},
      {"two matching rows", {claude("ab12"), claude("ab12")}, "ab12-rest", K::ambiguous, 0},
      {"rollout uuid", {codex("/r/rollout-2026-03-01T10-00-00-" + uuid + ".jsonl")}, uuid, K::one, 0},
      {"rollout with a session", {codex("/r/rollout-2026-03-01T10-00-00-" + uuid + ".jsonl", true)}, uuid, K::none, 0},
      {"not a rollout", {codex("/r/log-" + uuid + ".jsonl")}, uuid, K::none, 0},
      {"stem is the id", {codex("/r/rollout-x.jsonl")}, "rollout-x", K::none, 0},
  };
  // "a shorter prefix": after "ab" comes "1", not a hyphen, so only the second row matches.
  for (const auto& c : cases) {
    auto m = find_uuid_backfill_row(c.rows, c.session);
    EXPECT_EQ(m.kind, c.kind) << c.what;
    // The index is compared only for a single match, so what it holds otherwise is left open.
    if (m.kind == K::one) {
      EXPECT_EQ(m.index, c.index) << c.what;
    }
  }
}

}  // namespace
}  // namespace jiv::daemon::report
