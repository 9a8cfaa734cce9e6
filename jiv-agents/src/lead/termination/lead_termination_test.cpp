/*
 * Pins the exact texts, JSON key order and edge values of the lead's stop decision: manifest
 * parsing, fire bounds, journal bodies, the stand-down gate and term readings. Most tests run a
 * table of cases through one loop and attach the failing case to the message. The gate test passes
 * in its own source of pending turns and its own error stream, so it can see what was asked and
 * printed. The term tests pass the current time as a number and write their transcripts under the
 * test tree, so the results do not depend on the clock.
 */
#include "lead/termination/lead_termination.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"

namespace jiv::lead_termination {
namespace {

// Only the text between the two "---" lines counts: `respawn_count` stays 3 although a 9 follows
// the closing line. The blank item between the queue's commas is dropped, and a ceiling of "x"
// leaves the default of 4.
TEST(ParseLeadManifest, ReadsTheFrontMatterWithItsDefaults) {
  auto m = parse_lead_manifest(
      "---\njiv_id: \"team-api-1\"\nscope: api\nshape: org\nqueue: n-1, ,n-2\nharness_session_id: null\n"
      "term: span:4h\nterm_reason: handed over\nrespawn_count: 3\nrespawn_ceiling: x\n---\nrespawn_count: 9\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->jiv_id, "team-api-1");
  EXPECT_EQ(m->scope, "api");
  EXPECT_EQ(m->shape, "org");
  EXPECT_EQ(m->queue, (std::vector<std::string>{"n-1", "n-2"}));
  EXPECT_EQ(m->harness_session_id, "");
  EXPECT_EQ(m->term_reason, "handed over");
  EXPECT_EQ(m->respawn_count, 3u);
  EXPECT_EQ(m->respawn_ceiling, 4u);
  EXPECT_EQ(m->budget_max_iterations, 40u);
  // Three texts that are no manifest: one with no "---" line, one without a `jiv_id`, and one
  // whose `jiv_id` is empty once its quotes are removed.
  for (const char* refused : {"jiv_id: a\n", "---\nscope: api\n---\n", "---\njiv_id: \"\"\n---\n"})
    EXPECT_FALSE(parse_lead_manifest(refused)) << refused;
}

// The manifest is edited by hand: nothing in it fails loudly.
TEST(ParseLeadManifest, HandEditedEdgeCases) {
  using Check = std::function<void(const LeadManifest&)>;
  // A row given `nullptr` holds an empty `std::function`, which tests as false, so the loop can
  // tell a refusal from a set of expectations. For the numeric rows, a refused value such as "-1"
  // or "1e3" must leave the default of 4 rather than a partly read number.
  struct Case {
    const char* what;
    std::string text;
    Check check;  // none: the text is no manifest
  } cases[] = {
      {"no closing line reads to the end", "---\njiv_id: a1\n",
       [](const LeadManifest& m) {
         EXPECT_EQ(m.jiv_id, "a1");
         EXPECT_EQ(m.budget_max_iterations, 40u);
         EXPECT_EQ(m.respawn_ceiling, 4u);
         EXPECT_TRUE(m.queue.empty());
         EXPECT_FALSE(m.has_harness);
       }},
      {"no front matter at all", "jiv_id: a1\nscope: x\n", nullptr},
      {"an empty jiv_id", "---\njiv_id:\nscope: x\nshape: org\nterm: span:1h\n---\n", nullptr},
      {"lines before the opening count, indented lines are trimmed",
       "jiv_id: early\n  ---  \r\n  scope: api  \r\n---\nscope: body\n",
       [](const LeadManifest& m) {
         // The `jiv_id` line stands before the first "---" and still counts. That marker is
         // recognised despite its indent and trailing "\r", and the next "---" closes the block,
         // so "scope: body" does not replace "api".
         EXPECT_EQ(m.jiv_id, "early");
         EXPECT_EQ(m.scope, "api");
       }},
      {"bad numbers keep the default", "---\njiv_id: a\nrespawn_ceiling: -1\nrespawn_ceiling: 1e3\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.respawn_ceiling, 4u); }},
      {"a number past 64 bits", "---\njiv_id: a\nrespawn_ceiling: 99999999999999999999\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.respawn_ceiling, 4u); }},
      {"a plus sign", "---\njiv_id: a\nrespawn_ceiling: +6\nbudget_max_iterations: 7\n---\n",
       [](const LeadManifest& m) {
         EXPECT_EQ(m.respawn_ceiling, 6u);
         EXPECT_EQ(m.budget_max_iterations, 7u);
       }},
      {"a quoted number", "---\njiv_id: a\nrespawn_ceiling: \"6\"\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.respawn_ceiling, 6u); }},
      {"a null session keeps the earlier one, a null harness is the text",
       "---\njiv_id: a\nharness_session_id: s-1\nharness_session_id: null\nharness_session_id:\nharness: null\n---\n",
       [](const LeadManifest& m) {
         // Neither the later "null" nor the later empty value clears "s-1". `harness` follows
         // another rule: its "null" is kept as plain text.
         EXPECT_EQ(m.harness_session_id, "s-1");
         EXPECT_EQ(m.harness, "null");
         EXPECT_TRUE(m.has_harness);
       }},
      {"a null session alone is absent", "---\njiv_id: a\nharness_session_id: null\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.harness_session_id, ""); }},
      {"two commas", "---\njiv_id: a\nqueue: ,,\n---\n", [](const LeadManifest& m) { EXPECT_TRUE(m.queue.empty()); }},
      {"brackets stay", "---\njiv_id: a\nqueue: [a, b]\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.queue, (std::vector<std::string>{"[a", "b]"})); }},
      {"each queue item loses its own quotes", "---\njiv_id: a\nqueue: \"a\", \"b\",, c\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.queue, (std::vector<std::string>{"a", "b", "c"})); }},
      {"the later of two term lines wins", "---\njiv_id: a\nterm: span:2h\nterm: \"span:3h\"\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.term, "span:3h"); }},
      {"single quotes are part of the value", "---\njiv_id: 'a'\n---\n",
       [](const LeadManifest& m) { EXPECT_EQ(m.jiv_id, "'a'"); }},
      {"unknown keys, lines without a colon and the body are not read",
       "---\njiv_id: a\nJiv_id: b\nnot a field\ncolour: red\n---\njiv_id: c\nscope: body\n",
       [](const LeadManifest& m) {
         // Keys match by exact case, so "Jiv_id: b" does not overwrite "a".
         EXPECT_EQ(m.jiv_id, "a");
         EXPECT_EQ(m.scope, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_lead_manifest(c.text);
    // A refused text has no manifest to hand to a check, so the loop moves on before the optional
    // is dereferenced.
    if (!c.check) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    c.check(*m);
  }
}

// `fires` and `streak` count what came before the present fire, so 39 makes this the 40th and
// meets a ceiling of 40, and a streak of 2 makes this the third. The first row breaks both bounds
// and must report Budget. At UINT64_MAX the addition has to stay at the maximum: wrapping to 0
// would miss the bound.
TEST(BoundBreached, TheFireCeilingFirstThenThreeFiresWithNothingCleared) {
  using R = TerminationReason;
  // `carried` is the expected `Breach::fires`, which differs by reason: Budget hands on the streak
  // as given (5 stays 5), while NoProgress hands on the streak with this fire added (2 becomes 3).
  // It is not looked at in the row without a reason.
  struct Case {
    std::uint64_t fires, streak, ceiling;
    std::optional<R> reason;
    const char* message;
    std::uint64_t carried;
  } cases[] = {
      {39, 5, 40, R::Budget, "40 fires reached the manifest ceiling of 40; 3 rows still actionable", 5},
      {38, 1, 40, std::nullopt, "", 0},
      {38, 2, 40, R::NoProgress, "3 fires with nothing cleared; 3 rows still actionable", 3},
      {0, 0, 0, R::Budget, "1 fires reached the manifest ceiling of 0; 3 rows still actionable", 0},
      {UINT64_MAX, 0, UINT64_MAX, R::Budget,
       "18446744073709551615 fires reached the manifest ceiling of 18446744073709551615; 3 rows still actionable", 0},
      {0, UINT64_MAX, 40, R::NoProgress, "18446744073709551615 fires with nothing cleared; 3 rows still actionable",
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto b = bound_breached(c.fires, c.streak, c.ceiling, "3 rows still actionable");
    // The assertion ends the test on a mismatch, so past the `continue` below both optionals hold
    // a value and can be dereferenced.
    ASSERT_EQ(b.has_value(), c.reason.has_value()) << c.fires << " " << c.streak;
    if (!b) continue;
    EXPECT_EQ(b->reason, *c.reason);
    EXPECT_EQ(b->message, c.message);
    EXPECT_EQ(b->fires, c.carried);
  }
}

// The records are compared as whole strings, so a moved or renamed key fails here just as a wrong
// value does. `reason` and `message` carry the same text, a missing termination reason is written
// as null, and a negative `actionable` passes through unchanged.
TEST(LeadOutput, TheDecisionRecordAndTheJournalBodiesInKeyOrder) {
  EXPECT_EQ(lead_output("allow", std::nullopt, "board clean; exiting NoWork", 0, 2),
            R"({"driver":"lead","decision":"allow","termination_reason":null,"reason":"board clean; exiting NoWork",)"
            R"("message":"board clean; exiting NoWork","actionable":0,"fires":2})");
  EXPECT_EQ(lead_output("block", TerminationReason::Budget, "m", -1, 0),
            R"({"driver":"lead","decision":"block","termination_reason":"Budget","reason":"m","message":"m",)"
            R"("actionable":-1,"fires":0})");
  // `actionable_ids` is an empty list even with 4 actionable rows. The quiet body reports
  // `cleared` as false, whereas the undelivered body takes it from its last argument.
  EXPECT_EQ(lead_quiet_body("s", 4).dump(), R"({"session_id":"s","actionable":4,"actionable_ids":[],"cleared":false})");
  EXPECT_EQ(lead_undelivered_body("s", 3, true).dump(),
            R"({"session_id":"s","actionable":0,"undelivered":3,"actionable_ids":[],"cleared":true})");
  EXPECT_EQ(lead_quiet_message(2, std::nullopt),
            "board quiet; 2 scope nodes still undelivered (drive each scope node to done or superseded to drain)");
  // With a delivery error the message drops the count: the 2 passed in does not appear, and the
  // error text takes its place.
  EXPECT_EQ(lead_quiet_message(2, "db locked"),
            "board quiet but scope delivery is unreadable: db locked; blocking completion");
  // An empty list gives no text at all, not even the separator, so the receipt can be appended to
  // a message unconditionally. Items are joined as they stand, even when they contain "not read"
  // themselves.
  EXPECT_EQ(not_read_receipt({}), "");
  EXPECT_EQ(not_read_receipt({"a not read: x", "b is unreadable: y"}), "; not read: a not read: x, b is unreadable: y");
}

// The elapsed 5210 ms is above the bound of 5000 and must be written as it is, not cut down to the
// bound. Each number differs, so swapped arguments would show.
TEST(DrainReserveBody, NamesTheCutDrainInItsKeyOrder) {
  EXPECT_EQ(drain_reserve_body("s-1", "api", 5000, 5210, 800).dump(),
            R"({"session_id":"s-1","scope":"api","bound_ms":5000,"elapsed_ms":5210,"remaining_budget_ms":800})");
}

// `harness` is empty in both manifests; only `has_harness` separates a line without a value from
// no line.
TEST(ParseLeadManifest, TellsAHarnessLineFromNone) {
  EXPECT_FALSE(parse_lead_manifest("---\njiv_id: t\n---\n")->has_harness);
  auto empty = parse_lead_manifest("---\njiv_id: t\nharness:\n---\n");
  EXPECT_TRUE(empty->has_harness);
  EXPECT_EQ(empty->harness, "");
}

// Two turns are pending and only the first, op-7, appears in the held reading and message. The
// session is given with blanks around it to show that it is trimmed before the source is asked.
TEST(StandDownGate, TheFirstPendingTurnHoldsTheLeadWithTheAckCommand) {
  LeadManifest lead;
  lead.jiv_id = "a1";
  lead.harness_session_id = " s-1 ";
  // Each call to the fake source adds one entry here, so the test can check the arguments it
  // received and also that it was not called.
  std::vector<std::string> asked;
  // The returned function copies `pending`, because that parameter is gone once `turns` returns.
  // `asked` is held by reference and must outlive every function built here.
  const auto turns = [&](std::vector<std::pair<std::string, std::string>> pending) -> PendingStandDown {
    return [&asked, pending](const std::string& session, const std::filesystem::path& transcript,
                             const std::filesystem::path& dir, double now_s)
               -> Result<std::vector<std::pair<std::string, std::string>>, std::string> {
      asked.push_back(session + " " + transcript.string() + " " + dir.filename().string());
      // Read as Unix seconds, 1.7e9 falls in November 2023, so a zero or a count since system
      // start would fail the check.
      EXPECT_GT(now_s, 1.7e9);
      return pending;
    };
  };
  std::ostringstream err;
  auto held = stand_down_gate(lead, "/t/x.jsonl", jiv::testing::tree(),
                              turns({{"op-7", "stand down now"}, {"op-8", "later"}}), err);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->reading, "operator stand-down turn op-7 unacked");
  EXPECT_EQ(held->message,
            "operator stand-down turn op-7 is unacked: \"stand down now\". Answer it as a verdict on this lead, then "
            "run jiv inbox operator ack op-7 --outcome <nothing|law:<id>|node:<id>> --why \"<your verdict>\"");
  // A single entry proves that the source was asked once, with the trimmed session, the transcript
  // path unchanged and a directory named "operator-capture".
  EXPECT_EQ(asked, std::vector<std::string>{"s-1 /t/x.jsonl operator-capture"});
  EXPECT_FALSE(stand_down_gate(lead, "/t/x.jsonl", jiv::testing::tree(), turns({}), err));
  // Neither a held turn nor an empty list prints anything. The stream is also not reset
  // afterwards, so the exact match on the skip message below relies on it being empty here.
  EXPECT_EQ(err.str(), "");

  const PendingStandDown broken = [](const std::string&, const std::filesystem::path&, const std::filesystem::path&,
                                     double) -> Result<std::vector<std::pair<std::string, std::string>>, std::string> {
    return Err(std::string("capture unreadable"));
  };
  EXPECT_FALSE(stand_down_gate(lead, "/t/x.jsonl", jiv::testing::tree(), broken, err));
  EXPECT_EQ(err.str(), "loop-check: stand-down gate skipped: capture unreadable\n");

  // No session: the capture is not asked at all.
  asked.clear();
  // Two blanks trim to an empty session. The source offered next does have a turn, so getting no
  // stand-down must come from the early exit and not from an empty list.
  lead.harness_session_id = "  ";
  EXPECT_FALSE(stand_down_gate(lead, "/t/x.jsonl", jiv::testing::tree(), turns({{"op-1", "x"}}), err));
  EXPECT_TRUE(asked.empty());
  // Until operator turns are captured, the real gate stays silent.
  lead.harness_session_id = "s-1";
  EXPECT_FALSE(stand_down_gate(lead, "/t/x.jsonl", jiv::testing::tree()));
}

}  // namespace
}  // namespace jiv::lead_termination

namespace jiv::lead_term {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Spans are turned into seconds, so "span:+2d" is 2 * 86400 = 172800. The two long day counts sit
// on either side of the 64-bit limit: 213503982334601 days still fit, with 25215 seconds to spare,
// and one more day would overflow and is refused.
TEST(TermSpec, SpansAndCompactionsAndTheRefusal) {
  using K = TermSpec::Kind;
  const std::pair<const char*, std::optional<TermSpec>> cases[] = {
      {"span:96h", TermSpec{K::span, 345600}},
      {"  span:30m\t", TermSpec{K::span, 1800}},
      {"span:+2d", TermSpec{K::span, 172800}},
      {"span:45s", TermSpec{K::span, 45}},
      {"compactions:3", TermSpec{K::compactions, 3}},
      {"compactions:+1", TermSpec{K::compactions, 1}},
      {"span:300", std::nullopt},
      {"span:h", std::nullopt},
      {"span:+h", std::nullopt},
      {"span:-1h", std::nullopt},
      {"span:0h", std::nullopt},
      {"span:1H", std::nullopt},
      {"span:1 h", std::nullopt},
      {"span:", std::nullopt},
      {"span:213503982334601d", TermSpec{K::span, 18446744073709526400ull}},
      {"span:213503982334602d", std::nullopt},
      {"span:1000000000000000d", std::nullopt},
      {"span:+", std::nullopt},
      {"span:12", std::nullopt},
      {"span:5x", std::nullopt},
      {"  span:+5h  ", TermSpec{K::span, 18000}},
      {"compactions:0", std::nullopt},
      {"compactions:", std::nullopt},
      {"compactions:-2", std::nullopt},
      {"compactions:2x", std::nullopt},
      {"Span:1h", std::nullopt},
      {"1h", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [spec, want] : cases) {
    auto got = parse_spec(spec);
    if (want) {
      // The streamed `got.error()` is evaluated only when the assertion fails, which is the case
      // where an error exists to be read.
      ASSERT_TRUE(got) << spec << ": " << got.error();
      EXPECT_EQ(*got, *want) << spec;
    } else {
      ASSERT_FALSE(got) << spec;
      EXPECT_EQ(got.error(),
                "bad term spec \"" + std::string(spec) + "\"; legal forms: span:<N>[smhd], compactions:<N>")
          << spec;
    }
  }
  // The spec is shown as it was given, blanks and all, with a control made visible.
  EXPECT_EQ(parse_spec(" span:1x\x1b").error(),
            "bad term spec \" span:1x\\u{1b}\"; legal forms: span:<N>[smhd], compactions:<N>");
}

// Sets the term and creation time as given, without trimming, so that blank and malformed values
// reach `reading` unchanged. The other fields keep their defaults.
lead_termination::LeadManifest lead(std::string term, std::string created_at) {
  lead_termination::LeadManifest m;
  m.jiv_id = "a1";
  m.term = std::move(term);
  m.created_at = std::move(created_at);
  return m;
}

// This number and `kCreated` below name the same instant and must be changed together; the
// expected hours are offsets from it.
constexpr std::int64_t kCreatedMs = 1772359200000;  // 2026-03-01T10:00:00Z
constexpr const char* kCreated = "2026-03-01T10:00:00Z";
constexpr std::int64_t kMinute = 60'000, kHour = 60 * kMinute;

// The state follows the exact time while the text shows whole hours rounded down. A 30-minute span
// therefore reads "0h of 0h" at both 29 and 30 minutes, yet only the second is reached. A clock
// before `created_at` reads as 0h, and 12:00+02:00 is the same start as 10:00Z, so one millisecond
// short of five hours gives 4h.
TEST(TermReading, SpansCountWholeHoursFromCreatedAt) {
  using S = TermReading::State;
  struct Case {
    std::string term, created;
    std::int64_t now_ms;
    S state;
    const char* detail;
    bool declared;
  } cases[] = {
      {"", kCreated, kCreatedMs + 95 * kHour + 59 * kMinute, S::within, "95h of 96h", false},
      {"   ", kCreated, kCreatedMs + 96 * kHour, S::reached, "96h of 96h", false},
      {"", kCreated, kCreatedMs - 5 * kHour, S::within, "0h of 96h", false},
      {" span:30m ", kCreated, kCreatedMs + 29 * kMinute, S::within, "0h of 0h", true},
      {"span:30m", kCreated, kCreatedMs + 30 * kMinute, S::reached, "0h of 0h", true},
      {"span:+5h", "2026-03-01T12:00:00+02:00", kCreatedMs + 5 * kHour - 1, S::within, "4h of 5h", true},
      {"span:0h", kCreated, kCreatedMs, S::unreadable,
       "bad term spec \"span:0h\"; legal forms: span:<N>[smhd], compactions:<N>", true},
      {"", "", kCreatedMs, S::unreadable, "manifest carries no readable created_at", false},
      {"span:5h", "2026-03-01", kCreatedMs, S::unreadable, "manifest carries no readable created_at", true},
      {"span:5h", "2026-03-01T10:00:00", kCreatedMs, S::unreadable, "manifest carries no readable created_at", true},
  };
  for (const auto& c : cases) {
    const auto r = reading(lead(c.term, c.created), c.now_ms, std::nullopt);
    EXPECT_EQ(r.state, c.state) << c.term << " " << c.created;
    EXPECT_EQ(r.detail, c.detail) << c.term << " " << c.created;
    EXPECT_EQ(r.declared, c.declared) << c.term;
    // A blank term counts as undeclared and takes the default. A declared one comes back trimmed,
    // even when it is a bad spec such as "span:0h".
    EXPECT_EQ(r.spec, c.declared ? std::string(text::trim(c.term)) : std::string(kDefaultTerm));
  }
  const auto r = reading(lead("", kCreated), kCreatedMs + 96 * kHour, std::nullopt);
  EXPECT_EQ(r.used, "96h");
  EXPECT_EQ(r.limit, "96h");
}

// Creation is at 10:00, so the 09:00 boundary is left out and the first count is 2 of 3. The time
// passed in stays at creation throughout, yet boundaries stamped hours later still count: a
// compaction term does not depend on it.
TEST(TermReading, CompactionsCountTheTranscriptsBoundariesSinceCreatedAt) {
  using S = TermReading::State;
  // Builds one transcript line. The trailing newline lets several be joined into a file with one
  // JSON object per line.
  const auto boundary = [](const char* ts) {
    return std::string(R"({"type":"system","subtype":"compact_boundary","timestamp":")") + ts + "\"}\n";
  };
  const fs::path transcript = t::tree() / "lead.jsonl";
  t::write_file(transcript, boundary("2026-03-01T09:00:00Z") + boundary("2026-03-01T11:00:00Z") +
                                boundary("2026-03-01T12:00:00Z"));
  const auto m = lead("compactions:3", kCreated);
  EXPECT_EQ(reading(m, kCreatedMs, std::nullopt).detail, "no transcript available for a compactions term");
  EXPECT_EQ(reading(m, kCreatedMs, std::nullopt).state, S::unreadable);
  auto two = reading(m, kCreatedMs, transcript);
  EXPECT_EQ(two.state, S::within) << "the boundary before created_at does not count";
  EXPECT_EQ(two.detail, "2 of 3");
  // Writes the file back with a further boundary, the third since creation. The next reading must
  // see it, so the count has to come from the file each time.
  t::write_file(transcript, t::read_file(transcript) + boundary("2026-03-01T13:00:00Z"));
  auto three = reading(m, kCreatedMs, transcript);
  EXPECT_EQ(three.state, S::reached);
  EXPECT_EQ(three.used, "3");
  EXPECT_EQ(three.limit, "3");
  auto gone = reading(m, kCreatedMs, t::tree() / "gone.jsonl");
  EXPECT_EQ(gone.state, S::unreadable);
  // `rfind` with position 0 tests for a prefix. Only the path and the colon are pinned, leaving
  // the wording of the error after them open.
  EXPECT_EQ(gone.detail.rfind((t::tree() / "gone.jsonl").string() + ": ", 0), 0u) << gone.detail;
  // A readable transcript does not make up for a bad `created_at`: a date without a time gives no
  // starting point to count from.
  EXPECT_EQ(reading(lead("compactions:3", "2026-03-01"), kCreatedMs, transcript).detail,
            "manifest carries no readable created_at");
}

}  // namespace
}  // namespace jiv::lead_term
