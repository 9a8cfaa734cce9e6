/*
 * Runs the settle pass against a real journal on disk and a faked outside world. Home buffers
 * rows, writes them as the global journal and reads the receipts back; World supplies the Deps,
 * with canned answers and counters for what the pass asked. A test adds its rows, calls write(),
 * adjusts World, runs run_pass or run_and_report, then checks the texts, the counters and the
 * receipts. Passing a later time to World::deps stands in for the next run of the arm, with the
 * journal carrying over between the two.
 */
#include "arms/codex_watch/codex_watch_arm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::codex_watch::arm {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using watch_expiry::ClaimDoubt;
using watch_expiry::Evidence;
using watch_expiry::Json;
using watch_expiry::NodeClaim;
using Claims = std::map<std::string, NodeClaim>;

// A home whose global journal holds the given rows, stamped relative to now.
struct Home {
  fs::path home = tree() / "state" / "agents";
  // Taken once, so that row stamps, deadlines and the clock of a pass all refer to the same
  // instant.
  std::int64_t now = watch_expiry::now_ms();
  std::string journal;

  // Only appends to the buffer; the row reaches the disk with write(). With ago_ms 5000 it is
  // stamped five seconds before `now`.
  void add(const std::string& type, const std::string& session, std::int64_t ago_ms, Json data) {
    data["session_id"] = session;
    Json env = {{"v", 1},
                {"ts", time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(now - ago_ms)))},
                {"type", type},
                {"source", "hook"},
                {"data", data}};
    journal += env.dump() + "\n";
  }
  void write() {
    fs::create_directories(home);
    write_file(watch_expiry::global_journal(home), journal);
  }
  // Reads back through the same reader run_pass uses, as of a minute past `now`, the time at which
  // the follow-up passes in these tests run.
  std::vector<Evidence> receipts() const {
    auto rows = watch_expiry::read_evidence_since(home, now + 60'000, watch_expiry::kWakeLookbackMs);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<Evidence> out;
    if (rows)
      for (auto& r : *rows)
        if (r.type == "loop_check_watch_expiry_wake") out.push_back(r);
    return out;
  }
};

// The outside world of a pass, counting what was asked of it.
struct World {
  // The defaults describe a watch that gets woken: the thread is loaded, s-1 holds n-1, the PR is
  // settled and the delivery is accepted. A test changes just the part it is about.
  Result<std::set<std::string>, std::string> loaded = std::set<std::string>{"th-1"};
  Result<Claims, std::string> claims = Claims{{"s-1", std::string("n-1")}};
  std::optional<PollAnswer> poll = PollAnswer{true, "success"};
  Result<std::string, std::string> route = std::string("codex_daemon");
  int loaded_reads = 0, claim_reads = 0, polls = 0, quiet_runs = 0;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> polled;

  // The lambdas hold `this`, so the World must outlive the Deps, and a field changed later is seen
  // by a Deps made earlier; `now` alone is copied.
  Deps deps(std::int64_t now) {
    Deps d;
    d.now_ms = [now] { return now; };
    d.loaded_threads = [this] {
      ++loaded_reads;
      return loaded;
    };
    d.node_claims = [this](const fs::path&) {
      ++claim_reads;
      return claims;
    };
    d.poll = [this](const std::string&, std::uint64_t pr) {
      ++polls;
      polled.push_back(pr);
      return poll;
    };
    d.deliver = [this](const SettleWatch&, const std::string& text) {
      // Recorded before the route is returned, so refused attempts count as well.
      texts.push_back(text);
      return route;
    };
    d.quiet = [this](const fs::path&) -> Result<void, std::string> {
      ++quiet_runs;
      return {};
    };
    return d;
  }
};

// Row data that fits World's defaults, with `expires` as an absolute time in milliseconds. The
// session id is missing here because Home::add puts it in.
Json codex_ci(std::int64_t expires, const char* node = "n-1") {
  return {{"harness", "codex"}, {"codex_thread_id", "th-1"}, {"blocker", "ci"}, {"pr", 42},
          {"node", node},       {"expires_at_ms", expires}, {"cwd", "/w"}};
}

// The settle rule over one watch each: whether it is woken, dropped or left,
// and what the receipt says.
TEST(CodexWatchSettle, TheSettleRuleAsOneTable) {
  // Takes the row by value, so the caller gets a changed copy.
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  struct Case {
    const char* name;
    // A function of `now`, because the Home that fixes the time is built only inside the loop.
    std::function<Json(std::int64_t now)> watch;
    std::function<void(World&)> world;
    // Attempts, accepted or not: the refused case expects 1 here and no receipt.
    int deliveries;
    std::optional<std::pair<bool, std::string>> receipt;  // delivered, reason
  } cases[] = {
      {"5 min left, claim matches, PR settled: woken", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World&) {}, 1, std::pair{true, std::string("watch settled; wake accepted")}},
      {"80 s left: left to the expiry arm", [](std::int64_t n) { return codex_ci(n + 80'000); }, [](World&) {}, 0,
       std::nullopt},
      {"past its deadline: left to the expiry arm", [](std::int64_t n) { return codex_ci(n - 1); }, [](World&) {}, 0,
       std::nullopt},
      {"thread missing from the loaded set: dropped, whatever its blocker",
       [&](std::int64_t n) { return with(codex_ci(n + 300'000), "blocker", "review"); },
       [](World& w) { w.loaded = std::set<std::string>{"th-other"}; }, 0,
       std::pair{false, std::string("watch dropped: thread th-1 left the loaded roster")}},
      {"an empty loaded set drops too", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.loaded = std::set<std::string>{}; }, 0,
       std::pair{false, std::string("watch dropped: thread th-1 left the loaded roster")}},
      {"a failed loaded read drops nothing", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.loaded = Err(std::string("no-daemon")); }, 1,
       std::pair{true, std::string("watch settled; wake accepted")}},
      {"not a ci watch: left", [&](std::int64_t n) { return with(codex_ci(n + 300'000), "blocker", "review"); },
       [](World&) {}, 0, std::nullopt},
      {"node X watch, session now on Y: skipped", [](std::int64_t n) { return codex_ci(n + 300'000, "n-x"); },
       [](World&) {}, 0, std::nullopt},
      {"an empty node wakes on any claimed node", [](std::int64_t n) { return codex_ci(n + 300'000, ""); },
       [](World&) {}, 1, std::pair{true, std::string("watch settled; wake accepted")}},
      {"found by its thread id", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.claims = Claims{{"th-1", std::string("n-1")}}; }, 1,
       std::pair{true, std::string("watch settled; wake accepted")}},
      {"a claim-map error entry: skipped", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.claims = Claims{{"s-1", ClaimDoubt{"session s-1 owns multiple live node claims: a, b"}}}; }, 0,
       std::nullopt},
      {"a session holding no node: skipped", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.claims = Claims{{"s-1", std::monostate{}}}; }, 0, std::nullopt},
      {"an empty claim map: skipped", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.claims = Claims{}; }, 0, std::nullopt},
      {"no PR: skipped", [](std::int64_t n) {
         Json j = codex_ci(n + 300'000);
         // codex_ci puts a PR in, so the key has to be taken out to get a watch without one.
         j.erase("pr");
         return j;
       },
       [](World&) {}, 0, std::nullopt},
      {"PR not settled: skipped", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.poll = PollAnswer{false, "pending"}; }, 0, std::nullopt},
      {"PR status unreadable: skipped", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.poll = std::nullopt; }, 0, std::nullopt},
      {"a refused delivery leaves no receipt", [](std::int64_t n) { return codex_ci(n + 300'000); },
       [](World& w) { w.route = Err(std::string("server-error: busy")); }, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Home h;
    // The name is part of the path, so each case gets its own journal and needs a name of its own.
    h.home = tree() / c.name / "agents";
    h.add("loop_check_watch_idle", "s-1", 5000, c.watch(h.now));
    h.write();
    World w;
    c.world(w);
    EXPECT_TRUE(run_pass(h.home, w.deps(h.now))) << c.name;
    EXPECT_EQ(static_cast<int>(w.texts.size()), c.deliveries) << c.name;
    EXPECT_EQ(w.quiet_runs, 1) << c.name;
    const auto got = h.receipts();
    // A fatal check, since got[0] is read below.
    ASSERT_EQ(got.size(), c.receipt ? 1u : 0u) << c.name;
    if (!c.receipt) continue;
    const Json& d = got[0].data;
    // The fallback is the opposite of the expected value, so a missing key fails too.
    EXPECT_EQ(d.value("delivered", !c.receipt->first), c.receipt->first) << c.name;
    EXPECT_EQ(d.value("reason", ""), c.receipt->second) << c.name;
    // Wakes take this word from World's route, drops from the literal in settle_one.
    EXPECT_EQ(d.value("via", ""), "codex_daemon") << c.name;
  }
}

TEST(CodexWatchSettle, AWokenWatchCarriesTheVerdictAndItsReceiptStopsTheNextRun) {
  Home h;
  h.add("loop_check_watch_idle", "s-1", 5000, codex_ci(h.now + 300'000));
  h.write();
  World w;
  // A failed CI run is settled as well; the verdict only changes the text.
  w.poll = PollAnswer{true, "failure"};
  ASSERT_TRUE(run_pass(h.home, w.deps(h.now)));
  ASSERT_EQ(w.texts.size(), 1u);
  EXPECT_EQ(w.texts[0], "Automatic watch-settle notice from the jiv daemon. Your ci watch on PR #42 settled (failure): "
                        "the daemon woke this session instead of a watcher. Re-evaluate now.");
  EXPECT_EQ(w.polled, (std::vector<std::uint64_t>{42}));
  auto got = h.receipts();
  ASSERT_EQ(got.size(), 1u);
  const Json& d = got[0].data;
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The comparison is by position: moving a field in emit_receipt fails it, not just adding or
  // removing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "node", "watch_event_id", "blocker", "task_id",
                                            "expires_at_ms", "delivered", "via", "reason"}));
  EXPECT_TRUE(d["task_id"].is_null());
  EXPECT_EQ(d["expires_at_ms"], h.now + 300'000);
  // The receipt names the watch: the next run leaves it, whatever the PR says.
  ASSERT_TRUE(run_pass(h.home, w.deps(h.now + 60'000)));
  // The second pass has 240 s left (300 s minus 60 s), well above the 90 s margin, so it is the
  // receipt that holds the second wake back.
  EXPECT_EQ(w.texts.size(), 1u);
  EXPECT_EQ(h.receipts().size(), 1u);
}

TEST(CodexWatchSettle, ARefusedDeliveryIsTriedAgainOnTheNextRun) {
  Home h;
  h.add("loop_check_watch_idle", "s-1", 5000, codex_ci(h.now + 600'000));
  h.write();
  World w;
  w.route = Err(std::string("wake refused via resume"));
  ASSERT_TRUE(run_pass(h.home, w.deps(h.now)));
  // No receipt means the watch is still open for the next pass.
  EXPECT_TRUE(h.receipts().empty());
  w.route = std::string("mail");
  ASSERT_TRUE(run_pass(h.home, w.deps(h.now + 60'000)));
  // Both the refused and the accepted attempt are counted, while only the second left a receipt.
  EXPECT_EQ(w.texts.size(), 2u);
  ASSERT_EQ(h.receipts().size(), 1u);
  EXPECT_EQ(h.receipts()[0].data.value("via", ""), "mail");
}

TEST(CodexWatchSettle, WithoutWatchesNothingIsReadAndTheQuietPassStillRuns) {
  Home h;
  // This row opens no watch, so the pass has evidence but nothing to settle.
  h.add("agent_stopped", "s-1", 5000, Json::object());
  h.write();
  World w;
  ASSERT_TRUE(run_pass(h.home, w.deps(h.now)));
  // run_pass asks for the roster and the claims only once it has a watch.
  EXPECT_EQ(w.loaded_reads, 0);
  EXPECT_EQ(w.claim_reads, 0);
  EXPECT_EQ(w.quiet_runs, 1);
}

TEST(CodexWatchSettle, AFailedReadEndsTheSettlePartButTheQuietPassRunsAndTheErrorIsPrinted) {
  {
    Home h;
    fs::create_directories(watch_expiry::global_journal(h.home));  // a directory where the journal should be
    World w;
    ::testing::internal::CaptureStderr();
    run_and_report(h.home, w.deps(h.now));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.quiet_runs, 1);
    // rfind with position 0 is a prefix test; the wording after the prefix comes from the reader
    // and is left open.
    EXPECT_EQ(err.rfind("settle-watch: ", 0), 0u) << err;
    EXPECT_EQ(w.claim_reads, 0);
  }
  {
    Home h;
    h.home = tree() / "claims-fail" / "agents";
    h.add("loop_check_watch_idle", "s-1", 5000, codex_ci(h.now + 300'000));
    h.write();
    World w;
    // The watch and the world would otherwise lead to a wake, so the empty texts below come from
    // the claims error alone.
    w.claims = Err(std::string("registry read failed: boom"));
    w.deps(h.now);
    Deps d = w.deps(h.now);
    d.quiet = [](const fs::path&) -> Result<void, std::string> { return Err(std::string("store gone")); };
    ::testing::internal::CaptureStderr();
    run_and_report(h.home, d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // run_pass prints the quiet failure itself before it returns the settle error, which
    // run_and_report then prints second.
    EXPECT_EQ(err, "quiet recovery: store gone\nsettle-watch: registry read failed: boom\n");
    EXPECT_TRUE(w.texts.empty());
  }
}

// Covers keys that are present, absent and mistyped, and a payload that is not an object. A
// mistyped key must fall back to its default instead of throwing.
TEST(CodexWatchSettle, PollAnswerReadsOnlyTypedKeys) {
  struct Case {
    Json payload;
    bool settled;
    std::string verdict;
  } cases[] = {
      {{{"settled", true}, {"verdict", "success"}}, true, "success"},
      {Json::object(), false, "unknown"},
      {{{"settled", "yes"}, {"verdict", 3}}, false, "unknown"},
      {Json::array(), false, "unknown"},
  };
  for (const auto& c : cases) {
    const auto a = poll_answer(c.payload);
    EXPECT_EQ(a.settled, c.settled) << c.payload.dump();
    EXPECT_EQ(a.verdict, c.verdict) << c.payload.dump();
  }
  EXPECT_EQ(wake_text(std::nullopt, "unknown").find("PR #0 settled (unknown)") != std::string::npos, true);
}

}  // namespace
}  // namespace jiv::codex_watch::arm
