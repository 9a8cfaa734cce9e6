/*
 * Checks what observe_node_claim concludes about a node before a dispatch: who holds it, whether
 * that holder is still at work, and whether to dispatch, redispatch or block. A test opens an
 * ObsWorld, seeds claims with claim() and, where needed, heartbeats in the journal or an overlay
 * of workers, then compares the fields of the observation. The ObsWorld must exist before the node
 * is observed, because it redirects the journal and the notices. The epoch clock is process-wide
 * and is put back by the tests that set it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "journal/event_store/query.h"
#include "journal/event_store/append.h"

namespace jiv::backlog::advance {
namespace {

namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// The session variables are unset so that a session in which the tests themselves run cannot make
// a claim look like ours.
struct ObsWorld {
  fs::path journal = t::tree() / "j/events.jsonl";
  t::EnvScope env{{{"JIV_EVENTS_PATH", journal.string()},
                   {"TARGET_SESSION_ID", std::nullopt},
                   {"CODEX_THREAD_ID", std::nullopt},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};

  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({type}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
  int notices() const {
    int n = 0;
    std::string log = t::read_file(t::tree() / "fake/calls.jsonl");
    for (size_t p = log.find("\"notify\""); p != std::string::npos; p = log.find("\"notify\"", p + 1)) ++n;
    return n;
  }
};

// Leaves a live claim held for 120 s, or a stale one. A failed acquire ends this helper but not
// the calling test.
void claim(const std::string& key, const std::string& holder, bool stale = false) {
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  if (stale) {
    // A dead holder without an expiry is stale (with one it would be suspect).
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Reaping matters: an exited child that nobody waited for still occupies its pid.
    waitpid(dead, nullptr, 0);
    o.pid = dead;
    o.ttl_ms.reset();
  } else {
    // Another live process holds it: our parent, never this process.
    o.pid = static_cast<std::int32_t>(::getppid());
  }
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

// Events stay off and the overlay counts as readable, so an empty one means no workers rather than
// unknown.
ObserveOptions quiet(WorkedOverlay overlay = {}) {
  ObserveOptions o;
  o.overlay = std::move(overlay);
  return o;
}

TEST(ClaimObservation, NoClaimIsAFreeDispatch) {
  ObsWorld w;
  auto obs = observe_node_claim("ab-1", quiet());
  EXPECT_EQ(obs.verdict, "free");
  EXPECT_EQ(obs.holder, "unknown");
  EXPECT_FALSE(obs.claim_state);
  EXPECT_EQ(obs.truth_status, "unknown");
  EXPECT_EQ(obs.action, "dispatch");
  EXPECT_FALSE(obs.refusal_reason());
  EXPECT_EQ(node_dispatch_block_reason("ab-1", std::nullopt, WorkedOverlay{}, std::nullopt, std::nullopt),
            std::nullopt);
  // A claim on the dispatch key blocks by itself, although the node key is still free.
  claim("dispatch:ab-1", "advance:other");
  EXPECT_EQ(node_dispatch_block_reason("ab-1", std::nullopt, WorkedOverlay{}, std::nullopt, std::nullopt),
            "already-claimed");
}

TEST(ClaimObservation, AStalePredecessorIsRedispatchedWithAContestedWarning) {
  ObsWorld w;
  claim("node:ab-1", "target-session:old", true);
  ObserveOptions o = quiet();
  // The stderr line, the journal event and the notice checked below depend on this switch.
  o.emit_events = true;
  ::testing::internal::CaptureStderr();
  auto obs = observe_node_claim("ab-1", o);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(obs.verdict, "dead_predecessor");
  EXPECT_EQ(obs.truth_status, "stalled");
  EXPECT_EQ(obs.action, "redispatch");
  const std::string warning =
      "dispatch redispatch for ab-1: node claim is stale, prior holder=target-session:old, truth_status=stalled";
  EXPECT_EQ(err, "advance: WARNING: " + warning + "\n");
  auto ev = w.events("dispatch_claim_observed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            R"({"node_id":"ab-1","claim_verdict":"dead_predecessor","claim_state":"stale","holder":"target-session:old",)"
            R"("truth_status":"stalled","action":"redispatch"})");
  EXPECT_TRUE(t::eventually([&] { return w.notices() == 1; }));
  EXPECT_NE(t::read_file(t::tree() / "fake/calls.jsonl").find(warning), std::string::npos);
  // With a worker on the node the warning names it.
  obs.worker = "w1";
  EXPECT_EQ(obs.contested_warning("ab-1"), "dispatch redispatch for ab-1: worker row w1 is on the node; node claim is "
                                           "stale, prior holder=target-session:old, truth_status=stalled");
}

TEST(ClaimObservation, OurOwnLiveClaimBlocksWithItsNote) {
  ObsWorld w;
  // Must come after the ObsWorld, whose own scope unsets this variable. It makes the holder
  // target-session:s-me count as us.
  t::EnvScope me("TARGET_SESSION_ID", "s-me");
  claim("node:ab-1", "target-session:s-me");
  auto obs = observe_node_claim("ab-1", quiet());
  EXPECT_EQ(obs.verdict, "ours");
  EXPECT_EQ(obs.action, "blocked");
  EXPECT_EQ(obs.block_reason, "held: claim live held by target-session:s-me");
  EXPECT_EQ(obs.refusal_reason(), obs.block_reason);
}

// Our own stale claim is not handed on like another holder's: it still blocks. No block_reason is
// set, so refusal_reason() supplies "already-claimed".
TEST(ClaimObservation, AHeldStaleClaimWithoutWorkersIsAlreadyClaimed) {
  ObsWorld w;
  t::EnvScope me("TARGET_SESSION_ID", "s-me");
  claim("node:ab-1", "target-session:s-me", true);
  auto obs = observe_node_claim("ab-1", quiet());
  EXPECT_EQ(obs.verdict, "ours");
  EXPECT_EQ(obs.claim_state, "stale");
  EXPECT_EQ(obs.action, "blocked");
  EXPECT_FALSE(obs.block_reason);
  EXPECT_EQ(obs.refusal_reason(), "already-claimed");
}

TEST(ClaimObservation, WorkersOnAFreeNodeAndAnUnreadableOverlay) {
  ObsWorld w;
  // Just the workers of the node asked about are named, joined by a comma, so w3 on ab-2 does not
  // appear.
  auto obs = observe_node_claim("ab-1", quiet({{"ab-1", {"w1", "w2"}}, {"ab-2", {"w3"}}}));
  EXPECT_EQ(obs.action, "blocked");
  EXPECT_EQ(obs.worker, "w1, w2");
  EXPECT_EQ(obs.block_reason, "held: worked overlay: w1, w2");
  ObserveOptions unreadable;
  // Not knowing who works on a node blocks it even though nobody claims it.
  unreadable.overlay_error = "roster unmeasured";
  auto u = observe_node_claim("ab-1", unreadable);
  EXPECT_EQ(u.action, "blocked");
  EXPECT_EQ(u.block_reason, "worked-authority-unavailable");
  EXPECT_EQ(u.worked_error, "roster unmeasured");
  EXPECT_EQ(u.refusal_reason(), "worked-authority-unavailable");
}

TEST(ClaimObservation, EventsOffLeaveNoTrace) {
  ObsWorld w;
  claim("node:ab-1", "target-session:old", true);
  ::testing::internal::CaptureStderr();
  (void)observe_node_claim("ab-1", quiet());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(w.events("dispatch_claim_observed").empty());
  EXPECT_EQ(w.notices(), 0);
}

// A heartbeat 1,800 s old is recent and 1,801 s is not, whether the journal
// holds it in its store or in the live tail of its file.
TEST(ClaimObservation, HeartbeatAgeInTheStoreAndTheLiveTail) {
  // A whole number of seconds keeps the boundary exact: the stamps lose no fraction that could
  // shift an age of 1,800 s.
  const double now = 1'800'000'000;
  testing::set_epoch_clock([&] { return now; });
  auto stamp = [](double secs) {
    return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(static_cast<long long>(secs))));
  };
  for (bool in_store : {true, false}) {
    for (auto [age, want] : std::vector<std::pair<int, std::string>>{{1800, "working"}, {1801, "waiting"}}) {
      ObsWorld w;
      // The tree outlives the world, so the last round's heartbeats and claim are removed before
      // the new ones are seeded.
      fs::remove_all(w.journal.parent_path());
      fs::remove_all(t::tree() / "home/.jiv/claims");
      claim("node:ab-1", "target-session:s-live");
      std::string beat =
          Json{{"ts", stamp(now - age)}, {"type", "loop_check"}, {"source", "hook"}, {"data", {{"session_id", "s-live"}}}}
              .dump();
      // Another session's newer heartbeat is passed over.
      std::string other =
          Json{{"ts", stamp(now)}, {"type", "loop_check"}, {"source", "hook"}, {"data", {{"session_id", "x"}}}}.dump();
      if (in_store) {
        fs::create_directories(w.journal.parent_path());
        ASSERT_TRUE(event_store::append_envelope(w.journal, beat));
        ASSERT_TRUE(event_store::append_envelope(w.journal, other));
      } else {
        // Writing the file directly creates no store, so the heartbeat has to be found in the
        // file.
        t::write_file(w.journal, beat + "\n" + other + "\n");
      }
      EXPECT_EQ(observe_node_claim("ab-1", quiet()).truth_status, want) << age << (in_store ? " store" : " tail");
    }
  }
  // The clock refers to the local `now`, so it has to be cleared before the test returns.
  testing::set_epoch_clock(nullptr);
}

TEST(ClaimObservation, AHeartbeatWithoutASessionStopsTheWalk) {
  // This is the moment 2027-01-15T08:00:00Z, the stamp of both rows, so their age is 0 and only
  // their order decides.
  const double now = 1'800'000'000;
  testing::set_epoch_clock([&] { return now; });
  ObsWorld w;
  claim("node:ab-1", "target-session:s-live");
  std::string recent =
      Json{{"ts", "2027-01-15T08:00:00Z"}, {"type", "loop_check"}, {"data", Json{{"session_id", "s-live"}}}}.dump();
  std::string anonymous = Json{{"ts", "2027-01-15T08:00:00Z"}, {"type", "loop_check"}, {"data", Json::object()}}.dump();
  // The walk goes from the last line back. The row without a session is met first and ends it, so
  // the status is "waiting"; swapped below, the session's own row is met first and gives
  // "working".
  t::write_file(w.journal, recent + "\n" + anonymous + "\n");
  EXPECT_EQ(observe_node_claim("ab-1", quiet()).truth_status, "waiting");
  t::write_file(w.journal, anonymous + "\n" + recent + "\n");
  EXPECT_EQ(observe_node_claim("ab-1", quiet()).truth_status, "working");
  testing::set_epoch_clock(nullptr);
}

}  // namespace
}  // namespace jiv::backlog::advance
