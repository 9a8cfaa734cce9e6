/*
 * Checks the stop decision from two sides: it calls the engine's parts directly (argument parsing,
 * manifest and settings reading, intent tags, fire history, watch leases, budgets, holds), and it
 * runs the built `jiv-agents` program against a checkout laid out on disk. Session holds that
 * layout and fires the verb; PrSession adds a git commit and canned gh answers. A whole-fire case
 * writes a manifest and fixtures first, fires, then compares the printed JSON with the rows left
 * in the project and global journals and in the run log. Those journals persist between fires of
 * one Session, so streaks, caps and once-only events are tested by firing it again, while table
 * cases take a fresh name to start without history.
 */
#include "loopcheck/engine/loopcheck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "base/time_text/time_text.h"
#include "loopcheck/engine/async_wait.h"
#include "loopcheck/engine/budget.h"
#include "loopcheck/engine/decision.h"
#include "journal/event_store/append.h"
#include "loopcheck/engine/holds.h"
#include "loopcheck/engine/intent.h"
#include "loopcheck/engine/manifest.h"
#include "loopcheck/engine/review_findings.h"
#include "loopcheck/engine/review_inputs.h"
#include "loopcheck/engine/watch_lease.h"
#include "loops/pause/loops_pause.h"
#include "claims/store/probes.h"
#include "graph/store/testing/graph_test_util.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/engine/session_binding.h"
#include "loopcheck/engine/settings_file.h"

namespace jiv::loopcheck {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Goes into manifests as `jiv_id` and is expected back as `session_id` in events and `run_id` in
// the run log. It must also satisfy `is_full_run_id`, which the streak test checks with this
// value; the same id with `wxy1` in place of `wx12` is refused there, so a replacement has to keep
// the pattern.
constexpr const char* kRunId = "20260105T093000Z-wx12-0a1b2c";

// ---- the argument grammar ----

TEST(LoopCheckArgs, RequiredFlagsDriverAndForms) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: parses
  };
  // The rows fix the order in which missing flags are reported: with only `--transcript` given,
  // both the state and the cwd are missing and the error names `--state`. A flag that ends the
  // words without a value counts as not given, whereas `--state=` counts as given with an empty
  // value. An unknown flag is passed over together with its value instead of being refused.
  const Case cases[] = {
      {{}, "--state is required"},
      {{"loop-check"}, "--state is required"},
      {{"--state", "s", "--cwd", "c"}, "--transcript is required"},
      {{"--transcript", "t"}, "--state is required"},
      {{"--state", "s", "--transcript", "t"}, "--cwd is required"},
      {{"--state", "s", "--transcript", "t", "--cwd", "c", "--driver", "Lead"},
       "unknown --driver 'Lead'; supported: 'target', 'lead'"},
      {{"--transcript", "t", "--cwd", "c", "--state"}, "--state is required"},
      {{"--state=", "--transcript", "t", "--cwd", "c"}, ""},
      {{"--unknown", "v", "--state", "s", "--transcript", "t", "--cwd", "c"}, ""},
  };
  for (const auto& c : cases) {
    auto r = args::parse_args(c.words);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    } else {
      // The assertion leaves the test when parsing unexpectedly succeeds, because `error()` on the
      // next line may be read just from a failed result.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LoopCheckArgs, LastWinsDefaultsAndTimeouts) {
  // The gh variable is removed so that the built-in program name shows through, whatever the
  // machine running the tests has set. The timeout variable stays at 1500 for the first two parses
  // below.
  jiv::testing::EnvScope env({{"JIV_LOOPCHECK_GH_BIN", std::nullopt}, {"JIV_LOOPCHECK_READ_TIMEOUT_MS", "1500"}});
  auto r = args::parse_args({"loop-check", "--state", "a", "--state", "b", "--transcript", "t", "--cwd", "c",
                             "--hook-input-stdin=1", "--harness-session=x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, fs::path("b"));
  EXPECT_EQ(r->gh_bin, "jiv-gh-loopcheck");
  EXPECT_EQ(r->driver, "target");
  EXPECT_EQ(r->read_timeout_ms, 1500u);
  // `--hook-input-stdin=1` does not turn the switch on; the bare word does, as the whole-fire
  // tests use it. `--harness-session=x` in the same call shows that the equals form does work for
  // a flag that takes a value.
  EXPECT_FALSE(r->hook_input_stdin);
  EXPECT_EQ(r->harness_session, "x");
  EXPECT_FALSE(r->harness);
  // An unreadable timeout is no parse error, but it does not fall back either: the environment
  // still says 1500 here, and the result has no timeout at all. A flag that is present therefore
  // shuts out the variable even when its value is useless.
  auto bad = args::parse_args({"--state", "s", "--transcript", "t", "--cwd", "c", "--read-timeout-ms", "abc"});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->read_timeout_ms);
  // A leading blank makes the timeout variable unreadable. The block cap variable is more lenient:
  // the no-signal test below passes " 12 " and gets 12, so the two number readers are not
  // interchangeable.
  jiv::testing::EnvScope spaced(std::map<std::string, std::optional<std::string>>{{"JIV_LOOPCHECK_READ_TIMEOUT_MS", " 1500"}});
  EXPECT_FALSE(args::parse_args({"--state", "s", "--transcript", "t", "--cwd", "c"})->read_timeout_ms);
}

// ---- the decision record ----

TEST(DecisionRecord, KeyOrderContinuationAndEscapes) {
  using R = TerminationReason;
  // The comparison is on the raw text and not on parsed JSON, so it fixes the order of the members
  // as well as their values. An absent reason and an absent fingerprint are both written as null
  // and not left out.
  EXPECT_EQ(completion_output::allow_output("allow", R::DonePRGreen, "PR #7 is green and reviewed", 0, std::nullopt),
            R"({"decision":"allow","termination_reason":"DonePRGreen","message":"PR #7 is green and reviewed","fires":0,"fingerprint":null})");
  // A decision of exactly `block` gains one more member, `continuation`, at the end. The loop that
  // follows shows the match is on the whole word and its case: neither `Block` nor `blocked`
  // brings it.
  EXPECT_EQ(completion_output::allow_output("block", std::nullopt, "keep going", 3, "abc|OPEN|passing|none"),
            R"({"decision":"block","termination_reason":null,"message":"keep going","fires":3,"fingerprint":"abc|OPEN|passing|none","continuation":"/target --resume"})");
  for (const char* word : {"Block", "blocked"})
    EXPECT_EQ(completion_output::allow_output(word, std::nullopt, "m", 0, std::nullopt).find("continuation"),
              std::string::npos);
  // The newline inside the message has to be escaped, because the answer is one line that the verb
  // closes with its own newline. Parsing it back proves that quote, backslash and newline all
  // survive.
  std::string odd = completion_output::allow_output("allow", std::nullopt, "a \"q\" \\ \n b", 0, std::nullopt);
  EXPECT_EQ(odd.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(odd)["message"], "a \"q\" \\ \n b");
}

// A reason is accepted in two shapes, a plain string or an object with that one name whose value
// is null. Everything near those shapes is refused: another case, a leading blank, a payload other
// than null, two names at once, a number, null and the empty object. The last loop sends each
// known name through `from_name`, `name_of` and the decoder, so a name added to the list without
// its counterpart in the lookups fails here.
TEST(DecisionRecord, ReasonDecoding) {
  EXPECT_EQ(decode_reason(Json("Budget")).value(), TerminationReason::Budget);
  EXPECT_EQ(decode_reason(Json::parse(R"({"Budget":null})")).value(), TerminationReason::Budget);
  for (const char* bad : {R"("budget")", R"(" Budget")", R"({"Budget":1})", R"({"Budget":null,"NoWork":null})", "9",
                          "null", "{}"})
    EXPECT_FALSE(decode_reason(Json::parse(bad))) << bad;
  for (auto name : run_outcome::kReasonNames) {
    auto r = run_outcome::from_name(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(decode_reason(Json(std::string(run_outcome::name_of(*r)))).value(), *r);
  }
}

// ---- the manifest ----

TEST(Manifest, FrontMatterRules) {
  // Two texts that are no manifest at all: one has no opening fence, the other opens the front
  // matter and never closes it. Both come back empty, which the verb later answers by letting the
  // session go.
  EXPECT_FALSE(settings::parse_manifest("no front matter\n"));
  EXPECT_FALSE(settings::parse_manifest("---\njiv_id: a\n"));
  // One text packs several rules together. Blank lines may stand before the fence, `jiv_id` wins
  // although `session_id` comes first, and the status is put into capitals. `True` with a capital
  // T reads as not attended, while the last check of this test shows that a missing key reads as
  // attended. A quoted "null" counts as no harness session.
  auto m = settings::parse_manifest(
      "\n\n\n---\nsession_id: abc\njiv_id: xyz\nattended: True\nstatus: blocked\nharness_session_id: \"null\"\n"
      "budget_wall_clock_cap_minutes: 90 # an hour and a half\nbudget_cost_cap_usd: \"5\" # five\n---\nbody\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_identity, "xyz");
  EXPECT_FALSE(m->attended);
  EXPECT_EQ(m->legacy_status, "BLOCKED");
  EXPECT_FALSE(m->harness_session_id);
  // A trailing remark is cut from a bare value, so `90 # an hour and a half` gives 90. After a
  // quoted value it is not: `"5" # five` loses just its opening quote, and the rest is kept as the
  // malformed text instead of a number.
  EXPECT_EQ(m->budget_wall_clock_cap_minutes.value, 90u);
  EXPECT_EQ(m->budget_cost_cap_usd.malformed, "5\" # five");
  // The mere presence of `jiv_id` decides the identity, even with an empty value: the result is
  // the empty string and not `abc` from `session_id`.
  auto empty_id = settings::parse_manifest("---\njiv_id: \"\"\nsession_id: abc\n---\n");
  EXPECT_EQ(empty_id->session_identity, "");
  EXPECT_TRUE(settings::parse_manifest("---\nx: y\n---\n")->attended);
}

TEST(Manifest, ScanFieldAnywhere) {
  // Unlike the front matter parser, the scan looks through the whole text and passes over an empty
  // value, so the `scope: x` after the closing fence is found. It also keeps `# note` as part of
  // the value, which callers have to expect when they read a path this way.
  std::string text = "---\nscope: \"\"\n---\nscope: x\nplan_path: a.md # note\n";
  EXPECT_EQ(settings::scan_manifest_field(text, "scope"), "x");
  EXPECT_EQ(settings::scan_manifest_field(text, "plan_path"), "a.md # note");
  EXPECT_FALSE(settings::scan_manifest_field(text, "missing"));
}

// ---- intent tags ----

TEST(Intent, TagGrammar) {
  using K = intent::Intent::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string reason;
  };
  // The rows settle what happens when tags mix or are malformed. The aborted tag is taken over the
  // promise after it, with its reason. A watching tag whose task id holds a blank yields no
  // intent, and the promise behind it is not used instead. The task id may have 128 characters but
  // not 129. A promise takes no attributes and no capital, and an aborted tag that is never closed
  // does not disturb the promise before it.
  const Case cases[] = {
      {R"(<aborted reason="stuck"> and <promise>)", K::Aborted, "stuck"},
      {R"(<watching task_id="a b"> <promise>)", K::None, ""},
      {"<watching>", K::Watching, ""},
      {"<watching task_id=\"" + std::string(128, 'a') + "\">", K::Watching, ""},
      {"<watching task_id=\"" + std::string(129, 'a') + "\">", K::None, ""},
      {R"(<promise x="1">)", K::None, ""},
      {"<Promise>", K::None, ""},
      {"<promise> then <aborted never closed", K::Promise, ""},
      {"plain", K::None, ""},
  };
  for (const auto& c : cases) {
    auto i = intent::detect_intent_from_text(c.text);
    EXPECT_EQ(i.kind, c.kind) << c.text;
    EXPECT_EQ(i.reason, c.reason) << c.text;
  }
  EXPECT_EQ(intent::declared_recovery_hold("<watching>"), "_watch");
}

// One transcript line with the role and text nested under `message`. The newline is included so
// that calls can be joined with `+` to build a longer transcript.
std::string assistant(const std::string& text) {
  return Json{{"message", {{"role", "assistant"}, {"content", text}}}}.dump() + "\n";
}

// Covers how far back a tag is still believed. A promise holds through a closing remark, but a
// watching tag followed by a remark does not, because the session went on talking after it said it
// would wait.
TEST(Intent, TranscriptSearch) {
  fs::path t = tree() / "t.jsonl";
  write_file(t, assistant("<promise>") + assistant("closing remark"));
  EXPECT_EQ(intent::detect_intent(std::nullopt, t).intent.kind, intent::Intent::Kind::Promise);
  write_file(t, assistant("<watching>") + assistant("closing remark"));
  EXPECT_EQ(intent::detect_intent(std::nullopt, t).intent.kind, intent::Intent::Kind::None);
  // The promise is followed by five later messages and so stands sixth from the end, where the
  // search no longer finds it.
  std::string six = assistant("<promise>");
  for (int i = 0; i < 5; ++i) six += assistant("more");
  write_file(t, six);
  EXPECT_EQ(intent::detect_intent(std::nullopt, t).intent.kind, intent::Intent::Kind::None);
  // Here the nested message says `user` while the outer object says `assistant` and carries the
  // tag. The nested object decides, so text outside it cannot pass as the assistant's.
  write_file(t, Json{{"message", {{"role", "user"}}}, {"role", "assistant"}, {"content", "<promise>"}}.dump() + "\n");
  EXPECT_EQ(intent::detect_intent(std::nullopt, t).intent.kind, intent::Intent::Kind::None);
  // A last message of blanks in the hook payload counts as no message. The search then moves on to
  // the transcript, and the reported source shows which of the two was used.
  auto d = intent::detect_intent(intent::extract_last_assistant_message(R"({"last_assistant_message":"   "})"), t);
  EXPECT_EQ(d.source, "transcript");
  // The text parts are joined by one blank and the tool part between them is dropped without
  // leaving a gap, giving "a b".
  Json parts = {{"message", {{"content", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool"}},
                                                      {{"type", "text"}, {"text", "b"}}})}}}};
  EXPECT_EQ(intent::extract_assistant_text(parts), "a b");
  // The file is ten bytes with no newline. A tail of 4 bytes starts in the middle of that line, so
  // the fragment is thrown away and nothing is left. A tail of 100 bytes covers the whole file,
  // and the unfinished line is returned.
  write_file(t, "0123456789");
  EXPECT_TRUE(intent::read_tail_lines(t, 4).empty());
  EXPECT_EQ(intent::read_tail_lines(t, 100).size(), 1u);
}

// ---- fire history ----

std::string row(std::string_view session, std::string_view fp, std::int64_t ts_ms, bool failed = false) {
  // Builds one `loop_check` row as the journal holds it. Milliseconds are dropped by the division,
  // so ages given to this helper should be whole seconds. No newline is added; callers put one
  // between rows.
  Json d = {{"session_id", session}, {"fingerprint", fp}, {"fp_read_failed", failed}};
  auto secs = ts_ms / 1000;
  char buf[40];
  std::time_t t = secs;
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return Json{{"ts", buf}, {"type", "loop_check"}, {"data", d}}.dump();
}

TEST(FireHistory, NoTypesIsEveryEventAndOnlyAnUnfilteredReadCoversIt) {
  const fs::path journal = tree() / "reads" / "events.jsonl";
  int fetches = 0;
  // The fetch takes the place of the journal read and counts its calls. It returns both rows
  // whatever types were asked for, so a filtered answer proves that `read_once_per_fire` did the
  // filtering itself.
  auto fetch = [&](bool) -> Result<fire_history::TypedLines, std::string> {
    ++fetches;
    return fire_history::TypedLines{{"loop_check", "L1"}, {"operator_question", "Q1"}};
  };
  const std::vector<std::string> all = {"L1", "Q1"};
  EXPECT_EQ(fire_history::read_once_per_fire(journal, {}, std::nullopt, fetch).value(), all);
  // From here until the end of the test a fire is open and reads are remembered. The read before
  // this line was made outside a fire, so it counts as the first fetch but leaves nothing behind
  // to answer later ones.
  fire_history::FireEvents fire;
  (void)fire_history::read_once_per_fire(journal, {"loop_check"}, std::nullopt, fetch);
  EXPECT_EQ(fire_history::read_once_per_fire(journal, {}, std::nullopt, fetch).value(), all);
  // The count is one fetch outside the fire, one for `loop_check` alone and one for all types. Had
  // the narrower read been taken as complete, the count would stop at 2 and a caller asking for
  // everything could miss types that were never asked for.
  EXPECT_EQ(fetches, 3) << "a read of some types does not answer for all of them";
  EXPECT_EQ(fire_history::read_once_per_fire(journal, {"operator_question"}, std::nullopt, fetch).value(),
            (std::vector<std::string>{"Q1"}));
  EXPECT_EQ(fetches, 3) << "an unfiltered read answers for any types";
}

TEST(FireHistory, AFireReadsEachJournalOnceUntilItWritesThere) {
  const fs::path journal = tree() / "reads" / "events.jsonl", other = tree() / "reads" / "other.jsonl";
  int fetches = 0, imports = 0;
  // The flag tells the fetch whether it must also import, and the two counters are kept apart
  // because a fire may read a journal again without importing it again.
  auto fetch = [&](bool import) -> Result<fire_history::TypedLines, std::string> {
    ++fetches;
    imports += import ? 1 : 0;
    return fire_history::TypedLines{{"loop_check", "L1"}, {"operator_question", "Q1"}, {"loop_check", "L2"}};
  };
  const std::vector<std::string> both = {"operator_question", "loop_check"}, rows = {"loop_check"};
  {
    // The memory lasts as long as this object. The inner block is there to end it, so that the
    // last reads of the test run with no fire open.
    fire_history::FireEvents fire;
    EXPECT_EQ(fire_history::read_once_per_fire(journal, both, std::nullopt, fetch).value(),
              (std::vector<std::string>{"L1", "Q1", "L2"}));
    // A read of types already read is answered from it, in journal order.
    EXPECT_EQ(fire_history::read_once_per_fire(journal, rows, std::nullopt, fetch).value(),
              (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(fetches, 1);
    // One session's rows are a read of their own.
    (void)fire_history::read_once_per_fire(journal, rows, std::string("s-1"), fetch);
    (void)fire_history::read_once_per_fire(journal, rows, std::string("s-1"), fetch);
    // The two reads for session `s-1` cost one fetch between them: the first is not answered from
    // the unfiltered rows, the second is answered from the first.
    EXPECT_EQ(fetches, 2);
    // The counter is set back to 1, as though the session reads had not happened, so the totals
    // below continue from the first read of the fire.
    fetches = 1;
    // A type not read yet is fetched, without a second import.
    (void)fire_history::read_once_per_fire(journal, {"termination"}, std::nullopt, fetch);
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(imports, 1);
    // Writing to the journal within the fire makes the next read fetch again.
    ASSERT_TRUE(fire_history::emit_to_both_checked(journal, journal, "loop_check", nlohmann::ordered_json::object()));
    (void)fire_history::read_once_per_fire(journal, rows, std::nullopt, fetch);
    // The append between the reads makes the remembered rows out of date. Without dropping them a
    // fire could decide on a history that lacks the event it has just written.
    EXPECT_EQ(fetches, 3);
    (void)fire_history::read_once_per_fire(other, rows, std::nullopt, fetch);
    // Two fetches have happened since imports stood at 1: the repeat after the write and the first
    // read of the other journal. Just one of them imports.
    EXPECT_EQ(imports, 2);
  }
  // Outside a fire every read fetches and imports.
  (void)fire_history::read_once_per_fire(journal, rows, std::nullopt, fetch);
  (void)fire_history::read_once_per_fire(journal, rows, std::nullopt, fetch);
  // Three fetches up to the write, one for the other journal and two outside the fire make 6. Both
  // of the last two import, which takes that counter from 2 to 4.
  EXPECT_EQ(fetches, 6);
  EXPECT_EQ(imports, 4);
}

TEST(FireHistory, StreakThinsFastFiresAndSkipsFailedReads) {
  const std::int64_t now = 1'800'000'000'000;
  // Five rows relative to the newest: B 800 seconds earlier, A 400 earlier, a failed read 200
  // earlier, then A itself and a row of another session at the same time. The argument is the age
  // of the newest row, which decides whether it is far enough from the present fire to weigh.
  auto rows = [&](std::int64_t newest_age_s) {
    std::int64_t n = now - newest_age_s * 1000;
    return row("S", "B", n - 800'000) + "\n" + row("S", "A", n - 400'000) + "\n" + row("S", "X", n - 200'000, true) +
           "\n" + row("S", "A", n) + "\n" + row("T", "A", n);
  };
  // With the newest row 400 seconds old and a minimum gap of 300, both A rows weigh: one lies 400
  // seconds before now, the other 400 before that. The failed read between them neither adds to
  // the streak nor breaks it, and B ends it at 2. The total is 4 because the failed row and B are
  // still counted and the other session's is not. The span of 800 runs from now back to the older
  // A.
  auto p = fire_history::read_prior_fires(rows(400), "S", std::string("A"), now, 300);
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(p.streak, 2u);
  EXPECT_EQ(p.last_fingerprint, "A");
  EXPECT_EQ(p.span_secs, 800);
  // Now the newest A is just 10 seconds old, under the 300 second gap, so it does not weigh. The A
  // row 410 seconds back does, which leaves a streak of 1. This keeps a burst of quick stops from
  // looking like a long stall.
  auto fast = fire_history::read_prior_fires(rows(10), "S", std::string("A"), now, 300);
  EXPECT_EQ(fast.streak, 1u);
  EXPECT_EQ(fire_history::read_prior_fires(std::nullopt, "S", std::nullopt, now, 300).total, 0u);
  EXPECT_EQ(fire_history::make_fingerprint("abc123", "none", "no checks", std::nullopt), "abc123|none|no checks|none");
  // A full run id is either the stamped form or a UUID in lower case. The same UUID in capitals, a
  // short name, the empty string and a label of three letters and one digit are refused.
  for (std::string ok : {kRunId, "0a1b2c3d-0000-4000-8000-00000000abcd"}) EXPECT_TRUE(fire_history::is_full_run_id(ok));
  for (std::string bad : {"", "0A1B2C3D-0000-4000-8000-00000000ABCD", "N1", "20260105T093000Z-wxy1-0a1b2c"})
    EXPECT_FALSE(fire_history::is_full_run_id(bad)) << bad;
}

// Rows of odd shapes count, and weigh, exactly as their parsed documents read:
// a later duplicate key wins, a member of the wrong type reads as absent, and
// escapes read as what they stand for.
TEST(FireHistory, OddRowsAreReadAsTheirDocuments) {
  const std::int64_t now = 1'800'000'000'000;
  // The rows are 1,000 seconds old, well past the 300 second gap used below, so a readable time
  // stamp weighs 1 and a missing or unusable one weighs 0.
  const std::string ts = time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(now - 1'000'000)));
  const std::string good = R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A"}})";
  // More members than a quick one-pass read takes on.
  std::string many;
  // Seventy further members are added to one row, which has to give the same result as the plain
  // one.
  for (int i = 0; i < 70; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  // The three expected columns move separately. A row is counted once its effective type and
  // session match. It adds to the streak just when it also has a usable top-level time stamp, a
  // string fingerprint and no failed read. The last fingerprint is reported even when the time
  // stamp is unusable, as in the row whose `ts` is an array: total 1, streak 0, fingerprint A.
  struct Case {
    std::string name, row;
    std::uint64_t total, streak;
    std::optional<std::string> last_fp;
  } cases[] = {
      {"plain", good, 1, 1, "A"},
      {"other session", R"({"type":"loop_check","data":{"session_id":"SS","fingerprint":"A"}})", 0, 0, std::nullopt},
      {"not JSON", R"({"type":"loop_check","data":{"session_id":"S")", 0, 0, std::nullopt},
      {"an array", R"([{"type":"loop_check","data":{"session_id":"S"}}])", 0, 0, std::nullopt},
      {"other type", R"({"type":"loop_checks","data":{"session_id":"S","fingerprint":"A"}})", 0, 0, std::nullopt},
      {"type replaced later", R"({"type":"loop_check","type":"x","data":{"session_id":"S"}})", 0, 0, std::nullopt},
      {"type restored later", R"({"type":"x","type":"loop_check","data":{"session_id":"S","fingerprint":"A"},"ts":")" + ts + R"("})", 1, 1, "A"},
      {"data replaced by a scalar", R"({"type":"loop_check","data":{"session_id":"S"},"data":1})", 0, 0, std::nullopt},
      {"data replaced by another object", R"({"type":"loop_check","data":{"session_id":"S","fingerprint":"A"},"data":{"session_id":"S"}})", 1, 0, std::nullopt},
      {"data as an array", R"({"type":"loop_check","data":[{"session_id":"S"}]})", 0, 0, std::nullopt},
      {"session nested deeper", R"({"type":"loop_check","data":{"x":{"session_id":"S"}}})", 0, 0, std::nullopt},
      {"fingerprint not a string", R"({"type":"loop_check","data":{"session_id":"S","fingerprint":{"fingerprint":"A"}}})", 1, 0, std::nullopt},
      {"failed read skips the streak", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A","fp_read_failed":true}})", 1, 0, std::nullopt},
      {"failed read not a boolean", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A","fp_read_failed":"true"}})", 1, 1, "A"},
      {"ts not a string", R"({"ts":[1],"type":"loop_check","data":{"session_id":"S","fingerprint":"A"}})", 1, 0, "A"},
      {"ts inside data only", R"({"type":"loop_check","data":{"session_id":"S","fingerprint":"A","ts":")" + ts + R"("}})", 1, 0, "A"},
      {"failed read false", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A","fp_read_failed":false}})", 1, 1, "A"},
      {"escaped quote in the fingerprint", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A\"B"}})", 1, 1, "A\"B"},
      {"unicode escape in the fingerprint", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"\u00e9"}})", 1, 1, "\u00e9"},
      {"escaped type", R"({"ts":")" + ts + R"(","type":"loop\u005fcheck","data":{"session_id":"S","fingerprint":"A"}})", 1, 1, "A"},
      {"non-ASCII fingerprint", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"é"}})", 1, 1, "\u00e9"},
      {"many members", R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"A")" + many + "}}", 1, 1, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No present fingerprint is passed, so the streak is measured against that of the newest
    // usable row. Each case is a journal of one row, which makes 1 the highest possible value.
    auto p = fire_history::read_prior_fires(c.row, "S", std::nullopt, now, 300);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.streak, c.streak);
    EXPECT_EQ(p.last_fingerprint, c.last_fp);
  }
  // Past a changed fingerprint the older rows are only counted.
  const std::string older = R"({"ts":")" + ts + R"(","type":"loop_check","data":{"session_id":"S","fingerprint":"B"}})";
  // Two B rows stand before one A row. All three are counted, but the streak stops at the first
  // change when read from the newest back, leaving 1.
  auto p = fire_history::read_prior_fires(older + "\n" + older + "\n" + good, "S", std::nullopt, now, 300);
  EXPECT_EQ(p.total, 3u);
  EXPECT_EQ(p.streak, 1u);
  EXPECT_EQ(p.last_fingerprint, "A");
}

// ---- whole fires through the verb ----

// The stand-in gh's fixture name of the PR view read.
constexpr const char* kViewKey =
    "pr view --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author";

// One session's checkout, transcript and journals, under its own directory so
// that the cases of a table do not share history.
struct Session {
  // Each path below is built from this one or from `root`, and members are initialised in the
  // order they are declared. Moving `base` or `root` further down would build the others from
  // paths not yet set.
  fs::path base;
  fs::path root, manifest, transcript, project, global;
  // The environment given to each fire; an entry without a value removes the variable. Notices to
  // the operator are off, gh is a program that succeeds and prints nothing, and the block cap is
  // removed so that a value in the environment of the test run cannot shift the expected caps.
  // Tests change single entries before firing.
  std::map<std::string, std::optional<std::string>> env = {{"JIV_LOOPCHECK_NO_NOTIFY", "1"},
                                                           {"JIV_LOOPCHECK_GH_BIN", "/bin/true"},
                                                           {"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", std::nullopt}};

  // Creates the checkout directory and an empty transcript but no manifest, so a test that fires
  // at once gets the missing manifest answer. The directory is not a git repository here;
  // PrSession adds that. The name must differ between cases that should not share journals.
  explicit Session(const std::string& name = "s")
      : base(tree() / name),
        root(base / "proj"),
        manifest(root / ".jiv" / "target-state.md"),
        transcript(base / "transcript.jsonl"),
        project(base / "journals" / "project.jsonl"),
        global(base / "journals" / "global.jsonl") {
    fs::create_directories(root);
    write_file(transcript, "");
  }

  // The closing fence follows the given text directly, so `front` has to end with a newline;
  // otherwise the fence would be glued to the last value and the front matter would never close.
  void manifest_text(const std::string& front) { write_file(manifest, "---\n" + front + "---\n# Target\n"); }

  // Runs the real program once with this session's paths and waits for it. The extra words come
  // after the standard ones, and since the last value of a repeated flag wins, a test can replace
  // a path such as `--global-events` simply by passing it again. `input` becomes standard input,
  // which matters when `--hook-input-stdin` is among the extras.
  jiv::testing::ProcResult fire(std::vector<std::string> extra = {}, const std::string& input = "") const {
    std::vector<std::string> argv = {jiv::testing::bin("jiv-agents").string(),
                                     "loop-check",
                                     "--state",
                                     manifest.string(),
                                     "--transcript",
                                     transcript.string(),
                                     "--cwd",
                                     root.string(),
                                     "--events",
                                     project.string(),
                                     "--global-events",
                                     global.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    jiv::testing::RunOptions o;
    o.env = env;
    o.input = input;
    return jiv::testing::run(argv, o);
  }

  // The run log lies in the space kept for this checkout and not beside the journals. Fires that
  // record no transition leave it empty or absent, and tests read both as an empty text.
  fs::path run_log() const { return paths::worktree_space_dir(root) / "run-log.jsonl"; }

  // Collects the rows of one type in journal order, so `back()` is the latest. Lines are parsed
  // without exceptions: an unreadable one becomes a discarded value, fails the object test and is
  // left out. The type is compared again on the parsed row, and a last line without a newline is
  // still read.
  std::vector<Json> events(const fs::path& journal, const std::string& type) const {
    std::vector<Json> out;
    std::string text = event_store::journal_text(journal, {type});
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto j = Json::parse(rest.substr(0, nl), nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return out;
  }
};

// The shared checks on an answer: the exit code is 0 for allow and block alike, and the text ends
// in a newline. The decision is therefore carried by the JSON and never by the exit code. Failures
// are recorded without stopping, since a function that returns a value cannot use the asserting
// forms.
Json decision_of(const jiv::testing::ProcResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  return Json::parse(r.out, nullptr, false);
}

TEST(LoopCheckRun, BrokenStateAlwaysLetsTheSessionGo) {
  Session s;
  // Nothing has written the manifest yet, so this fire meets a missing state file. The answer is
  // compared byte for byte; on the error stream just the part before the system's own error text
  // is fixed.
  auto missing = s.fire();
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out,
            "{\"decision\":\"allow\",\"termination_reason\":null,\"message\":\"corrupt/missing manifest; allowing "
            "exit\",\"fires\":0,\"fingerprint\":null}\n");
  EXPECT_EQ(missing.err.rfind("loop-check: cannot read state file " + s.manifest.string() + ": ", 0), 0u)
      << missing.err;
  struct Case {
    std::string text, message;
  };
  // Three unusable manifests and their messages. Text without fences is named as such, the old
  // `status: complete` is reported in capitals, and bytes that are not UTF-8 get the same message
  // as a missing file. None carries a termination reason, because the engine did not judge the run
  // to be over.
  const Case cases[] = {
      {"jiv_id: x\n", "corrupt manifest (no frontmatter); allowing exit"},
      {"---\njiv_id: x\nstatus: complete\n---\n", "legacy manifest status=COMPLETE; allowing exit"},
      {std::string("---\njiv_id: \xff\xfe\n---\n"), "corrupt/missing manifest; allowing exit"},
  };
  for (const auto& c : cases) {
    write_file(s.manifest, c.text);
    auto d = decision_of(s.fire());
    EXPECT_EQ(d["decision"], "allow");
    EXPECT_TRUE(d["termination_reason"].is_null());
    EXPECT_EQ(d["message"], c.message);
  }
  // One of the three texts has a legacy status, so one event is expected over all the fires of
  // this session. None of them may touch the run log, since no run could be identified or moved.
  EXPECT_EQ(s.events(s.project, "loop_check_legacy_manifest").size(), 1u);
  EXPECT_EQ(read_file(s.run_log()), "");
}

TEST(LoopCheckRun, HostileInputsStillDecide) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  // The transcript path becomes a directory, so opening it as a file cannot give lines, and the
  // payload on standard input is not JSON. Both sources of the last message fail together, and the
  // fire must still count, block and record its single transition.
  fs::remove(s.transcript);
  fs::create_directories(s.transcript);
  auto d = decision_of(s.fire({"--hook-input-stdin"}, "not json at all"));
  EXPECT_EQ(d["decision"], "block");
  EXPECT_EQ(d["fires"], 1);
  std::string log = read_file(s.run_log());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(LoopCheckRun, GhAbsentAnswers) {
  struct Case {
    // Mind the field names: `message` is what the assistant said last, and `tag` is the message
    // expected in the answer.
    std::string front, message;
    std::string tag;
    std::optional<std::string> reason;
    std::string decision;
  };
  // With no gh, an attended session can still end on a promise or an abort in advisory mode, while
  // without either it is kept working. An unattended one that promises is interrupted, because
  // nobody is there to check the claim. The plan rows show the delivery gate coming first only
  // when the plan cannot be read: `plan.md` exists and is ordinary, `gone.md` is never written.
  const Case cases[] = {
      {"", "", "gh binary not found; running in advisory mode (promise + budget only)", std::nullopt, "block"},
      {"", "<promise>", "promise accepted in advisory mode (gh unavailable)", "DoneAdvisory", "allow"},
      {"attended: false\n", "<promise>", "gh binary not found; unattended sessions require gh", "Interrupted", "allow"},
      {"", "<aborted reason=\"stuck\">", "aborted tag detected (advisory mode)", "Aborted", "allow"},
      // A plan that is no delivery plan gives no contract, so the missing gh
      // still decides.
      {"plan_path: plan.md\nattended: false\n", "<promise>", "gh binary not found; unattended sessions require gh",
       "Interrupted", "allow"},
      // A plan that cannot be read leaves its delivery undeterminable: the gate
      // holds the session whatever gh would say.
      {"plan_path: gone.md\nattended: false\n", "<promise>",
       "generic delivery undeterminable: delivery plan could not be read: No such file or directory", std::nullopt,
       "block"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Session s("case" + std::to_string(n++));
    // Removing the variable makes the engine look for its default gh program, which the argument
    // test shows to be `jiv-gh-loopcheck`. These cases need that name to be absent from the search
    // path.
    s.env["JIV_LOOPCHECK_GH_BIN"] = std::nullopt;
    write_file(s.root / "plan.md", "---\ntitle: an ordinary plan\n---\n");
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\n" + c.front);
    // A case without a message sends a single blank, which counts as no message. The engine then
    // turns to the transcript, which is empty, so no intent is found.
    std::string payload = Json{{"last_assistant_message", c.message.empty() ? " " : c.message}}.dump();
    auto d = decision_of(s.fire({"--hook-input-stdin"}, payload));
    EXPECT_EQ(d["decision"], c.decision) << c.tag;
    EXPECT_EQ(d["message"], c.tag);
    if (c.reason) {
      EXPECT_EQ(d["termination_reason"], *c.reason);
    } else {
      EXPECT_TRUE(d["termination_reason"].is_null());
    }
    if (c.decision == "block") {
      EXPECT_EQ(d["continuation"], "/target --resume");
    }
    // A delivery is not answered by the missing gh, which is asked again
    // before the delivery gate decides.
    const bool delivery = c.front.find("gone.md") != std::string::npos;
    auto probes = s.events(s.project, "gh_probe");
    // The unreadable plan leads to two probe rows and the other cases to one. Just the first row's
    // outcome is checked.
    ASSERT_EQ(probes.size(), delivery ? 2u : 1u) << c.tag;
    EXPECT_EQ(probes[0]["data"]["outcome"], "absent");
  }
}

TEST(LoopCheckRun, PromiseInAUnitThatShipsNoPr) {
  struct Case {
    std::string front, reason, message;
  };
  // Units that ship no pull request end on the promise alone, although gh prints nothing here.
  // When `planned` and `batched` are both set the plan-only reason wins, as the first row shows,
  // so the order of those checks matters.
  const Case cases[] = {
      {"planned: true\nbatched: true\n", "DonePlanned", "promise + plan-only unit; done"},
      {"no_ship: true\n", "DoneAdvisory", "promise + advisory unit; done"},
      {"batched: true\n", "DoneBatched", "promise + batched unit; commit on shared branch, batch PR ships it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Session s("case" + std::to_string(n++));
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\n" + c.front);
    auto d = decision_of(s.fire({"--hook-input-stdin"}, R"({"last_assistant_message":"done <promise>"})"));
    EXPECT_EQ(d["termination_reason"], c.reason);
    EXPECT_EQ(d["message"], c.message);
    auto rows = s.events(s.project, "loop_check");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["data"]["intent"], "promise");
    // The fire row says reviewed is true for each of these units although no review took place, so
    // the field cannot be read as proof that a reviewer looked.
    EXPECT_EQ(rows[0]["data"]["reviewed"], true);
  }
}

TEST(LoopCheckRun, FirstFireWithoutATagIsTheNoSignalBlock) {
  struct Case {
    std::optional<std::string> cap_env;
    int cap;
    std::string source;
  };
  // The cap is 9 unless the variable gives a number, and blanks around the number are allowed. For
  // the unreadable `x` the cap is 9 as well, but the source is still reported as `env`: it says
  // where the engine looked and not that the value was usable.
  const Case cases[] = {{std::nullopt, 9, "default"}, {" 12 ", 12, "env"}, {"x", 9, "env"}};
  int n = 0;
  for (const auto& c : cases) {
    Session s("case" + std::to_string(n++));
    s.env["CLAUDE_CODE_STOP_HOOK_BLOCK_CAP"] = c.cap_env;
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
    auto d = decision_of(s.fire());
    EXPECT_EQ(d["decision"], "block");
    EXPECT_EQ(d["fires"], 1);
    EXPECT_EQ(d["message"].get<std::string>().rfind("continue working; no completion signal.", 0), 0u);
    // The same rows are expected in the project journal and in the global one, one of each per
    // fire.
    for (const auto& journal : {s.project, s.global}) {
      auto config = s.events(journal, "loop_check_config");
      ASSERT_EQ(config.size(), 1u);
      EXPECT_EQ(config[0]["data"]["block_cap"], c.cap);
      EXPECT_EQ(config[0]["data"]["block_cap_source"], c.source);
      EXPECT_EQ(s.events(journal, "gh_probe").size(), 1u);
      auto rows = s.events(journal, "loop_check");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["data"]["intent"], "none");
      EXPECT_EQ(rows[0]["data"]["fires"], 1);
    }
    // The first fire moves the run from open to working, and the line is compared whole, including
    // the order of its members.
    EXPECT_EQ(read_file(s.run_log()), std::string("{\"run_id\":\"") + kRunId +
                                          "\",\"from\":\"open\",\"event\":\"dispatch_classified\",\"to\":\"working\"}\n");
  }
}

// Follows a run past its end. The cancel file stops it and moves the run log to aborted; a later
// promise in a plan-only unit is still answered with its own reason, but the log refuses to leave
// the aborted state and the refusal is journaled.
TEST(LoopCheckRun, CancelThenATerminalDecisionIsRejected) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  write_file(s.root / ".jiv" / ".target-cancelled", "author: op\nreason: enough\n");
  auto d = decision_of(s.fire());
  EXPECT_EQ(d["termination_reason"], "Interrupted");
  EXPECT_EQ(d["message"], "cancel sentinel present (author: op, reason: enough)");
  // The cancel file is used up by the fire that reads it. If it stayed, each later fire would stop
  // for the same old request.
  EXPECT_FALSE(fs::exists(s.root / ".jiv" / ".target-cancelled"));
  auto later = decision_of(s.fire({"--hook-input-stdin"}, R"({"last_assistant_message":"<promise>"})" ));
  (void)later;
  write_file(s.manifest, "---\njiv_id: " + std::string(kRunId) + "\nplanned: true\n---\n");
  auto done = decision_of(s.fire({"--hook-input-stdin"}, R"({"last_assistant_message":"<promise>"})"));
  EXPECT_EQ(done["termination_reason"], "DonePlanned");
  std::string log = read_file(s.run_log());
  EXPECT_NE(log.find("\"event\":\"cancel\",\"to\":\"aborted\""), std::string::npos) << log;
  auto rejected = s.events(s.project, "transition_rejected");
  ASSERT_FALSE(rejected.empty());
  // The last row is examined because the fire in between may have been refused too. The decision
  // printed for the session stands even when its transition is rejected: the log protects its own
  // order and does not overrule the answer.
  EXPECT_EQ(rejected.back()["data"]["error"], "invalid transition Aborted + TerminalDecided");
  EXPECT_EQ(rejected.back()["data"]["kind"], "invalid_transition");
  EXPECT_EQ(rejected.back()["data"]["from"], "aborted");
}

// A sentinel the session wrote about itself is a call for help, not a stop;
// one the user typed, or made by someone else, still ends the run.
TEST(LoopCheckRun, ASelfCancelIsRoutedAsStuckInsteadOfStopping) {
  // A cancel counts as the session's own when the author in the file equals this run id, so the
  // whole table turns on this value.
  const std::string self = kRunId;
  const std::string cancel_typed = R"({"message":{"role":"user","content":"/jiv:cancel-target now"}})" "\n";
  const std::string plain_user = R"({"message":{"role":"user","content":"go on"}})" "\n";
  // This local text hides the helper function of the same name. It carries a `uuid` because the
  // help event is expected to name the turn it came from, `a-1`, further down.
  const std::string assistant = R"({"uuid":"a-1","message":{"role":"assistant","content":"giving up"}})" "\n";
  struct Case {
    std::string name, sentinel, transcript;
    bool self_cancel;
  } cases[] = {
      {"self", "author: " + self + "\nreason: looping\n", plain_user + assistant, true},
      {"self-no-reason", "author: " + self + "\nvia: agent\n", plain_user + assistant, true},
      {"typed-by-user", "author: " + self + "\nreason: looping\n", cancel_typed + assistant, false},
      {"older-typed-cancel", "author: " + self + "\n", cancel_typed + plain_user + assistant, true},
      {"via-user", "author: " + self + "\nvia: user\n", plain_user + assistant, false},
      {"other-author", "author: " + self + "x\n", plain_user + assistant, false},
      {"no-author", "reason: looping\n", plain_user + assistant, false},
  };
  // The deciding facts in the table are the author, the `via` line and the latest user message. A
  // cancel the user typed makes the stop real only while it is the newest user message; in
  // `older-typed-cancel` a plain message follows it and the file counts as the session's own
  // again. `via: user` makes it real in any case shown, and a file without an author is never
  // taken as self-written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s("self-cancel-" + c.name);
    fs::path fake = s.base / "fake-jiv";
    fs::create_directories(fake);
    // The fake front end logs its calls under the fake directory, which lets the test see the
    // message pushed to the parent without sending one.
    s.env["JIV_LOOPCHECK_JIV_BIN"] = jiv::testing::fake_bin("jiv").string();
    s.env["JIV_FAKE_DIR"] = fake.string();
    s.manifest_text("jiv_id: " + self + "\ngraph_node_id: n-7\nharness: claude\n");
    write_file(s.transcript, c.transcript);
    const fs::path sentinel = s.root / ".jiv" / ".target-cancelled";
    write_file(sentinel, c.sentinel);
    auto d = decision_of(s.fire());
    EXPECT_FALSE(fs::exists(sentinel));
    auto blocked = s.events(s.project, "blocked");
    // A genuine stop leaves one termination row and no call for help. The checks after this block
    // apply to self-cancels and expect exactly the reverse.
    if (!c.self_cancel) {
      EXPECT_EQ(d["termination_reason"], "Interrupted");
      EXPECT_TRUE(blocked.empty());
      EXPECT_EQ(s.events(s.project, "termination").size(), 1u);
      continue;
    }
    EXPECT_EQ(d["decision"], "allow");
    EXPECT_TRUE(d["termination_reason"].is_null());
    // A file without a reason leaves an empty text, so the expected message then ends in `()`.
    const std::string why = c.sentinel.find("reason: looping") != std::string::npos ? "looping" : "";
    EXPECT_EQ(d["message"], "self-cancel consumed as a stuck signal; the run routes stuck instead of stopping (" +
                                why + ")");
    EXPECT_TRUE(s.events(s.project, "termination").empty());
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0]["run"], self);
    EXPECT_EQ(blocked[0]["source"], "target");
    EXPECT_EQ(blocked[0]["node"], "n-7");
    EXPECT_EQ(blocked[0]["harness"], "claude");
    EXPECT_EQ(blocked[0]["data"]["class"], "stuck");
    EXPECT_EQ(blocked[0]["data"]["kind"], "help");
    EXPECT_EQ(blocked[0]["data"]["rung"], 0);
    EXPECT_EQ(blocked[0]["data"]["turn"], "a-1");
    // The evidence names the cancel file by its full path. Together with the turn id it ties the
    // row to one occasion; the repeat at the end of the loop uses the same file and the same turn
    // and must add no second row.
    EXPECT_EQ(blocked[0]["data"]["evidence"], "sentinel-" + sentinel.string());
    EXPECT_EQ(s.events(s.global, "blocked").size(), 1u);
    std::string calls = read_file(fake / "calls.jsonl");
    EXPECT_NE(calls.find(R"("doctor","event","push-parent","--type","blocked","--run",")" + self +
                         R"(","--reason","self-cancel requested by the session itself; the run routes stuck instead of stopping","--node","n-7"])"),
              std::string::npos)
        << calls;
    // No transition: the run goes on, routed as stuck.
    EXPECT_EQ(read_file(s.run_log()).find("cancel"), std::string::npos);

    // The same turn cancelling itself again is not journaled twice.
    write_file(sentinel, c.sentinel);
    // The second fire gives the same answer to the session, so only the journaling is suppressed
    // and not the routing.
    auto again = decision_of(s.fire());
    EXPECT_EQ(again["message"], d["message"]);
    EXPECT_EQ(s.events(s.project, "blocked").size(), 1u);
  }
}

// The test holds an exclusive lock on the run log while the program fires. The fire cannot record
// its transition, reports that as an `observer_io` rejection and still prints the decision, and
// the log stays empty.
TEST(LoopCheckRun, AHeldRunLogStillPrintsTheDecision) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  write_file(s.run_log(), "");
  // The lock belongs to this open file and ends when it is closed, so the descriptor has to stay
  // open until the fire has returned.
  int fd = ::open(s.run_log().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto d = decision_of(s.fire());
  ::close(fd);
  EXPECT_EQ(d["decision"], "block");
  auto rejected = s.events(s.project, "transition_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["data"]["kind"], "observer_io");
  EXPECT_EQ(read_file(s.run_log()), "");
}

TEST(LoopCheckRun, ASpentReadBudgetRefusesReadsAndStillDecides) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  // One millisecond is too little for the reads of a fire. The git read is then refused before it
  // starts, which is why the elapsed time is printed as a dash.
  auto r = s.fire({"--read-timeout-ms", "1"});
  auto d = decision_of(r);
  EXPECT_EQ(d["decision"], "block");
  EXPECT_NE(r.err.find("loop-check: git: external read 'git rev-parse' outcome=budget_refused elapsed_s=-"),
            std::string::npos)
      << r.err;
  // Without the refused git read the head is unknown, and the remaining parts of the fingerprint
  // fall back to `none`. The fire still has a fingerprint to record.
  EXPECT_EQ(d["fingerprint"], "unknown|none|none|none");
}

TEST(LoopCheckRun, AHangingGhIsKilledWithItsGroup) {
  Session s;
  fs::path fake_dir = tree() / "fake-gh";
  fs::create_directories(fake_dir);
  // The fake gh, when told to hang, leaves the pid of a process it started in this file. Killing
  // gh alone would leave that process running, so its end is the proof that the whole group was
  // killed.
  fs::path pidfile = fake_dir / "gh-grandchild.pid";
  s.env["JIV_LOOPCHECK_GH_BIN"] = jiv::testing::fake_bin("gh").string();
  s.env["JIV_FAKE_DIR"] = fake_dir.string();
  s.env["FAKE_GH_HANG"] = "1";
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  auto d = decision_of(s.fire());
  EXPECT_EQ(d["decision"], "block");
  auto probes = s.events(s.project, "gh_probe");
  ASSERT_EQ(probes.size(), 1u);
  // A probe that hangs still counts as finding the program: the outcome tells whether gh could be
  // started and not whether it answered.
  EXPECT_EQ(probes[0]["data"]["outcome"], "found");
  EXPECT_NE(read_file(fake_dir / "calls.jsonl").find("--version"), std::string::npos);
  pid_t grandchild = std::stoi(read_file(pidfile));
  bool gone = false;
  // Waits up to 300 times 10 ms, about three seconds. The process counts as gone when its stat
  // file is empty or missing, or when its state is Z, which is a killed process not yet collected
  // by its parent. The state letter is looked for two places after the last closing bracket,
  // because the program name before it may itself contain brackets or blanks.
  for (int attempt = 0; attempt < 300 && !gone; ++attempt) {
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(LoopCheckRun, AnUnwritableJournalIsReportedAndTheDecisionStands) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  write_file(tree() / "flat", "a regular file");
  // The journal is placed below a regular file, so its directory can never be created, even by a
  // privileged user. The failure goes to the error stream, and the global journal still gets its
  // row: one broken journal does not cost the other.
  s.project = tree() / "flat" / "events.jsonl";
  auto r = s.fire();
  auto d = decision_of(r);
  EXPECT_EQ(d["decision"], "block");
  EXPECT_NE(r.err.find("loop-check: failed to write event "), std::string::npos) << r.err;
  EXPECT_EQ(s.events(s.global, "loop_check").size(), 1u);
}

TEST(LoopCheckRun, ConcurrentFires) {
  // Two sessions at once, each with its own manifest and checkout.
  Session a("a");
  Session b("b");
  // Both sessions write to the same pair of journals but keep their own manifests, checkouts and
  // run logs. This is the case where rows could overwrite or mix with each other.
  b.project = a.project;
  b.global = a.global;
  const std::string id_b = "20260105T093000Z-wx13-0a1b2d";
  a.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  write_file(b.manifest, "---\njiv_id: " + id_b + "\n---\n");
  // Collects the given children and requires each to have exited normally with 0, then empties the
  // list so that it can be filled again for the second round.
  auto wait_all = [](std::vector<pid_t>& kids) {
    for (pid_t c : kids) {
      int st = 0;
      ::waitpid(c, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    kids.clear();
  };
  std::vector<pid_t> kids;
  for (const Session* s : {&a, &b}) {
    pid_t c = ::fork();
    // The child leaves through `_exit`, so it does not run the test framework's own shutdown or
    // flush output inherited from the parent.
    if (c == 0) ::_exit(s->fire().exit_code);
    kids.push_back(c);
  }
  wait_all(kids);
  for (const auto& journal : {a.project, a.global}) {
    auto rows = a.events(journal, "loop_check");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0]["data"]["session_id"], rows[1]["data"]["session_id"]);
  }
  // Eight fires of one session at once: the run log stays one unbroken chain.
  for (int i = 0; i < 8; ++i) {
    pid_t c = ::fork();
    if (c == 0) ::_exit(a.fire().exit_code);
    kids.push_back(c);
  }
  wait_all(kids);
  EXPECT_TRUE(a.events(a.project, "transition_rejected").empty());
  std::string a_log = read_file(a.run_log());
  // One line from the first fire and eight from this round make 9. Each fire has to wait for its
  // turn at the log; one that gave up would appear as a rejected transition, which the check above
  // rules out.
  EXPECT_EQ(std::count(a_log.begin(), a_log.end(), '\n'), 9);
  for (const Session* s : {&a, &b}) {
    std::string log = read_file(s->run_log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::string_view rest = log;
    // The chain starts at `open`, and each record's `from` must equal the `to` of the one before.
    // A record based on a state that another process had already changed would break this link,
    // even if the number of lines were right.
    std::string last_to = "open";
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto rec = Json::parse(rest.substr(0, nl));
      EXPECT_EQ(rec["from"], last_to);
      EXPECT_EQ(rec["event"], "dispatch_classified");
      last_to = rec["to"];
      // Stepping past the newline relies on each record being closed by one, which is why the end
      // of the log is checked before the loop.
      rest.remove_prefix(nl + 1);
    }
    EXPECT_EQ(last_to, "working");
  }
}

// ---- review findings ----

// A node with three open findings whose ids sort differently as bytes and as
// numbers, and one resolved finding.
void seed_findings() {
  jiv::graph_test::seed({Json::parse(R"({"id":"n-1","title":"T","findings":[
      {"finding_id":"f-2","body":"second"},
      {"finding_id":"f-10","body":"Fix the race\r\nmore text"},
      {"finding_id":"f-0","body":"settled","resolved_at":"2026-01-01T00:00:00Z"},
      {"finding_id":"f-1","body":""}]})")});
}

TEST(ReviewFindings, OpenOnesSortedByIdWithTheirFirstLine) {
  seed_findings();
  // Reads the findings straight from the store that was just seeded, with no session involved. The
  // resolved `f-0` must not appear.
  auto open = review_findings::open_findings_from_store(jiv::graph_test::graph(), std::string("n-1"));
  ASSERT_FALSE(open.error) << *open.error;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : open.findings) got.emplace_back(f.finding_id, f.summary);
  // The order is by bytes, so `f-10` stands before `f-2`. The order is visible to the session,
  // since the blocking message names the first finding and merely counts the others.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"f-1", ""}, {"f-10", "Fix the race"}, {"f-2", "second"}}));
  // The first finding has an empty body, so its summary is empty and two blanks remain after the
  // colon. Three are open, which gives `[+2 more]`; with a single finding that suffix is missing.
  EXPECT_EQ(review_findings::build_findings_block_reason(open.findings),
            "open review finding f-1:  - address it, then `jiv backlog note --resolve f-1` [+2 more]");
  EXPECT_EQ(review_findings::build_findings_block_reason({{"f-9", "one"}}),
            "open review finding f-9: one - address it, then `jiv backlog note --resolve f-9`");
  // A node unknown to the store has no findings and gives no error. That differs from a store that
  // cannot be read, which has to block.
  EXPECT_TRUE(review_findings::open_findings_from_store(jiv::graph_test::graph(), std::string("n-2")).findings.empty());
  // The summary is the text before the first newline, with one carriage return directly before it
  // removed. In `a\r` there is no newline, so the carriage return stays, and a body that begins
  // with a newline has an empty summary.
  for (const auto& [body, summary] : std::vector<std::pair<std::string, std::string>>{
           {"a\r\nb", "a"}, {"a\r", "a\r"}, {"\nb", ""}, {"plain", "plain"}})
    EXPECT_EQ(review_findings::summary_of(body), summary) << body;
}

// A session kept working is shown the announcements standing on the bus once,
// after the reason; the next block is the reason alone.
TEST(LoopCheckRun, AKeptWorkingSessionReadsItsUnseenAnnouncementsOnce) {
  // The session gets its own agents home with an empty registry and its own bus directory, so the
  // one announcement written here is the only one it can be shown. Its expiry lies far ahead, so
  // it cannot lapse while the test is in use.
  Session s("inbox");
  const fs::path home = s.base / "state" / "agents";
  s.env["JIV_AGENTS_HOME"] = home.string();
  write_file(home / "registry.json", R"({"schema_version":40,"agents":[]})");
  s.env["JIV_BUS_DIR"] = (s.base / "bus").string();
  write_file(s.base / "bus" / "messages.jsonl", Json{{"kind", "announce"}, {"id", "jvmail-0123456789ab"}, {"from", "operator"},
                             {"body", "Main is frozen until noon."},
                             {"meta", {{"scope", "all"}, {"expires_at", "2199-01-01T00:00:00Z"}}}}
                                .dump() + "\n");
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  auto first = decision_of(s.fire())["message"].get<std::string>();
  // The expected end of the first answer: a blank line, the sender and message id in backticks
  // with a middle dot between them (the two bytes are its UTF-8 form), then the body.
  const std::string tail = "\n\n`@operator \xC2\xB7 jvmail-0123456789ab`\nMain is frozen until noon.";
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(0, 39), "continue working; no completion signal.");
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  auto second = decision_of(s.fire())["message"].get<std::string>();
  // The second answer equals the first with this ending cut off. It shows two things at once: the
  // announcement is not repeated, and the reason itself did not change between the fires.
  EXPECT_EQ(second, first.substr(0, first.size() - tail.size()));
}

TEST(LoopCheckRun, OpenFindingsBlockAPromiseUntilTheStreakThreshold) {
  seed_findings();
  struct Step {
    // One fire of a case. The fires of a case run in order against the same journals, so each
    // step's expectation depends on the ones before it.
    std::string message;        // the last assistant message
    std::string decision, intent, answer_prefix;
  };
  const std::string findings = "open review finding f-1:  - address it, then `jiv backlog note --resolve f-1` [+2 more]";
  // The stand-in gh answers nothing a PR view can parse: the PR read fails and
  // the fire blocks to read again next time.
  const std::string pr_gates = "gh read 'pr_view_parse' failed; retrying next fire.";
  struct Case {
    std::string front;
    std::vector<Step> steps;
  };
  // The unattended row shows the whole path. The first silent stop gets the plain answer, the
  // second is held by the open findings, and the third goes past them to the pull request reading,
  // which fails here because gh prints nothing. Findings thus cannot hold an unattended session
  // for good, while a promise meets them at once.
  const Case cases[] = {
      // A promise is held while findings stay open.
      {"", {{"done <promise>", "block", "promise", findings}}},
      // Stopping again without a tag is the backstop, until an unattended
      // unit's third unchanged fire steps aside for the PR gates.
      {"attended: false\n",
       {{" ", "block", "none", "continue working; no completion signal."},
        {" ", "block", "backstop", findings},
        {" ", "block", "none", pr_gates}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Session s("findings" + std::to_string(n++));
    // The fires follow each other within moments. With the usual minimum gap they would not add to
    // the streak, and the third step could never be reached.
    s.env["JIV_LOOPCHECK_MIN_FIRE_GAP_SECS"] = "0";
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\ngraph_node_id: n-1\n" + c.front);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      auto d = decision_of(s.fire({"--hook-input-stdin"}, Json{{"last_assistant_message", step.message}}.dump()));
      EXPECT_EQ(d["decision"], step.decision) << n << "/" << i;
      EXPECT_EQ(d["message"].get<std::string>().rfind(step.answer_prefix, 0), 0u) << d["message"];
      auto rows = s.events(s.project, "loop_check");
      ASSERT_EQ(rows.size(), i + 1);
      const auto& data = rows.back()["data"];
      EXPECT_EQ(data["intent"], step.intent);
      // Each fire adds one to the unchanged count, so step index 2 records a count of 3, the
      // threshold at which the findings step aside.
      EXPECT_EQ(data["consecutive_unchanged"], i + 1);
      // The list of open ids is checked on the fires that the findings decide. A null store error
      // beside it tells a reader of the row that the list is complete.
      if (step.answer_prefix == findings) {
        EXPECT_EQ(data["open_findings"], Json::parse(R"(["f-1","f-10","f-2"])"));
        EXPECT_TRUE(data["finding_store_error"].is_null());
      }
    }
    EXPECT_TRUE(s.events(s.project, "loop_check_finding_store_error").empty());
  }
}

TEST(LoopCheckRun, AnUnreadableFindingStoreIsNeverReadAsZero) {
  Session s;
  // A regular file is put where the state directory should be, so the store cannot be opened
  // whatever rights the test runs with.
  write_file(s.base / "not-a-dir", "x");
  s.env["JIV_STATE_DIR"] = (s.base / "not-a-dir").string();
  // A plan-only unit is chosen because its promise would otherwise end the session at once, as
  // shown earlier. The block can therefore come only from the unreadable store.
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\ngraph_node_id: n-7\nplanned: true\n");
  auto d = decision_of(s.fire({"--hook-input-stdin"}, R"({"last_assistant_message":"<promise>"})"));
  EXPECT_EQ(d["decision"], "block");
  EXPECT_EQ(d["message"].get<std::string>().rfind("finding store unreadable for n-7: ", 0), 0u) << d["message"];
  EXPECT_NE(d["message"].get<std::string>().find(" - the gate refuses to read it as zero"), std::string::npos);
  for (const auto& journal : {s.project, s.global}) {
    auto errors = s.events(journal, "loop_check_finding_store_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["data"]["node"], "n-7");
    auto rows = s.events(journal, "loop_check");
    ASSERT_EQ(rows.size(), 1u);
    // The fire row repeats the error text of the separate event, and its list of findings is
    // empty. A reader must look at the error first, because the empty list alone would read as no
    // findings.
    EXPECT_EQ(rows[0]["data"]["finding_store_error"], errors[0]["data"]["error"]);
    EXPECT_EQ(rows[0]["data"]["open_findings"], Json::array());
  }
}

// ---- review inputs ----

TEST(ReviewInputs, HowTheReviewIsConfigured) {
  struct Case {
    std::string toml;
    bool configured, code_review, self_review;
    std::vector<std::string> local, optional_logins;
  };
  // Each row is one project settings text. A reviewer's blanks and leading slash are removed and
  // duplicates dropped, so ` /code-review` and two `bob` entries give two names. Required bots or
  // optional apps alone are enough to count as configured. Setting `self_review_required` to true
  // adds no reviewer, and the self-review requirement is true in all rows, including the empty
  // text.
  const Case cases[] = {
      {"", false, false, true, {}, {}},
      {"[review]\nreviewers = [\" /code-review\", \"bob\", \"bob\"]\n", true, true, true, {"code-review", "bob"}, {}},
      {"[review]\nrequired_bots = [\"bot-a\"]\n", true, false, true, {}, {}},
      {"[review]\noptional_apps = [\"app\"]\n", true, false, true, {}, {}},
      // A peer without an identity counts as a configured reviewer only while
      // no peer identity stands in for it.
      {"[review]\npeers = [{provider = \"codex\", identity = \"cx-bot\"}, {provider = \"claude\"}]\n", true, false, true,
       {}, {"cx-bot"}},
      {"[review]\npeer_identity = \"me-bot\"\npeers = [{provider = \"codex\", identity = \"cx-bot\"}, {provider = "
       "\"claude\"}]\n",
       false, false, true, {}, {"me-bot", "cx-bot"}},
      {"[review]\nself_review_required = true\n", false, false, true, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = tree() / ("inputs" + std::to_string(n++));
    write_file(dir / ".jiv" / "config.toml", c.toml);
    // With no explicit settings path the directory's own `.jiv/config.toml` is read. The global
    // path points to a file that does not exist, so nothing from the machine's real settings can
    // leak in. The word `none` as author is kept apart from not knowing the author: it sets a flag
    // and leaves the harness empty.
    auto in = review_inputs::resolve_review_inputs(dir, dir / "p.jsonl", dir / "g.jsonl", std::nullopt,
                                                   dir / "no-global.toml", std::string("none"));
    EXPECT_EQ(in.reviewers_configured, c.configured) << c.toml;
    EXPECT_EQ(in.code_review_listed, c.code_review) << c.toml;
    EXPECT_EQ(in.self_review_required, c.self_review) << c.toml;
    EXPECT_EQ(in.local_reviewers, c.local) << c.toml;
    EXPECT_EQ(in.optional_reviewer_logins, c.optional_logins) << c.toml;
    EXPECT_TRUE(in.author_harness_none);
    EXPECT_FALSE(in.author_harness);
    EXPECT_EQ(in.events_path, dir / "p.jsonl");
  }
  fs::path dir = tree() / "inputs-explicit";
  write_file(dir / "only.toml", "[review]\nreviewers = [\"x\"]\n");
  write_file(dir / ".jiv" / "config.toml", "[review]\nreviewers = [\"ignored\"]\n");
  // An explicitly named file takes the place of the directory's own settings; they are not merged,
  // and the reviewer `ignored` must not appear. Without a journal path the events path is derived
  // from the directory.
  auto in = review_inputs::resolve_review_inputs(dir, std::nullopt, std::nullopt, dir / "only.toml", std::nullopt,
                                                 std::string("codex"));
  EXPECT_EQ(in.local_reviewers, std::vector<std::string>{"x"});
  EXPECT_EQ(in.author_harness, "codex");
  EXPECT_FALSE(in.author_harness_none);
  EXPECT_EQ(in.events_path, paths::events_path(dir));
  EXPECT_EQ(in.repo(), "");  // no checkout, no origin
}

TEST(ReviewInputs, ManifestAuthorAndTheCarriedSession) {
  struct Author {
    std::string manifest;
    std::optional<std::string> author;
  };
  // A null or missing session gives no author. In the middle row the empty value in the front
  // matter is passed over and a later line outside the fences is used, the same scanning rule the
  // manifest test shows.
  const Author authors[] = {
      {"---\nharness_session_id: null\n---\n", std::nullopt},
      {"---\nharness_session_id: \"\"\n---\nharness_session_id: ses-2\n", "ses-2"},
      {"---\njiv_id: x\n---\n", std::nullopt},
  };
  int n = 0;
  for (const auto& a : authors) {
    fs::path dir = tree() / ("author" + std::to_string(n++));
    write_file(dir / ".jiv" / "target-state.md", a.manifest);
    EXPECT_EQ(review_inputs::resolve_manifest_author(dir), a.author) << a.manifest;
  }
  EXPECT_FALSE(review_inputs::resolve_manifest_author(tree() / "no-manifest"));

  // One journal holds both shapes of a coverage row, nested under `data` and flat, mixed with
  // lines that must not count: broken text, another event type, a PR number given as a string and
  // a number beyond the signed range.
  const std::string journal =
      R"({"type":"review_coverage","data":{"pr":12,"author_session_id":"s1"}})" "\n"
      R"({"type":"review_coverage","data":{"pr":12}})" "\r\n"
      "not json\n"
      R"({"type":"review_coverage","data":{"pr":13,"author_session_id":"s3"}})" "\n"
      R"({"type":"review_coverage","data":{"pr":"12","author_session_id":"s-string"}})" "\n"
      R"({"type":"review_coverage","pr":14,"author_session_id":"flat"})" "\n"
      R"({"type":"review_coverage","data":{"pr":18446744073709551615,"author_session_id":"huge"}})" "\n"
      R"({"type":"other","data":{"pr":12,"author_session_id":"s-other"}})";
  // The newest row for PR 12 names no author session, so the search goes on to the older one and
  // finds `s1`. The string "12" and the row of another type are both passed over.
  EXPECT_EQ(review_inputs::carry_author_session_forward(journal, 12), "s1");
  EXPECT_EQ(review_inputs::carry_author_session_forward(journal, 13), "s3");
  EXPECT_EQ(review_inputs::carry_author_session_forward(journal, 14), "flat");
  // The huge number in the journal is the largest unsigned 64-bit value, which would turn into -1
  // if it were forced into a signed one. Asking for -1 must therefore find nothing.
  EXPECT_EQ(review_inputs::carry_author_session_forward(journal, -1), std::nullopt);
  EXPECT_EQ(review_inputs::carry_author_session_forward(journal, 99), std::nullopt);
}

// ---- watch parks ----

TEST(WatchLease, DurationsHarnessesAndTargets) {
  using namespace watch_lease;
  const std::int64_t now = 1'000'000;
  struct Duration {
    std::optional<std::string> timeout;
    std::int64_t window, expiry_after;
  };
  // The timeout is held between 5 minutes and 2 hours, and the lease window is always that plus
  // 720,000 ms. So `15m` gives 900,000 and 1,620,000, while `3h` is cut to 7,200,000 and gives
  // 7,920,000. `90` and `30s` both land on the lower limit. Missing, zero, negative and unreadable
  // values, among them `15ms`, fall back to 15 minutes and not to the limit.
  const Duration durations[] = {
      {"15m", 1'620'000, 900'000},     {"1h", 4'320'000, 3'600'000},    {"3h", 7'920'000, 7'200'000},
      {"90", 1'020'000, 300'000},      {"30s", 1'020'000, 300'000},     {" 20m ", 1'920'000, 1'200'000},
      {std::nullopt, 1'620'000, 900'000}, {"", 1'620'000, 900'000},   {"0", 1'620'000, 900'000},
      {"-5m", 1'620'000, 900'000},     {"abc", 1'620'000, 900'000},     {"15ms", 1'620'000, 900'000},
  };
  for (const auto& d : durations) {
    EXPECT_EQ(watch_window_ms(d.timeout), d.window) << d.timeout.value_or("(none)");
    EXPECT_EQ(watch_expiry_ms(d.timeout, now), now + d.expiry_after) << d.timeout.value_or("(none)");
  }
  // Adding an hour to a time this close to the top would overflow, so the expiry stays at the
  // highest value instead of wrapping to a negative one that would look long past.
  EXPECT_EQ(watch_expiry_ms("1h", INT64_MAX - 5), INT64_MAX);

  // The listed harnesses may idle, and a true second argument takes that away from each of them.
  // Names are matched exactly: `Claude` with a capital, an unknown name, the empty one and a
  // missing one are all refused.
  for (const char* h : {"claude", "codex", "gemini", "agy", "opencode", "pi"}) {
    EXPECT_TRUE(harness_can_idle(std::string(h), false)) << h;
    EXPECT_FALSE(harness_can_idle(std::string(h), true)) << h;
  }
  for (const char* h : {"Claude", "grok", ""}) EXPECT_FALSE(harness_can_idle(std::string(h), false)) << h;
  EXPECT_FALSE(harness_can_idle(std::nullopt, false));

  using Target = std::pair<std::string, std::optional<std::int64_t>>;
  // The PR number may have blanks around it or a plus sign. Zero, negative and unreadable numbers
  // drop only the number and keep the blocker, while an unknown blocker, here `CI` in capitals,
  // becomes `unknown`.
  EXPECT_EQ(watch_target("ci", std::string(" 42 ")), (Target{"ci", 42}));
  EXPECT_EQ(watch_target("merge_slot", std::string("+7")), (Target{"merge_slot", 7}));
  for (const char* pr : {"0", "-3", "x", ""}) EXPECT_EQ(watch_target("local", std::string(pr)), (Target{"local", std::nullopt}));
  EXPECT_EQ(watch_target("CI", std::nullopt), (Target{"unknown", std::nullopt}));

  // For codex the manifest's thread id is the address to wake. When it is empty, missing or null
  // in any case of letters, the session id passed in is used. Other harnesses get none, even when
  // a thread id stands in the manifest.
  EXPECT_EQ(codex_watch_target(std::string("codex"), "---\ncodex_thread_id: th-1\n---\n", "S"), "th-1");
  for (const char* m : {"---\ncodex_thread_id: NULL\n---\n", "---\ncodex_thread_id: \"\"\n---\n", "---\n---\n"})
    EXPECT_EQ(codex_watch_target(std::string("codex"), m, "S"), "S") << m;
  EXPECT_FALSE(codex_watch_target(std::string("claude"), "---\ncodex_thread_id: th-1\n---\n", "S"));

  // A claim is usable only with both its key and its holder; a key alone gives nothing, since a
  // renewal has to show who holds it.
  EXPECT_FALSE(claim_pair("---\ntarget_claim_key: node:n-1\n---\n"));
  auto pair = claim_pair("---\ntarget_claim_key: node:n-1\ntarget_claim_holder: h\n---\n");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->key, "node:n-1");
  EXPECT_EQ(pair->holder, "h");
}

TEST(WatchLease, RefusalTexts) {
  using namespace watch_lease;
  // The hint is cut from its first words on, along with the blanks before it. A text without the
  // hint comes back unchanged, including its trailing blanks.
  EXPECT_EQ(without_arm_hint("PR #4 is pending.   Arm a harness-tracked watcher with a hard timeout"), "PR #4 is pending.");
  EXPECT_EQ(without_arm_hint("no hint here  "), "no hint here  ");
  EXPECT_TRUE(refusal_is_permanent("watching ignored: this session's watch lease is dead: the node claim is gone"));
  // Permanent refusals are recognised by their wording alone: a dead lease and a claim that was
  // never recorded. A failed renewal is not one of them, because a later attempt may succeed.
  // Changing the sentences in one place therefore means changing the recogniser too.
  EXPECT_TRUE(refusal_is_permanent(
      "watching ignored: this session recorded no node claim at init, so no watch lease can ever renew, and arming "
      "another watcher will not change that. Get the claim back with `jiv do target start <node>` from inside this "
      "worktree, then resume; or hand the PR to a session that holds the claim."));
  EXPECT_FALSE(refusal_is_permanent("watching ignored: watch lease could not be renewed"));
  nlohmann::ordered_json extras = {{"watch_refusal", "old"}};
  // Attaching nothing must not erase a refusal already there, while a new one replaces it.
  attach_watch_refusal(extras, std::nullopt);
  EXPECT_EQ(extras["watch_refusal"], "old");
  attach_watch_refusal(extras, std::string("contended"));
  EXPECT_EQ(extras["watch_refusal"], "contended");
}

TEST(WatchLease, DeclineCausesFromTheClaimStore) {
  using namespace watch_lease;
  using K = DeclineCause::Kind;
  const ClaimPair mine{"node:decline-mine", "holder-a"};
  // No cause is given where there was nothing to decline: no claim pair, no renewal attempted, or
  // a renewal that succeeded. The second argument keeps the last two apart as an empty value and a
  // true one. An error from the store is a write failure, and only a plain false leads to a look
  // at the stored claim.
  EXPECT_FALSE(declined_cause(std::nullopt, Result<bool, std::string>(false)));
  EXPECT_FALSE(declined_cause(mine, std::nullopt));
  EXPECT_FALSE(declined_cause(mine, Result<bool, std::string>(true)));
  EXPECT_EQ(declined_cause(mine, Result<bool, std::string>(tl::make_unexpected(std::string("disk full"))))->kind,
            K::write_failed);
  // Nothing stored under the key.
  EXPECT_EQ(declined_cause(ClaimPair{"node:decline-none", "holder-a"}, Result<bool, std::string>(false))->kind,
            K::gone);

  claims::AcquireOpts opts;
  opts.ttl_ms = 600'000;
  ASSERT_TRUE(claim_store::acquire("node:decline-other", "holder-b", opts, nullptr));
  auto other = declined_cause(ClaimPair{"node:decline-other", "holder-a"}, Result<bool, std::string>(false));
  ASSERT_TRUE(other);
  // The stored holder is handed back too, since the refusal text names who has the claim.
  EXPECT_EQ(other->kind, K::held_by_other);
  EXPECT_EQ(other->holder, "holder-b");
  EXPECT_EQ(other->kind_text(), "held_by_other");

  // This session's own record, still live: the store declined for some other reason.
  ASSERT_TRUE(claim_store::acquire(mine.key, mine.holder, opts, nullptr));
  // The record is this session's own and has ten minutes left, so neither theft nor expiry
  // explains the refusal. What remains is contention, which the refusal table below treats as
  // passing and not permanent.
  EXPECT_EQ(declined_cause(mine, Result<bool, std::string>(false))->kind, K::contended);

  auto lapsed = claims::testing::ttl_claim("node:decline-lapsed", "holder-a");
  // The record is seeded directly with an expiry one millisecond in the past. A claim taken in the
  // ordinary way would first have to be waited out.
  lapsed.expires_at = claims::now_ms() - 1;
  ASSERT_TRUE(claims::testing::seed(*claims::claims_dir_for(std::nullopt), {lapsed}));
  EXPECT_EQ(declined_cause(ClaimPair{"node:decline-lapsed", "holder-a"}, Result<bool, std::string>(false))->kind,
            K::stale);
}

TEST(WatchLease, IdleRefusalsFirstReasonFirst) {
  using namespace watch_lease;
  using K = DeclineCause::Kind;
  const std::string remedy =
      "Arming another watcher will not change that. Get the claim back with `jiv do target start <node>` from inside "
      "this worktree, then resume; or hand the PR to a session that holds the claim.";
  const std::string dead = "watching ignored: this session's watch lease is dead: ";
  const std::string renew = "watching ignored: watch lease could not be renewed";
  struct Case {
    bool can_idle;
    std::optional<std::string> harness;
    bool child, not_async;
    std::size_t findings;
    bool pair;
    std::optional<DeclineCause> cause;
    std::string message, kind;
    bool permanent;
  };
  // The rows are ordered as the reasons are checked: the harness first, then whether the wait is
  // an asynchronous one, then the claim. The first row has something wrong at each stage and
  // reports only the harness. Three findings are named in preference to the wait class. A missing
  // claim pair outranks the stored cause `gone`, and an unknown cause is treated as a failed
  // write, with the milder wording.
  const Case cases[] = {
      {false, "claude", true, true, 2, false, std::nullopt, "watching ignored: loop-run child cannot idle", "harness",
       false},
      {false, std::nullopt, false, true, 0, false, std::nullopt,
       "watching ignored: harness unknown cannot idle and cannot wake itself. Do not arm a watcher or re-emit the tag "
       "- stop instead. claude parks on its own harness-tracked watcher; codex parks only when the jiv daemon can "
       "inject (loop_check_watch_idle routability gate).",
       "harness", false},
      {true, "claude", false, true, 0, false, std::nullopt, "watching ignored: PR is not in an async wait class",
       "not_async", false},
      {true, "claude", false, true, 3, true, std::nullopt,
       "watching ignored: 3 unaddressed findings, this is not an async wait", "not_async", false},
      {true, "claude", false, false, 0, false, DeclineCause{K::gone, {}},
       "watching ignored: this session recorded no node claim at init, so no watch lease can ever renew, and arming "
       "another watcher will not change that. Get the claim back with `jiv do target start <node>` from inside this "
       "worktree, then resume; or hand the PR to a session that holds the claim.",
       "no_claim", true},
      {true, "claude", false, false, 0, true, DeclineCause{K::gone, {}},
       dead + "the node claim lockfile is gone (released or reaped). " + remedy, "gone", true},
      {true, "claude", false, false, 0, true, DeclineCause{K::held_by_other, "H"},
       dead + "the node claim is held by H, not this session. " + remedy, "held_by_other", true},
      {true, "claude", false, false, 0, true, DeclineCause{K::stale, {}},
       dead + "the claim's holder reads dead (stale). " + remedy, "stale", true},
      {true, "claude", false, false, 0, true, DeclineCause{K::contended, {}}, renew, "contended", false},
      {true, "claude", false, false, 0, true, DeclineCause{K::write_failed, {}}, renew, "write_failed", false},
      {true, "claude", false, false, 0, true, std::nullopt, renew, "write_failed", false},
  };
  for (const auto& c : cases) {
    auto r = idle_refusal(c.can_idle, c.harness, c.child, c.not_async, c.findings, c.pair, c.cause);
    EXPECT_EQ(r.message, c.message) << c.kind;
    EXPECT_EQ(r.kind, c.kind) << c.message;
    // Whether a refusal is permanent is derived from its text, so this loop ties each sentence to
    // the recogniser. A reworded message that slipped past it would leave a session arming
    // watchers that can never work.
    EXPECT_EQ(refusal_is_permanent(r.message), c.permanent) << c.message;
  }
}

TEST(AsyncWait, WaitClassesAndReasons) {
  using namespace async_wait;
  // The base facts describe an open PR with checks still running. The other values are copies with
  // one or a few facts changed, and some are copies of copies: `slot` starts from `review`, so its
  // checks are already finished and green.
  WaitFacts ci;
  ci.number = 42;
  ci.state = "OPEN";
  ci.head = "0123456789abcdef";
  ci.ci = Ci::pending;
  ci.checks_pending = true;
  WaitFacts failing = ci;
  failing.ci = Ci::failure;
  WaitFacts review = ci;
  review.checks_pending = false;
  review.ci = Ci::success;
  review.missing_reviewers = 1;
  // A reviewer that has been nudged, or needs no nudge, may be waited for. The next value adds one
  // that has not been asked, which takes the wait away: nothing would ever arrive.
  review.nudges = {NudgeState::nudged, NudgeState::not_applicable};
  WaitFacts unasked = review;
  unasked.nudges.push_back(NudgeState::not_asked);
  WaitFacts slot = review;
  slot.missing_reviewers = 0;
  slot.reviewed = true;
  // The slot belongs to PR 17 while the facts describe PR 42, so there is something to wait for.
  // In `own_slot` the holder is 42 itself and the wait disappears.
  slot.merge_slot_holder = 17;
  WaitFacts own_slot = slot;
  own_slot.merge_slot_holder = 42;
  WaitFacts moved = slot;
  moved.base_moved = true;
  WaitFacts conflicting = ci;
  conflicting.mergeable = "CONFLICTING";
  WaitFacts merged = ci;
  merged.state = "MERGED";
  WaitFacts blocking = ci;
  blocking.unaddressed_blocking_findings = 1;
  struct Case {
    const char* name;
    // A reference to the values above, which live to the end of the test; the table must not
    // outlive them.
    const WaitFacts& pr;
    bool no_findings, shipped;
    std::optional<std::string> wait_class;
  };
  // A wait class is given only when the outside world can end the wait. Failed checks, open or
  // blocking findings, a conflict, a merged PR, an unpushed state and a moved base all need work
  // from the session, so they give none and the session is kept busy.
  const Case cases[] = {
      {"ci", ci, true, true, "ci"},
      {"ci-failed", failing, true, true, std::nullopt},
      {"not-shipped", ci, true, false, std::nullopt},
      {"open-findings", ci, false, true, std::nullopt},
      {"blocking", blocking, true, true, std::nullopt},
      {"conflicting", conflicting, true, true, std::nullopt},
      {"merged", merged, true, true, std::nullopt},
      {"review", review, true, true, "review"},
      {"bot-not-asked", unasked, true, true, std::nullopt},
      {"merge-slot", slot, true, true, "merge_slot"},
      {"own-slot", own_slot, true, true, std::nullopt},
      {"base-moved", moved, true, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(async_wait_class(c.pr, c.no_findings, c.shipped), c.wait_class) << c.name;

  // The hint tells the session how to wait: `--until review` for the merge slot but `--until
  // settled` for ci, followed by the tag it should answer with.
  const std::string hint = arm_watch_hint(17, "merge_slot");
  EXPECT_EQ(hint.rfind(" Arm a harness-tracked watcher with a hard timeout (e.g. background Bash `jiv do pr wait 17 "
                       "--until review --timeout=15m`",
                       0),
            0u);
  EXPECT_NE(hint.find(R"(`<watching reason="merge_slot" pr="17" timeout="15m">` and nothing else)"), std::string::npos);
  EXPECT_NE(arm_watch_hint(5, "ci").find("--until settled"), std::string::npos);
  // Appending a hint and cutting it again must give back the original sentence. This holds the
  // writer and the cutter of the hint to the same opening words.
  EXPECT_EQ(watch_lease::without_arm_hint("PR #5 is pending." + arm_watch_hint(5, "ci")), "PR #5 is pending.");

  EXPECT_EQ(merge_slot_reason(slot, true, true),
            "PR #42: merge slot held by PR #17 (frees when it merges, closes, goes red, or its lease ends)." +
                arm_watch_hint(42, "merge_slot"));
  // With a moved base the message asks for an integration first and carries no hint to wait, since
  // the slot becoming free would not make this head mergeable.
  EXPECT_EQ(merge_slot_reason(moved, true, true),
            "PR #42: the base moved past this head while PR #17 holds the merge slot - integrate the base (`jiv do pr "
            "push`), then re-check.");
  // No slot reason is given when the PR holds the slot itself, nor when the last argument is
  // false.
  EXPECT_FALSE(merge_slot_reason(own_slot, true, true));
  EXPECT_FALSE(merge_slot_reason(slot, true, false));
  // The head is shown by its first eight characters, so `0123456789abcdef` becomes `01234567`.
  EXPECT_EQ(conflicting_reason(conflicting).value_or("").rfind("PR #42 is CONFLICTING at 01234567. A conflicting", 0),
            0u);
  EXPECT_FALSE(conflicting_reason(ci));
}

TEST(LoopCheckRun, APausedLoopWaitingForTheBuildSlotLeavesAWakeRegistration) {
  // While this file exists a fire is answered with the pause message and lets the session go. The
  // file is not part of any Session directory, so it applies to all the cases here.
  const fs::path sentinel = *loops_pause::sentinel_path();
  write_file(sentinel, R"({"who":"operator","paused_at":1,"reason":"maintenance"})");
  struct Unpause {
    fs::path p;
    // Removes the pause when the test ends, also when an assertion leaves it early; otherwise
    // later tests in the same environment would find the loops still paused.
    ~Unpause() { fs::remove(p); }
  } unpause{sentinel};
  // The marker below names this test process as the waiter, because its pid is certain to be alive
  // while the fire looks. The waiting time is set one second after the process began, so that it
  // agrees with that pid.
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  struct Case {
    const char* name;
    bool waiter;
    std::string front;
    std::size_t registrations;
  };
  // A registration needs two things: a live build waiter for this checkout and a run id to wake.
  // Leaving out either gives the same pause answer but no row.
  const Case cases[] = {
      {"waiting", true, "harness: codex\n", 1},
      {"no-waiter", false, "harness: codex\n", 0},
      {"no-identity", true, "", 0},
  };
  for (const auto& c : cases) {
    Session s(std::string("build-park-") + c.name);
    s.manifest_text((std::string(c.front) + (c.name == std::string("no-identity") ? "" : "jiv_id: " + std::string(kRunId) + "\n")));
    // The marker's file name is the encoded canonical path of the checkout. Resolving links
    // matters, since the same directory reached by another path would otherwise give another name
    // and the waiter would not be found.
    const fs::path marker =
        *claims::build_waiters_dir() / (claims::encode_key(fs::canonical(s.root).string()) + ".json");
    if (c.waiter)
      write_file(marker, Json{{"pid", getpid()}, {"cargo_pid", 4242}, {"holder", "worktree:/x"},
                              {"since_ms", started + 1000}}.dump());
    auto d = decision_of(s.fire());
    EXPECT_EQ(d["decision"], "allow") << c.name;
    EXPECT_EQ(d["message"], "loops paused by operator: maintenance") << c.name;
    auto parks = s.events(s.project, "loop_check_watch_idle");
    ASSERT_EQ(parks.size(), c.registrations) << c.name;
    EXPECT_EQ(s.events(s.global, "loop_check_watch_idle").size(), c.registrations) << c.name;
    if (c.registrations) {
      auto data = parks[0]["data"];
      // The expiry depends on the clock, so it is taken out before the exact comparison and then
      // checked as a range: more than 50 minutes and at most one hour ahead. The upper check reads
      // the clock after the fire, which leaves no way for a one-hour lease to exceed it.
      const std::int64_t expires = data["expires_at_ms"].get<std::int64_t>();
      data.erase("expires_at_ms");
      EXPECT_EQ(data, Json::parse(R"({"session_id":")" + std::string(kRunId) +
                                  R"(","pr":null,"blocker":"build","reason":"build","build_cargo_pid":4242,"build_since_ms":)" +
                                  std::to_string(started + 1000) +
                                  R"(,"build_holder":"worktree:/x","harness":"codex","cwd":")" + s.root.string() +
                                  R"("})"));
      EXPECT_GT(expires, time_text::now_unix_ms() + 3'000'000);
      EXPECT_LE(expires, time_text::now_unix_ms() + 3'600'000);
    }
    fs::remove(marker);
  }
}

TEST(LoopCheckRun, AWatchingTagParksOnlyWhenTheSessionCanBeWoken) {
  constexpr const char* kParked = "watching: idling until the watcher fires; this fire read no PR state";
  constexpr const char* kTag = R"(waiting <watching reason="ci" pr="12" timeout="15m" task_id="task-9">)";
  struct Case {
    std::string name, front;
    std::map<std::string, std::optional<std::string>> env;
    bool take_claim;
    std::string message;                       // the answer's message
    std::optional<std::string> refusal;        // the fire row's watch_refusal
  };
  // Each row spoils one condition for parking. The capital in `Claude`, the loop child's variable
  // and a codex that cannot be reached are each given as the refusal. In `claim-not-held` nobody
  // took the claim, so the lease cannot be renewed and the fire goes on to read the PR; as there
  // is none, the reason reported is `not_async`, which ranks before any claim cause.
  const Case cases[] = {
      {"parked", "harness: claude\n", {}, true, kParked, std::nullopt},
      // A session that is not parked is told why with the block.
      {"claim-not-held", "harness: claude\n", {}, false, "", "not_async"},
      {"harness-case", "harness: Claude\n", {}, true, "", "harness"},
      {"loop-child", "harness: claude\n", {{"JIV_DRIVER_LIB", "/x"}}, true, "", "harness"},
      {"codex-unreachable", "harness: codex\n", {}, true, "", "codex_unroutable"},
      {"emit-failed", "harness: claude\n", {}, true, "", "emit_failed"},
      // The author harness the caller names wins over the manifest's.
      {"author-harness", "harness: grok\n", {}, true, kParked, std::nullopt},
  };
  // Without a PR for the head a session that cannot park is sent back to work.
  const std::string no_pr = "no open/merged PR for HEAD (pr_state=none).";
  for (const auto& c : cases) {
    Session s("watch-" + c.name);
    for (const auto& [k, v] : c.env) s.env[k] = v;
    const fs::path fake = s.base / "fake-gh";
    // The fake gh answers the PR view with exit 1 and the words gh uses when a branch has no pull
    // request. That is a clear answer of no PR and not a failed read, which would be answered
    // differently.
    write_file(fake / "gh" / (std::string(kViewKey) + ".err"), "no pull requests found for branch \"x\"\n");
    write_file(fake / "gh" / (std::string(kViewKey) + ".exit"), "1");
    s.env["JIV_LOOPCHECK_GH_BIN"] = jiv::testing::fake_bin("gh").string();
    s.env["JIV_FAKE_DIR"] = fake.string();
    const std::string key = "node:watch-" + c.name, holder = "holder-" + c.name;
    if (c.take_claim) {
      claims::AcquireOpts opts;
      // The claim starts with one minute only. The check at the end of the loop finds far more
      // time on it, which can come only from the renewal made by the fire.
      opts.ttl_ms = 60'000;
      auto got = claim_store::acquire(key, holder, opts, nullptr);
      ASSERT_TRUE(got) << got.error();
    }
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\n" + c.front + "target_claim_key: " + key +
                    "\ntarget_claim_holder: " + holder + "\n");
    std::vector<std::string> extra = {"--hook-input-stdin"};
    if (c.name == "author-harness") extra.insert(extra.end(), {"--author-harness", "claude"});
    fs::path global = s.global;
    if (c.name == "emit-failed") {
      // A regular file stands where the directory of the global journal would be, so the park row
      // cannot be written there. The flag is passed a second time and replaces the path set by
      // `fire`.
      write_file(s.base / "journals" / "blocked", "");
      global = s.base / "journals" / "blocked" / "global.jsonl";
      extra.insert(extra.end(), {"--global-events", global.string()});
    }
    auto d = decision_of(s.fire(extra, Json{{"last_assistant_message", kTag}}.dump()));
    const bool parked = c.message == kParked;
    EXPECT_EQ(d["decision"], parked ? "allow" : "block") << c.name;
    if (parked) {
      EXPECT_EQ(d["message"], c.message) << c.name;
    } else {
      EXPECT_NE(d["message"].get<std::string>().find(no_pr), std::string::npos) << c.name << d["message"];
    }
    auto idle = s.events(s.project, "loop_check_watch_idle");
    auto rows = s.events(s.project, "loop_check");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const auto& row = rows[0]["data"];
    // A refused tag is recorded as no intent, so the row does not claim that the session was
    // waiting.
    EXPECT_EQ(row["intent"], parked ? "watching" : "none") << c.name;
    if (c.message == kParked) {
      ASSERT_EQ(idle.size(), 1u);
      Json want = Json::parse(R"({"session_id":")" + std::string(kRunId) +
                              R"(","pr":12,"blocker":"ci","task_id":"task-9","expires_at_ms":0,)"
                              R"("declared_timeout":"15m","reason":"ci","lease_ms":1620000,"harness":"claude","cwd":")" +
                              s.root.string() + R"(","codex_thread_id":null})");
      // The expiry is copied from the actual row to allow a whole comparison, then checked alone
      // on the next line. For `15m` it lies 900,000 ms ahead and the test asks for more than
      // 800,000, which leaves 100 seconds for a slow run. The `lease_ms` of 1,620,000 is the
      // longer window for the same timeout.
      want["expires_at_ms"] = idle[0]["data"]["expires_at_ms"];
      EXPECT_EQ(idle[0]["data"], want);
      EXPECT_GT(idle[0]["data"]["expires_at_ms"].get<std::int64_t>(), time_text::now_unix_ms() + 800'000);
      EXPECT_EQ(s.events(s.global, "loop_check_watch_idle").size(), 1u);
      EXPECT_EQ(row["decision"], "allow");
      EXPECT_FALSE(row.contains("watch_refusal"));
      // The lease was renewed for the whole watch window.
      auto [state, record] = claims::status(key, std::nullopt);
      ASSERT_TRUE(record) << claims::state_name(state);
      // The window is 27 minutes and the check asks for more than 25, so it passes on a slow
      // machine but not with the original one minute claim.
      EXPECT_GT(record->expires_at.value_or(0), time_text::now_unix_ms() + 1'500'000);
    } else {
      // The case with the broken global journal is left out, because its project journal may
      // already hold the row when the other write fails. A row there does not mean the session was
      // parked.
      if (c.name != "emit-failed") {
        EXPECT_TRUE(idle.empty()) << c.name;
      }
      if (c.refusal) {
        EXPECT_EQ(row["watch_refusal"], *c.refusal) << c.name;
      } else {
        EXPECT_FALSE(row.contains("watch_refusal")) << c.name;
      }
    }
  }
}

TEST(Budget, CapsAndTheLedger) {
  const std::int64_t now = 1'800'000'000'000;
  auto at = [](std::int64_t ms) {
    return std::string(jiv::time_text::rfc3339_ms(jiv::time_text::Clock::time_point(std::chrono::milliseconds(ms))));
  };
  fs::path ledger = tree() / "ledger.json";
  // Entries match by either id, and their costs are added: 2.0 under `jiv_id` and 3 under
  // `session_id` make 5.0. A cost written as a string and an entry that is no object are passed
  // over. A missing ledger counts as no cost.
  write_file(ledger, R"([{"jiv_id":"J","cost_usd":2.0},{"session_id":"J","cost_usd":3},{"jiv_id":"J","cost_usd":"2.0"},7])");
  EXPECT_EQ(settings::session_cost_from_ledger(ledger, "J"), 5.0);
  EXPECT_EQ(settings::session_cost_from_ledger(tree() / "none.json", "J"), 0.0);
  struct Case {
    std::string front;
    budget::Verdict::Kind kind;
    std::uint64_t elapsed;
  };
  using K = budget::Verdict::Kind;
  // Elapsed time counts in whole minutes, so 59 minutes and 59.9 seconds is still within a cap of
  // 60. Reaching a cap is enough: 5.0 spent against 5.0 ends the run. A wall clock cap of 0 is
  // spent at once, even with a start in the future, and an unreadable one counts as spent too,
  // ahead of the bad cost cap beside it. A cost cap of 0 with nothing spent is within.
  const Case cases[] = {
      {"budget_wall_clock_cap_minutes: 60\ncreated_at: " + at(now - 61 * 60000) + "\n", K::wall_clock, 61},
      {"budget_wall_clock_cap_minutes: 60\ncreated_at: " + at(now - 59 * 60000 - 59900) + "\n", K::within, 0},
      {"budget_wall_clock_cap_minutes: 0\ncreated_at: " + at(now + 3600000) + "\n", K::wall_clock, 0},
      {"budget_wall_clock_cap_minutes: -5\nbudget_cost_cap_usd: x\n", K::wall_clock, 0},
      {"jiv_id: J\nbudget_cost_cap_usd: 5.0\n", K::cost, 0},
      {"jiv_id: J\nbudget_cost_cap_usd: 5.5\n", K::within, 0},
      {"budget_cost_cap_usd: 0\n", K::within, 0},
  };
  for (const auto& c : cases) {
    auto m = settings::parse_manifest("---\n" + c.front + "---\n");
    ASSERT_TRUE(m);
    auto v = budget::check_budget(*m, {}, now, ledger);
    EXPECT_EQ(v.kind, c.kind) << c.front;
    EXPECT_EQ(v.elapsed_minutes, c.elapsed) << c.front;
  }
  Session s;
  // The same rule through the program: a start years ago against a cap of one minute. The
  // termination row names the axis and the cap, and the run log records an abort.
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\nbudget_wall_clock_cap_minutes: 1\ncreated_at: 2020-01-01T00:00:00Z\n");
  auto d = decision_of(s.fire());
  EXPECT_EQ(d["termination_reason"], "Budget");
  EXPECT_EQ(d["message"], "budget exceeded (axis=wall_clock)");
  auto ends = s.events(s.project, "termination");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["data"]["axis"], "wall_clock");
  EXPECT_EQ(ends[0]["data"]["cap"], 1);
  EXPECT_NE(read_file(s.run_log()).find("\"event\":\"abort\""), std::string::npos);
}

TEST(SessionBinding, ManifestFallbackAndCwdMatching) {
  Session s;
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\nharness: claude\nharness_session_id: AbC\nowner_cwd: " +
                  s.root.string() + "\n");
  // Without the asked session the gate is not consulted at all.
  EXPECT_EQ(decision_of(s.fire({"--harness", "claude"}))["decision"], "block");
  // The manifest says `AbC` and the request `abc`; they match, so the session id is compared
  // without regard to case. The fire goes on as usual and leaves an additional row whose decision
  // is `owner`.
  auto own = decision_of(s.fire({"--harness", "claude", "--harness-session", "abc"}));
  EXPECT_EQ(own["decision"], "block");
  auto owners = s.events(s.project, "loop_check");
  EXPECT_EQ(std::count_if(owners.begin(), owners.end(), [](const Json& e) { return e["data"]["decision"] == "owner"; }),
            1);
  // Another session is turned away with the decision `refuse` and still exits 0. This answer has
  // members of its own: the asked and the bound session, and the reason given twice under two
  // names. It carries no fire count.
  auto other = s.fire({"--harness", "claude", "--harness-session", "zzz"});
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.out, "{\"decision\":\"refuse\",\"termination_reason\":null,\"message\":\"wrong session: manifest bound "
                       "to claude/AbC, asked claude/zzz\",\"asked_session\":\"zzz\",\"bound_session\":\"AbC\",\"reason\":"
                       "\"wrong session: manifest bound to claude/AbC, asked claude/zzz\"}\n");
  // Without owner_cwd the owner is the manifest's own directory, not the checkout.
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\nharness: claude\nharness_session_id: AbC\n");
  // The session id is the right one here. What fails is the directory: the manifest lies in
  // `.jiv`, and that is not the checkout the fire names.
  EXPECT_EQ(decision_of(s.fire({"--harness", "claude", "--harness-session", "AbC"}))["decision"], "refuse");
  // Doubled and trailing slashes do not matter. Paths with `..` are the same only if the
  // directories exist and can be resolved; for a missing path the two spellings stay different, as
  // the next check shows.
  EXPECT_TRUE(session_binding::cwd_matches("/a/b/", "/a//b"));
  EXPECT_FALSE(session_binding::cwd_matches("/nonexistent/x/../b", "/nonexistent/b"));
  fs::create_directories(tree() / "x" / "b");
  EXPECT_TRUE(session_binding::cwd_matches(tree() / "x" / "b" / ".." / "b", tree() / "x" / "b"));
}

// Appends one event through the store. All events carry the same time stamp, so their order is the
// order of the calls. A failed assertion leaves only this helper and not the test that called it.
void journal_event(const fs::path& journal, const std::string& type, const Json& data) {
  Json ev = {{"ts", "2026-01-05T09:30:00.000Z"}, {"type", type}, {"source", "test"}, {"data", data}};
  ASSERT_TRUE(event_store::append_envelope(journal, ev.dump()));
}

TEST(QuestionHolds, UnrecordedThenHeldThenParked) {
  fs::path project = tree() / "q" / "project.jsonl", global = tree() / "q" / "global.jsonl";
  fs::create_directories(project.parent_path());
  std::vector<std::pair<std::string, Json>> emitted;
  // The gate reports through this callback, and the test just collects what it gets. Nothing
  // reaches the journals by itself, so the test has to append the `loop_check` rows that a real
  // fire would have left for the next one.
  auto sink = [&](std::string_view type, const nlohmann::ordered_json& d) {
    emitted.emplace_back(std::string(type), Json::parse(d.dump()));
  };
  auto gate = [&] { return holds::question_gates(project, global, tree() / "q", "S", "wx-1f2e", sink); };
  EXPECT_EQ(gate().kind, holds::QuestionGate::Kind::Pass);

  // An answer in hand with no decision record blocks; white space is no answer.
  journal_event(project, "operator_question", {{"question_id", "q1"}, {"session_id", "S"}, {"question", "Ship?"}});
  // The same question is put into both journals, as a real fire writes it. It must be counted
  // once, which the single id in the `unrecorded` list shows.
  journal_event(global, "operator_question", {{"question_id", "q1"}, {"session_id", "S"}, {"question", "Ship?"}});
  journal_event(project, "operator_question", {{"question_id", "q0"}, {"session_id", "S"}, {"question", "Blank?"}});
  journal_event(project, "operator_question_closed", {{"question_id", "q0"}, {"answer", "  "}});
  journal_event(project, "operator_question_closed", {{"question_id", "q1"}, {"answer", "yes"}});
  // Question q1 is closed with an answer but has no decision record, so it blocks. Question q0 was
  // closed with blanks only and is not listed. Once the decision row for q1 is appended the gate
  // passes again.
  auto unrecorded = gate();
  EXPECT_EQ(unrecorded.kind, holds::QuestionGate::Kind::Block);
  EXPECT_EQ(unrecorded.message.rfind("a decided question has no decision record (q1 'Ship?'); record it with `jiv "
                                     "backlog decide <node> \"...\" --question-id <id>`",
                                     0),
            0u)
      << unrecorded.message;
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["unrecorded"], Json::array({"q1"}));
  journal_event(project, "operator_decision", {{"question_id", "q1"}});
  EXPECT_EQ(gate().kind, holds::QuestionGate::Kind::Pass);

  // Open questions blocking the node: a new one blocks once, then the session parks.
  journal_event(project, "operator_question",
                {{"question_id", "q-b"}, {"session_id", "T"}, {"question", "Which?\nmore"}, {"blocks", {"wx-1f2e"}}});
  // Two ways for a question to hold the session: q-b was asked by someone else but blocks this
  // node, and q-a was asked by this session although it blocks another node. The third, q-c,
  // blocks nothing and holds nobody, even though this session asked it.
  journal_event(project, "operator_question", {{"question_id", "q-a"}, {"session_id", "S"}, {"question", "Pick"},
                                               {"blocks", {"other"}}, {"options", {"x", "y"}}});
  journal_event(project, "operator_question", {{"question_id", "q-c"}, {"session_id", "S"}, {"question", "none"},
                                               {"blocks", Json::array()}});
  // The earlier fire was held on q-a alone. Since q-b is new compared with that row, the session
  // is blocked once more instead of being parked.
  journal_event(project, "loop_check", {{"session_id", "S"}, {"gate", "held_on_question"}, {"held", {"q-a"}}});
  emitted.clear();
  auto held = gate();
  EXPECT_EQ(held.kind, holds::QuestionGate::Kind::Block);
  EXPECT_EQ(held.message, "held on open question q-a: 'Pick'; answer it with `jiv backlog decide <node> \"<ruling>\" "
                          "--question-id q-a` or close the question to move on");
  ASSERT_EQ(emitted.size(), 1u);
  // The ids are listed in order and not by time, so q-a comes first although q-b was asked
  // earlier, and the message names q-a.
  EXPECT_EQ(emitted[0].second["held"], Json::array({"q-a", "q-b"}));
  // Now the last fire was held on exactly the same two questions. Nothing is new, so the gate
  // changes from Block to Hold and ends the run with `HeldOnQuestion`; repeating the block would
  // only keep the session busy while it waits for a person.
  journal_event(project, "loop_check", {{"session_id", "S"}, {"gate", "held_on_question"}, {"held", {"q-a", "q-b"}}});
  emitted.clear();
  auto parked = gate();
  EXPECT_EQ(parked.kind, holds::QuestionGate::Kind::Hold);
  EXPECT_EQ(parked.message, "still held on open question q-a: 'Pick' options: x | y;. answer it with `jiv backlog "
                            "decide <node> \"<ruling>\" --question-id q-a`");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "termination");
  EXPECT_EQ(emitted[0].second["reason"], "HeldOnQuestion");
}

// ---- the lead ladder ----

TEST(LeadRun, SetupGates) {
  Session s;
  // A lead has its own manifest path, set before the first fire. The cancel file at the end of the
  // test lies beside it and shares its stem.
  s.manifest = s.root / ".jiv" / "leads" / "lead.md";
  auto missing = s.fire({"--driver", "lead"});
  EXPECT_EQ(missing.exit_code, 0);
  // The lead's answer has a shape of its own: it names the driver, gives the same text as reason
  // and message, and counts actionable items. It has no fingerprint.
  EXPECT_EQ(missing.out,
            "{\"driver\":\"lead\",\"decision\":\"allow\",\"termination_reason\":null,\"reason\":\"no lead manifest; "
            "allowing exit\",\"message\":\"no lead manifest; allowing exit\",\"actionable\":0,\"fires\":0}\n");

  // A stand-in of the front end's escalation verb, logging its words.
  fs::path jiv = tree() / "bin" / "jiv";
  write_file(jiv, "#!/bin/sh\necho \"$@\" >> " + (tree() / "jiv-argv").string() + "\necho 'lead: L0'\n");
  ::chmod(jiv.c_str(), 0755);
  // With a ceiling of one iteration the very first fire reaches it, and the lead is stopped before
  // the board is read.
  write_file(s.manifest, "---\njiv_id: L1\nscope: a,b\nbudget_max_iterations: 1\n---\n");
  auto budget = decision_of(s.fire({"--driver", "lead", "--jiv-bin", jiv.string()}));
  EXPECT_EQ(budget["termination_reason"], "Budget");
  EXPECT_EQ(budget["message"],
            "1 fires reached the manifest ceiling of 1; the board was not read; escalated to the presiding lead  L0");
  // The two blanks after `--stalled` are an empty argument: `echo` puts one blank on each side of
  // it. Dropping the empty word would shift the arguments that follow.
  EXPECT_EQ(read_file(tree() / "jiv-argv"), "agents org escalate --stalled  --reason Budget a,b\n");
  EXPECT_EQ(read_file(s.run_log()), "");

  // A fresh `created_at` gives the lead a readable term, so the fire gets as far as the board. The
  // next manifest leaves it out and is stopped at the term instead.
  write_file(s.manifest, "---\njiv_id: L2\nscope: s\ncreated_at: " + time_text::now_rfc3339_ms() + "\n---\n");
  // The board is read for real: a scope with no project map to compile over is a
  // queue the board could not read, so the lead keeps working rather than stop
  // on a board it has not seen whole.
  auto board = decision_of(s.fire({"--driver", "lead"}));
  EXPECT_EQ(board["decision"], "block") << board.dump();
  EXPECT_EQ(board["termination_reason"], nullptr) << board.dump();
  EXPECT_EQ(board["message"], "board quiet but some sources are unreadable; blocking completion");

  // A lead armed without a created_at has a term that cannot be read.
  write_file(s.manifest, "---\njiv_id: L3\nscope: s\n---\n");
  auto undated = decision_of(s.fire({"--driver", "lead"}));
  EXPECT_EQ(undated["decision"], "block");
  EXPECT_EQ(undated["message"],
            "lead term unreadable (span:96h): manifest carries no readable created_at. Hand off: jiv agents spawn "
            "--promote s --hand-off. Or extend with a written reason: jiv agents org term <spec> --reason \"...\".");

  // The manifest without a date is still in place, so this also shows that the cancel file is
  // judged before the unreadable term. The file is empty, hence no author is recorded.
  write_file(s.root / ".jiv" / "leads" / "lead.cancelled", "");
  auto cancel = decision_of(s.fire({"--driver", "lead"}));
  EXPECT_EQ(cancel["termination_reason"], "Interrupted");
  EXPECT_EQ(cancel["message"], "cancel sentinel present (no author recorded)");
}

}  // namespace
}  // namespace jiv::loopcheck

namespace jiv::loopcheck::settings {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The two answers to whether an opt-out is in force, passed into the parser in place of a look at
// the claim store. The tests can thus switch between them without storing claims.
bool no_optout(std::string_view) { return false; }
bool live_optout(std::string_view) { return true; }

// Parses without an opt-out unless told otherwise, so a setting that loosens the merge gate is
// ignored by default in these tests. The two journal paths are where the parser may report what it
// finds.
Settings parse(const std::string& text, OptoutCheck optout = no_optout) {
  return parse_settings_text(text, "config.toml", jiv::testing::tree() / "p.jsonl", jiv::testing::tree() / "g.jsonl",
                             optout);
}

TEST(SettingsFile, ReviewKeys) {
  // Many value rules in one text. Numbers and booleans in the reviewer list become text, `"+3"` is
  // read as 3, a negative line count is dropped, and ` off ` with blanks means false. An empty
  // `optional_apps` has no effect without an opt-out, which the later parse with one shows by
  // contrast.
  auto s = parse(
      "[review]\nreviewers = [\"alice\", 3, true]\nmax_rounds = \"+3\"\ncarry_interdiff_lines = \"-2\"\n"
      "github_approval_satisfies = \" off \"\noptional_apps = []\nself_review_required = false\n"
      "[review.nudge.bot1]\nwait_minutes = 0\n");
  EXPECT_EQ(s.reviewers, (std::vector<std::string>{"alice", "3", "true"}));
  EXPECT_EQ(s.max_rounds, 3);
  EXPECT_FALSE(s.carry_interdiff_lines);
  EXPECT_EQ(s.github_approval_satisfies, false);
  EXPECT_FALSE(s.optional_apps);
  EXPECT_FALSE(s.self_review_required);
  ASSERT_EQ(s.nudge_overrides.size(), 1u);
  // A waiting time of 0 is not valid. The override is marked as malformed and has no waiting time,
  // but it stays enabled, so a typing error does not silently switch the nudge off.
  EXPECT_TRUE(s.nudge_overrides[0].malformed);
  EXPECT_TRUE(s.nudge_overrides[0].enabled);
  EXPECT_FALSE(s.nudge_overrides[0].wait_minutes);
  auto live = parse("[review]\noptional_apps = []\nself_review_required = false\n", live_optout);
  ASSERT_TRUE(live.optional_apps);
  EXPECT_TRUE(live.optional_apps->empty());
  EXPECT_EQ(live.self_review_required, false);
  // One nested list spoils the whole reviewer list, which is replaced by the marker for malformed
  // reviewers. Keeping `alice` alone would hide that a reviewer had been configured and lost.
  EXPECT_EQ(parse("[review]\nreviewers = [\"alice\", [1]]\n").reviewers, (std::vector<std::string>{std::string(kMalformedReviewers)}));
  // A single string is taken as a list of one, with the slash and blank removed as for list
  // members. `done_probes` is stricter: a string there is an error, and the text describing it is
  // kept in place of the list.
  EXPECT_EQ(parse("[review]\nreviewers = \"/code-review \"\n").reviewers, (std::vector<std::string>{"code-review"}));
  EXPECT_EQ(std::get<std::string>(*parse("done_probes = \"make\"\n").done_probes), "it is a string, not an array of strings");
  EXPECT_EQ(parse("[budget.attended]\ncost_cap_usd = 5.0\n").budget.attended_cost.value, 5.0);
  // A whole number written as `30.0` is accepted for the minutes cap, which is an integer.
  EXPECT_EQ(parse("[budget.unattended]\nwall_clock_cap_minutes = 30.0\n").budget.unattended_wall_clock.value, 30u);
}

TEST(SettingsFile, AnUnjudgedFileFailsTheLoginGateClosed) {
  fs::path project = tree() / "p.jsonl", global = tree() / "g.jsonl";
  // A missing file is an ordinary state and requires no bots. A file that exists but cannot be
  // judged is the opposite case, tested next.
  EXPECT_FALSE(load_settings_file(tree() / "missing.toml", project, global, no_optout).required_bots);
  write_file(tree() / "bad.toml", std::string("[review]\nrequired_bots = [\"\xff\"]\n"));
  write_file(tree() / "broken.toml", "[review\n");
  for (const char* name : {"bad.toml", "broken.toml"}) {
    auto s = load_settings_file(tree() / name, project, global, no_optout);
    ASSERT_TRUE(s.required_bots) << name;
    // The marker takes the place of the bot and app names when the text is not UTF-8 or not valid
    // TOML. An empty list would have meant that no login is required, and a broken file would have
    // opened the gate.
    EXPECT_EQ(*s.required_bots, (std::vector<std::string>{std::string(kUnparseableSentinel)}));
    EXPECT_EQ(*s.github_apps, (std::vector<std::string>{std::string(kUnparseableSentinel)}));
  }
  // Taking away all rights does not stop the superuser from reading, so this part would fail for
  // root and is left out there.
  if (::geteuid() != 0) {
    write_file(tree() / "locked.toml", "[review]\nrequired_bots = [\"coderabbit\"]\n");
    ::chmod((tree() / "locked.toml").c_str(), 0);
    auto s = load_settings_file(tree() / "locked.toml", project, global, no_optout);
    ASSERT_TRUE(s.required_bots);
    EXPECT_EQ(*s.required_bots, (std::vector<std::string>{std::string(kUnparseableSentinel)}));
  }
  EXPECT_GE(event_store::journal_text(project, {"loop_check_settings_unparseable"}).size(), 1u);
}

TEST(SettingsFile, AnOptOutCountsOnlyOutsideEverySession) {
  struct Case {
    std::optional<claims::Identity> identity;
    bool counts;
  };
  // The opt-out counts only when the claim carries neither a session nor a harness, so an agent
  // cannot lift the gate for itself by taking the claim from inside its session.
  const Case cases[] = {
      {claims::Identity{std::nullopt, std::nullopt}, true},
      {claims::Identity{std::string("S1"), std::nullopt}, false},
      {claims::Identity{std::nullopt, std::string("codex")}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own setting name. The claims stay in the store for ten minutes, and a
    // shared name would let the first case answer for the others.
    std::string setting = "review.case" + std::to_string(n++);
    EXPECT_FALSE(live_merge_gating_optout(setting));
    claims::AcquireOpts opts;
    opts.ttl_ms = 600000;
    opts.identity = c.identity;
    auto got = claim_store::acquire("config-optout:" + setting, "operator", opts, nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(live_merge_gating_optout(setting), c.counts) << setting;
  }
}

TEST(SettingsFile, ProjectOverGlobal) {
  auto g = parse("[review]\nreviewers = [\"a\"]\nmax_rounds = 2\nrequired_bots = [\"x\"]\n[ci]\ndeclared_none = true\n");
  auto p = parse("[review]\nreviewers = []\nmax_rounds = 5\nrequired_bots = [\"y\"]\n[ci]\ndeclared_none = false\n");
  // The project wins only in part. An empty reviewer list does not remove the global one, the
  // project's 5 rounds do not displace the global 2, and a false `declared_none` does not undo a
  // global true. The required bots, however, are replaced by the project's own list.
  auto s = overlay(g, p);
  EXPECT_EQ(s.reviewers, (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.max_rounds, 2);
  EXPECT_EQ(*s.required_bots, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(s.ci_declared_none);
}

}  // namespace
}  // namespace jiv::loopcheck::settings

namespace jiv::loopcheck {
namespace {

// A session whose checkout is a git repository with one commit and whose PR is
// answered by the stand-in gh from fixture files.
struct PrSession : Session {
  fs::path fake;
  std::string head;

  explicit PrSession(const std::string& name) : Session(name), fake(base / "fake") {
    fs::create_directories(fake / "gh");
    // Sets up a repository with an origin and one empty commit, by the full path to git. The
    // session's name is the commit message, which gives sessions made within the same second
    // different commit ids; the concurrent test below depends on this to tell their rows apart.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/git", "init", "-q", "-b", "feature", root.string()},
          {"/usr/bin/git", "-C", root.string(), "remote", "add", "origin", "https://github.com/o/r.git"},
          {"/usr/bin/git", "-C", root.string(), "-c", "user.email=t@e", "-c", "user.name=t", "commit", "-q", "--allow-empty",
           "-m", name}}) {
      auto r = jiv::testing::run(argv, {});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    head = std::string(text::trim(jiv::testing::run({"/usr/bin/git", "-C", root.string(), "rev-parse", "HEAD"}, {}).out));
    // Both outside programs are replaced by fakes that share one directory for their answers and
    // their call log. The minimum gap is set to 0 so that fires in quick succession build up a
    // streak.
    env["JIV_LOOPCHECK_GH_BIN"] = jiv::testing::fake_bin("gh").string();
    env["JIV_LOOPCHECK_JIV_BIN"] = jiv::testing::fake_bin("jiv").string();
    env["JIV_FAKE_DIR"] = fake.string();
    env["JIV_LOOPCHECK_MIN_FIRE_GAP_SECS"] = "0";
    manifest_text(std::string("jiv_id: ") + kRunId + "\n");
  }

  // Stores the answer for one gh call. The key is the call's words joined by blanks, so a change
  // in the arguments the engine uses makes the fixture miss.
  void gh(const std::string& key, const std::string& out, int code = 0, const std::string& err = "") const {
    jiv::testing::gh_answer(fake, key, out, err, code);
  }

  // Lays out the answers for PR 7: the view, its reviews and the label question. The PR's head is
  // a parameter so that a test can make it differ from the local commit. Checks are separate and
  // must be added with `checks`.
  void open_pr(const std::string& pr_head, const std::string& mergeable = "MERGEABLE") const {
    gh(kViewKey, R"({"state":"OPEN","number":7,"headRefName":"feature","headRefOid":")" + pr_head +
                     R"(","mergeable":")" + mergeable + R"(","baseRefName":"main"})");
    gh("pr view 7 --json reviews", R"({"reviews":[]})");
    gh(R"(pr view 7 --json labels --jq [.labels[].name] | index("coverage-override") != null)", "false\n");
  }

  // Adds a workflow file to the checkout along with the answer for the checks, so that the
  // repository visibly has CI.
  void checks(const std::string& payload) const {
    write_file(root / ".github" / "workflows" / "ci.yml", "on: push\n");
    gh("pr checks 7 --json name,state,bucket,startedAt,workflow", payload);
  }

  // The argv of every stand-in gh call, each joined by blanks.
  std::vector<std::string> gh_calls() const {
    // The log is shared with the fake jiv, so lines of other programs are left out. The first word
    // of each call is the program itself and is skipped, which makes the results comparable with
    // the fixture keys.
    std::vector<std::string> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("program", "") != "gh") continue;
      std::string s;
      for (size_t i = 1; i < j["argv"].size(); ++i) s += (i > 1 ? " " : "") + j["argv"][i].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  // Fires with a promise as the last assistant message, passed on standard input. The switch for
  // reading it is added here, so callers name only their own extra words.
  Json promise(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "--hook-input-stdin");
    return decision_of(fire(extra, Json{{"last_assistant_message", "done <promise>"}}.dump()));
  }
};

bool starts_with(const Json& d, const std::string& prefix) {
  return d["message"].is_string() && d["message"].get<std::string>().rfind(prefix, 0) == 0;
}

// A generic delivery plan is judged by the outside evaluator before any PR is
// read: a passed verdict bound to the session's node ends the session once it
// is recorded; an evaluator that cannot answer keeps it working.
TEST(PrGates, AGenericDeliveryIsDecidedByItsRecordedVerdict) {
  const std::string verdict =
      R"({"evaluator_version":"delivery-evaluator.v1","work_order_node_id":"ab-1","attempt_id":"at-1",)"
      R"("aggregate":"passed","fact_revision":"f-1","required_requirements":[{"deliverable_id":"d1","evidence_id":"e1"}],)"
      R"("requirements":[{"deliverable_id":"d1","evidence_id":"e1","subject_kind":"probe","subject_id":"p",)"
      R"("result":"passed","producers":["ci"],"source_revisions":["r1"],"diagnostics":[]}],"diagnostics":[]})";
  struct Case {
    bool answered;
    std::string decision, message_prefix;
    bool fails = false;  ///< the evaluator exits 3 with its words on stderr
  };
  int n = 0;
  // Three evaluators: one that passes, one that has no answer for the plan and exits with 1, and
  // one that has a passing answer on disk but exits with 3. The last shows that the exit status is
  // judged first; a verdict from a failed run is not used.
  for (const Case& c : {Case{true, "allow", "generic delivery passed via jiv do delivery evaluate --json at f-1"},
                        Case{false, "block", "generic delivery undeterminable: delivery evaluator exited Some(1): jiv "
                                             "(stand-in): no delivery answer for "},
                        Case{true, "block", "generic delivery undeterminable: delivery evaluator exited Some(3): no front end",
                             true}}) {
    SCOPED_TRACE(c.message_prefix);
    PrSession s("delivery-" + std::to_string(n++));
    if (c.fails) {
      s.env["FAKE_JIV_DELIVERY_EXIT"] = "3";
      s.env["FAKE_JIV_DELIVERY_STDERR"] = "no front end\n";
    }
    write_file(s.root / "plans" / "plan.md",
               "---\ncompletion: delivery\ncompany_work:\n  work_order: {node_id: ab-1, attempt_id: at-1}\n"
               "  deliverables:\n    - required_evidence_ids: [e1]\n---\n");
    if (c.answered)
      write_file(s.fake / "answers" / "delivery" / "plan.md",
                 R"({"version":"delivery-evaluate-response.v1","status":"evaluated","fact_revision":"f-1",)"
                 R"("evidence_revision":"ev-1","verdict":)" + verdict + R"(,"diagnostics":[]})");
    // The manifest carries both ids, and the recorded verdict is expected under the `jiv_id`. The
    // node is the same as in the plan's work order and in the verdict, which binds the verdict to
    // this session.
    s.manifest_text(std::string("jiv_id: ") + kRunId +
                    "\nsession_id: S-1\ngraph_node_id: ab-1\nplan_path: plans/plan.md\n");
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["decision"], c.decision);
    EXPECT_TRUE(starts_with(d, c.message_prefix)) << d["message"];
    const auto verdicts = s.events(s.project, "delivery_verdict_evaluated");
    // Only a passed verdict is journaled. For the two failures there must be no verdict row, while
    // the fire row is always there with its decision.
    const bool passes = c.answered && !c.fails;
    ASSERT_EQ(verdicts.size(), passes ? 1u : 0u);
    const auto fires = s.events(s.project, "loop_check");
    ASSERT_FALSE(fires.empty());
    EXPECT_EQ(fires.back()["data"]["decision"], c.decision);
    if (!passes) continue;
    EXPECT_EQ(d["termination_reason"], "DoneDelivery");
    EXPECT_EQ(verdicts[0]["data"]["session_id"], kRunId);
    EXPECT_EQ(fires.back()["data"]["fact_revision"], "f-1");
    EXPECT_EQ(s.events(s.global, "delivery_verdict_evaluated").size(), 1u);
    // The evaluator ran in the session's directory on the plan and the project journal.
    const std::string calls = jiv::testing::read_file(s.fake / "calls.jsonl");
    EXPECT_NE(calls.find(R"("do","delivery","evaluate","--json","--plan-path",")" + (s.root / "plans" / "plan.md").string() +
                         R"(","--events",")" + s.project.string() + "\""),
              std::string::npos)
        << calls;
  }
}

// Once the fire count reaches the block cap, a delivery that cannot pass lets
// the session go with NoProgress, its termination recorded before the fire.
TEST(PrGates, ADeliveryThatCannotPassEndsAtTheBlockCap) {
  PrSession s("delivery-cap");
  // A cap of 2 lets the test reach the end with the second fire. The plan named in the manifest is
  // never written, so no fire can pass.
  s.env["CLAUDE_CODE_STOP_HOOK_BLOCK_CAP"] = "2";
  s.manifest_text(std::string("jiv_id: ") + kRunId + "\nsession_id: S-1\ngraph_node_id: ab-1\nplan_path: gone.md\n");
  const std::string why = "generic delivery undeterminable: delivery plan could not be read: No such file or directory";
  auto first = s.promise({"--author-harness", "none"});
  EXPECT_EQ(first["decision"], "block");
  EXPECT_EQ(first["message"], why);
  auto second = s.promise({"--author-harness", "none"});
  EXPECT_EQ(second["decision"], "allow");
  EXPECT_EQ(second["termination_reason"], "NoProgress");
  // The final message repeats the reason of the earlier block behind a prefix, so the cause is
  // still visible after the session has been let go.
  EXPECT_EQ(second["message"], "generic delivery made no progress: " + why);
  const auto ends = s.events(s.project, "termination");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["data"]["reason"], "NoProgress");
  const auto fires = s.events(s.project, "loop_check");
  ASSERT_EQ(fires.size(), 2u);
  EXPECT_EQ(fires[1]["data"]["intent"], "backstop");
  // The journal keeps the order of the writes: the termination, then the fire.
  const std::string text = event_store::journal_text(s.project, {"termination", "loop_check"});
  // Takes the first termination and the last fire row from the same text and compares their
  // places. This order is what a reader of the journal meets.
  EXPECT_LT(text.find("\"termination\""), text.rfind("\"loop_check\""));
}

// A green PR ends the session only when its done probes give evidence of
// running; the fire records the probe map either way.
TEST(PrGates, DoneProbesDecideAGreenPrAndTheFireRecordsTheirMap) {
  const auto green_checks = R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  struct Case {
    std::string probes;
    std::string decision;
    std::string message_prefix;
    std::string map;
  };
  // The second case adds a probe that writes to the error stream and exits with 2. Its output and
  // exit status appear in the message, and the map records `fail:2` beside the passing probe, so
  // one failure does not hide the others.
  const std::vector<Case> cases = {
      {"  - echo up\n", "allow", "PR #7 is green", R"({"echo up":"pass"})"},
      {"  - echo up\n  - echo no >&2; exit 2\n", "block",
       "done_probes failed - the shipped thing has no evidence of running: plan probe `echo no >&2; exit 2` exited 2: no",
       R"({"echo up":"pass","echo no >&2; exit 2":"fail:2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probes);
    // The index is worked out from the element's address in the vector, which gives each case its
    // own session without a counter.
    PrSession s("probes-" + std::to_string(&c - cases.data()));
    s.open_pr(s.head);
    s.checks(green_checks);
    write_file(s.root / "plan.md", "---\ndone_probes:\n" + c.probes + "---\n");
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\nplan_path: plan.md\n");
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["decision"], c.decision);
    EXPECT_TRUE(starts_with(d, c.message_prefix)) << d["message"];
    const auto rows = s.events(s.project, "loop_check");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["data"]["done_probes"], Json::parse(c.map));
  }
}

TEST(PrGates, EachPrStateGetsItsAnswer) {
  struct Case {
    std::string name;
    std::function<void(PrSession&)> setup;
    std::vector<std::string> extra;
    std::string decision;
    std::optional<std::string> reason;
    std::string message_prefix;
  };
  const auto green_checks = R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  // Each setup changes one thing against a finished PR. In the conflicting case the checks are
  // also pending, and the conflict is what gets reported, since waiting for CI would not resolve
  // it. The attestation is written as a plain journal line and names the head it covers. In the
  // bot case comments are switched off, so the engine cannot ask the bot and tells the session to
  // do it.
  const std::vector<Case> cases = {
      {"green without a lane", [&](PrSession& s) { s.open_pr(s.head); s.checks(green_checks); }, {"--author-harness", "none"},
       "allow", "DonePRGreen",
       "PR #7 is green; review not required (no review lane and the self-review floor does not apply)"},
      {"code change without attestation", [&](PrSession& s) { s.open_pr(s.head); s.checks(green_checks); }, {}, "block",
       std::nullopt, "PR #7: reviewers gate unmet at "},
      {"passing attestation", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(green_checks);
         write_file(s.project, R"({"ts":"2026-01-01T00:00:00Z","type":"review_attestation","source":"hook","data":{"reviewer":"code-review","head_sha":")" +
                                   s.head + R"(","branch":"feature","verdict":"pass"}})" "\n");
       }, {}, "allow", "DonePRGreen", "PR #7 is green and reviewed"},
      {"unpushed head", [&](PrSession& s) { s.open_pr(std::string(40, 'a')); s.checks(green_checks); },
       {"--author-harness", "none"}, "block", std::nullopt, "PR #7 head aaaaaaaa != local HEAD "},
      {"red ci", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(R"([{"name":"lint","bucket":"fail","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
       }, {"--author-harness", "none"}, "block", std::nullopt,
       "CI red on PR #7: lint failed. Read the failing log: `jiv do pr logs 7`."},
      {"pending ci", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(R"([{"name":"lint","bucket":"pending","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
       }, {"--author-harness", "none"}, "block", std::nullopt, "CI still running on PR #7. "},
      {"conflicting", [&](PrSession& s) {
         s.open_pr(s.head, "CONFLICTING");
         s.checks(R"([{"name":"lint","bucket":"pending","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
       },
       {"--author-harness", "none"}, "block", std::nullopt, "PR #7 is CONFLICTING at "},
      {"bot not yet asked", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(green_checks);
         write_file(s.root / ".jiv" / "config.toml", "[review]\nrequired_bots = [\"chatgpt-codex-connector\"]\n");
         s.gh("pr view 7 --json reviews,comments", R"({"reviews":[],"comments":[]})");
         s.gh("api repos/{owner}/{repo}/pulls/7/comments --paginate", "[][]");
         s.env["JIV_LOOPCHECK_NO_COMMENT"] = "1";
       }, {"--author-harness", "none"}, "block", std::nullopt,
       "PR #7: chatgpt-codex-connector reviews on mention, not on push, and has not been asked. Run:\n  gh pr comment 7 "
       "--body \"@codex review\"\nthen arm a watcher (nudge 1 of 3)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrSession s("gates-" + std::to_string(&c - cases.data()));
    c.setup(s);
    auto d = s.promise(c.extra);
    EXPECT_EQ(d["decision"], c.decision);
    // The expected value is made null explicitly when there is no reason, because the answer
    // always carries the member.
    EXPECT_EQ(d["termination_reason"], c.reason ? Json(*c.reason) : Json(nullptr));
    EXPECT_TRUE(starts_with(d, c.message_prefix)) << d["message"];
    // Each fire leaves its review coverage in both journals, and one fire row.
    EXPECT_EQ(s.events(s.project, "review_coverage").size(), 1u);
    EXPECT_EQ(s.events(s.global, "review_coverage").size(), 1u);
    EXPECT_EQ(s.events(s.project, "loop_check").size(), 1u);
    const auto calls = s.gh_calls();
    // Looks for a commit status call that contains the given words. The status is published
    // through gh, so the call log is the only place where it can be seen.
    auto posted = [&](const std::string& what) {
      return std::any_of(calls.begin(), calls.end(), [&](const std::string& x) {
        return x.find("statuses/") != std::string::npos && x.find(what) != std::string::npos;
      });
    };
    // When no review is required no coverage status is published. The two cases that follow do
    // need one: a failure for the unreviewed change, and a success text naming the short head for
    // the attested one.
    if (c.name == "green without a lane") {
      EXPECT_FALSE(posted("jiv/review-coverage"));
    }
    std::string all;
    for (const auto& x : calls) all += x + "\n";
    if (c.name == "code change without attestation") {
      EXPECT_TRUE(posted("state=failure")) << all;
      EXPECT_TRUE(posted("coverage read healthy")) << all;
    }
    if (c.name == "passing attestation") {
      EXPECT_TRUE(posted("covered: 1 reviewed at " + s.head.substr(0, 8))) << all;
    }
    // With commenting switched off the nudge counts as failed to post, and the event names the bot
    // that is still waiting to be asked.
    if (c.name == "bot not yet asked") {
      auto failed = s.events(s.project, "loop_check_nudge_post_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["data"]["bot"], "chatgpt-codex-connector");
    }
  }
}

TEST(PrGates, TheCoverageRowCarriesTheReadKeyForKey) {
  PrSession s("coverage-row");
  s.open_pr(s.head);
  s.checks(R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
  s.promise({"--author-harness", "none"});
  const std::string text = event_store::journal_text(s.project, {"review_coverage"});
  // The row is parsed with the ordered JSON type, because `Session::events` uses the sorted one
  // and would lose the order of the members. Only the first line is taken.
  auto row = nlohmann::ordered_json::parse(text.substr(0, text.find('\n')), nullptr, false);
  ASSERT_TRUE(row.is_object()) << text;
  const auto& d = row["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Names and order of all members are fixed here, so a new field in the coverage row has to be
  // added to this list in its proper place.
  EXPECT_EQ(keys, (std::vector<std::string>{"pr", "coverage", "verdicts", "head_sha", "review_state", "reviewed_count",
                                            "passed_count", "repo", "range_tiling", "rounds_used", "rounds_max",
                                            "rounds_exhausted", "review_posture"}))
      << d.dump();
  // The values for an unreviewed PR with no settings: no round used out of 2, and a posture of
  // self-review that comes from the default.
  EXPECT_EQ(d["coverage"], "uncovered");
  EXPECT_EQ(d["review_state"], "unreviewed");
  EXPECT_EQ(d["rounds_used"], 0);
  EXPECT_EQ(d["rounds_max"], 2);
  EXPECT_EQ(d["review_posture"]["posture"], "self_review");
  EXPECT_EQ(d["review_posture"]["source"], "default");
}

// With main one commit behind the PR's head, the head alone is the gap an
// unreviewed PR leaves, measured from its merge base.
TEST(PrGates, AnUnreviewedHeadLeavesTheGapFromItsMergeBase) {
  PrSession s("tiling-gap");
  // Remembers the first commit, which becomes both `main` and `origin/main`. The remote branch is
  // set by hand, as there is no remote to fetch from. A second commit on the feature branch then
  // puts the PR's head one ahead.
  const std::string base = s.head;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/usr/bin/git", "-C", s.root.string(), "branch", "main"},
        {"/usr/bin/git", "-C", s.root.string(), "update-ref", "refs/remotes/origin/main", base},
        {"/usr/bin/git", "-C", s.root.string(), "-c", "user.email=t@e", "-c", "user.name=t", "commit", "-q",
         "--allow-empty", "-m", "feature work"}}) {
    auto r = jiv::testing::run(argv, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The new commit has made the stored head out of date. It has to be read again before `open_pr`,
  // or the PR would appear to lag behind the checkout.
  s.head = std::string(text::trim(jiv::testing::run({"/usr/bin/git", "-C", s.root.string(), "rev-parse", "HEAD"}, {}).out));
  ASSERT_NE(s.head, base);
  s.open_pr(s.head);
  s.checks(R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
  s.promise({"--author-harness", "none"});
  auto rows = s.events(s.project, "review_coverage");
  ASSERT_EQ(rows.size(), 1u);
  const auto& tiling = rows[0]["data"]["range_tiling"];
  // The gap runs from the old commit to the new head, written in git's own range form. With no
  // review at all this one range covers everything the PR adds.
  EXPECT_EQ(tiling["gaps"], Json::array({base + ".." + s.head})) << tiling.dump();
  EXPECT_EQ(tiling["tiled"], false);
}

// A required bot that answers only with its usage-limit notice has refused to
// review: its verdict says so, the row carries the refusal, and the notice is
// journalled for the project alone.
TEST(PrGates, ABotAtItsUsageLimitRefusesTheReview) {
  PrSession s("usage-limit");
  s.open_pr(s.head);
  s.checks(R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
  write_file(s.root / ".jiv" / "config.toml", "[review]\nrequired_bots = [\"chatgpt-codex-connector\"]\n");
  // The comment's author has the `[bot]` ending and the configured name does not; they still have
  // to match. The only thing the bot said is its limit notice, which must not pass for a review.
  s.gh("pr view 7 --json reviews,comments",
       Json{{"reviews", Json::array()},
            {"comments", Json::array({Json{{"author", {{"login", "chatgpt-codex-connector[bot]"}}},
                                           {"body", "You have reached your Codex usage limits for code reviews."},
                                           {"createdAt", "2026-01-01T00:05:00Z"}}})}}
           .dump());
  s.gh("api repos/{owner}/{repo}/pulls/7/comments --paginate", "[]");
  s.env["JIV_LOOPCHECK_NO_COMMENT"] = "1";
  s.promise({"--author-harness", "none"});
  for (const auto& journal : {s.project, s.global}) {
    auto rows = s.events(journal, "review_coverage");
    ASSERT_EQ(rows.size(), 1u);
    const auto& d = rows[0]["data"];
    // Both journals get the coverage row with the refusal, while the separate event about the
    // limit is expected in the project journal alone.
    EXPECT_EQ(d["review_state"], "reviewer_refused") << d.dump();
    std::map<std::string, std::string> verdicts;
    for (const auto& v : d["verdicts"]) verdicts[v["name"].get<std::string>()] = v["verdict"].get<std::string>();
    EXPECT_EQ(verdicts["chatgpt-codex-connector"], "refused") << d.dump();
  }
  auto limited = s.events(s.project, "review_gate_bot_usage_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]["data"]["pr"], 7);
  EXPECT_EQ(limited[0]["data"]["bots"], Json::array({"chatgpt-codex-connector"}));
  EXPECT_TRUE(s.events(s.global, "review_gate_bot_usage_limited").empty());
}

// A reviews answer larger than a read may capture: on the coverage-only road
// the round count goes without it and the row is still written; where the bot
// verdicts need it, the read fails with no row and the session keeps working.
TEST(PrGates, AReviewsAnswerPastTheReadCap) {
  // The body alone is as long as the capture limit, so the whole answer is certain to be over it.
  const std::string big = R"({"reviews":[{"body":")" + std::string(bounded_run::kOutputCap, 'x') + R"("}],"comments":[]})";
  const fs::path shared = tree() / "big-reviews.json";
  write_file(shared, big);
  struct Case {
    std::string name;
    bool bots;
  };
  for (const Case& c : {Case{"coverage only", false}, Case{"bot road", true}}) {
    SCOPED_TRACE(c.name);
    PrSession s(std::string("cap-") + (c.bots ? "bots" : "plain"));
    s.open_pr(s.head);
    s.checks(R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
    const std::string key = c.bots ? "pr view 7 --json reviews,comments" : "pr view 7 --json reviews";
    // The fixture is first created with an empty output so that its other parts exist, then the
    // output file is swapped for a hard link to the large one. The large text is thus written to
    // disk only once for both cases.
    s.gh(key, "");
    fs::remove(s.fake / "gh" / (key + ".out"));
    fs::create_hard_link(shared, s.fake / "gh" / (key + ".out"));
    if (c.bots) {
      write_file(s.root / ".jiv" / "config.toml", "[review]\nrequired_bots = [\"chatgpt-codex-connector\"]\n");
      s.env["JIV_LOOPCHECK_NO_COMMENT"] = "1";
    }
    auto d = s.promise({"--author-harness", "none"});
    const auto calls = s.gh_calls();
    // The read is made exactly once in either case: an answer over the limit is not asked for
    // again within the fire.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), key), 1) << c.name;
    EXPECT_EQ(d["decision"], c.bots ? "block" : "allow");
    if (c.bots) {
      EXPECT_TRUE(starts_with(d, "gh read 'pr_reviews' failed; retrying next fire. output larger than")) << d["message"];
      EXPECT_TRUE(s.events(s.project, "review_coverage").empty());
      EXPECT_TRUE(s.events(s.global, "review_coverage").empty());
    } else {
      EXPECT_EQ(d["termination_reason"], "DonePRGreen") << d["message"];
      auto rows = s.events(s.project, "review_coverage");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["data"]["rounds_used"], 0);
    }
    auto fires = s.events(s.project, "loop_check");
    ASSERT_EQ(fires.size(), 1u);
    // Only the case that needed the answer marks the fire as a failed read, which keeps it out of
    // the streak. In the other the missing reviews cost just the round count, which stays at 0.
    EXPECT_EQ(fires[0]["data"]["fp_read_failed"], c.bots);
    fs::remove(s.fake / "gh" / (key + ".out"));
  }
  fs::remove(shared);
}

TEST(PrGates, NoPrBlocksUntilTheStreakEndsTheRun) {
  PrSession s("no-pr");
  s.gh(kViewKey, "", 1, "no pull requests found for branch \"feature\"\n");
  // Four fires block with the same fingerprint, and the fifth ends the run. The span is reported
  // as `0m`, since with the gap set to 0 the five fires happen within one minute.
  for (int fire = 1; fire <= 5; ++fire) {
    auto d = s.promise({"--author-harness", "none"});
    if (fire < 5) {
      EXPECT_EQ(d["decision"], "block") << fire;
      EXPECT_TRUE(starts_with(d, "no open/merged PR for HEAD (pr_state=none). ")) << d["message"];
    } else {
      EXPECT_EQ(d["termination_reason"], "NoProgress");
      EXPECT_EQ(d["message"], "fingerprint unchanged for 5 fires over 0m; HEAD=" + s.head.substr(0, 8) +
                                  ", PR=none, CI=none, reviewed=false");
    }
  }
  // No PR: the view and the version probe only, and no coverage row.
  EXPECT_TRUE(s.events(s.project, "review_coverage").empty());
  // Without a PR there is nothing more to ask, so the log may hold only the version probe and the
  // view. Any other call would be a read on behalf of a PR that does not exist.
  for (const auto& call : s.gh_calls()) EXPECT_TRUE(call == "--version" || call == kViewKey) << call;
}

TEST(PrGates, AFailedReadNeverCountsTowardNoProgress) {
  PrSession s("unauth");
  // Missing authentication will not mend itself by trying again, so the session is parked on the
  // first fire. The event says so with `park`, and the PR state is recorded as unknown instead of
  // none.
  s.env["FAKE_GH_UNAUTHENTICATED"] = "1";
  auto d = s.promise({"--author-harness", "none"});
  EXPECT_EQ(d["termination_reason"], "HeldOnQuestion");
  EXPECT_TRUE(starts_with(d, "gh is not authenticated: the loop's PR read 'pr_view' cannot succeed")) << d["message"];
  auto errs = s.events(s.project, "loop_check_gh_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["data"]["park"], true);
  auto rows = s.events(s.project, "loop_check");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["fp_read_failed"], true);
  EXPECT_EQ(rows[0]["data"]["pr_state"], "unknown");

  PrSession t("failing-read");
  t.gh(kViewKey, "", 1, "HTTP 502\n");
  // Six fires are one more than it takes to end a run without a PR. A failing read gives the same
  // answer each time and yet never becomes a termination, because a server error says nothing
  // about the session's progress.
  for (int fire = 1; fire <= 6; ++fire) {
    auto e = t.promise({"--author-harness", "none"});
    EXPECT_EQ(e["decision"], "block") << fire;
    EXPECT_EQ(e["message"], "gh read 'pr_view' failed; retrying next fire. HTTP 502");
  }
  EXPECT_TRUE(t.events(t.project, "termination").empty());
}

// A secondary rate-limit refusal over HTTP starts the machine's backoff in the
// shared budget ledger; a refusal without an HTTP status, or a plain failure,
// leaves the ledger alone.
TEST(PrGates, SecondaryRateLimitRefusalsBackOffTheMachine) {
  struct Case {
    std::string name, stderr_text;
    bool recorded;
  };
  // The refusal without an HTTP status is still classed as secondary in the event, but it does not
  // start the backoff. A 403 for another reason gets neither, so the status number alone is not
  // enough.
  const std::vector<Case> cases = {
      {"403", "HTTP 403: You have exceeded a secondary rate limit\n", true},
      {"429", "HTTP 429: rate limit hit, retry later\n", true},
      {"no status", "secondary rate limit\n", false},
      {"not a rate limit", "HTTP 403: Resource not accessible by integration\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrSession s("rate-" + c.name);
    s.gh(kViewKey, "", 1, c.stderr_text);
    const fs::path ledger = s.base / "locks" / "github-request-budget.json";
    auto d = s.promise({"--author-harness", "none", "--gh-budget-ledger", ledger.string()});
    EXPECT_EQ(d["decision"], "block");
    auto errs = s.events(s.project, "loop_check_gh_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["data"]["rate_limit_class"], c.recorded || c.name == "no status" ? Json("secondary") : Json(nullptr));
    ASSERT_EQ(fs::exists(ledger), c.recorded);
    if (!c.recorded) continue;
    auto l = Json::parse(jiv::testing::read_file(ledger));
    EXPECT_EQ(l["backoff_step"], 0);
    // The first refusal is step 0 and sets the pause to 60,000 ms, measured from the refusal
    // itself. As the ledger is shared, other sessions using the same file are held back as well.
    EXPECT_EQ(l["backoff_until_ms"].get<std::int64_t>() - l["last_refusal_ms"].get<std::int64_t>(), 60'000);
  }
}

TEST(PrGates, MainRedAwaitsMergeOnce) {
  PrSession s("main-red");
  s.open_pr(s.head);
  s.checks(R"([{"name":"lint","bucket":"fail","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
  // The same check, `lint`, is red on the latest finished run of main. The passing job in that run
  // is not mentioned, since only checks red in both places explain the PR's failure.
  s.gh("run list --branch main --status completed --limit 40 --json databaseId,conclusion,headSha,workflowName",
       R"([{"databaseId":11,"conclusion":"failure","headSha":"x","workflowName":"ci"}])");
  s.gh("run view 11 --json jobs", R"({"jobs":[{"name":"lint","conclusion":"failure"},{"name":"ok","conclusion":"success"}]})");
  const std::string message =
      "PR #7 complete and reviewed; awaiting merge past pre-existing main-red (same checks red on main's latest verdict "
      "per workflow: lint)";
  // Both fires give the same answer, but the termination is recorded only once. A session that is
  // started again while it waits for the merge must not look like a second ending.
  for (int fire = 1; fire <= 2; ++fire) {
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["termination_reason"], "DoneAwaitingMerge") << fire;
    EXPECT_EQ(d["message"], message);
  }
  EXPECT_EQ(s.events(s.project, "termination").size(), 1u);
}


// A ruling on the node's container holds the merge of a finished PR: red CI
// ends the run awaiting merge once, and a green PR names the ruling as the
// owner of its merge.
TEST(PrGates, ARulingHoldOwnsTheMerge) {
  const Json hold = {{"reason", "release freeze"}, {"release_when", "v2 ships"}, {"set_by", "operator"},
                     {"review_on", "2999-01-01"}};
  // The task inherits the hold from the node that contains it, so the message names `rh-epic` and
  // not `rh-task`. The hold on `rh-loose` is a list instead of an object with its reason and
  // terms, which makes it invalid for `rh-free` below it.
  jiv::graph_test::seed({Json{{"id", "rh-epic"}, {"title", "E"}, {"dispatch_hold", hold}},
                         Json{{"id", "rh-task"}, {"title", "T"}, {"contained_in", "rh-epic"}},
                         Json{{"id", "rh-free"}, {"title", "F"}, {"contained_in", "rh-loose"}},
                         Json{{"id", "rh-loose"}, {"title", "L"}, {"dispatch_hold", Json::array()}}});
  const auto red = R"([{"name":"lint","bucket":"fail","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  const auto green = R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  {
    PrSession s("ruling-red");
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\ngraph_node_id: rh-task\n");
    s.open_pr(s.head);
    s.checks(red);
    for (int fire = 1; fire <= 2; ++fire) {
      auto d = s.promise({"--author-harness", "none"});
      EXPECT_EQ(d["termination_reason"], "DoneAwaitingMerge") << fire;
      EXPECT_EQ(d["message"], "PR #7 complete; merge held by dispatch-hold:rh-epic; see jiv do pr hold-check 7");
    }
    EXPECT_EQ(s.events(s.project, "termination").size(), 1u);
  }
  {
    PrSession s("ruling-green");
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\ngraph_node_id: rh-task\n");
    s.open_pr(s.head);
    s.checks(green);
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["termination_reason"], "DonePRGreen");
    // A green PR ends as usual and only gains a last clause naming who owns the merge. The hold
    // changes the reason for ending only when the checks are red.
    EXPECT_EQ(d["message"],
              "PR #7 is green; review not required (no review lane and the self-review floor does not apply); merge "
              "owned by the ruling dispatch-hold:rh-epic");
  }
  {
    // An invalid hold is not a ruling in force: the red PR keeps working.
    PrSession s("ruling-invalid");
    s.manifest_text(std::string("jiv_id: ") + kRunId + "\ngraph_node_id: rh-free\n");
    s.open_pr(s.head);
    s.checks(red);
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["decision"], "block");
    EXPECT_TRUE(starts_with(d, "CI red on PR #7")) << d["message"];
  }
}


// The review-coverage verb through the program, with the stop hook's fixtures.
jiv::testing::ProcResult coverage_verb(const PrSession& s, std::vector<std::string> extra) {
  // Uses the session's paths and environment but names neither a manifest nor a transcript,
  // because the coverage verb judges the PR and not the session.
  std::vector<std::string> argv = {jiv::testing::bin("jiv-agents").string(), "review-coverage", "--cwd", s.root.string(),
                                   "--events", s.project.string(), "--global-events", s.global.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  jiv::testing::RunOptions o;
  o.env = s.env;
  return jiv::testing::run(argv, o);
}

TEST(ReviewCoverageVerb, ExitsByWhatTheReadsFound) {
  const auto green = R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  {
    PrSession s("verb-help");
    auto r = coverage_verb(s, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    // Fixes the length of the usage text, so any edit to it has to change this number. The help
    // must also be given without a single gh call.
    EXPECT_EQ(Json::parse(r.out)["usage"].get<std::string>().size(), 1456u);
    EXPECT_TRUE(s.gh_calls().empty());
    auto bare = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "review-coverage", "stray"}, {});
    // Exit 2 stands for wrong words. The stray argument is not what is complained about; the
    // missing `--cwd` is reported first.
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(Json::parse(bare.out)["error"], "--cwd is required");
  }
  {
    PrSession s("verb-no-pr");
    s.gh(kViewKey, "", 1, "no pull requests found for branch \"feature\"\n");
    auto r = coverage_verb(s, {"--author-harness", "none"});
    // Exit 3 tells a caller that there is no PR, which is different from a read that failed,
    // tested next with exit 4. No coverage row is written for it.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    auto d = Json::parse(r.out);
    EXPECT_EQ(d["reason"], "no PR for the selector");
    EXPECT_EQ(d["branch"], "feature");
    EXPECT_TRUE(s.events(s.project, "review_coverage").empty());
  }
  {
    PrSession s("verb-failed");
    s.open_pr(s.head);
    s.checks(green);
    // Replaces the good answer that `checks` has just stored for the same key, so the order of
    // these two lines matters.
    s.gh("pr checks 7 --json name,state,bucket,startedAt,workflow", "", 1, "HTTP 502\n");
    auto r = coverage_verb(s, {"--pr", "7", "--author-harness", "none"});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    auto d = Json::parse(r.out);
    EXPECT_EQ(d["coverage"], "unknown");
    // The remaining request allowance is printed for the caller only and is kept out of the
    // journal row. Unlike the stop hook, this verb writes a row even when the reading failed, with
    // the coverage given as unknown.
    EXPECT_TRUE(d.contains("graphql_remaining"));
    EXPECT_TRUE(d.contains("graphql_exhausted"));
    auto rows = s.events(s.project, "review_coverage");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0]["data"].contains("graphql_remaining"));
  }
  {
    // The same fixtures give the stop hook's row.
    PrSession hook("verb-same-hook"), verb("verb-same-verb");
    // Two sessions with equal fixtures, one read by the hook and one by the verb. Their commits
    // differ, so the heads are compared with their own sessions first and then removed, and the
    // rest of the two rows must be equal.
    for (PrSession* s : {&hook, &verb}) {
      s->open_pr(s->head);
      s->checks(green);
    }
    hook.promise({"--author-harness", "none"});
    auto r = coverage_verb(verb, {"--author-harness", "none"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto a = hook.events(hook.project, "review_coverage");
    auto b = verb.events(verb.project, "review_coverage");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    auto da = a[0]["data"], db = b[0]["data"];
    EXPECT_EQ(da["head_sha"], hook.head);
    EXPECT_EQ(db["head_sha"], verb.head);
    for (auto* d : {&da, &db}) d->erase("head_sha");
    EXPECT_EQ(da, db);
    EXPECT_EQ(Json::parse(r.out)["coverage"], db["coverage"]);
  }
}


TEST(PrGates, BadAnswersFailTheReadWithoutAHalfRow) {
  struct Case {
    std::string name;
    std::function<void(PrSession&)> setup;
    std::string message;
  };
  const auto green = R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])";
  // The torn page case holds one complete page followed by a cut one. The complete page is not
  // used on its own, because comments on the missing part could change the verdict. Each message
  // names the parsing step that failed, with nothing after the closing blank.
  const std::vector<Case> cases = {
      {"checks not json", [](PrSession& s) { s.open_pr(s.head); s.checks("not json"); },
       "gh read 'pr_checks_parse' failed; retrying next fire. "},
      {"torn last page", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(green);
         write_file(s.root / ".jiv" / "config.toml", "[review]\nrequired_bots = [\"chatgpt-codex-connector\"]\n");
         s.gh("pr view 7 --json reviews,comments", R"({"reviews":[],"comments":[]})");
         s.gh("api repos/{owner}/{repo}/pulls/7/comments --paginate", R"([{"id":1}][{"id":)");
       }, "gh read 'pulls_comments_parse' failed; retrying next fire. "},
      {"reviews not json", [&](PrSession& s) {
         s.open_pr(s.head);
         s.checks(green);
         write_file(s.root / ".jiv" / "config.toml", "[review]\nrequired_bots = [\"chatgpt-codex-connector\"]\n");
         s.gh("pr view 7 --json reviews,comments", "{\"reviews\":");
       }, "gh read 'pr_reviews_parse' failed; retrying next fire. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrSession s("bad-" + std::to_string(&c - cases.data()));
    c.setup(s);
    auto d = s.promise({"--author-harness", "none"});
    EXPECT_EQ(d["decision"], "block");
    EXPECT_EQ(d["message"], c.message);
    // A failed read leaves no coverage row in either journal. A row with partial figures could be
    // taken for a finished judgement later.
    EXPECT_TRUE(s.events(s.project, "review_coverage").empty());
    EXPECT_TRUE(s.events(s.global, "review_coverage").empty());
    auto rows = s.events(s.project, "loop_check");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["data"]["fp_read_failed"], true);
  }
}

TEST(PrGates, ConcurrentFiresKeepTheirOwnRows) {
  constexpr int kSessions = 8;
  std::vector<std::unique_ptr<PrSession>> sessions;
  // Eight sessions keep their own project journals but share this global one, so their writes meet
  // there at the same time.
  const fs::path shared_global = tree() / "concurrent-global.jsonl";
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<PrSession>("concurrent-" + std::to_string(i)));
    auto& s = *sessions.back();
    s.global = shared_global;
    s.open_pr(s.head);
    s.checks(R"([{"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z","workflow":"ci"}])");
  }
  std::vector<std::thread> fires;
  // Sized before the threads start, so each thread writes to its own element and the vector is
  // never moved while they run.
  std::vector<Json> answers(kSessions);
  for (int i = 0; i < kSessions; ++i)
    fires.emplace_back([&, i] { answers[i] = sessions[i]->promise({"--author-harness", "none"}); });
  for (auto& t : fires) t.join();
  std::set<std::string> global_heads;
  for (const auto& row : sessions[0]->events(shared_global, "review_coverage"))
    global_heads.insert(row["data"]["head_sha"].get<std::string>());
  // The set drops repeats, so eight distinct heads mean that no row was lost and none was
  // overwritten by another session's. The project journals are then checked to hold only their own
  // head.
  EXPECT_EQ(global_heads.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(sessions[0]->events(shared_global, "loop_check").size(), static_cast<size_t>(kSessions));
  for (int i = 0; i < kSessions; ++i) {
    const auto& s = *sessions[i];
    EXPECT_EQ(answers[i]["termination_reason"], "DonePRGreen") << i;
    auto own = s.events(s.project, "review_coverage");
    ASSERT_EQ(own.size(), 1u) << i;
    EXPECT_EQ(own[0]["data"]["head_sha"], s.head) << i;
    EXPECT_TRUE(global_heads.contains(s.head)) << i;
  }
}

}  // namespace
}  // namespace jiv::loopcheck
