/*
 * Exercises the loop journal against files and stores in a temporary tree: writing rows to a
 * project journal and its mirror, holding rows back and flushing them, and reading terminations
 * back. Writer tests append through a Journal and compare the rows read from both paths. Reader
 * tests put hand-built JSON lines on disk and check both the lenient scan, which skips bad events
 * with a warning, and the strict search, which turns them into errors. Failures are provoked by
 * using a plain file where a directory is needed.
 */
#include "loops/runtime/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/schema.h"
#include "loops/runtime/testing/journal_rows.h"
#include "store/store_conn/store_conn.h"

namespace jiv::loop_runtime {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;

std::vector<ojson> rows(const fs::path& p) { return testing::journal_rows(p); }

// Builds one termination line. The session id and reason go in as raw JSON, so callers bring their
// own quotes: `term("7", ...)` gives a numeric session id and `"null"` a reason without a value.
// `extra` lands inside `data` and must start with a comma.
std::string term(const std::string& sid, const std::string& reason_json, const std::string& extra = "") {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"termination","source":"hook","data":{"session_id":)" + sid +
         R"(,"reason":)" + reason_json + extra + "}}\n";
}

TEST(LoopJournal, EnvelopeKeysAndMirror) {
  Journal j{t::tree() / "p" / "events.jsonl", t::tree() / "g" / "events.jsonl"};
  ASSERT_TRUE(j.append("loop_unit_dispatched", ojson{{"unit_id", "u"}}));
  auto p = rows(j.project);
  auto g = rows(j.global);
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(p[0], g[0]);
  std::vector<std::string> keys;
  for (auto it = p[0].begin(); it != p[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "source", "data"}));
  EXPECT_EQ(p[0]["source"], "loop");
  const std::string ts = p[0]["ts"];
  // A time such as 2026-01-01T00:00:00Z has 20 characters, so fractions of a second or a numeric
  // offset would fail here.
  EXPECT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts.back(), 'Z');
}

TEST(LoopJournal, RowsKeptBackLandTogetherInOrderOnBothJournals) {
  Journal j{t::tree() / "p" / "events.jsonl", t::tree() / "g" / "events.jsonl"};
  // Written before `hold`, so it lands at once. It is the single row counted on each side while
  // the next two are kept back.
  ASSERT_TRUE(j.append("loop_unit_dispatched", ojson{{"unit_id", "u"}}));
  j.hold();
  ASSERT_TRUE(j.append("node_closed", ojson{{"unit_id", "u"}}));
  ASSERT_TRUE(j.append("loop_terminated", ojson{{"reason", "NoWork"}}));
  EXPECT_EQ(rows(j.project).size(), 1u);
  EXPECT_EQ(rows(j.global).size(), 1u);
  ASSERT_TRUE(j.flush());
  for (const auto& path : {j.project, j.global}) {
    std::vector<std::string> types;
    for (const auto& r : rows(path)) types.push_back(r["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"loop_unit_dispatched", "node_closed", "loop_terminated"})) << path;
  }
  // Once flushed, rows are written as they come again.
  ASSERT_TRUE(j.append("node_failed", ojson::object()));
  EXPECT_EQ(rows(j.project).size(), 4u);
  // A flush with nothing kept back succeeds and adds no row, so the count stays at 4.
  ASSERT_TRUE(j.flush());
  EXPECT_EQ(rows(j.project).size(), 4u);
}

TEST(LoopJournal, AProjectJournalThatRefusesTheKeptRowsFailsTheFlush) {
  // A plain file stands where the journal's directory should be, so no project journal can be
  // created under it.
  const fs::path blocked = t::tree() / "file";
  t::write_file(blocked, "not a directory");
  Journal j{blocked / "events.jsonl", t::tree() / "g" / "events.jsonl"};
  j.hold();
  // Succeeds although the path is unusable: a kept row touches no file until `flush`, so the error
  // only shows up there.
  ASSERT_TRUE(j.append("node_closed", ojson::object()));
  auto r = j.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoopError::Kind::Journal);
  // The project journal comes first. When it fails, the mirror must not receive rows that the
  // project journal lacks.
  EXPECT_TRUE(rows(j.global).empty());
}

// The stores are opened ahead for the scope that keeps them, and only those
// already there: a journal with no store yet gets none until a row goes to it.
TEST(LoopJournal, OpeningTheStoresAheadKeepsTheOnesThatExist) {
  Journal j{t::tree() / "p" / "events.jsonl", t::tree() / "g" / "events.jsonl"};
  // `append_to_file` writes to the given path alone, so the project store now exists while the
  // global one does not.
  ASSERT_TRUE(j.append_to_file(j.project, loop_envelope("tick", ojson::object())));
  const auto project_store = event_store::try_store_path(j.project);
  const auto global_store = event_store::try_store_path(j.global);
  ASSERT_TRUE(project_store && global_store);
  ASSERT_TRUE(fs::exists(*project_store));
  j.open_stores();  // no scope: nothing is kept
  EXPECT_EQ(store_conn::KeepOpen::kept(), 0u);
  store_conn::KeepOpen keep;
  j.open_stores();
  // Only the project store existed to be opened. The global one is neither kept nor created, as
  // the next check confirms.
  EXPECT_EQ(store_conn::KeepOpen::kept(), 1u);
  EXPECT_FALSE(fs::exists(*global_store));
  auto kept = store_conn::KeepOpen::take_idle(*project_store);
  ASSERT_TRUE(kept.has_value());
  kept.reset();
  // This append goes to both journals, so it creates the global store and leaves two connections
  // kept. The project journal then has 2 rows, the earlier tick and this one, and the global
  // journal has 1.
  ASSERT_TRUE(j.append("node_failed", ojson::object()));
  EXPECT_EQ(store_conn::KeepOpen::kept(), 2u);
  EXPECT_EQ(rows(j.project).size(), 2u);
  EXPECT_EQ(rows(j.global).size(), 1u);
}

// With equal paths there is no separate mirror, and a second write would duplicate the row in the
// same journal.
TEST(LoopJournal, SamePathWritesOnce) {
  Journal j{t::tree() / "events.jsonl", t::tree() / "events.jsonl"};
  ASSERT_TRUE(j.append("node_failed", ojson::object()));
  EXPECT_EQ(rows(j.project).size(), 1u);
}

TEST(LoopJournal, ReadoutRowSkipsMirrorTwoLevelsUp) {
  const fs::path d = t::tree() / "d";
  // The global journal sits one directory above the project journal's own directory. A readout row
  // is then written to the project side only, whereas `other` has an unrelated mirror and gets
  // both.
  Journal beside{d / "sub" / "events.jsonl", d / "events.jsonl"};
  ASSERT_TRUE(beside.append_readout_row("tick", ojson::object()));
  EXPECT_EQ(rows(beside.project).size(), 1u);
  EXPECT_TRUE(rows(beside.global).empty());
  Journal other{d / "sub" / "events.jsonl", t::tree() / "other.jsonl"};
  ASSERT_TRUE(other.append_readout_row("tick", ojson::object()));
  EXPECT_EQ(rows(other.global).size(), 1u);
}

TEST(LoopJournal, LenientReaderTakesLastValidEvent) {
  // An empty `want` means no evidence is found. `want_warning` is compared with everything printed
  // to stderr, so an empty one also demands silence.
  struct Case {
    const char* name;
    std::string text;
    std::optional<TerminationReason> want;
    std::string want_message;
    std::string want_warning;
  };
  // An invalid event does not erase an earlier valid one: NoProgress followed by the unknown
  // `Nope` still yields NoProgress, with a warning. Events of other sessions are passed over
  // without a warning, and a message that is not text becomes empty while its reason still counts.
  std::vector<Case> cases{
      {"later wins", term("\"s\"", "\"Budget\"") + term("\"s\"", "\"DonePRGreen\"", R"(,"message":"ok")"),
       TerminationReason::DonePRGreen, "ok", ""},
      {"unknown reason skipped", term("\"s\"", "\"NoProgress\"") + term("\"s\"", "\"Nope\""),
       TerminationReason::NoProgress, "", "loop-runtime: unknown TerminationReason 'Nope' in journal, skipping\n"},
      {"missing reason skipped", term("\"s\"", "null"), std::nullopt, "",
       "loop-runtime: termination event for s missing 'reason' field, skipping\n"},
      {"numeric session never matches", term("7", "\"Budget\""), std::nullopt, "", ""},
      {"other session", term("\"x\"", "\"Budget\""), std::nullopt, "", ""},
      {"message not text", term("\"s\"", "\"Aborted\"", R"(,"message":5)"), TerminationReason::Aborted, "", ""},
      {"garbage lines skipped", "not json\n\r\n" + term("\"s\"", "\"NoWork\""), TerminationReason::NoWork, "", ""},
      // Most lines are passed over unparsed; written with escapes they must still be read.
      {"escaped session id", term("\"\\u0073\"", "\"Budget\""), TerminationReason::Budget, "", ""},
      {"escaped type",
       R"({"ts":"2026-01-01T00:00:00Z","type":"termin\u0061tion","source":"hook","data":{"session_id":"s","reason":"Aborted"}})"
       "\n",
       TerminationReason::Aborted, "", ""},
      {"session id inside another", term("\"ss\"", "\"Budget\"") + term("\"xs\"", "\"Budget\""), std::nullopt, "", ""},
      {"id only in another field",
       R"({"ts":"2026-01-01T00:00:00Z","type":"termination","source":"hook","data":{"session_id":"x","reason":"Budget","by":"s"}})"
       "\n",
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a file of its own, so no events carry over from the case before.
    const fs::path p = t::tree() / (std::string(c.name) + ".jsonl");
    t::write_file(p, c.text);
    ::testing::internal::CaptureStderr();
    auto e = Journal::scan_journal(p, "s");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.want_warning) << c.name;
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.name;
    if (e) {
      EXPECT_EQ(e->reason, *c.want) << c.name;
      EXPECT_EQ(e->message, c.want_message) << c.name;
    }
  }
}

TEST(LoopJournal, StrictReaderFallsBackToMirrorThenReportsFirstError) {
  Journal j{t::tree() / "p.jsonl", t::tree() / "g.jsonl"};
  // The project event lacks a reason, which is an error for the strict reader, yet a valid event
  // in the mirror still answers the search.
  t::write_file(j.project, term("\"s\"", "null"));
  t::write_file(j.global, term("\"s\"", "\"DoneAdvisory\""));
  auto found = j.find_termination_strict("s");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->reason, TerminationReason::DoneAdvisory);

  // With the mirror emptied nothing can answer any more, so the error met first, in the project
  // journal, is returned.
  t::write_file(j.global, "");
  auto err = j.find_termination_strict("s");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "journal write failure (project): termination event for s in " +
                                       j.project.string() + " has no reason");
  // The lenient reader would warn and skip this unknown reason. The strict one names it in its
  // error.
  t::write_file(j.project, term("\"s\"", "\"Bogus\""));
  auto unknown = j.find_termination_strict("s");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find("has unknown reason Bogus"), std::string::npos);
}

TEST(LoopJournal, MirrorFailureReportedOnlyUnderVerboseOne) {
  const fs::path blocker = t::tree() / "blocker";
  t::write_file(blocker, "a file, not a directory");
  Journal j{t::tree() / "p.jsonl", blocker / "events.jsonl"};
  // `true` does not turn the report on while `1` does. The append succeeds in both rounds, because
  // a failed mirror write is not fatal.
  for (const auto& [value, loud] : std::vector<std::pair<std::string, bool>>{{"true", false}, {"1", true}}) {
    t::EnvScope env("JIV_VERBOSE", value);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(j.append("node_failed", ojson::object()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("loop-runtime: global mirror write failed (non-fatal): I/O error: ") != std::string::npos, loud)
        << err;
  }
}

// The same blocked path as in the flush test, but without `hold`: here the append itself returns
// the error, and again the mirror stays empty.
TEST(LoopJournal, ProjectWriteFailureIsJournalError) {
  const fs::path blocker = t::tree() / "blocker";
  t::write_file(blocker, "x");
  Journal j{blocker / "events.jsonl", t::tree() / "g.jsonl"};
  auto r = j.append("node_failed", ojson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoopError::Kind::Journal);
  EXPECT_TRUE(rows(j.global).empty());
}

TEST(LoopJournal, NodeClosedWordsAndDetail) {
  struct Case {
    CloseOutcome close;
    const char* word;
    std::string detail;
  };
  // Refused and Parked carry their own text into `detail`. AwaitingMerge has none and gets a fixed
  // sentence instead, while Closed leaves the detail empty.
  std::vector<Case> cases{
      {{CloseOutcome::Kind::Closed, ""}, "closed", ""},
      {{CloseOutcome::Kind::Refused, "r"}, "refused", "r"},
      {{CloseOutcome::Kind::Parked, "p"}, "parked", "p"},
      {{CloseOutcome::Kind::AwaitingMerge, ""}, "awaiting-merge",
       "PR not merged; node stays in_review, reconcile/advance close it at merge"},
  };
  // Both paths are the same, so each case adds exactly one row and row `i` belongs to case `i`.
  Journal j{t::tree() / "p.jsonl", t::tree() / "p.jsonl"};
  for (const auto& c : cases)
    ASSERT_TRUE(journal_node_closed(j, Unit{"u", "title", "s", {}}, Evidence{"", TerminationReason::DonePRGreen},
                                    c.close, 4));
  auto r = rows(j.project);
  ASSERT_EQ(r.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
    // values.
    EXPECT_EQ(r[i]["data"].dump(), ojson({{"unit_id", "u"},
                                          {"session_id", "s"},
                                          {"reason", "DonePRGreen"},
                                          {"close", cases[i].word},
                                          {"detail", cases[i].detail},
                                          {"iterations_used", 4}})
                                       .dump());
  }
  EXPECT_EQ(cases[1].close.debug(), "Refused(\"r\")");
}

}  // namespace
}  // namespace jiv::loop_runtime
