/*
 * Checks single flight from its parts up to whole runs: token and key forms, reading and writing
 * of records, then `run_or_join_at` as runner, cache reader and waiter. Each whole run is judged
 * by its outcome and output, and variously by how often the operation ran, what record is on disk,
 * who holds the claim and what was journaled. Tests of the waiting side first take the claim
 * through `hold`, because a run that finds it free would become the holder. Exact ages come from a
 * fixed clock, while waits and budgets run in real time. The last tests run a fake `jiv` program,
 * one of them from several processes at once.
 */
#include "claims/flight/single_flight.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "claims/flight/internal/process_state.h"
#include "claims/flight/testing/together.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "evidence/scrape/scrape.h"
#include "journal/event_store/journal_text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::single_flight {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path events_file() { return t::tree() / "events.jsonl"; }

// Every flight event journaled in this test's tree, in order.
std::vector<Json> flight_events() {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(events_file(), {"single_flight_gate"}));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = Json::parse(line);
    // Only the `data` object is kept, so tests index `outcome` or `note` directly.
    if (v["type"] == "single_flight_gate") out.push_back(v["data"]);
  }
  return out;
}

// Counts the non-empty lines of the calls file in the folder that the fixture passes as
// `JIV_FAKE_DIR`. A file is used because the callers may be separate processes, where a counter in
// memory would miss the others' runs.
std::size_t jiv_calls() {
  std::istringstream in(t::read_file(t::tree() / "fake" / "calls.jsonl"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// The operation as the system's callers give it: the `jiv` program with the tokens as arguments.
Operation jiv_run(std::vector<std::string> tokens) {
  // The tokens are captured by value, so the operation stays valid after the caller's list is
  // gone.
  return [tokens]() -> std::optional<std::string> {
    bounded_cmd::Command cmd(scrape::jiv_bin(), tokens);
    // The deadline is taken when the operation runs, not when it is built, so each run of a reused
    // operation gets its own 60 seconds.
    auto r = bounded_cmd::output_until(cmd, std::chrono::steady_clock::now() + 60s);
    // A non-zero exit counts as no answer even if something was printed, and a run without an
    // answer leaves no flight record.
    if (!r || !r->success()) return std::nullopt;
    return r->out;
  };
}

// An operation that counts its runs and answers `out`.
struct Counted {
  // Shared, because `std::function` copies what it holds: every copy, and every operation made
  // from one `Counted`, adds to the same number.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  Operation answering(std::optional<std::string> out) const {
    // Captures the pointer rather than `this`, so an operation may outlive the `Counted` that made
    // it.
    return [runs = runs, out] {
      ++*runs;
      return out;
    };
  }
};

// Gives each test the journal, fake program and flight folder inside its own tree. `env_` lives as
// long as the test object, so a narrower `EnvScope` inside a test body ends before it does.
class SingleFlight : public ::testing::Test {
 protected:
  t::EnvScope env_{{{"JIV_EVENTS_PATH", events_file().string()},
                    {"JIV_BIN", t::fake_bin("jiv").string()},
                    {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  fs::path root_ = t::tree() / "flights";
  const std::string key_ = flight_key(std::vector<std::string>{"agents", "discovered-json"});
};

TEST(SingleFlightKey, TokensNormalize) {
  struct Case {
    std::string token, normalized;
  } cases[] = {
      {"plain", "plain"},
      {"  spaced  ", "  spaced  "},  // no comma: kept exactly, blanks included
      {"b, a,a", "a,b"},
      {"a,b", "a,b"},
      {" c ,, b,\ta ,", "a,b,c"},
      {"b,B,a", "B,a,b"},  // byte order
      {" , ,", ""},
      {",", ""},
  };
  // For " c ,, b,\ta ," the pieces are "c", an empty one, "b", "a" and another empty one; the
  // empty ones are dropped and the rest sorted into "a,b,c". A token of only commas and blanks
  // becomes an empty string but still takes its place among the tokens joined into a key.
  for (const auto& c : cases) EXPECT_EQ(normalize_token(c.token), c.normalized) << '"' << c.token << '"';
}

TEST(SingleFlightKey, KeysNameTheNormalizedTokens) {
  auto key = [](std::vector<std::string> tokens) { return flight_key(tokens); };
  std::string empty = key({});
  // A literal holds the key format still: the check after it takes its expected value from the
  // same digest function and would follow a change there.
  EXPECT_EQ(empty, "flight:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(key({"agents", "discovered-json"}), "flight:" + digest::hex(digest::blake3("agents discovered-json")));
  // String slices and owned strings give the same key.
  std::vector<std::string_view> views{"agents", "discovered-json"};
  EXPECT_EQ(flight_key(views), key({"agents", "discovered-json"}));
  // Order, spacing and repetition inside a comma list do not matter; anything else does.
  EXPECT_EQ(key({"--harness", "codex, claude,codex"}), key({"--harness", "claude,codex"}));
  // Without a comma a token is not trimmed, so the leading blank makes another key.
  EXPECT_NE(key({" a"}), key({"a"}));
  // Sorting happens inside a comma list, never between tokens, since the order of arguments can
  // change what a command does.
  EXPECT_NE(key({"a", "b"}), key({"b", "a"}));
  std::vector<std::string> sweep{"mux", "workspace", "prune", "--tabs-only", "--json"};
  auto dry = sweep;
  dry.push_back("--dry-run");
  // A dry run must not share a flight with the real sweep, or one would be answered with the
  // other's output.
  EXPECT_NE(key(sweep), key(dry));
}

TEST_F(SingleFlight, RecordsAreReadOnlyWhenWholeFreshAndNotTooOld) {
  constexpr std::int64_t now = 1'700'000'000'000;
  // Holding the clock at `now` makes each age exactly `now` minus the stamp, so cases one
  // millisecond apart on either side of a limit give the same result on every run.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::milliseconds(now))};
  struct Case {
    std::string name, body;
    // An empty `max_age` or `not_before` switches that check off.
    std::optional<std::chrono::milliseconds> max_age;
    std::optional<std::int64_t> not_before;
    std::optional<std::string> text;
  };
  // `at` goes into the text unquoted and as given, which lets a case supply a fraction, a quoted
  // string or a number too large for the signed range.
  auto rec = [](const std::string& at, const std::string& out = "\"x\"") {
    return "{\"written_at_ms\":" + at + ",\"stdout\":" + out + "}";
  };
  const std::string at = std::to_string(now);
  // The smallest signed stamp is the case for saturation: `now` minus it overflows, and a wrapped
  // result would be negative and pass as fresh, whereas the largest value is past any maximum age.
  // The stamp 9223372036854775808 is one more than the signed maximum, so it is refused rather
  // than converted to a negative number.
  Case cases[] = {
      {"same millisecond with max age 0", rec(at), 0ms, {}, "x"},
      {"written in the future", rec(std::to_string(now + 5000)), 0ms, {}, "x"},
      {"one millisecond too old", rec(std::to_string(now - 1)), 0ms, {}, {}},
      {"exactly max age", rec(std::to_string(now - 1000)), 1000ms, {}, "x"},
      {"past max age", rec(std::to_string(now - 1001)), 1000ms, {}, {}},
      {"any age without a maximum", rec("1"), {}, {}, "x"},
      {"a negative stamp is an integer", rec("-5"), {}, {}, "x"},
      {"age saturates instead of wrapping",
       rec(std::to_string(std::numeric_limits<std::int64_t>::min())),
       1000ms,
       {},
       {}},
      {"fractional stamp", rec("1700000000000.5"), {}, {}, {}},
      {"stamp past the signed range", rec("9223372036854775808"), {}, {}, {}},
      {"stamp as text", rec("\"1700000000000\""), {}, {}, {}},
      {"no stamp", "{\"stdout\":\"x\"}", {}, {}, {}},
      {"stdout not a string", rec(at, "5"), {}, {}, {}},
      {"no stdout", "{\"written_at_ms\":" + at + "}", {}, {}, {}},
      {"not JSON", "{\"written_at_ms\":", {}, {}, {}},
      {"not an object", "[1]", {}, {}, {}},
      {"unknown keys ignored", "{\"v\":2,\"written_at_ms\":" + at + ",\"stdout\":\"x\",\"more\":[]}", 0ms, {}, "x"},
      {"written before the not-before time", rec(std::to_string(now - 10)), {}, now, {}},
      {"written at the not-before time", rec(std::to_string(now - 10)), {}, now - 10, "x"},
  };
  fs::path p = t::tree() / "r.json";
  for (const auto& c : cases) {
    t::write_file(p, c.body);
    // The 0 put in for an absent `not_before` has no effect, as the flag passed before it is then
    // false.
    EXPECT_EQ(read_record(p, c.max_age, c.not_before.has_value(), c.not_before.value_or(0)), c.text) << c.name;
  }
  EXPECT_EQ(read_record(t::tree() / "missing.json", std::nullopt, false, 0), std::nullopt);
}

TEST_F(SingleFlight, WriteRecordPublishesACompactRecordOrNothing) {
  constexpr std::int64_t now = 1'700'000'000'123;
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::milliseconds(now))};
  fs::path p = record_path(root_, key_);
  // The colon of the key is encoded as `%3A` in the file name; `substr(7)` skips the seven
  // characters of "flight:".
  EXPECT_EQ(p, root_ / ".jiv" / "flight" / ("flight%3A" + key_.substr(7) + ".json"));
  write_record(p, "h\xc3\xa9llo \"q\"\n");
  // Compared byte for byte: the stamp comes first because the JSON type keeps insertion order, the
  // accented letter stays as raw UTF-8, and the quotes and the newline are escaped.
  EXPECT_EQ(t::read_file(p), "{\"written_at_ms\":1700000000123,\"stdout\":\"h\xc3\xa9llo \\\"q\\\"\\n\"}");
  // Both limits include their own value: the age is 0 with a maximum of 0, and the stamp equals
  // the not-before time.
  EXPECT_EQ(read_record(p, 0ms, true, now), "h\xc3\xa9llo \"q\"\n");
  EXPECT_EQ(t::files_under(p.parent_path()).size(), 1u);  // no temporary left behind
  // Output that is not UTF-8 leaves the old record in place.
  write_record(p, "bad \xff");
  EXPECT_EQ(read_record(p, std::nullopt, false, 0), "h\xc3\xa9llo \"q\"\n");
  // A directory that cannot be made is a silent failure.
  t::write_file(t::tree() / "plain", "");
  // The parent of the wanted folder is a plain file, so creating the directories fails and the
  // write returns before it opens a temporary file.
  write_record(t::tree() / "plain" / "flight" / "k.json", "x");
  EXPECT_FALSE(fs::exists(t::tree() / "plain" / "flight"));
}

TEST(SingleFlightHolder, EveryCallGetsItsOwnHolder) {
  std::string a = holder(), b = holder();
  std::string prefix = "single-flight:" + std::to_string(::getpid()) + ":";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
  // The numbers are consecutive only because nothing else in this process asks for a holder
  // between the two calls.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST_F(SingleFlight, TheFirstCallerRunsAndLaterCallersWithinTheAgeTakeItsRecord) {
  Counted op;
  auto first = run_or_join_at(root_, key_, 60s, 30s, op.answering("answer\n"));
  EXPECT_EQ(first.outcome, FlightOutcome::Spawn);
  EXPECT_EQ(first.output, "answer\n");
  EXPECT_EQ(claims::status(key_, root_).first, claims::ClaimState::Free);  // released after the run
  // The record is read before any claim is tried, so this call returns without touching the claim.
  auto second = run_or_join_at(root_, key_, 60s, 30s, op.answering("other"));
  EXPECT_EQ(second.outcome, FlightOutcome::Cache);
  EXPECT_EQ(second.output, "answer\n");
  EXPECT_EQ(*op.runs, 1);

  auto events = flight_events();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = events[0].begin(); it != events[0].end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names, and shows that an ordinary run has no `note` key at
  // all rather than an empty one.
  EXPECT_EQ(keys, (std::vector<std::string>{"key_hash", "outcome", "waited_ms", "answered"}));
  // The event carries the first 12 characters after the key's colon, here 12 hex digits.
  EXPECT_EQ(events[0]["key_hash"], key_.substr(7, 12));
  EXPECT_EQ(events[0]["outcome"], "spawn");
  EXPECT_EQ(events[0]["answered"], true);
  EXPECT_EQ(events[1]["outcome"], "cache");
}

TEST_F(SingleFlight, AZeroMaximumAgeNeverReusesAnOlderRecord) {
  // The clock has to stand still, or the second call could fall in a later millisecond than the
  // record and run again.
  time_text::testing::FixedClock clock(time_text::Clock::now());
  Counted op;
  EXPECT_EQ(run_or_join_at(root_, key_, 0ms, 30s, op.answering("one")).outcome, FlightOutcome::Spawn);
  EXPECT_EQ(run_or_join_at(root_, key_, 0ms, 30s, op.answering("two")).outcome, FlightOutcome::Cache);  // same ms
  // The age becomes 1, which is more than the maximum of 0. The claim was released after the first
  // run, so the next call takes it and runs.
  clock.advance(1ms);
  auto later = run_or_join_at(root_, key_, 0ms, 30s, op.answering("three"));
  EXPECT_EQ(later.outcome, FlightOutcome::Spawn);
  EXPECT_EQ(later.output, "three");
  // The runs that count are "one" and "three"; the call given "two" was answered from the record.
  EXPECT_EQ(*op.runs, 2);
}

TEST_F(SingleFlight, AFailedOrNonTextRunIsReturnedButNeverCached) {
  Counted failing;
  for (int i = 0; i < 2; ++i) {
    auto r = run_or_join_at(root_, key_, 60s, 30s, failing.answering(std::nullopt));
    EXPECT_EQ(r.outcome, FlightOutcome::Spawn);
    EXPECT_FALSE(r.output);
  }
  // With no output there is nothing to write, so the second call finds no record and runs the
  // operation again.
  EXPECT_EQ(*failing.runs, 2);
  // These bytes are not valid UTF-8: `write_record` returns without writing, yet the caller still
  // gets them unchanged.
  Counted binary;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run_or_join_at(root_, key_, 60s, 30s, binary.answering("\xff\xfe")).output, "\xff\xfe");
  EXPECT_EQ(*binary.runs, 2);
  EXPECT_FALSE(fs::exists(record_path(root_, key_)));
  // Runs alike in one second journal one line (the journal keeps one of identical lines).
  auto events = flight_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["answered"], false);
  EXPECT_EQ(events.back()["answered"], true);
  EXPECT_EQ(claims::status(key_, root_).first, claims::ClaimState::Free);
}

TEST_F(SingleFlight, TheClaimLivesAtLeastTheStoresShortestLease) {
  struct Case {
    std::chrono::milliseconds budget;
    std::int64_t ttl_ms;
  } cases[] = {{10s, 60'000}, {60s, 60'000}, {90s, 90'000}};
  for (const auto& c : cases) {
    std::optional<claims::ClaimRecord> seen;
    // The claim is looked at from inside the operation because it is held only while that runs.
    // Returning no output leaves no record, so the next case cannot be answered from a cache.
    auto r = run_or_join_at(root_, key_, 0ms, c.budget, [&]() -> std::optional<std::string> {
      seen = claims::status(key_, root_).second;
      return std::nullopt;
    });
    EXPECT_EQ(r.outcome, FlightOutcome::Spawn);
    ASSERT_TRUE(seen) << c.budget.count();
    ASSERT_TRUE(seen->expires_at);
    // The lease is the larger of the join budget and the store's minimum: a budget of 10 seconds
    // is raised to 60,000 ms, while 90 seconds stays 90,000.
    EXPECT_EQ(*seen->expires_at - seen->acquired_at, c.ttl_ms);
    EXPECT_EQ(seen->reason, "single-flight");
    EXPECT_EQ(seen->holder.rfind("single-flight:", 0), 0u);
    EXPECT_EQ(seen->pid, static_cast<std::int32_t>(::getpid()));
  }
}

TEST_F(SingleFlight, FallbacksRunTheOperationHereAndSayWhy) {
  Counted op;
  // A budget past the longest lease: the claim cannot be taken, so nobody shares.
  auto r = run_or_join_at(root_, key_, 60s, 25h, op.answering("ran"));
  EXPECT_EQ(r.outcome, FlightOutcome::Spawn);
  EXPECT_EQ(r.output, "ran");
  EXPECT_FALSE(fs::exists(record_path(root_, key_)));
  {
    // No root given, none configured and no home: no place to meet other callers.
    t::EnvScope none({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(run_or_join_at(std::nullopt, key_, 60s, 30s, op.answering("a")).output, "a");
    // The second call runs too, as without a root there is no record to find.
    EXPECT_EQ(run_or_join_at(std::nullopt, key_, 60s, 30s, op.answering("b")).output, "b");
  }
  EXPECT_EQ(*op.runs, 3);
  auto events = flight_events();
  // Three runs may leave only two events, since the two calls without a root can journal identical
  // lines.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["note"], "claim-error: ttl_ms=90000000 out of range [60000, 86400000]");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["outcome"], "spawn");
    EXPECT_EQ(events[i]["note"], "no-flight-root");
  }
}

TEST_F(SingleFlight, WithoutARootTheMachineWideClaimsRootHoldsTheFlight) {
  Counted op;
  EXPECT_EQ(run_or_join_at(std::nullopt, key_, 60s, 30s, op.answering("x")).outcome, FlightOutcome::Spawn);
  // The claims root comes from the home folder here, and `record_path` adds its own `.jiv/flight`
  // below it.
  EXPECT_TRUE(fs::exists(record_path(t::tree() / "home/.jiv/claims", key_)));
  EXPECT_EQ(run_or_join_at(std::nullopt, key_, 60s, 30s, op.answering("y")).outcome, FlightOutcome::Cache);
}

// Another caller of this machine holds the flight: a live process backs its claim.
claims::ClaimRecord hold(const std::string& key, const fs::path& root) {
  claims::AcquireOpts o;
  o.root = root;
  // Ten minutes is far beyond every wait in these tests, so the claim ends only when a test
  // releases it.
  o.ttl_ms = 600'000;
  auto got = claims::acquire(key, "single-flight:other:0", o);
  // An `ASSERT` cannot be used in a function that returns a value, so a failed acquire is reported
  // here and an empty record is returned.
  EXPECT_TRUE(got.acquired());
  return got.acquired() ? std::get<claims::AcquireOutcome::Acquired>(got.value).record : claims::ClaimRecord{};
}

TEST_F(SingleFlight, AWaiterJoinsTheHoldersAnswer) {
  hold(key_, root_);
  std::thread holder_side([&] {
    // The delay lets the waiter start first. A record stamped before the waiter's own start would
    // not count as joined, and the wait would go on to the end of its budget.
    std::this_thread::sleep_for(300ms);
    write_record(record_path(root_, key_), "shared");
  });
  Counted op;
  auto r = run_or_join_at(root_, key_, 0ms, 30s, op.answering("mine"));
  holder_side.join();
  EXPECT_EQ(r.outcome, FlightOutcome::Join);
  EXPECT_EQ(r.output, "shared");
  EXPECT_EQ(*op.runs, 0);
  // The holder never lets go in this test, so the record alone ended the wait.
  EXPECT_EQ(claims::status(key_, root_).second->holder, "single-flight:other:0");  // never taken by the waiter
}

TEST_F(SingleFlight, AWaiterTakesNoRecordOlderThanItsOwnStart) {
  hold(key_, root_);
  {
    // Only the write sees the earlier clock; once the scope ends, the record is about five seconds
    // old by the real time.
    time_text::testing::FixedClock past(time_text::Clock::now() - 5s);
    write_record(record_path(root_, key_), "stale");
  }
  Counted op;
  // A maximum age of 60 seconds accepts the record before the claim is tried, so it does not
  // matter that another caller holds the flight.
  auto r = run_or_join_at(root_, key_, 60s, 300ms, op.answering("mine"));
  EXPECT_EQ(r.outcome, FlightOutcome::Cache);  // young enough for a cache read
  // With a maximum age of 0 the same record is refused as a cache hit, then refused on each poll
  // because its stamp is before this call's start. The claim stays live, so the 300 ms budget has
  // to run out.
  auto waited = run_or_join_at(root_, key_, 0ms, 300ms, op.answering("mine"));
  EXPECT_EQ(waited.outcome, FlightOutcome::Timeout);
  EXPECT_EQ(waited.output, "mine");
  EXPECT_EQ(*op.runs, 1);
  auto events = flight_events();
  ASSERT_EQ(events.size(), 2u);
  // A plain timeout has no note, which tells it from the timeout of a holder that vanished.
  EXPECT_FALSE(events[1].contains("note"));
  EXPECT_EQ(read_record(record_path(root_, key_), std::nullopt, false, 0), "stale");  // the waiter wrote nothing
}

TEST_F(SingleFlight, AWaiterWhoseHolderLeavesWithoutAnAnswerRunsItself) {
  auto held = hold(key_, root_);
  std::thread holder_side([&] {
    std::this_thread::sleep_for(300ms);
    // Releases without writing a record. The waiter's next claim check finds the key no longer
    // live and ends the wait well before the 30 second budget.
    EXPECT_TRUE(claims::release(key_, held.holder, root_, std::nullopt));
  });
  Counted op;
  auto r = run_or_join_at(root_, key_, 0ms, 30s, op.answering("mine"));
  holder_side.join();
  EXPECT_EQ(r.outcome, FlightOutcome::Timeout);
  EXPECT_EQ(r.output, "mine");
  EXPECT_EQ(*op.runs, 1);
  auto events = flight_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["note"], "holder-gone-unanswered");
  // A waiter that ends up running the operation itself does not publish the output, because it
  // never held the claim.
  EXPECT_FALSE(fs::exists(record_path(root_, key_)));
}

// The holder answers and leaves in the gap between a waiter's record read and its claim
// check: the waiter sees the claim free, and must still join the answer on disk.
struct AnswerInTheGap {
  // Static because the hook is a plain function pointer and cannot carry captured state.
  static inline fs::path root;
  static inline std::string key, holder;
  static inline int fired = 0;
  static void act() {
    // The hook is called on each poll that finds no record, so later calls must do nothing; a
    // second release would fail its check.
    if (fired++) return;
    // The record goes out before the release, the same order a real holder keeps. The waiter's
    // last read depends on it: once the claim is seen free, any answer is already on disk.
    write_record(record_path(root, key), "shared");
    EXPECT_TRUE(claims::release(key, holder, root, std::nullopt));
  }
};

TEST_F(SingleFlight, AWaiterJoinsAHolderThatAnsweredJustBeforeLeaving) {
  auto held = hold(key_, root_);
  // The fields are filled before the hook is stored, so it can never run with values left from an
  // earlier use.
  AnswerInTheGap::root = root_;
  AnswerInTheGap::key = key_;
  AnswerInTheGap::holder = held.holder;
  AnswerInTheGap::fired = 0;
  internal::after_record_miss().store(&AnswerInTheGap::act);
  Counted op;
  auto r = run_or_join_at(root_, key_, 0ms, 30s, op.answering("mine"));
  // The hook is shared by the whole process, so it is cleared here to keep later waits from
  // calling it.
  internal::after_record_miss().store(nullptr);
  // One call means that the waiter joined within the same poll, through the second read that
  // follows its claim check.
  EXPECT_EQ(AnswerInTheGap::fired, 1);
  EXPECT_EQ(r.outcome, FlightOutcome::Join);
  EXPECT_EQ(r.output, "shared");
  EXPECT_EQ(*op.runs, 0);
  auto events = flight_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "join");
  EXPECT_FALSE(events[0].contains("note"));
}

// Concurrent callers in separate processes of one machine, each running the stand-in `jiv`.
std::vector<Json> run_callers(int n, const fs::path& root, const std::string& key,
                              const std::vector<std::string>& tokens) {
  // Each caller has a file of its own, as a separate process cannot add to the parent's `results`.
  auto answer = [](int i) { return t::tree() / ("caller-" + std::to_string(i) + ".json"); };
  auto codes = flight_testing::run_together(n, [&](int i) {
    auto r = run_or_join_at(root, key, 60s, 30s, jiv_run(tokens));
    Json out = {{"outcome", std::string(outcome_word(r.outcome))},
                {"output", r.output ? Json(*r.output) : Json(nullptr)}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller returns its code.
    std::ofstream(answer(i)) << out.dump();
    return 0;
  });
  std::vector<Json> results;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    auto text = t::read_file(answer(i));
    // An empty answer becomes a JSON null, so the test can report that caller as failed instead of
    // stopping on a parse error.
    results.push_back(text.empty() ? Json(nullptr) : Json::parse(text));
  }
  return results;
}

TEST_F(SingleFlight, ConcurrentProcessesShareOneRunOfTheCommand) {
  const std::string fixture = "{\"discovered_sessions\":[{\"id\":\"s1\"}]}\n";
  t::write_file(t::tree() / "fake" / "answers" / "discovered-json", fixture);
  // The command outlasts every caller's start, so they overlap with the one that runs it.
  t::EnvScope slow("FAKE_JIV_DELAY_MS", "2000");
  std::vector<std::string> tokens{"agents", "discovered-json"};
  auto results = run_callers(8, root_, key_, tokens);
  // Counted from the fake program's own calls file, so a second run in any of the eight processes
  // would show.
  EXPECT_EQ(jiv_calls(), 1u);
  int spawned = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["output"], fixture);
    spawned += r["outcome"] == "spawn";
    // A cache outcome is allowed: a caller that starts only after the record is written finds it
    // younger than 60 seconds and never waits.
    EXPECT_TRUE(r["outcome"] == "spawn" || r["outcome"] == "join" || r["outcome"] == "cache") << r.dump();
  }
  EXPECT_EQ(spawned, 1);
}

TEST_F(SingleFlight, AFailedCommandIsRunAgainByTheNextCaller) {
  t::EnvScope failing("FAKE_JIV_EXIT", "1");
  auto op = jiv_run({"agents", "discovered-json"});
  for (int i = 0; i < 2; ++i) {
    auto r = run_or_join_at(root_, key_, 60s, 30s, op);
    EXPECT_EQ(r.outcome, FlightOutcome::Spawn);
    EXPECT_FALSE(r.output);
  }
  // The failed first run left no record but did release its claim, so the second call takes the
  // claim and starts the command again.
  EXPECT_EQ(jiv_calls(), 2u);
  EXPECT_FALSE(fs::exists(record_path(root_, key_)));
}

}  // namespace
}  // namespace jiv::single_flight
