/*
 * Checks the operator notices against a fake notifier program: when the throttle holds one, what a
 * failed start leaves behind, how the body is put together and when a session is stopped. The
 * cases give emit_notice a fixed time and a small sample, and the tests with a fake read back the
 * arguments it recorded. One fake serves all cases of a test, so its calls add up and the tests
 * wait for the running total. Session stops go to a recording function in the context.
 */
#include "daemon/machine_watch/notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::machine_watch::arm {
namespace notice_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace probe = jiv::machine_sample::probe;
using json_text::Json;
using namespace std::chrono_literals;

// A fixed time, far enough from the clock's epoch that a last notice 7200 s earlier is still a
// positive time.
const Instant kBase = Instant{} + 100000s;

// The lambda keeps the pointer, so `stopped` must outlive the context. With a null pointer the
// stop still reports success but is not recorded.
TickContext notice_ctx(std::vector<std::string>* stopped = nullptr) {
  TickContext ctx(paths::AgentsHome::at(t::tree() / "notice-agents"));
  // Set so that these tests do not reach daemon::stop_session_for_home, which emit_notice calls
  // when this member is empty.
  ctx.stop_session = [stopped](const paths::AgentsHome&, std::string_view id) -> std::optional<std::pair<std::string, bool>> {
    if (stopped) stopped->emplace_back(id);
    return std::pair<std::string, bool>{"stopped " + std::string(id), true};
  };
  return ctx;
}

// With 60 minutes the throttle ends exactly 3600 s after the last notice.
probe::MachineSample bare_sample() {
  probe::MachineSample s;
  s.throttle_minutes = 60;
  return s;
}

struct FakeJiv {
  fs::path dir;
  t::EnvScope env;
  explicit FakeJiv(const std::string& name)
      : dir(t::tree() / name),
        env({{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", (t::tree() / name).string()}}) {}
  // The notifier starts in the background; its call lands when it has run.
  std::vector<Json> notify_calls(std::size_t want) const {
    std::vector<Json> out;
    // Each attempt reads the file from its start, so the list is cleared first; otherwise earlier
    // rows would count twice. A row that does not parse, such as one still being written, is
    // skipped and leaves the count short for this attempt.
    t::eventually([&] {
      out.clear();
      std::error_code ec;
      if (!fs::exists(dir / "calls.jsonl", ec)) return false;
      const std::string text = t::read_file(dir / "calls.jsonl");
      for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        // A last line without a newline runs to the end of the text; `at` then passes the size and
        // ends the loop.
        if (nl == std::string::npos) nl = text.size();
        auto row = json_text::parse(text.substr(at, nl - at));
        if (row && row->contains("argv")) out.push_back((*row)["argv"]);
        at = nl + 1;
      }
      return out.size() >= want;
    });
    return out;
  }
};

TEST(MachineNotice, TheThrottleHoldsANoticeForWholeSecondsLeft) {
  FakeJiv fake("notice-throttle");
  struct Case {
    std::string name;
    std::optional<std::chrono::nanoseconds> since;  ///< the last notice this long before now (negative: after)
    std::uint64_t minutes;
    std::optional<std::string> held;  ///< the detail of a held notice
  };
  // 3570.5 s ago leaves 29.5 s, shown as 29. Exactly 3600 s is no longer below the throttle, so
  // that notice goes out. A throttle of 0 minutes holds nothing, and neither does a last notice in
  // the future.
  const std::vector<Case> cases = {
      {"half a second in", 3570500ms, 60, "hot, notice held 29s more: Machine busy: x"},
      {"whole seconds", 3570s, 60, "hot, notice held 30s more: Machine busy: x"},
      {"throttle passed", 3600s, 60, std::nullopt},
      {"never sent", std::nullopt, 60, std::nullopt},
      {"throttle off", 1s, 0, std::nullopt},
      {"last notice later than now", -5s, 60, std::nullopt},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineWatchState st;
    if (c.since) st.last_notice = kBase - *c.since;
    const auto before = st.last_notice;
    auto s = bare_sample();
    s.throttle_minutes = c.minutes;
    auto ctx = notice_ctx();
    // Filled beforehand to show whether a held notice consumes it.
    ctx.action_note = "; reaped 1 orphan test binaries";
    auto out = emit_notice(st, s, "Machine busy: x", kBase, "Machine busy", "mux", ctx);
    EXPECT_EQ(out.verdict, "mux");
    if (c.held) {
      EXPECT_EQ(out.detail, *c.held);
      EXPECT_EQ(out.skip_reason, "throttled");
      EXPECT_EQ(out.acted, 0u);
      EXPECT_EQ(st.last_notice, before);
      EXPECT_EQ(ctx.action_note, "; reaped 1 orphan test binaries") << "a held notice leaves the slots unread";
    } else {
      ++sent;
      EXPECT_EQ(out.detail, "notified: Machine busy: x");
      EXPECT_EQ(out.skip_reason, std::nullopt);
      EXPECT_EQ(out.acted, 1u);
      EXPECT_EQ(st.last_notice, kBase);
    }
  }
  EXPECT_EQ(fake.notify_calls(sent).size(), sent);
}

TEST(MachineNotice, AFailedStartKeepsTheLastNotice) {
  t::EnvScope e("JIV_BIN", (t::tree() / "no-such-jiv").string());
  MachineWatchState st;
  // 7200 s is past the 3600 s throttle, so the failure comes from the start of the notifier and
  // not from a held notice.
  st.last_notice = kBase - 7200s;
  auto ctx = notice_ctx();
  auto out = emit_notice(st, bare_sample(), std::string(250, 'm'), kBase, "Machine busy", "hot", ctx);
  EXPECT_EQ(out.skip_reason, "notify_failed");
  EXPECT_EQ(out.acted, 0u);
  // The detail of a failed notice has no "notified: " prefix, so all 200 characters the cut allows
  // come from the message.
  EXPECT_EQ(out.detail, std::string(200, 'm'));
  EXPECT_EQ(st.last_notice, kBase - 7200s);
}

TEST(MachineNotice, TheBodyCarriesSessionsMuxFindingsProcessesMemoryAndTheLargestGroup) {
  auto s = bare_sample();
  // w1 and s-2 tie at 40, one an integer and one a decimal, and keep their order. w4 has no
  // cpu_pct, sorts last and falls outside the three shown, so its numeric session_id does not
  // appear.
  s.sessions = Json::parse(R"([{"name":"w1","session_id":"s-1","cpu_pct":40,"top_command":"cargo test"},
                               {"session_id":"s-2","cpu_pct":40.0},
                               {"name":"w3","session_id":"s-3","cpu_pct":12},
                               {"name":"w4","session_id":5}])");
  s.mux_issues = Json::parse(R"([{"kind":"orphaned","socket":"/tmp/m.sock"},{"kind":"stale","owner_session":"s-9"}])");
  census::ProcRow a;
  a.command = "node build.js";
  // 99.25 is exact in binary and lies halfway between two tenths, so it prints with the even digit
  // as 99.2; the 1.25 GB of swap becomes 1.2 in the same way.
  a.cpu_percent = 99.25;
  s.top_cpu = {a};
  s.swap_used_gb = 1.25;
  s.swap_total_gb = 4;
  s.zombies = 3;
  // The missing ppid is expected as 0 in the body.
  s.top_names = Json::parse(R"([{"name":"node","count":7}])");
  EXPECT_EQ(notice_body("Machine overloaded: m", s),
            "Machine overloaded: m; top sessions: w1 [s-1] 40.0% (cargo test), unknown worker [s-2] 40.0% (command "
            "unknown), w3 [s-3] 12.0% (command unknown); mux findings: orphaned socket=/tmp/m.sock owner=unknown, "
            "stale socket=unknown owner=s-9 top: node build.js (99.2%); compressor unmeasured GB, swap 1.2 of 4.0 GB, 3 "
            "zombies; largest group node x7 (ppid 0)");
  // Sections without data leave no text behind, while the memory sentence stays.
  EXPECT_EQ(notice_body("m", bare_sample()), "m; compressor unmeasured GB, swap unmeasured of unmeasured GB, unmeasured zombies");
}

TEST(MachineNotice, ARunawayNoticeStopsTheBusiestSessionAfterTheResponsesSentences) {
  FakeJiv fake("notice-runaway");
  struct Case {
    std::string name;
    bool minority;
    std::optional<std::string> hold;
    std::string sessions;
    std::string tail;  ///< how the body ends
    std::vector<std::string> stopped;
  };
  // In the first case s-a and s-b tie at 40 and the later one is stopped; s-c has no figure and
  // ranks below both. In the last case the top session is found, but its numeric id cannot name a
  // session to stop.
  const std::vector<Case> cases = {
      {"equal cpu picks the later", false, std::nullopt,
       R"([{"session_id":"s-a","cpu_pct":40},{"session_id":"s-b","cpu_pct":40},{"session_id":"s-c"}])",
       "; spawn brake write failed: /b.json: denied; reaped 3 orphan test binaries; confirmed control stop: stopped s-b",
       {"s-b"}},
      {"fleet minority", true, std::nullopt, R"([{"session_id":"s-a","cpu_pct":40}])",
       "; spawn brake write failed: /b.json: denied; reaped 3 orphan test binaries", {}},
      {"hold placed", false, "tests held first (generation 2, 0 ended)", R"([{"session_id":"s-a","cpu_pct":40}])",
       "; reaped 3 orphan test binaries; tests held first (generation 2, 0 ended); the spawn brake and session stop "
       "wait for the next runaway tick",
       {}},
      {"no sessions", false, std::nullopt, "[]",
       "; reaped 3 orphan test binaries; control stop unavailable: no unique registered top session", {}},
      {"top session id not a text", false, std::nullopt, R"([{"session_id":7,"cpu_pct":90}])",
       "; reaped 3 orphan test binaries; control stop unavailable: no unique registered top session", {}},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> stopped;
    auto ctx = notice_ctx(&stopped);
    ctx.fleet_minority = c.minority;
    ctx.hold_text = c.hold;
    // The expected tail decides whether this slot is filled, so the case needs no extra field for
    // it.
    if (c.tail.find("spawn brake write failed") != std::string::npos) ctx.brake_error = "/b.json: denied";
    ctx.action_note = "; reaped 3 orphan test binaries";
    auto s = bare_sample();
    s.sessions = Json::parse(c.sessions);
    s.top_names = Json::parse(R"([{"name":"cc1","count":2,"ppid":9}])");
    MachineWatchState st;
    auto out = emit_notice(st, s, "Machine overloaded: m", kBase, "Machine overloaded", "runaway", ctx);
    ASSERT_EQ(out.acted, 1u);
    ++sent;
    EXPECT_EQ(stopped, c.stopped);
    // Waiting for the running total makes calls.back() the call of this case and not the one
    // before.
    auto calls = fake.notify_calls(sent);
    ASSERT_EQ(calls.size(), sent);
    const Json& argv = calls.back();
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), Json("notify")), 1);
    EXPECT_EQ(argv[argv.size() - 2], "Machine overloaded");
    const std::string body = argv.back().get<std::string>();
    // The tail must directly follow the largest group, which ends the text of notice_body, so the
    // response's sentences come after the sample's.
    EXPECT_NE(body.find("; largest group cc1 x2 (ppid 9)" + c.tail), std::string::npos) << body;
    // The last match of the tail has to reach the end of the body: nothing may follow it.
    EXPECT_EQ(body.size() - body.rfind(c.tail), c.tail.size()) << body;
    EXPECT_FALSE(ctx.hold_text || ctx.action_note || ctx.brake_error) << "the slots are consumed";
  }
}

}  // namespace notice_test
}  // namespace jiv::machine_watch::arm
