/*
 * Exercises the scheduled regression eval by calling its functions and run_evals_arm directly,
 * with the history, journal, claims store and the fake jiv's directory kept under the test tree. A
 * test arranges state there (a claim, a meminfo file, knob or answer files), runs one invocation,
 * and reads the result back from the receipt, the journal, the fake's recorded calls and the
 * claim. JIV_FAKE_DIR must be set before a run whose fake calls or knobs matter, and the
 * environment and proc-root overrides last as long as their scope objects. Run-mode tests execute
 * in this process and first take the claim under its own pid. The launch test instead passes the
 * built program as self, so the tick and run mode are separate processes there.
 */
#include "evals/arm/evals_arm.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/query.h"
#include "loops/pause/loops_pause.h"
#include "os/machine/testing/proc_root.h"

namespace jiv::evals_arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// The same root goes into `--claims-root` and into the tests' direct claims calls, so both sides
// see one store.
fs::path arm_root() { return t::tree() / "claims-root"; }
fs::path arm_events() { return t::tree() / "journal" / "events.jsonl"; }
fs::path arm_history() { return t::tree() / "evals-history.jsonl"; }
// Tests point JIV_FAKE_DIR at this directory; knobs, answers and the call log are looked up
// beneath it.
fs::path arm_fake() { return t::tree() / "fake"; }

// Holds the five required options plus the claims root, so a test can append one flag and change
// one thing. Appending also overrides, because a repeated flag takes its last value.
std::vector<std::string> base_args(const std::string& jiv_bin, int schedule = 7, int stale = 3) {
  return {"--history",       arm_history().string(), "--events",     arm_events().string(),
          "--jiv-bin",       jiv_bin,                "--schedule-days", std::to_string(schedule),
          "--stale-days",    std::to_string(stale),  "--claims-root", arm_root().string()};
}

struct Ran {
  int code = 0;
  std::string out, err;
};
// The default self does not exist, so a tick that unexpectedly gets as far as launching ends in a
// spawn failure instead of starting a real process.
Ran arm_run(std::vector<std::string> args, const std::string& self = "/nonexistent/jiv-agents") {
  std::ostringstream out, err;
  const int code = run_evals_arm(args, self, out, err);
  return {code, out.str(), err.str()};
}

// The ordered Json keeps the keys as written here, so comparing this string with stdout checks key
// order and the closing newline as well as the values.
std::string refusal_line(const std::string& status, const std::string& detail) {
  return Json{{"acted", false}, {"skip_reason", status}, {"detail", detail}}.dump() + "\n";
}

// Parses the whole of stdout. Text that does not parse gives a null Json, and looking up a key on
// that temporary yields null, so the caller's comparison fails instead of throwing.
Json receipt_of(const Ran& r) {
  auto j = json_text::parse(r.out);
  return j ? *j : Json();
}

// Every event of `type` in the journal, its data objects in order.
std::vector<Json> journaled(const std::string& type) {
  std::vector<Json> data;
  event_store::EventQuery q;
  q.types = {type};
  auto rows = event_store::query_events(arm_events(), q);
  // A failed query looks the same as an empty journal to the caller, so tests that index into the
  // result check its size first.
  if (!rows) return data;
  for (const auto& row : *rows)
    if (auto env = json_text::parse(row.line)) data.push_back((*env)["data"]);
  return data;
}

// The stand-in's calls whose argv starts with "inbox notify".
std::vector<std::vector<std::string>> pages() {
  std::vector<std::vector<std::string>> out;
  // With no call log the stream fails to open, the loop does not run and the result is empty,
  // which reads as nobody paged.
  std::ifstream in(arm_fake() / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto call = json_text::parse(line);
    if (!call) continue;
    auto argv = (*call)["argv"].get<std::vector<std::string>>();
    if (argv.size() >= 2 && argv[0] == "inbox" && argv[1] == "notify") out.push_back(argv);
  }
  return out;
}

// Plenty of memory, so the launch gates pass whatever this machine has free.
struct RoomyMachine {
  // MemAvailable of 33554432 kB is 32 GB, well above the default floor of 4. The proc member is
  // initialised before this body runs, so the override is in place first and the file follows
  // before a tick reads it.
  RoomyMachine() { t::write_file(t::tree() / "proc" / "meminfo", "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n"); }
  jiv::machine::testing::ProcRootScope proc{t::tree() / "proc"};
};

// The pid decides how the holder is judged: this process's pid makes the claim live, a dead one
// makes it a leftover to clean up. The lifetime is one hour, long enough not to expire during a
// test.
claims::AcquireOpts claim_opts(std::int32_t pid) {
  claims::AcquireOpts o;
  o.ttl_ms = 3'600'000;
  o.pid = pid;
  o.root = arm_root();
  return o;
}

TEST(EvalsArmArgs, UsageErrorsExitTwoWithTheMessageAndTheUsageLine) {
  const auto ok = base_args("/bin/true");
  // Appends to a complete argument list, so the extra flag is the sole cause of the error.
  auto with = [&](std::vector<std::string> extra) {
    auto a = ok;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A lone `--history` is the last argument and so has no value. The 20-digit number overflows a
  // signed 64-bit integer and is reported as no integer, while 18446744073709551615 still fits the
  // unsigned timeout and fails its upper limit instead. A negative day count parses but is treated
  // like a missing option, as is an empty `--history=`.
  const Case cases[] = {
      {{"--history"}, "evals-arm: --history needs a value"},
      {with({"--frob"}), "evals-arm: unknown flag --frob"},
      {with({"word"}), "evals-arm: unknown flag word"},
      {with({"--frob=1"}), "evals-arm: unknown flag --frob"},
      {with({"--schedule-days", "7d"}), "evals-arm: --schedule-days needs an integer"},
      {with({"--stale-days", "99999999999999999999"}), "evals-arm: --stale-days needs an integer"},
      {with({"--run-timeout-s", "-5"}), "evals-arm: --run-timeout-s needs an integer"},
      {with({"--run-timeout-s", "18446744073709551615"}), "evals-arm: --run-timeout-s is too large"},
      {with({"--schedule-days", "-1"}),
       "evals-arm: --history, --events, --jiv-bin, --schedule-days and --stale-days are required"},
      {with({"--history="}), "evals-arm: --history, --events, --jiv-bin, --schedule-days and --stale-days are required"},
      {{"--history", "h", "--events", "e", "--jiv-bin", "j", "--schedule-days", "1"},
       "evals-arm: --history, --events, --jiv-bin, --schedule-days and --stale-days are required"},
      {with({"--run"}), "evals-arm: --run needs --started"},
  };
  for (const auto& c : cases) {
    const Ran r = arm_run(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.err, c.message +
                         "\nusage: jiv-agents evals-arm --history <jsonl> --events <jsonl> --jiv-bin <path> "
                         "--schedule-days N --stale-days N [--summary-json <json|null>] [--run --started <rfc3339>] "
                         "[--run-timeout-s S] [--claims-root DIR]\n");
    // A usage error prints no receipt, so a caller reading stdout finds nothing to mistake for a
    // skip.
    EXPECT_EQ(r.out, "") << c.message;
  }
}

TEST(EvalsArmArgs, InlineValuesRepeatsAndTheRunFlag) {
  // The second `--history` replaces the first, `--run=yes` sets the flag despite its value, a
  // leading plus is accepted for both number types, and -0 counts as 0, which is not negative.
  auto o = parse_args({"--history=h=1", "--events", "e", "--jiv-bin=j", "--schedule-days=+7", "--stale-days", "-0",
                       "--history", "h2", "--run=yes", "--started=2025-01-01T00:00:00Z", "--run-timeout-s=+10",
                       "--summary-json", "null"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->history, "h2");
  EXPECT_EQ(o->jiv_bin, "j");
  EXPECT_EQ(o->schedule_days, 7);
  EXPECT_EQ(o->stale_days, 0);
  EXPECT_TRUE(o->run);
  EXPECT_EQ(o->started, "2025-01-01T00:00:00Z");
  EXPECT_EQ(o->run_timeout_s, 10u);
  EXPECT_EQ(o->summary_json, "null");
  EXPECT_FALSE(o->claims_root);
  // Zero is a legal value for both day counts, so it must not be confused with an option that was
  // left out.
  auto d = parse_args({"--history", "h", "--events", "e", "--jiv-bin", "j", "--schedule-days", "0", "--stale-days", "0"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->run_timeout_s, 3600u);
  EXPECT_FALSE(d->run);
  // 85800 seconds is the largest accepted budget. The claim lasts 600 seconds longer than the run,
  // so at this limit its lifetime comes to 86400 seconds, one day.
  EXPECT_TRUE(parse_args({"--history=h", "--events=e", "--jiv-bin=j", "--schedule-days=1", "--stale-days=1",
                          "--run-timeout-s=85800"}));
  EXPECT_FALSE(parse_args({"--history=h", "--events=e", "--jiv-bin=j", "--schedule-days=1", "--stale-days=1",
                           "--run-timeout-s=85801"}));
}

TEST(EvalsArmSummary, AbsentNullOrBrokenMeansNeverRanAndOnlyNumbersAreAges) {
  struct Case {
    std::optional<std::string> text;
    bool never_ran;
    std::optional<double> age;
  };
  // Text that is absent, null or unparsable means the tier has not run. Valid JSON of another
  // shape does not: `[1]` gives never_ran false and no age. A never_ran that is no boolean reads
  // as false, an age given as a string is dropped, and a negative number is kept as it is.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"null", true, std::nullopt},
      {"{not json", true, std::nullopt},
      {" null ", true, std::nullopt},
      {R"({"never_ran":false,"age_days":2.5})", false, 2.5},
      {R"({"never_ran":true,"age_days":3})", true, 3.0},
      {R"({"never_ran":"yes","age_days":-4})", false, -4.0},
      {R"({"age_days":"5"})", false, std::nullopt},
      {"[1]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ArmSummary s = parse_summary(c.text);
    EXPECT_EQ(s.never_ran, c.never_ran) << c.text.value_or("<absent>");
    EXPECT_EQ(s.age_days, c.age) << c.text.value_or("<absent>");
  }
}

TEST(EvalsArmGates, PausesThenFleetFullThenMemoryAndUnknownMemoryPasses) {
  using P = loops_pause::DispatchPause;
  const P loops = P::loops_paused("paused", "loops paused by ops");
  const P stop = P::fleet_stop("all: drill", {"spawns"}, 4);
  // A fleet stop that could not be read refuses the launch too, under a status of its own.
  P unreadable;
  unreadable.kind = P::Kind::FleetStopUnavailable;
  unreadable.error = "bad breaker";
  const GateReading roomy{.ram = 16.0, .live = 0, .min_free_gb = 4.0, .max_live = 3};
  // This reading fails both the fleet and the memory gate, so the status it gets shows which comes
  // first. Three live against a maximum of three already refuses: the limit itself counts as full.
  const GateReading full{.ram = 1.0, .live = 3, .min_free_gb = 4.0, .max_live = 3};
  // Two live of three passes the fleet gate, which leaves memory as the reason for the refusal.
  const GateReading low{.ram = 2.0, .live = 2, .min_free_gb = 4.0, .max_live = 3};
  const GateReading unknown{.ram = std::nullopt, .live = 0, .min_free_gb = 4.0, .max_live = 3};
  struct Case {
    P pause;
    GateReading g;
    std::optional<std::string> status, detail;
  };
  const Case cases[] = {
      {loops, full, "loops_paused", loops.detail()},
      {stop, roomy, "fleet_stop", stop.detail()},
      {unreadable, roomy, "fleet_stop_unavailable", unreadable.detail()},
      {P::clear(), full, "fleet_full", "spawn gate refused: fleet_full"},
      {P::clear(), low, "ram", "spawn gate refused: ram 2.0GB below min 4.0GB"},
      {P::clear(), unknown, std::nullopt, std::nullopt},
      {P::clear(), roomy, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = gate_refusal(c.pause, c.g);
    EXPECT_EQ(r ? std::optional(r->status) : std::nullopt, c.status) << c.status.value_or("pass");
    EXPECT_EQ(r ? std::optional(r->detail) : std::nullopt, c.detail) << c.status.value_or("pass");
    // The prefix matches both fleet_stop and fleet_stop_unavailable. Their expected text comes
    // from the same detail() call, so equality would hold for two empty strings; this check rules
    // that out.
    if (r && r->status.find("fleet_stop") == 0) {
      EXPECT_FALSE(r->detail.empty());
    }
  }
}

TEST(EvalsArmRows, OnlyBaselineRegressionRowsAtOrAfterTheStartCount) {
  const auto started = *time_text::parse_rfc3339("2025-03-01T10:00:00Z");
  // Row 1 is stamped at the start itself and counts. A missing, null or "baseline" variant is the
  // baseline, while another name or a number is not. Row 9 holds the start instant as Unix seconds
  // and is still dropped, because the timestamp must be a string. The blank line and the broken
  // line are skipped without ending the scan, and the last row counts although no newline follows
  // it.
  const std::string history =
      R"({"tier":"regression","ts":"2025-03-01T10:00:00Z","task_id":"a","n":1})"
      "\n\n"
      R"({"tier":"regression","variant":null,"ts":"2025-03-01T11:00:00+01:00","task_id":"b","n":2})"
      "\n"
      R"({"tier":"regression","variant":"baseline","ts":"2025-03-01T10:00:01.5Z","n":3})"
      "\n"
      R"({"tier":"regression","variant":"ablation","ts":"2025-03-01T12:00:00Z","n":4})"
      "\n"
      R"({"tier":"regression","variant":7,"ts":"2025-03-01T12:00:00Z","n":5})"
      "\n"
      R"({"tier":"smoke","ts":"2025-03-01T12:00:00Z","n":6})"
      "\n"
      R"({"tier":"regression","ts":"2025-03-01T09:59:59.999Z","n":7})"
      "\n"
      R"({"tier":"regression","ts":"2025-03-01T10:30:00+01:00","n":8})"
      "\n"
      R"({"tier":"regression","ts":1740823200,"n":9})"
      "\n"
      "not json\n"
      R"({"tier":"regression","ts":"2025-03-02T00:00:00Z","n":10})";
  std::vector<int> kept;
  for (const auto& row : rows_since(history, started)) kept.push_back(row["n"].get<int>());
  // An offset is an instant: 11:00+01:00 is the start itself, 10:30+01:00 before it.
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3, 10}));
}

TEST(EvalsArmTick, ClaimStatesComeFirst) {
  const auto args = base_args(t::fake_bin("jiv").string());
  // A live holder: nothing else is read.
  ASSERT_TRUE(claims::acquire(kClaimKey, "1", claim_opts(::getpid())).acquired());
  Ran r = arm_run(args);
  // A skipped tick is a normal outcome, so the exit code stays 0 and the receipt carries the
  // reason.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"acted":false,"skip_reason":"in_flight","detail":"a scheduled run holds the claim"})"
                   "\n");
  // An unreadable claim is left for force-release.
  const fs::path dir = arm_root() / ".jiv" / "claims";
  // Replaces the claim's metadata with an array, which makes the stored claim unreadable while its
  // row stays in place.
  ASSERT_TRUE(claims::testing::store_sql(dir, "UPDATE claims SET metadata = '[1]'"));
  r = arm_run(args);
  EXPECT_EQ(receipt_of(r)["skip_reason"], "claim_corrupted");
  EXPECT_EQ(receipt_of(r)["detail"], "claim file unreadable; left for force-release");
  EXPECT_TRUE(journaled("evals_stale").empty());
}

TEST(EvalsArmTick, ADeadHolderIsJournaledAndReleasedAndTheTickGoesOn) {
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  // A pid with no process behind it makes the claim look like one left by a run that died.
  const std::int32_t dead = claims::testing::dead_pid();
  ASSERT_TRUE(claims::acquire(kClaimKey, std::to_string(dead), claim_opts(dead)).acquired());
  auto args = base_args(t::fake_bin("jiv").string());
  args.insert(args.end(), {"--summary-json", R"({"never_ran":false,"age_days":1.4})"});
  const Ran r = arm_run(args);
  // Once the dead claim is released the tick carries on to the age check: 1.4 days lies within the
  // 7-day window, so it skips as fresh. The age is printed without its fraction.
  EXPECT_EQ(r.out, R"({"acted":false,"skip_reason":"fresh","detail":"age 1d <= 7d window"})"
                   "\n");
  const auto stale = journaled("evals_stale");
  ASSERT_EQ(stale.size(), 1u);
  // Comparing the dumped text fixes the key order too. The event keeps the full age of 1.4 that
  // the receipt shortens, and it is written even though the tier itself is fresh.
  EXPECT_EQ(stale[0].dump(),
            R"({"reason":"error","detail":"scheduled run died without a receipt","age_days":1.4,"never_ran":false,"window_days":7})");
  EXPECT_EQ(claims::status(kClaimKey, arm_root()).first, claims::ClaimState::Free);
  ASSERT_EQ(pages().size(), 1u);
  EXPECT_EQ(pages()[0], (std::vector<std::string>{
                            "inbox", "notify", "jiv evals stale",
                            "error: scheduled run died without a receipt. Run: jiv doctor evals run --tier regression -y"}));
}

TEST(EvalsArmTick, StalenessDecidesWhetherAGateRefusalIsJournaled) {
  // Two gigabytes free against the default floor of four: the memory gate refuses.
  t::write_file(t::tree() / "proc" / "meminfo", "MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n");
  jiv::machine::testing::ProcRootScope proc(t::tree() / "proc");
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  struct Case {
    std::optional<std::string> summary;
    int stale_days;
    std::string status, detail;
    bool journaled;
  };
  const std::string ram = "spawn gate refused: ram 2.0GB below min 4.0GB";
  // The first two cases stop before the gates: one has no age to compare, and an age equal to the
  // window is still fresh. At 7.2 days the run is due and memory refuses it; that refusal is
  // journaled with a stale setting of 3 but not with 4. A tier that has not run is journaled even
  // with a setting of 30.
  const Case cases[] = {
      {R"({"never_ran":false})", 3, "age_unknown", "history carries no readable regression timestamp", false},
      {R"({"never_ran":false,"age_days":7.0})", 3, "fresh", "age 7d <= 7d window", false},
      {R"({"never_ran":false,"age_days":7.2})", 4, "ram", ram, false},
      {R"({"never_ran":false,"age_days":7.2})", 3, "ram", ram, true},
      {"not json", 30, "ram", ram, true},
      {std::nullopt, 30, "ram", ram, true},
  };
  // The cases share one journal, so this running total is compared instead of a count per case.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    auto args = base_args(t::fake_bin("jiv").string(), 7, c.stale_days);
    if (c.summary) args.insert(args.end(), {"--summary-json", *c.summary});
    const Ran r = arm_run(args);
    EXPECT_EQ(r.out, refusal_line(c.status, c.detail));
    if (c.journaled) ++expected;
    const auto stale = journaled("evals_stale");
    ASSERT_EQ(stale.size(), expected) << c.status << " " << c.stale_days;
    if (c.journaled) {
      EXPECT_EQ(stale.back()["reason"], "gate");
      EXPECT_EQ(stale.back()["detail"], ram);
    }
  }
  // Three alerts inside one week's window page only once.
  EXPECT_EQ(pages().size(), 1u);
}

TEST(EvalsArmTick, ALoopsPauseRefusesWithThePausesDetail) {
  RoomyMachine machine;
  // Writing the sentinel puts the loops pause in force. No summary is passed, so the run counts as
  // due and the tick gets as far as the gates.
  t::write_file(*loops_pause::sentinel_path(), R"({"who":"ops","paused_at":5,"reason":"upgrade"})");
  const Ran r = arm_run(base_args(t::fake_bin("jiv").string()));
  EXPECT_EQ(receipt_of(r)["skip_reason"], "loops_paused");
  EXPECT_EQ(receipt_of(r)["detail"], loops_pause::dispatch_pause().detail());
  EXPECT_NE(receipt_of(r)["detail"].get<std::string>().find("ops"), std::string::npos);
}

TEST(EvalsArmTick, AProgramThatCannotStartIsSpawnFailed) {
  RoomyMachine machine;
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  // The missing program must come back as an error from the launch, not as the pid of a child that
  // dies at once.
  const Ran r = arm_run(base_args(t::fake_bin("jiv").string()), (t::tree() / "missing-agents").string());
  EXPECT_EQ(receipt_of(r)["skip_reason"], "spawn_failed");
  // rfind with position 0 matches at the start or not at all; the rest of the text is the system's
  // own error message and is left open.
  EXPECT_EQ(receipt_of(r)["detail"].get<std::string>().rfind("could not launch run mode: ", 0), 0u) << r.out;
  const auto stale = journaled("evals_stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["reason"], "error");
  EXPECT_EQ(stale[0]["detail"], receipt_of(r)["detail"]);
  // A failed launch must leave the claim free, or the next tick would find a holder that has no
  // run behind it.
  EXPECT_EQ(claims::status(kClaimKey, arm_root()).first, claims::ClaimState::Free);
}

TEST(EvalsArmTick, AClaimThatCannotBeTakenLeavesTheChildRunning) {
  RoomyMachine machine;
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  // The store refuses every new row, as when another holder won the key
  // between the status read and the acquire.
  const fs::path dir = arm_root() / ".jiv" / "claims";
  // Creates the store without claims first, because the trigger needs an existing table to attach
  // to.
  ASSERT_TRUE(claims::testing::seed(dir, {}));
  ASSERT_TRUE(claims::testing::store_sql(
      dir, "CREATE TRIGGER refuse BEFORE INSERT ON claims BEGIN SELECT RAISE(ABORT, 'taken'); END"));
  // /bin/true ignores its arguments and exits, so it stands in for a run-mode child that starts
  // without trouble.
  const Ran r = arm_run(base_args(t::fake_bin("jiv").string()), "/bin/true");
  const Json receipt = receipt_of(r);
  EXPECT_EQ(receipt["acted"], true) << r.out;
  const std::string detail = receipt["detail"];
  // "launched pid " is 13 characters long, and stoi stops at the space after the digits.
  const auto pid = std::stoi(detail.substr(13));
  EXPECT_EQ(detail, "launched pid " + std::to_string(pid) + " (claim held elsewhere)");
  int status = 0;
  // The launcher does not wait for its child, so the test reaps it here. waitpid returns this pid
  // only if it is a child of this process, which confirms the number in the receipt.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(EvalsArmGates, TheReadingTakesMemoryFromTheMachineAndTheDefaults) {
  t::write_file(t::tree() / "proc" / "meminfo", "MemTotal: 8388608 kB\nMemAvailable: 3145728 kB\n");
  jiv::machine::testing::ProcRootScope proc(t::tree() / "proc");
  const GateReading g = read_gate();
  ASSERT_TRUE(g.ram);
  // 3145728 kB divided by 1048576 is 3.0 GB. The remaining values are not set up by this test and
  // show the defaults.
  EXPECT_DOUBLE_EQ(*g.ram, 3.0);
  EXPECT_EQ(g.live, 0u);
  EXPECT_EQ(g.min_free_gb, 4.0);
  EXPECT_GT(g.max_live, 0u);
}

TEST(EvalsArmStale, TheDetailIsCutTheWindowThrottlesAndAFailedEmitPagesNobody) {
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  auto o = *parse_args(base_args(t::fake_bin("jiv").string(), 0, 1));
  std::string utf8_detail;
  // The two bytes make one UTF-8 character, so the detail is 250 characters but 500 bytes, and a
  // cut by bytes would give a different length from a cut by characters.
  for (int i = 0; i < 250; ++i) utf8_detail += "\xc3\xa9";
  journal_stale(o, true, false, "timeout", utf8_detail, 9.5);
  journal_stale(o, false, true, "gate", "short", 0);
  const auto stale = journaled("evals_stale");
  ASSERT_EQ(stale.size(), 2u);
  // The journal keeps 200 characters, which here take 400 bytes.
  EXPECT_EQ(stale[0]["detail"].get<std::string>().size(), 400u);
  EXPECT_EQ(stale[0]["age_days"], 9.5);
  // The age argument of 0 is ignored when has_age is false, so the event holds null and not a
  // false age of zero.
  EXPECT_TRUE(stale[1]["age_days"].is_null());
  EXPECT_EQ(stale[1]["never_ran"], true);
  EXPECT_EQ(stale[1]["window_days"], 0);
  // With a window of 0 days every alert pages; the page's detail is cut at 160.
  const auto sent = pages();
  ASSERT_EQ(sent.size(), 2u);
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(sent[0][3], "timeout: " + cut + ". Run: jiv doctor evals run --tier regression -y");

  // A journal that cannot be written to: nothing is journaled, nobody is paged.
  auto blocked = o;
  // The parent of this path is a regular file, so the journal cannot be created beneath it. The
  // page count staying at 2 shows that a page depends on the event having been written.
  blocked.events = (t::tree() / "not-a-dir").string() + "/events.jsonl";
  t::write_file(t::tree() / "not-a-dir", "file");
  journal_stale(blocked, false, false, "error", "x", 0);
  EXPECT_EQ(pages().size(), 2u);

  // A jiv that cannot be started only loses the page.
  auto no_jiv = o;
  no_jiv.jiv_bin = (t::tree() / "no-jiv").string();
  journal_stale(no_jiv, false, false, "error", "y", 0);
  // The third event is there although its page could not be sent, so a broken notifier does not
  // cost the journal entry.
  EXPECT_EQ(journaled("evals_stale").size(), 3u);
  EXPECT_EQ(pages().size(), 2u);
}

// Run mode in this process: it starts the jiv stand-in and releases a claim held
// for this process's pid.
struct RunFixture {
  RunFixture() : fake("JIV_FAKE_DIR", arm_fake().string()), history("FAKE_JIV_EVALS_HISTORY", arm_history().string()) {
    // Takes the claim the way a tick does for its child. Without it released() would be true from
    // the beginning and prove nothing.
    EXPECT_TRUE(claims::acquire(kClaimKey, std::to_string(::getpid()), claim_opts(::getpid())).acquired());
  }
  Ran run(const std::vector<std::string>& extra = {}, const std::string& jiv = t::fake_bin("jiv").string()) {
    auto args = base_args(jiv);
    args.insert(args.end(), {"--run", "--started", time_text::rfc3339_ms(time_text::now())});
    args.insert(args.end(), extra.begin(), extra.end());
    return arm_run(args);
  }
  void rows(const std::string& text) { t::write_file(arm_fake() / "answers" / "evals-rows", text); }
  void knob(const std::string& name, const std::string& value) { t::write_file(arm_fake() / "knobs" / name, value); }
  static bool released() { return claims::status(kClaimKey, arm_root()).first == claims::ClaimState::Free; }
  t::EnvScope fake, history;
};

TEST(EvalsArmRun, FailuresAreJournaledStaleAndReleaseTheClaim) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    std::string status, detail;
  };
  const Case cases[] = {
      {"exit 3 with two stderr lines",
       [](RunFixture& f) {
         f.knob("FAKE_JIV_EVALS_EXIT", "3");
         // Written directly, but it lands in the same place as knob() would put it. Of the two
         // lines the last one goes into the detail.
         t::write_file(arm_fake() / "knobs" / "FAKE_JIV_EVALS_STDERR", "first line\nsecond line");
       },
       "error", "exit 3: second line"},
      {"a long last line is cut at 200",
       [](RunFixture& f) {
         f.knob("FAKE_JIV_EVALS_EXIT", "1");
         f.knob("FAKE_JIV_EVALS_STDERR", std::string(300, 'z'));
       },
       "error", "exit 1: " + std::string(200, 'z')},
      {"exit 0 without new rows",
       [](RunFixture& f) {
         // Three rows are appended and none counts: the first has the wrong tier, the second
         // another variant and the third a timestamp before the start.
         f.rows(R"({"tier":"smoke","ts":"@NOW@","task_id":"a","pass":true})"
                "\n"
                R"({"tier":"regression","variant":"ablation","ts":"@NOW@","task_id":"a","pass":true})"
                "\n"
                R"({"tier":"regression","ts":"2000-01-01T00:00:00Z","task_id":"a","pass":true})"
                "\n");
       },
       "no_rows", "run exited 0 but appended no history rows"},
  };
  for (const auto& c : cases) {
    // Clears the knobs and answers of the previous case, since a leftover exit code would decide
    // the next one. The journal is kept, which is why the checks below look at its last event.
    fs::remove_all(arm_fake());
    fs::remove(arm_history());
    // A new fixture takes the claim again, which works because the previous case released it.
    RunFixture f;
    c.setup(f);
    const Ran r = f.run();
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, refusal_line(c.status, c.detail)) << c.name;
    const auto stale = journaled("evals_stale");
    ASSERT_FALSE(stale.empty()) << c.name;
    EXPECT_EQ(stale.back()["reason"], c.status) << c.name;
    // The journal keeps the detail's first 200 characters.
    EXPECT_EQ(stale.back()["detail"], c.detail.substr(0, 200)) << c.name;
    // No summary is passed here, yet the event says never_ran false with a null age: a failed run
    // is journaled without claiming that the tier has not run.
    EXPECT_FALSE(stale.back()["never_ran"].get<bool>()) << c.name;
    EXPECT_TRUE(stale.back()["age_days"].is_null()) << c.name;
    EXPECT_TRUE(RunFixture::released()) << c.name;
  }
}

TEST(EvalsArmRun, AMissingProgramIsRunFailed) {
  RunFixture f;
  const std::string missing = (t::tree() / "no-such-jiv").string();
  const Ran r = f.run({}, missing);
  const Json receipt = receipt_of(r);
  EXPECT_EQ(receipt["skip_reason"], "run_failed");
  const std::string detail = receipt["detail"];
  EXPECT_EQ(detail.rfind("could not spawn: ", 0), 0u) << detail;
  const auto stale = journaled("evals_stale");
  ASSERT_EQ(stale.size(), 1u);
  // The receipt leaves out the program's path and the journal includes it. "could not spawn: " is
  // 17 characters long, so the substring is the system's error text that both share.
  EXPECT_EQ(stale[0]["detail"], "could not spawn " + missing + ": " + detail.substr(17));
  EXPECT_TRUE(RunFixture::released());
}

TEST(EvalsArmRun, SuccessCountsDistinctTasksAndPassingRowsThroughMegabytesOfStderr) {
  RunFixture f;
  // Tasks are counted by distinct id and passes by row. Four rows name a, b and c, giving 3 tasks;
  // the row for c has the string "true", which is no boolean, so 3 rows pass.
  f.rows(R"({"tier":"regression","ts":"@NOW@","task_id":"a","pass":true})"
         "\n"
         R"({"tier":"regression","variant":"baseline","ts":"@NOW@","task_id":"b","pass":true})"
         "\n"
         R"({"tier":"regression","variant":null,"ts":"@NOW@","task_id":"a","pass":true})"
         "\n"
         R"({"tier":"regression","ts":"@NOW@","task_id":"c","pass":"true"})"
         "\n");
  // Far more than a pipe holds: a child blocked on it would never exit.
  f.knob("FAKE_JIV_EVALS_STDERR_KB", "4096");
  const Ran r = f.run({"--summary-json", R"({"never_ran":false,"age_days":12})"});
  const Json receipt = receipt_of(r);
  EXPECT_EQ(receipt["acted"], true) << r.out;
  EXPECT_TRUE(receipt["skip_reason"].is_null());
  const std::string detail = receipt["detail"];
  EXPECT_EQ(detail.rfind("3 task(s), 3/3 pass, ", 0), 0u) << detail;
  const auto done = journaled("evals_scheduled_run");
  ASSERT_EQ(done.size(), 1u);
  // The ordered Json iterates in insertion order, so this fixes the order of the event's fields as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = done[0].begin(); it != done[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task_count", "pass", "duration_s", "age_days_before", "window_days"}));
  EXPECT_EQ(done[0]["task_count"], 3);
  EXPECT_EQ(done[0]["pass"], 3);
  EXPECT_EQ(done[0]["age_days_before"], 12.0);
  EXPECT_EQ(done[0]["window_days"], 7);
  const double d = done[0]["duration_s"];
  // The duration is rounded to whole milliseconds, so rounding it again must not change it.
  EXPECT_EQ(d, std::round(d * 1000) / 1000);
  EXPECT_TRUE(journaled("evals_stale").empty());
  EXPECT_TRUE(RunFixture::released());
}

TEST(EvalsArmRun, AnInvalidStartLeavesTheClaimToItsTtl) {
  RunFixture f;
  auto args = base_args(t::fake_bin("jiv").string());
  args.insert(args.end(), {"--run", "--started", "yesterday"});
  const Ran r = arm_run(args);
  EXPECT_EQ(r.out, R"({"acted":false,"skip_reason":"started_invalid","detail":"--started must be RFC3339"})"
                   "\n");
  // Run mode returns on a bad start time before it releases anything. The claim still reads as
  // live because its pid is this running process.
  EXPECT_EQ(claims::status(kClaimKey, arm_root()).first, claims::ClaimState::Live);
  EXPECT_TRUE(journaled("evals_stale").empty());
}

TEST(EvalsArmRun, ARunAtItsBudgetIsKilledWithItsWholeGroup) {
  RunFixture f;
  f.knob("FAKE_JIV_EVALS_HANG", "1");
  const Ran r = f.run({"--run-timeout-s", "3"});
  EXPECT_EQ(r.out, R"({"acted":false,"skip_reason":"timeout","detail":"killed at the 3s run budget"})"
                   "\n");
  const std::string pid_text = t::read_file(arm_fake() / "evals-grandchild.pid");
  const pid_t grandchild = std::stoi(pid_text);
  // A pid of 0 would make the kill below address this process's own group.
  ASSERT_GT(grandchild, 0);
  // The grandchild was in the runner's group: the kill reached it, and init reaps it.
  EXPECT_TRUE(t::eventually([&] { return ::kill(grandchild, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(journaled("evals_stale").back()["reason"], "timeout");
  EXPECT_TRUE(RunFixture::released());
}

// The whole tick through the built program: the detached run-mode child, the
// claim taken for it, and its receipt seen through the journal and the claim.
TEST(EvalsArmLaunch, TheArmStartsRunModeDetachedAndClaimsForIt) {
  RoomyMachine machine;
  t::EnvScope fake("JIV_FAKE_DIR", arm_fake().string());
  t::EnvScope history("FAKE_JIV_EVALS_HISTORY", arm_history().string());
  t::write_file(arm_fake() / "knobs" / "FAKE_JIV_EVALS_HOLD", "1");
  t::write_file(arm_fake() / "answers" / "evals-rows",
                R"({"tier":"regression","ts":"@NOW@","task_id":"a","pass":false})"
                "\n");
  auto args = base_args(t::fake_bin("jiv").string());
  args.insert(args.end(), {"--run-timeout-s", "120", "--summary-json", "null"});
  const Ran r = arm_run(args, t::bin("jiv-agents").string());
  const Json receipt = receipt_of(r);
  ASSERT_EQ(receipt["acted"], true) << r.out;
  const std::string detail = receipt["detail"];
  ASSERT_EQ(detail.rfind("launched pid ", 0), 0u) << detail;
  const pid_t pid = std::stoi(detail.substr(13));
  EXPECT_EQ(detail, "launched pid " + std::to_string(pid));

  auto [state, record] = claims::status(kClaimKey, arm_root());
  EXPECT_EQ(state, claims::ClaimState::Live);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, std::to_string(pid));
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->reason, "evals scheduled regression run");
  ASSERT_TRUE(record->expires_at);
  // Times are in milliseconds: the 120-second budget plus 600 seconds, so the claim outlasts the
  // run by ten minutes.
  EXPECT_EQ(*record->expires_at - record->acquired_at, 120'000 + 600'000);

  // The child leads its own session and was handed the arm's settings.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // For "a\0b\0" the loop takes "a" at 0 and "b" at 2, then stops at 4, so the final NUL adds no
  // empty argument.
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    argv.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  // Guards the indexing below, which reaches up to argv[16].
  ASSERT_GE(argv.size(), 17u);
  // Skips the program's name and takes the 14 arguments whose values are known in advance.
  const std::vector<std::string> head(argv.begin() + 1, argv.begin() + 15);
  EXPECT_EQ(head, (std::vector<std::string>{"evals-arm", "--run", "--history", arm_history().string(), "--events",
                                            arm_events().string(), "--jiv-bin", t::fake_bin("jiv").string(),
                                            "--schedule-days", "7", "--stale-days", "3", "--run-timeout-s", "120"}));
  EXPECT_EQ(argv[15], "--started");
  // The tick generates this time itself, so the test can check its form but not its value.
  EXPECT_TRUE(time_text::parse_rfc3339(argv[16]));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 17, argv.end()),
            (std::vector<std::string>{"--summary-json", "null", "--claims-root", arm_root().string()}));
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(::getsid(pid), pid);

  // Let the runner go on: it appends its row and exits 0.
  fs::remove(arm_fake() / "knobs" / "FAKE_JIV_EVALS_HOLD");
  // Run mode is another process, so its effects are polled for. The event and the release are
  // separate steps, and seeing one does not mean the other has happened.
  ASSERT_TRUE(t::eventually([] { return !journaled("evals_scheduled_run").empty(); }));
  ASSERT_TRUE(t::eventually([] { return claims::status(kClaimKey, arm_root()).first == claims::ClaimState::Free; }));
  const Json done = journaled("evals_scheduled_run")[0];
  EXPECT_EQ(done["task_count"], 1);
  // A failing task still makes a completed run: the event is written with 0 passes, because new
  // rows are what count as success.
  EXPECT_EQ(done["pass"], 0);
  EXPECT_TRUE(done["age_days_before"].is_null());
}

}  // namespace
}  // namespace jiv::evals_arm
