/*
 * Checks the tenure verdict from the bottom up: first the readings on their own (journal scan,
 * coverage, check-ins, compactions, term, hygiene), then the rules that turn bounds into a verdict
 * word, then the whole command with its exit codes and output. The early tests share small
 * builders that write journal rows, coverage stores and a Claude transcript under a test tree; the
 * last group runs on a fixture that adds config, a seeded board and a fixed clock. Order matters
 * inside several tests: the "no transcript" and "no coverage" cases run before the helper that
 * creates the transcript or store, and later expectations build on inputs changed earlier in the
 * same test.
 */
#include "lead/tenure/verdict.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "drivers/claude/claude_drive.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::lead_history {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;

// The lead's harness session id. It also names the transcript file, so a reading finds the
// transcript only when it is asked for this same id.
const std::string kSid = "11111111-2222-3333-4444-555555555555";

// Builds one journal line without its newline. Passing nullopt for `ts` leaves the key out
// altogether, which is how a row without a stamp is made. The default source "loop" matters for
// check-ins: the scan test expects one sourced "hook" not to count.
std::string row(const std::string& type, Json data, std::optional<std::string> ts = "2026-05-10T00:00:00Z",
                const std::string& source = "loop") {
  Json j = Json::object();
  if (ts) j["ts"] = *ts;
  j["type"] = type;
  j["source"] = source;
  j["data"] = std::move(data);
  return j.dump();
}

// A store beside the journal whose coverage is complete from `since_ms` on.
void covered_from(const fs::path& journal, std::int64_t since_ms) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // goes on, with the coverage not set.
  auto store = event_store::try_store_path(journal);
  ASSERT_TRUE(store);
  auto conn = event_store::open_store(*store);
  ASSERT_TRUE(conn);
  // An UPDATE changes nothing when the key is missing, so this relies on open_store having put the
  // coverage row there already.
  ASSERT_TRUE(conn->run("UPDATE events_meta SET value = ?1 WHERE key = 'coverage_complete_since_ms'",
                        std::to_string(since_ms)));
}

// A scan's result together with the warnings it wrote, so that both can be checked from one call.
struct Scan {
  Result<VerdictReadings, fs::path> readings;
  std::string err;
};

// Fixes the identity the rows are matched against: scope "platform", lead "lead-1" and harness
// session kSid. A row built with other values stands for someone else's event. The default start
// lies before the default row stamp of 2026-05-10, so plain rows fall inside the tenure.
Scan scan(const std::vector<fs::path>& journals, const std::string& start = "2026-05-01T00:00:00Z") {
  std::ostringstream err;
  auto r = scan_readings(journals, "platform", "lead-1", kSid, start, err);
  return {std::move(r), err.str()};
}

// Pairs rows that must count with near misses that differ in one respect: another session, driver,
// scope or source, or a stamp before the tenure. A change to one filter should therefore move
// exactly the count that depends on it.
TEST(VerdictReadings, TheJournalScanAsOneTable) {
  const fs::path a = tree() / "a" / "events.jsonl";
  const fs::path b = tree() / "b" / "events.jsonl";
  const std::string checkin = row("lead_checkin", {{"scope", "platform"}, {"change", "merged"}});
  // The first line ends in blanks and a carriage return and is followed by an empty line; neither
  // adds to the malformed count. "5" and "[1]" are valid JSON but not objects, and are skipped
  // like the broken third one. The last row has no newline at its end and must still be read.
  write_file(a, checkin + "  \r\n" + "\n" + "5\n[1]\n{\"type\":\n" +
                    row("lead_loop_check", {{"session_id", "lead-1"}, {"actionable", 0}}, "2026-05-01T10:00:00Z") +
                    "\n" +
                    row("lead_loop_check", {{"session_id", "lead-1"}, {"actionable", 3}}, "2026-05-01T09:00:00Z") +
                    "\n" + row("lead_loop_check", {{"session_id", "lead-1"}, {"actionable", 7}}, std::nullopt) + "\n" +
                    row("lead_loop_check", {{"session_id", "other"}}) + "\n" +
                    row("termination", {{"session_id", "lead-1"}, {"driver", "lead"}}) + "\n" +
                    row("termination", {{"session_id", "lead-1"}, {"driver", "target"}, {"reason", "x"}}) + "\n" +
                    row("termination", {{"session_id", "lead-1"}, {"driver", "lead"}, {"reason", "budget"}}) + "\n" +
                    row("loop_check_config", {{"session_id", kSid}, {"block_cap", 4}, {"block_cap_source", "cfg"}}) +
                    "\n" + row("lead_context_nudge", {{"role_scope", "platform"}}) + "\n" +
                    row("lead_context_nudge", {{"role_scope", "ops"}}) + "\n" +
                    row("context_snapshot", {{"session_id", kSid}, {"entry_state", "post_compact"}}) + "\n" +
                    row("context_snapshot", {{"session_id", kSid}, {"entry_state", "post_compact"}},
                        "2026-04-01T00:00:00Z") +
                    "\n" + row("unrelated", {{"session_id", "lead-1"}}));
  // The check-in again (other spacing, same row), two ignored caps and a check-in before the tenure.
  {
    // Puts a blank after each comma, so the copy differs in bytes but not in content and a
    // comparison of raw lines would miss it. The search resumes at `at + 2`, past the comma and
    // the new blank. No string value in this row holds a comma, so the data stays the same.
    std::string text = checkin;
    for (std::size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 2)) text.insert(at + 1, " ");
    // The unusable caps sit in the later journal, after the good cap of 4, so they would show if
    // they replaced it.
    write_file(b, "  " + text + "\n" + row("loop_check_config", {{"session_id", "lead-1"}, {"block_cap", 2.5}}) + "\n" +
                      row("loop_check_config", {{"session_id", "lead-1"}, {"block_cap", -1}}) + "\n" +
                      row("lead_checkin", {{"scope", "platform"}, {"n", 2}}, "2026-04-30T23:59:59Z") + "\n" +
                      row("lead_checkin", {{"scope", "platform"}, {"n", 3}}, "2026-05-20T00:00:00Z", "hook") + "\n");
  }
  auto s = scan({a, b});
  ASSERT_OK(s.readings);
  const VerdictReadings& r = *s.readings;
  EXPECT_EQ(r.fires, 3u) << "the lead's three loop checks, one without a stamp";
  ASSERT_EQ(r.loop_checks.size(), 2u);
  // In file order the stamps are 10:00 (0), 09:00 (3) and none (7). Sorting by stamp text puts
  // 10:00 last, hence 0; taking the last row of the file would give 3 or 7.
  EXPECT_EQ(r.last_actionable(), 0) << "the actionable of the latest stamp";
  EXPECT_EQ(r.checkins, 1u) << "the mirror copy, a check-in before the tenure and a hook's are not counted";
  EXPECT_EQ(r.last_checkin_s, *time_text::parse_rfc3339_unix("2026-05-10T00:00:00Z"));
  EXPECT_EQ(r.duplicates, 1u);
  EXPECT_EQ(r.skipped, 3u) << "5, [1] and a broken object";
  EXPECT_EQ(r.journals.size(), 2u);
  EXPECT_EQ(r.journals[0].path, a.string());
  EXPECT_EQ(r.journals[0].skipped, 3u);
  EXPECT_EQ(r.journals[1].skipped, 0u);
  EXPECT_EQ(r.scanned, r.journals[0].scanned + r.journals[1].scanned);
  // The well-formed rows of the first journal: 1 check-in, 4 loop checks, 3 terminations, 1 cap, 2
  // nudges, 2 snapshots and 1 unrelated, 14 in total. Rows that do not match the lead are
  // included; the 3 malformed lines are not.
  EXPECT_EQ(r.journals[0].scanned, 14u);
  // The lead's termination without a reason is tallied as "unknown", and the one driven by
  // "target" is left out. The pairs come sorted by reason, not in the order met.
  EXPECT_EQ(r.termination_tally(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"budget", 1}, {"unknown", 1}}));
  ASSERT_TRUE(r.block_cap) << "a cap on the harness session counts; 2.5 and -1 do not";
  EXPECT_EQ(*r.block_cap, (std::pair<std::uint64_t, std::string>{4, "cfg"}));
  EXPECT_EQ(r.nudges, 1u);
  EXPECT_EQ(r.journal_compactions, 1u) << "the snapshot before the tenure is not counted";
  // The whole of the error text is compared, so this also shows that the second journal, which has
  // no malformed line, gets no warning.
  EXPECT_EQ(s.err, "jiv-agents lead-history --verdict: warning: " + a.string() +
                       ": skipped 3 malformed JSON line(s)\n");

  // A check-in counted without any parsable stamp leaves no last check-in; an empty start holds every row.
  const fs::path c = tree() / "c" / "events.jsonl";
  // The stamp "yesterday" does not parse as a time. The row still counts as a check-in, so a count
  // above zero does not guarantee a last check-in time.
  write_file(c, row("lead_checkin", {{"scope", "platform"}, {"change", "merged"}}, "yesterday") + "\n");
  auto open = scan({c}, "");
  ASSERT_OK(open.readings);
  EXPECT_EQ(open.readings->checkins, 1u);
  EXPECT_FALSE(open.readings->last_checkin_s);
  EXPECT_FALSE(open.readings->last_actionable()) << "no loop checks";
}

// The number is spliced in as raw text so that the journal holds exactly these digits. INT64_MAX
// is kept, while one more, a fraction and a quoted number give no count instead of being clamped,
// rounded or converted. The row itself still counts as a fire, so a bad value costs only the
// actionable count.
TEST(VerdictReadings, AnActionableCountIsASignedInteger) {
  const fs::path a = tree() / "a" / "events.jsonl";
  for (const auto& [actionable, want] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"-2", -2}, {"2.5", std::nullopt}, {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", std::nullopt}, {"\"3\"", std::nullopt}}) {
    write_file(a, R"({"ts":"2026-05-02T00:00:00Z","type":"lead_loop_check","data":{"session_id":"lead-1","actionable":)" +
                      actionable + "}}\n");
    auto s = scan({a});
    ASSERT_OK(s.readings);
    EXPECT_EQ(s.readings->fires, 1u);
    EXPECT_EQ(s.readings->last_actionable(), want) << actionable;
  }
}

TEST(VerdictReadings, AnUnreadableJournalNamesItsPath) {
  const fs::path a = tree() / "a" / "events.jsonl";
  write_file(a, row("lead_checkin", {{"scope", "platform"}}) + "\n");
  const fs::path dir = tree() / "d" / "events.jsonl";
  // A directory at the journal's path exists but cannot be read as a file. The journal before it
  // is fine, yet the scan yields the failing path and no partial readings.
  fs::create_directories(dir);
  auto s = scan({a, dir});
  ASSERT_FALSE(s.readings);
  EXPECT_EQ(s.readings.error(), dir);
}

TEST(VerdictReadings, TheLifetimeIsPartialUnlessTheStoresCoverTheTenure) {
  const fs::path a = tree() / "a" / "events.jsonl";
  const fs::path b = tree() / "b" / "events.jsonl";
  write_file(a, "");
  write_file(b, "");
  const std::int64_t start = 1'746'057'600'000;  // 2025-05-01T00:00:00Z
  // Only the first journal gets a coverage mark at this point. One journal with unknown coverage
  // is enough to make the combined answer unknown.
  covered_from(a, start - 1000);
  auto unknown_second = lifetime({a, b}, start);
  EXPECT_NE(unknown_second.status, "complete");
  EXPECT_NE(unknown_second.status, "partial");
  EXPECT_FALSE(unknown_second.complete_since_ms) << "whatever the first said";
  EXPECT_TRUE(unknown_second.partial);
  covered_from(b, start - 5000);
  // The tenure is covered only from the moment both stores are complete, so the later mark counts:
  // of start - 1000 and start - 5000 it is start - 1000. That is not after the start, so the
  // lifetime is whole. Moving the start to start - 1001 puts it one millisecond before the mark
  // and makes it partial.
  auto both = lifetime({a, b}, start);
  EXPECT_EQ(both.complete_since_ms, start - 1000) << "the latest of the two";
  EXPECT_FALSE(both.partial);
  EXPECT_TRUE(lifetime({a, b}, std::nullopt).partial) << "an unknown tenure start";
  EXPECT_TRUE(lifetime({a, b}, start - 1001).partial) << "a tenure older than the coverage";
}

// Sets only what the check-in and bound tests need. `elapsed_secs` is given on its own and not
// derived from `now`, so a case can combine a tenure length and a last check-in freely.
lead_verdict_inputs::VerdictInputs inputs(const std::string& shape, std::uint64_t interval, std::uint64_t elapsed) {
  lead_verdict_inputs::VerdictInputs in;
  in.manifest.shape = shape;
  in.checkin_interval_secs = interval;
  in.elapsed_secs = elapsed;
  in.now = *time_text::parse_rfc3339("2026-06-01T00:00:00Z");
  return in;
}

// A check-in is expected once more than one interval has passed: with 60 seconds, not at 60 but at
// 119. Staleness starts at exactly two intervals, measured from the last check-in, or from the
// start of the tenure when there is no usable stamp: 119 seconds is fresh, 120 is stale. A stamp
// ahead of the clock counts as fresh. Where nothing is expected, nothing is stale, however long
// the tenure. In the last row the doubled interval no longer fits in 64 bits, and the lead must
// still come out stale.
TEST(VerdictReadings, CheckinsAreExpectedOfTeamsAndStaleAtTwiceTheInterval) {
  const std::int64_t now = *time_text::parse_rfc3339_unix("2026-06-01T00:00:00Z");
  struct Case {
    std::string shape;
    std::uint64_t interval, elapsed, checkins;
    std::optional<std::int64_t> last;
    bool expected, stale;
  };
  for (const auto& c : std::vector<Case>{
           {"pass", 60, 100'000, 0, std::nullopt, false, false},
           {"team", 60, 60, 0, std::nullopt, false, false},
           {"team", 60, 119, 0, std::nullopt, true, false},
           {"org", 60, 120, 0, std::nullopt, true, true},
           {"team", 60, 1000, 2, std::nullopt, true, true},
           {"team", 60, 1000, 2, now - 119, true, false},
           {"team", 60, 1000, 2, now - 120, true, true},
           {"team", 60, 1000, 2, now + 500, true, false},
           {"team", UINT64_MAX - 1, UINT64_MAX, 0, std::nullopt, true, true},
       }) {
    const Checkins got = checkin_state(inputs(c.shape, c.interval, c.elapsed), c.checkins, c.last);
    EXPECT_EQ(got.expected, c.expected) << c.shape << " " << c.interval << " " << c.elapsed;
    EXPECT_EQ(got.stale, c.stale) << c.shape << " " << c.interval << " " << c.elapsed;
  }
}

// Writes a transcript for kSid with one compaction boundary a day from 2026-05-10 on, and returns
// its path. The day's second digit is the loop index, so the stamps are valid for at most ten
// boundaries. Zero boundaries gives an empty transcript, which differs from having none.
fs::path claude_transcript_with(int boundaries) {
  const fs::path p = claude_drive::claude_projects_dir() / "-proj" / (kSid + ".jsonl");
  std::string text;
  for (int i = 0; i < boundaries; ++i)
    text += R"({"type":"system","subtype":"compact_boundary","timestamp":"2026-05-1)" + std::to_string(i) +
            R"(T00:00:00Z"})" + "\n";
  write_file(p, text);
  return p;
}

TEST(VerdictReadings, CompactionsComeFromTheClaudeTranscriptElseTheJournals) {
  const std::int64_t start = *time_text::parse_rfc3339_unix("2026-05-01T00:00:00Z") * 1000;
  // Without a session id there is no transcript to look up. The journals' count of 4 is still
  // returned, but the source marks it as unmeasurable.
  auto none = compactions_reading("claude", "", start, 4);
  EXPECT_EQ(none.count, 4u);
  EXPECT_EQ(none.source, "unmeasurable");
  // Falling back to the journals carries an error only when a Claude transcript was looked for and
  // not found. For codex the journals are the normal source, so no error is set.
  auto missing = compactions_reading("claude", kSid, start, 4);
  EXPECT_EQ(missing.source, "journal");
  EXPECT_EQ(missing.error, "transcript not found for harness session " + kSid);
  auto codex = compactions_reading("codex", kSid, start, 4);
  EXPECT_EQ(codex.source, "journal");
  EXPECT_FALSE(codex.error);
  claude_transcript_with(2);
  // Once the transcript exists its count of 2 replaces the journals' 4; the two are not added or
  // compared.
  auto counted = compactions_reading("claude", kSid, start, 4);
  EXPECT_EQ(counted.count, 2u);
  EXPECT_EQ(counted.source, "transcript");
  EXPECT_FALSE(counted.error);
  // Eleven days after the start is 2026-05-12, later than both boundaries (the 10th and the 11th),
  // so neither falls in the tenure. The source is still the transcript, hence 0 and not the
  // journals' 4.
  EXPECT_EQ(compactions_reading("claude", kSid, start + 11 * 86'400'000LL, 4).count, 0u) << "since the tenure";
}

TEST(VerdictReadings, ACompactionTermWithBlanksIsReadFromTheTranscript) {
  auto in = inputs("team", 60, 100);
  in.harness = "claude";
  in.manifest.harness_session_id = kSid;
  // The start and the term are set on this copy alone, so the reading has to take them from the
  // view and not from the inputs' own manifest.
  lead_termination::LeadManifest view = in.manifest;
  view.created_at = "2026-05-01T00:00:00Z";
  view.term = "  compactions:2";
  // A transcript that cannot be found must not read as zero compactions, which would pass for a
  // term still within its limit.
  auto unread = term_reading(in, view);
  EXPECT_EQ(unread.state, lead_term::TermReading::State::unreadable) << "no transcript yet";
  claude_transcript_with(2);
  // Both boundaries fall after the start of 2026-05-01, so 2 are used. Reaching the limit of 2 is
  // enough; it need not be passed. The blanks before "compactions" do not hide the kind of term.
  auto read = term_reading(in, view);
  EXPECT_EQ(read.state, lead_term::TermReading::State::reached) << read.detail;
  EXPECT_EQ(read.used, "2");
  in.harness = "codex";
  EXPECT_EQ(term_reading(in, view).state, lead_term::TermReading::State::unreadable) << "only a Claude lead's";
}

// Wording comes first, on hand-made objects, including ones with missing or mistyped values; then
// the real reading, without and with a transcript.
TEST(VerdictReadings, TheHygieneLine) {
  const auto line = [](Json h) { return render_hygiene_line(h); };
  Json measured = {{"state", "measured"}, {"reason", nullptr}, {"transcript", "/t"}, {"applicable", 4},
                   {"declared", 5},
                   {"violations", Json::array({{{"check", "claim_before_read"}, {"index", 12}, {"detail", "d"}}})},
                   {"role", {{"inherited", true}, {"from_session", "s-0"}}}};
  EXPECT_EQ(line(measured), "hygiene: 4 of 5 checks applicable, 1 violation (claim_before_read at call 12); team "
                            "inherited from s-0");
  // Violations with gaps are still listed and counted. One without a check name reads "unknown
  // check", and a null or negative index drops the "at call" part.
  measured["violations"].push_back({{"index", nullptr}});
  measured["violations"].push_back({{"check", "x"}, {"index", -1}});
  measured["role"] = {{"inherited", false}, {"from_session", nullptr}};
  // A count given as text is not converted: "4" reads as 0.
  measured["applicable"] = "4";
  EXPECT_EQ(line(measured),
            "hygiene: 0 of 5 checks applicable, 3 violations (claim_before_read at call 12, unknown check, x); team "
            "not inherited");
  measured["violations"] = Json::array();
  measured["role"] = {{"inherited", true}, {"from_session", nullptr}};
  EXPECT_EQ(line(measured), "hygiene: 0 of 5 checks applicable, 0 violations; team inherited");
  EXPECT_EQ(line({{"state", "unmeasurable"}, {"reason", "gone"}}), "hygiene: unmeasurable (gone)");
  EXPECT_EQ(line({{"state", "unmeasurable"}}), "hygiene: unmeasurable (reading unavailable)");

  // An unmeasurable reading keeps the full set of keys, with a null transcript, no violations and
  // 5 declared checks. An inheritance that is unknown becomes null, distinct from false. Comparing
  // the dump pins the key order too.
  auto h = hygiene_reading("claude", kSid, "team", lead_verdict_inputs::Inherited::Unknown, std::nullopt);
  EXPECT_EQ(h.dump(), R"({"state":"unmeasurable","reason":"transcript not found for claude session )" + kSid +
                          R"(","transcript":null,"applicable":0,"declared":5,"violations":[],)"
                          R"("role":{"inherited":null,"from_session":null}})");
  // Called for the path; the next line puts a single assistant message with plain text there. A
  // transcript without tool calls is still measured.
  const fs::path t = claude_transcript_with(0);
  write_file(t, R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})" "\n");
  h = hygiene_reading("claude", kSid, "team", lead_verdict_inputs::Inherited::Yes, std::string("s-0"));
  EXPECT_EQ(h["state"], "measured");
  EXPECT_EQ(h["reason"], nullptr);
  EXPECT_EQ(h["transcript"], t.string());
  EXPECT_EQ(h["declared"], 5);
  EXPECT_EQ(h["role"], (Json{{"inherited", true}, {"from_session", "s-0"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.items()) keys.push_back(k);
  // Consumers see the keys in this order, and "reason" stays present as null when the reading
  // succeeded.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "reason", "transcript", "applicable", "declared", "violations",
                                            "role"}));
}

// Walks one set of inputs through growing detail: the iteration threshold, absent rows, the
// lifetime rule, then the order in which the verdict rules apply. `in` and `r` are changed along
// the way, so moving a block changes what the later ones test.
TEST(Verdict, BoundsLifetimeRuleAndTheFirstRuleThatHolds) {
  auto in = inputs("team", 60, 100);
  in.manifest.budget_max_iterations = 10;
  in.manifest.respawn_count = 1;
  in.manifest.respawn_ceiling = 0;
  in.compaction_ceiling = 3;
  VerdictReadings r;
  const auto states = [](const std::vector<BoundRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.emplace_back(state_word(row.state));
    return out;
  };
  // With a budget of 10 the iteration row is exceeded from 9 on, one short of the ceiling.
  // Compactions behave differently further down, where 3 of 3 is still within and 4 is exceeded.
  // Respawns and compactions are absent here, so only the iterations can make the verdict
  // degraded.
  for (const auto& [fires, want] : std::vector<std::pair<std::uint64_t, std::string>>{
           {8, "within"}, {9, "exceeded"}, {10, "exceeded"}}) {
    r.fires = fires;
    auto rows = bound_rows(in, r, 0);
    EXPECT_EQ(std::string(state_word(rows[0].state)), want) << fires;
    EXPECT_EQ(verdict(rows, false, false, 0, 0, std::nullopt) == Verdict::Degraded, want == "exceeded") << fires;
  }
  r.fires = 3;
  in.manifest.budget_max_iterations = 40;
  // A respawn ceiling of 0 means there is none: it is written as null, and the one respawn does
  // not exceed it. The compaction row keeps its ceiling of 3 but has no value, because without a
  // session the 2 passed in cannot be ascribed to the lead.
  auto rows = bound_rows(in, r, 2);
  EXPECT_EQ(states(rows), (std::vector<std::string>{"within", "absent", "absent", "absent"}))
      << "no ceiling for respawns, no session for compactions, no cap seen";
  EXPECT_EQ(rows[1].json().dump(), R"({"name":"respawns","value":1,"ceiling":null,"state":"absent"})");
  EXPECT_EQ(rows[2].json().dump(), R"({"name":"compactions","value":null,"ceiling":3,"state":"absent"})");

  in.manifest.harness_session_id = kSid;
  in.manifest.respawn_ceiling = 4;
  r.block_cap = std::pair<std::uint64_t, std::string>{2, "cfg"};
  rows = bound_rows(in, r, 2);
  // `verdict` rewrites the rows it is given, so the states must be read after the call. Unmeasured
  // rows do not by themselves prevent a converging verdict.
  EXPECT_EQ(verdict(rows, true, false, 0, 0, std::nullopt), Verdict::Converging);
  EXPECT_EQ(states(rows), (std::vector<std::string>{"unmeasured", "unmeasured", "unmeasured", "within"}));
  // The record holds only a manifest path and two rows. The missing verdict is printed as an empty
  // word instead of failing, and searching from position 0 makes this a check of the opening lines
  // only.
  const std::string text =
      verdict_text(Json{{"manifest", {{"path", "/m"}}}, {"bounds", Json::array({rows[0].json(), rows[3].json()})}});
  EXPECT_EQ(text.rfind("verdict: \nmanifest: /m\n  iterations: 3 of 40 (unmeasured)\n  block_cap: 2 recorded (no "
                       "ceiling)\n",
                       0),
            0u)
      << text;

  // The first rule that holds: exceeded, then stale, then stalled.
  const auto decide = [&](std::uint64_t compactions, bool stale, std::uint64_t inherited, std::uint64_t closed,
                          std::optional<std::int64_t> actionable) {
    // Fresh rows for every call, since `verdict` may change the ones it receives and an earlier
    // case would leak into the next.
    auto rs = bound_rows(in, r, compactions);
    return verdict(rs, false, stale, inherited, closed, actionable);
  };
  EXPECT_EQ(decide(4, true, 2, 0, 0), Verdict::Degraded) << "exceeded beats stale";
  EXPECT_EQ(decide(3, true, 2, 0, 0), Verdict::Unknown) << "stale beats stalled";
  // Stalled needs three things together: inherited work undelivered, none of it closed in the
  // window and a last actionable count of exactly 0. The cases after this one take away one
  // condition at a time, and each falls back to converging.
  EXPECT_EQ(decide(3, false, 2, 0, 0), Verdict::Stalled);
  EXPECT_EQ(decide(3, false, 2, 0, std::nullopt), Verdict::Converging) << "no actionable count is not 0";
  EXPECT_EQ(decide(3, false, 2, 1, 0), Verdict::Converging) << "inherited work closed in the window";
  EXPECT_EQ(decide(3, false, 0, 0, 0), Verdict::Converging);
}

// Groups come in the order exceeded, unmeasured, absent, parted by semicolons, and rows within
// their bound are left out. Only exceeded rows show numbers: "3 of 40" with a ceiling, the bare
// value without one, and "?" when even the value is missing. With nothing to name, the brackets
// disappear.
TEST(Verdict, TheSummaryNamesTheRowsByState) {
  std::vector<BoundRow> rows = {{"iterations", 3, 40, BoundState::within},
                                {"respawns", 1, std::nullopt, BoundState::absent},
                                {"compactions", 2, 3, BoundState::within},
                                {"block_cap", std::nullopt, std::nullopt, BoundState::absent}};
  EXPECT_EQ(bound_summary(Verdict::Stalled, rows), "stalled (absent: respawns, block_cap)");
  rows[0].state = BoundState::exceeded;
  rows[1].state = BoundState::exceeded;
  rows[2].state = BoundState::unmeasured;
  rows[3].state = BoundState::exceeded;
  EXPECT_EQ(bound_summary(Verdict::Degraded, rows),
            "degraded (exceeded: iterations 3 of 40, respawns 1, block_cap ?; unmeasured: compactions)");
  for (auto& row : rows) row.state = BoundState::within;
  EXPECT_EQ(bound_summary(Verdict::Converging, rows), "converging");
}

// Gives the command a complete setting: a project "platform" reachable by its short name "plat", a
// check-in interval of one hour and two empty journals. A test must still call `manifest` before a
// run that is meant to succeed.
class VerdictRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tree() / ".jiv" / "config.toml",
               "[work.workspaces.main]\nprojects = [{ name = \"platform\", short_name = \"plat\" }]\n"
               "[lead]\ncheckin_interval = \"1h\"\n");
    // One ready project item created a month before the manifest's start. It is what the runs
    // report as one inherited undelivered item, and so what allows a stalled verdict.
    graph_test::seed_at(org_board::scope::graph_json_path(),
                        {Json{{"id", "pl-0001"}, {"type", "project"}, {"project", "platform"}, {"status", "ready"},
                              {"created_at", "2026-04-01T00:00:00Z"}}});
    journal_a = tree() / "a" / "events.jsonl";
    journal_b = tree() / "b" / "events.jsonl";
    write_file(journal_a, "");
    write_file(journal_b, "");
  }
  // `fields` goes in as it is just before the closing "---", so a value that is not empty must end
  // in a newline, or the header would not be closed.
  void manifest(const std::string& fields) {
    write_file(tree() / "lead.md", "---\njiv_id: lead-1\nscope: platform\ncreated_at: 2026-05-01T00:00:00Z\n" +
                                       fields + "---\n# lead\n");
  }
  // Writes `n` loop checks one second apart. The differing stamps keep them from being taken for
  // duplicates of one another, and `n` must stay at 60 or below for the seconds to be valid. Only
  // the last row carries the actionable count, which makes it the latest by stamp.
  void fires(const fs::path& journal, int n, std::optional<int> last_actionable = std::nullopt) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      Json data{{"session_id", "lead-1"}};
      if (last_actionable && i == n - 1) data["actionable"] = *last_actionable;
      text += row("lead_loop_check", data, "2026-05-02T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                                               "Z") +
              "\n";
    }
    write_file(journal, text);
  }
  struct Run {
    int code;
    std::string out, err;
  };
  Run run(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = run_lead_verdict(args, out, err);
    return {code, out.str(), err.str()};
  }
  // Keeps "-J" as the last word, because a test turns the same arguments into a text run by
  // dropping the final element.
  std::vector<std::string> base(bool json = true) {
    std::vector<std::string> a = {"--verdict", "--cwd", tree().string(), "--scope", "plat", "--manifest",
                                  (tree() / "lead.md").string(), "--events-path", journal_a.string(),
                                  "--events-path", journal_b.string()};
    if (json) a.push_back("-J");
    return a;
  }
  fs::path journal_a, journal_b;
  // Thirty minutes after the manifest's start, below the one-hour interval, so no check-in is
  // expected yet. As a member it is in place before SetUp runs.
  time_text::testing::FixedClock clock{*time_text::parse_rfc3339("2026-05-01T00:30:00Z")};
};

TEST_F(VerdictRun, UsageErrors) {
  const std::string usage =
      "jiv-agents lead-history --verdict: [--scope SCOPE] [--manifest PATH] --cwd DIR --events-path PATH "
      "[--events-path ...] [--json]\n";
  // A flag at the end without its value is reported as unknown, and flag names are case-sensitive.
  // Only an unknown flag brings the usage line; missing required flags do not.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--verdict", "--events-path", "/j", "--cwd"}, "jiv-agents lead-history --verdict: unknown flag --cwd\n" + usage},
           {{"--verdict", "--Json"}, "jiv-agents lead-history --verdict: unknown flag --Json\n" + usage},
           {{"--verdict", "--events-path", "/j"}, "jiv-agents lead-history --verdict: --cwd and --events-path are required\n"},
           {{"--verdict", "--cwd", "/w"}, "jiv-agents lead-history --verdict: --cwd and --events-path are required\n"},
           {{}, "jiv-agents lead-history --verdict: --cwd and --events-path are required\n"},
       }) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  manifest("");
  auto missing = run({"--verdict", "--cwd", tree().string(), "--scope", "plat", "--manifest",
                      (tree() / "nope.md").string(), "--events-path", journal_a.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "jiv-agents lead-history --verdict: " + (tree() / "nope.md").string() + ": manifest not found\n");
  // Replaces the second journal with a directory, which leaves the manifest and the first journal
  // readable. The failure must come before anything is printed, hence the empty output.
  fs::remove(journal_b);
  fs::create_directories(journal_b);
  auto unreadable = run(base());
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "jiv-agents lead-history --verdict: " + journal_b.string() + ": unreadable journal\n");
  EXPECT_EQ(unreadable.out, "");
}

TEST_F(VerdictRun, TextAndJsonCarryTheSameValues) {
  manifest("shape: team\nbudget_max_iterations: 10\nrespawn_ceiling: 0\n");
  // The stores are complete from 1 and 2 seconds after the epoch, long before the tenure. The
  // later of the two is what the record shows as `complete_since`.
  covered_from(journal_a, 1000);
  covered_from(journal_b, 2000);
  fires(journal_a, 9, 0);
  // "--scope" placed before "--verdict" still reaches it.
  std::vector<std::string> args = {"--scope", "plat"};
  for (const auto& a : base()) args.push_back(a);
  auto j = run(args);
  ASSERT_EQ(j.code, 0) << j.err;
  const Json r = Json::parse(j.out);
  EXPECT_EQ(r["scope"], "platform");
  EXPECT_EQ(r["verdict"], "degraded");
  // Nine fires against a budget of 10 already exceed it, and that outranks the stalled conditions,
  // which also hold here. The three absent rows have separate causes: a respawn ceiling of 0, no
  // harness session, and no recorded cap.
  EXPECT_EQ(r["summary"], "degraded (exceeded: iterations 9 of 10; absent: respawns, compactions, block_cap)");
  EXPECT_EQ(r["lifetime"], "measured");
  // The status is compared with itself, so only the time and the set of keys are pinned.
  EXPECT_EQ(r["coverage"], (Json{{"status", r["coverage"]["status"]}, {"complete_since", "1970-01-01T00:00:02.000Z"}}));
  EXPECT_EQ(r["fires"], 9);
  EXPECT_EQ(r["last_actionable"], 0);
  EXPECT_EQ(r["compactions_source"], "unmeasurable");
  EXPECT_EQ(r["checkins_expected"], false) << "30 minutes in, under the hour";
  EXPECT_EQ(r["hygiene"]["state"], "unmeasurable");
  // With no term in the manifest the default span applies and is marked as not declared. Half an
  // hour of tenure shows as 0h.
  EXPECT_EQ(r["term"], (Json{{"spec", "span:96h"}, {"declared", false}, {"state", "within"}, {"used", "0h"},
                             {"of", "96h"}, {"unreadable_reason", nullptr}}));
  EXPECT_EQ(r["manifest"], (Json{{"path", (tree() / "lead.md").string()}, {"jiv_id", "lead-1"},
                                 {"created_at", "2026-05-01T00:00:00Z"}, {"max_iterations", 10},
                                 {"respawn_count", 0}, {"respawn_ceiling", 0}}));
  EXPECT_EQ(r["journals"], (Json::array({{{"path", journal_a.string()}, {"scanned", 9}, {"skipped", 0}},
                                         {{"path", journal_b.string()}, {"scanned", 0}, {"skipped", 0}}})));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "scope", "verdict", "summary", "bounds", "lifetime", "harness", "harness_source",
                      "harness_disagreement", "coverage", "inherited_undelivered", "filed_undelivered",
                      "inherited_closed_in_window", "generation_start", "generation_start_source", "hygiene", "window",
                      "fires", "last_actionable", "compactions", "compactions_source", "compactions_error", "checkins",
                      "checkins_expected", "checkins_stale", "nudges", "terminations", "block_cap", "lead_started_at",
                      "term", "manifest", "scanned", "duplicates", "skipped", "journals"}));
  EXPECT_EQ(j.out.rfind("{\n  \"scope\": \"platform\",\n", 0), 0u) << "indented by two";

  // Drops "-J" for a text run over unchanged input. Its output must equal the text built from the
  // parsed JSON, which shows that the text holds nothing the record lacks.
  args.pop_back();
  auto t = run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, verdict_text(r));
  EXPECT_EQ(t.out, "verdict: degraded\nmanifest: " + (tree() / "lead.md").string() +
                       "\n  iterations: 9 of 10 (exceeded)\n  respawns: absent\n  compactions: absent\n"
                       "  block_cap: absent\nreadings: 9 fire(s), loop check-ins 0 (expected: false, stale: false), "
                       "compactions 0 (unmeasurable), inherited undelivered 1, closed in window 0, scanned 9 rows "
                       "across 2 journal(s)\nterm: span:96h (default) 0h of 96h, within\nhygiene: unmeasurable "
                       "(transcript not found for claude session )\n");
}

// No coverage is set for either journal, so the lifetime is partial and the start of coverage
// prints as "?". The manifest gives no bounds, which brings in the defaults of 40 iterations and 4
// respawns. Unmeasured rows do not hide a stall.
TEST_F(VerdictRun, APartialLifetimeLeavesTheCountsUnmeasured) {
  manifest("shape: team\n");
  fires(journal_a, 3, 0);
  auto t = run(base(false));
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("\n  iterations: 3 of 40 (unmeasured)\n  respawns: 0 of 4 (unmeasured)\n"), std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("\nlifetime partial: complete since ?\n"), std::string::npos) << t.out;
  // Inherited work, nothing closed and a last actionable count of 0.
  EXPECT_EQ(t.out.rfind("verdict: stalled\n", 0), 0u) << t.out;
}

TEST_F(VerdictRun, AHarnessDisagreementIsReportedOnStandardError) {
  manifest("harness: claude\nharness_session_id: " + kSid + "\n");
  // The registry row shares the manifest's session id and directory but names another harness. The
  // row wins, so compactions come from the journals with no error, although the manifest says
  // claude.
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    state::RegistryEntry e;
    e.name = "lead-row";
    e.cwd = tree().string();
    e.harness = "codex";
    e.harness_session_id = kSid;
    e.status = state::AgentStatus::Live;
    e.created_at = "2026-05-01T00:00:00Z";
    reg.agents.push_back(e);
  }));
  auto r = run(base());
  ASSERT_EQ(r.code, 0) << r.err;
  // The disagreement is a notice and not a failure: the exit code stays 0, and standard output
  // still parses as JSON because the line goes to standard error.
  EXPECT_EQ(r.err, "lead-history --verdict: harness disagreement: manifest names harness claude; the holder row says "
                   "codex, which wins\n");
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["compactions_source"], "journal");
  EXPECT_EQ(j["compactions_error"], nullptr);
}

}  // namespace
}  // namespace jiv::lead_history
