/*
 * Runs the flight commands in process against a claim store under the test tree and checks exit
 * codes, JSON receipts, the stored record and the count of refused requests. Small helpers turn a
 * word list into a captured answer, and the fixture supplies the claims root and can read a record
 * or insert one directly. Several tests fork, because a takeover depends on whether the recorded
 * process is still alive. The count grows with refused acquires, outlives a release and is cleared
 * by the next successful acquire.
 */
#include "claims/flight/flight_gate.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "claims/flight/testing/together.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/testing/claim_fixtures.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "journal/event_store/journal_text.h"

namespace jiv::flight_gate {
namespace {

namespace fs = std::filesystem;
using claims::testing::dead_pid;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The colon matters to the path checks: it appears as %3A in the name of the held-requests file.
const std::string kKey = "flight:backlog";

using Answer = jiv::testing::Captured;

Answer acquire(std::vector<std::string> words) {
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return run_flight_acquire(words, o, e); });
}

Answer release(std::vector<std::string> words) {
  return jiv::testing::captured([&](std::ostream& o, std::ostream& e) { return run_flight_release(words, o, e); });
}

// Being refused a held flight also exits with 0, so this helper serves both outcomes and the
// caller must look at "acquired". The output has to be one line whose sole newline is its last
// character.
Json receipt(const Answer& a) {
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_TRUE(a.err.empty()) << a.err;
  EXPECT_TRUE(!a.out.empty() && a.out.back() == '\n' && a.out.find('\n') == a.out.size() - 1) << a.out;
  return Json::parse(a.out);
}

// A process that lives until the test kills it.
struct Sleeper {
  // The fork happens while the member is initialised, so both processes go on into the constructor
  // body. The child sees 0 there and stays in it until a signal ends it.
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  void kill() {
    // Guards against a failed fork as well as a second call: with pid -1, the system call would
    // signal every process the user may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Forgetting the pid makes the destructor's call do nothing after an explicit kill, so a
    // number the system may have reused is not signalled. The wait before it matters too, since an
    // unreaped child still exists as a zombie.
    pid = -1;
  }
  ~Sleeper() { kill(); }
  std::string text() const { return std::to_string(pid); }
};

class FlightGate : public ::testing::Test {
 protected:
  fs::path root_ = t::tree() / "proj";
  // The words with the test's claims root right after the key.
  std::vector<std::string> with_root(std::vector<std::string> words) {
    // An empty list stays empty, which is how the missing-key cases reach the command.
    if (words.empty()) return words;
    // Placed after the key rather than at the end, so that a trailing --holder stays the last
    // word. Appended, the root flag would be taken as the holder's value and the missing-value
    // cases would not be tested.
    words.insert(words.begin() + 1, {"--claims-root", root_.string()});
    return words;
  }
  // Reads the claim straight from the store instead of trusting a receipt. The failed expectation
  // does not stop the test, so an empty record stands in for a missing one.
  claims::ClaimRecord stored() {
    auto rec = claims::status(kKey, root_).second;
    EXPECT_TRUE(rec);
    return rec.value_or(claims::ClaimRecord{});
  }
  // Spelled out by hand instead of asking requests_path, so a change in the file's place or
  // escaping shows up here.
  fs::path requests_file() { return root_ / ".jiv" / "claim-aux" / "flight%3Abacklog.held-requests"; }
  // Bypasses acquire, so a test can plant a record that names another machine. A failed assertion
  // leaves only this helper, not the calling test.
  void insert(const claims::ClaimRecord& r) {
    auto conn = claim_store::open_directory(root_ / ".jiv" / "claims");
    ASSERT_TRUE(conn) << conn.error();
    auto ins = claim_store::insert_record(*conn, r);
    ASSERT_TRUE(ins) << ins.error();
  }
};

// Exit code 2 means the key or the holder is missing from the command line; 3 means the words were
// complete but a value was refused. A TTL of -60000 reads as a number, so it reaches the range
// check and does not fall back to the default.
TEST_F(FlightGate, MalformedCommandLinesAndStoreRefusalsAnswerOneLine) {
  struct Case {
    bool acquiring;
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {true, {}, 2, "flight-acquire: missing key\n"},
      {true, {kKey}, 2, "flight-acquire: missing --holder\n"},
      {true, {kKey, "--scope", "x", "--holder"}, 2, "flight-acquire: missing --holder\n"},
      {false, {}, 2, "flight-release: missing key\n"},
      {false, {kKey, "--scope", "x"}, 2, "flight-release: missing --holder\n"},
      {false, {kKey, "--holder"}, 2, "flight-release: missing --holder\n"},
      {false, {"", "--holder", "h"}, 3, "flight-release: key and holder must be non-empty\n"},
      {false, {kKey, "--holder", ""}, 3, "flight-release: key and holder must be non-empty\n"},
      {true, {kKey, "--holder", ""}, 3, "flight-acquire: holder must be non-empty\n"},
      {true,
       {kKey, "--holder", "h", "--ttl-ms", "59999"},
       3,
       "flight-acquire: ttl_ms=59999 out of range [60000, 86400000]\n"},
      {true,
       {kKey, "--holder", "h", "--ttl-ms", "-60000"},
       3,
       "flight-acquire: ttl_ms=-60000 out of range [60000, 86400000]\n"},
  };
  for (const auto& c : cases) {
    auto a = c.acquiring ? acquire(with_root(c.words)) : release(with_root(c.words));
    EXPECT_EQ(a.code, c.code) << c.err;
    EXPECT_EQ(a.err, c.err);
    EXPECT_EQ(a.out, "");
  }
  // None of the refused command lines may leave a claim behind.
  EXPECT_FALSE(claims::status(kKey, root_).second);
}

TEST_F(FlightGate, AStoreThatCannotBeOpenedIsAnErrorOfBothCommands) {
  // A regular file stands where the root directory should be, so nothing can be created beneath
  // it. The words name this root themselves and therefore skip with_root.
  t::write_file(t::tree() / "file-root", "not a directory");
  std::vector<std::string> words{kKey, "--holder", "h", "--claims-root", (t::tree() / "file-root").string()};
  auto a = acquire(words);
  EXPECT_EQ(a.code, 3);
  EXPECT_EQ(a.err.rfind("flight-acquire: ", 0), 0u) << a.err;
  EXPECT_EQ(a.out, "");
  auto r = release(words);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("flight-release: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Each case acquires, inspects the record and releases, so the next one starts from a free key.
// The pid 4294967296 is 2^32, which would become 0 if cut to 32 bits; it has to be ignored,
// leaving the caller's own pid in the record.
TEST_F(FlightGate, AcquireStoresTheOptionsItWasGiven) {
  Sleeper live;
  struct Case {
    std::vector<std::string> flags;
    std::string reason;
    std::int64_t ttl_ms;
    std::int32_t pid;
    bool holder_process;  ///< the pid came from --pid
  } cases[] = {
      {{}, "single-flight: backlog single-flight", 1'800'000, ::getpid(), false},
      {{"--ttl-ms", "90000", "--scope", "mux sweep"}, "single-flight: mux sweep", 90'000, ::getpid(), false},
      {{"--ttl-ms", "+120000"}, "single-flight: backlog single-flight", 120'000, ::getpid(), false},
      // Values that do not read fall back to the defaults without an error.
      {{"--ttl-ms", "soon", "--pid", "-5"}, "single-flight: backlog single-flight", 1'800'000, ::getpid(), false},
      {{"--pid", "4294967296"}, "single-flight: backlog single-flight", 1'800'000, ::getpid(), false},
      {{"--pid", live.text()}, "single-flight: backlog single-flight", 1'800'000, live.pid, true},
      {{"--pid", "+" + live.text()}, "single-flight: backlog single-flight", 1'800'000, live.pid, true},
      // The first occurrence of a flag counts.
      {{"--scope", "first", "--scope", "second", "--ttl-ms", "60000", "--ttl-ms", "70000"},
       "single-flight: first",
       60'000,
       ::getpid(),
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{kKey};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    words.insert(words.end(), {"--holder", "h1"});
    auto r = receipt(acquire(with_root(words)));
    EXPECT_EQ(r.dump(), R"({"acquired":true,"holder":"h1"})");
    auto rec = stored();
    EXPECT_EQ(rec.holder, "h1");
    EXPECT_EQ(rec.reason, c.reason);
    ASSERT_TRUE(rec.expires_at);
    // The difference is exact because it is taken between two stamps of the same record, whatever
    // the time of the run.
    EXPECT_EQ(*rec.expires_at - rec.acquired_at, c.ttl_ms) << c.reason;
    EXPECT_EQ(rec.pid, c.pid);
    EXPECT_EQ(rec.pid_provenance == "holder-process", c.holder_process) << rec.pid_provenance.value_or("none");
    EXPECT_EQ(receipt(release(with_root({kKey, "--holder", "h1"}))).dump(), R"({"released":true})");
    EXPECT_FALSE(claims::status(kKey, root_).second);
  }
}

TEST_F(FlightGate, RefusedRequestsAreCountedUntilTheNextAcquire) {
  // The holder has to stay alive for the whole test, or the next acquire would take the flight
  // over and not be counted as refused.
  Sleeper holder;
  receipt(acquire(with_root({kKey, "--holder", "first", "--pid", holder.text()})));
  auto rec = stored();
  // The store stamps the claim with the real clock; the receipts read the fixed one,
  // which starts at that stamp however long the acquire took.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::milliseconds(rec.acquired_at)));
  // The receipt gives whole seconds rounded down: 65900 / 1000 = 65. The default TTL of 1800
  // seconds is still far from over.
  clock.advance(65'900ms);
  // The refused request counts itself, so the first receipt already says 1.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto r = receipt(acquire(with_root({kKey, "--holder", "later-" + std::to_string(n)})));
    Json want = {{"acquired", false},
                 {"key", kKey},
                 {"holder", "first"},
                 {"held_for_s", 65},
                 {"expires",
                  time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::milliseconds(*rec.expires_at)))},
                 {"requests", n}};
    EXPECT_EQ(r, want) << r.dump();
  }
  // Release keeps the count; the next holder starts it again.
  EXPECT_EQ(receipt(release(with_root({kKey, "--holder", "first"}))).dump(), R"({"released":true})");
  EXPECT_TRUE(fs::exists(requests_file()));
  EXPECT_EQ(receipt(acquire(with_root({kKey, "--holder", "second", "--pid", holder.text()})))["acquired"], true);
  EXPECT_FALSE(fs::exists(requests_file()));
  // Blank lines are no requests.
  t::write_file(requests_file(), "1 2\n\n  \t \n");
  // The file holds one request line, and this refusal appends its own before counting: 1 + 1 = 2.
  EXPECT_EQ(receipt(acquire(with_root({kKey, "--holder", "third"})))["requests"], 2);
}

// Calls the receipt directly on a key nobody holds, the state left when a holder releases between
// a refused acquire and the status lookup. With no record the holder is "unknown" and the expiry
// null.
TEST_F(FlightGate, AHeldReceiptOfAFreeKeyCountsNothing) {
  std::ostringstream out;
  held_receipt(kKey, root_, out);
  EXPECT_EQ(out.str(),
            R"({"acquired":false,"key":"flight:backlog","holder":"unknown","held_for_s":0,"expires":null,"requests":0})"
            "\n");
  // Even the directory must be missing, since appending a request would have created it.
  EXPECT_FALSE(fs::exists(requests_file().parent_path()));
}

TEST_F(FlightGate, AFlightWhoseProcessDiedIsTakenOver) {
  Sleeper holder;
  receipt(acquire(with_root({kKey, "--holder", "first", "--pid", holder.text()})));
  // This refusal creates the held-requests file, which gives the later check that the takeover
  // removed it something to prove.
  EXPECT_EQ(receipt(acquire(with_root({kKey, "--holder", "second"})))["requests"], 1);
  holder.kill();
  auto events = t::tree() / "events";
  EXPECT_EQ(receipt(acquire(with_root({kKey, "--holder", "second", "--events-dir", events.string()}))).dump(),
            R"({"acquired":true,"holder":"second"})");
  EXPECT_EQ(stored().holder, "second");
  EXPECT_FALSE(fs::exists(requests_file()));
  // The takeover is journaled where the caller asked.
  auto journal = event_store::journal_text(events / ".jiv" / "events.jsonl", {"claim_stale_reclaimed"});
  EXPECT_NE(journal.find("\"holder\":\"second\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"previous_holder\":\"first\""), std::string::npos) << journal;
}

// With no --pid the claim records the process that ran the command. Once that process has exited,
// the flight is free to be taken, long before its TTL runs out.
TEST_F(FlightGate, WithoutAPidTheFlightEndsWithTheCommandThatTookIt) {
  pid_t child = ::fork();
  // The child leaves through _exit, so it does not run on into the rest of the test or the
  // parent's cleanup. Its exit code reports whether it got the flight.
  if (child == 0) {
    std::ostringstream out, err;
    std::vector<std::string> words{kKey, "--holder", "brief", "--claims-root", root_.string()};
    ::_exit(run_flight_acquire(words, out, err) == 0 && out.str().find("true") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored().pid, child);
  EXPECT_EQ(receipt(acquire(with_root({kKey, "--holder", "next"}))).dump(), R"({"acquired":true,"holder":"next"})");
}

TEST_F(FlightGate, RecordsOfOtherMachinesAreJudgedByTheProcessProbedHere) {
  claims::ClaimRecord r;
  r.key = kKey;
  r.holder = "far";
  r.acquired_at = claims::now_ms();
  r.host = "elsewhere.example";
  r.machine_id = "0123456789abcdef0123456789abcdef";
  // Ten minutes ahead, so that expiry cannot be the reason for a takeover and the pid alone
  // decides.
  r.expires_at = r.acquired_at + 600'000;
  struct Case {
    std::string name;
    std::optional<std::int32_t> pid;
    bool taken;
  } cases[] = {
      {"its pid is gone here", dead_pid(), true},
      {"its pid lives here", ::getpid(), false},
      {"no pid to probe", std::nullopt, false},
  };
  for (const auto& c : cases) {
    r.pid = c.pid;
    // A record without a pid is marked as such and carries schema version 2, so the three fields
    // change together.
    r.pid_unavailable = !c.pid;
    r.schema_version = c.pid ? 1 : 2;
    // Clears the claim left by the previous case, as the insert below needs the key to be free. It
    // also succeeds on the first round, when nothing is held.
    ASSERT_TRUE(claim_store::force_release(kKey, "test", root_));
    insert(r);
    // A journal per case: in a shared one, the release from the first case would still be found by
    // the second, which expects none.
    auto events = t::tree() / c.name;
    auto a = receipt(acquire(with_root({kKey, "--holder", "near", "--events-dir", events.string()})));
    EXPECT_EQ(a["acquired"], c.taken) << c.name << ": " << a.dump();
    EXPECT_EQ(stored().holder, c.taken ? "near" : "far") << c.name;
    // The store itself leaves another machine's claim alone: the gate released it first.
    auto released = event_store::journal_text(events / ".jiv" / "events.jsonl", {"claim_released"});
    EXPECT_EQ(released.find("\"holder\":\"far\"") != std::string::npos, c.taken) << c.name << ": " << released;
  }
}

// Releasing a key that is free or held by someone else still answers released and exits with 0, so
// the receipt is no proof that a claim was removed. The stored record shows that the owner kept
// the flight.
TEST_F(FlightGate, FlightReleaseOfAnotherHoldersOrNoClaimChangesNothing) {
  EXPECT_EQ(receipt(release(with_root({kKey, "--holder", "nobody"}))).dump(), R"({"released":true})");
  receipt(acquire(with_root({kKey, "--holder", "owner"})));
  EXPECT_EQ(receipt(release(with_root({kKey, "--holder", "intruder"}))).dump(), R"({"released":true})");
  EXPECT_EQ(stored().holder, "owner");
}

TEST(FlightGatePaths, TheRequestsFileStandsBesideTheClaimsDirectory) {
  fs::path root = t::tree() / "r";
  // Characters that do not suit a file name are percent-encoded: the colon becomes %3A and the
  // space %20.
  EXPECT_EQ(requests_path("flight:a b", root), root / ".jiv" / "claim-aux" / "flight%3Aa%20b.held-requests");
  // A flight key without a root lives under the machine-wide root.
  EXPECT_EQ(requests_path("flight:x", std::nullopt),
            t::tree() / "home/.jiv/claims/.jiv/claim-aux/flight%3Ax.held-requests");
  t::write_file(*requests_path("flight:x", root), "1 1\n");
  reset_held_requests("flight:x", root);
  EXPECT_FALSE(fs::exists(*requests_path("flight:x", root)));
  reset_held_requests("flight:x", root);  // nothing there: no failure
}

TEST_F(FlightGate, ConcurrentAcquirersGetOneFlightAndCountTheirRefusals) {
  // All contenders name this one living process as the holder's pid. With their own pids, a winner
  // that had finished could be found gone and its flight taken by a second one.
  Sleeper holder;
  constexpr int kProcs = 8;
  auto answer = [](int i) { return t::tree() / ("answer-" + std::to_string(i)); };
  auto codes = flight_testing::run_together(kProcs, [&](int i) {
    std::ostringstream out, err;
    std::vector<std::string> words{kKey,          "--holder",      "h" + std::to_string(i), "--pid",
                                   holder.text(), "--claims-root", root_.string()};
    int code = run_flight_acquire(words, out, err);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the contender returns.
    std::ofstream(answer(i)) << out.str();
    return code;
  });
  int acquired = 0;
  std::string winner;
  // Collected first and compared after the loop, because a refused receipt may be read before the
  // winner's.
  std::vector<std::string> held_by;
  for (int i = 0; i < kProcs; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    auto text = t::read_file(answer(i));
    ASSERT_FALSE(text.empty());
    auto r = Json::parse(text);
    if (r["acquired"] == true) {
      ++acquired;
      winner = r["holder"];
      EXPECT_EQ(winner, "h" + std::to_string(i));
      continue;
    }
    held_by.push_back(r["holder"]);
    // The winner clears the count when it acquires, which may fall after some
    // refusals were written: a refused caller counts at least itself.
    auto n = r["requests"].get<std::uint64_t>();
    EXPECT_GE(n, 1u);
    // Eight contenders with one winner leave at most 8 - 1 = 7 refusals to count.
    EXPECT_LE(n, static_cast<std::uint64_t>(kProcs - 1));
  }
  EXPECT_EQ(acquired, 1);
  // Checks two things at once: there are exactly seven refusals, and each names the real winner
  // rather than "unknown".
  EXPECT_EQ(held_by, std::vector<std::string>(kProcs - 1, winner));
  EXPECT_EQ(stored().holder, winner);
}

}  // namespace
}  // namespace jiv::flight_gate
