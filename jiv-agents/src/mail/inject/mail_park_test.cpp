#include "mail/inject/mail_park.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_store.h"
#include "mail/inject/testing/hold_fixture.h"
#include "os/file_lock/file_lock.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::mail_hold;
using namespace jiv::mail_hold::testing;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

fs::path park() { return *parked_dir(identity_key(kSid)); }

void parked(const std::string& name, const std::string& payload) { t::write_file(park() / name, payload); }

std::vector<std::string> payload_names() {
  std::vector<std::string> out;
  for (const auto& p : t::files_under(park()))
    if (p.extension() == ".txt") out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

GateSeams no_self() {
  return GateSeams{[] { return std::optional<std::string>(); },
                   [](std::string_view) { return std::optional<std::string>(); }};
}

// A runner whose waits and sends are recorded; `on_sleep` may change the world between cycles.
struct Recorder {
  std::vector<seconds> sleeps;
  std::vector<std::string> sent;
  int failures_left = 0;
  std::function<void()> on_sleep;
  RunnerSeams seams() {
    RunnerSeams s;
    s.gate = no_self();
    s.sleep = [this](seconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep();
      // A runner that never stops would wait here forever.
      if (sleeps.size() > 50) std::abort();
    };
    s.send = [this](std::string_view token, std::string_view payload) -> std::optional<std::string> {
      EXPECT_EQ(token, "worker");
      if (failures_left > 0) {
        --failures_left;
        return std::string("exit status 1");
      }
      sent.emplace_back(payload);
      return std::nullopt;
    };
    return s;
  }
};

}  // namespace

TEST(ParkedRunner, SendsEachPayloadOnceInNameOrderAfterTheHoldEnds) {
  seed_worker("bus-only");
  jiv::time_text::testing::FixedClock clock(kNow);
  ASSERT_TRUE(write_clock(identity_key(kSid), kNow + minutes(10), 600, "wall", std::nullopt, std::nullopt));
  parked("1800000000001-20.txt", "second");
  parked("1800000000000-99.txt", "first");
  parked("1800000000000-99.json", "not a payload");
  Recorder r;
  r.on_sleep = [&] { clock.advance(minutes(10)); };
  EXPECT_EQ(run_parked("worker", r.seams()), 0);
  EXPECT_EQ(r.sleeps, std::vector<seconds>{seconds(5)});
  EXPECT_EQ(r.sent, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(payload_names().empty());
  EXPECT_TRUE(fs::exists(park() / "1800000000000-99.json"));
  EXPECT_FALSE(fs::exists(park() / "runner.pid"));
}

TEST(ParkedRunner, BacksOffAfterFailedPassesAndKeepsThePayload) {
  seed_worker(std::nullopt);
  parked("1-1.txt", "only");
  Recorder r;
  r.failures_left = 7;
  r.on_sleep = [&] { EXPECT_EQ(payload_names(), std::vector<std::string>{"1-1.txt"}); };
  EXPECT_EQ(run_parked("worker", r.seams()), 0);
  EXPECT_EQ(r.sleeps, (std::vector<seconds>{seconds(10), seconds(20), seconds(40), seconds(80), seconds(160),
                                            seconds(320), seconds(600)}));
  EXPECT_EQ(r.sent, std::vector<std::string>{"only"});
}

TEST(ParkedRunner, ASecondRunnerExitsAtOnceAndAnUnknownSessionIsRefused) {
  seed_worker(std::nullopt);
  parked("1-1.txt", "only");
  Recorder r;
  {
    auto held = jiv::file_lock::lock_exclusive(park() / "runner.pid", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_EQ(run_parked("worker", r.seams()), 0);
  }
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.sleeps.empty());
  EXPECT_EQ(payload_names(), std::vector<std::string>{"1-1.txt"});
  EXPECT_EQ(run_parked("nobody", r.seams()), 3);
}

TEST(Parking, ParkedLineAndGateVerdicts) {
  t::EnvScope runner("JIV_AGENTS_RUNNER_BIN", "/bin/true");
  seed_worker("bus-only");
  setenv("TZ", "UTC", 1);
  tzset();
  const Instant now = jiv::time_text::now();
  const Instant until = std::chrono::time_point_cast<seconds>(now) + minutes(30);
  ASSERT_TRUE(write_clock(identity_key(kSid), until, 1800, "wall", std::nullopt, std::nullopt));
  const std::string hh_mm = local_hh_mm(until);

  auto line = park_payload_inner("worker", "\n  \nSubject line here\nbody\n", no_self());
  ASSERT_TRUE(std::holds_alternative<std::string>(line));
  EXPECT_EQ(std::get<std::string>(line), "held until about " + hh_mm + ": Subject line here runs on worker when the hold ends");
  ASSERT_EQ(payload_names().size(), 1u);
  EXPECT_EQ(t::read_file(park() / payload_names()[0]), "\n  \nSubject line here\nbody\n");
  EXPECT_EQ(std::get<int>(park_payload_inner("nobody", "x", no_self())), 3);

  const GateDecision held{false, std::nullopt, "r", until};
  const std::string until_text = jiv::time_text::isoformat(until);
  struct Case {
    std::string name;
    GateDecision d;
    std::string payload;
    std::optional<std::string> json;
  } cases[] = {
      {"held with a clock", held, "hi",
       R"({"verdict":"parked","pass":null,"receipt":"held until about )" + hh_mm +
           R"(: hi runs on worker when the hold ends","until":")" + until_text + R"("})"},
      {"held, blank payload", held, " \n ", std::nullopt},
      {"held without a clock", {false, std::nullopt, std::nullopt, std::nullopt}, "hi", std::nullopt},
      {"own pass", {true, "own", std::nullopt, std::nullopt}, "hi", std::nullopt},
      {"control pass", {true, "control", std::nullopt, std::nullopt}, "hi",
       R"({"verdict":"parked","pass":null,"receipt":"held until about )" + hh_mm +
           R"(: hi runs on worker when the hold ends","until":null})"},
      {"plain delivery", {true, std::nullopt, std::nullopt, std::nullopt}, "hi", std::nullopt},
  };
  for (const auto& c : cases) {
    const size_t before = payload_names().size();
    EXPECT_EQ(gate_parked_line(c.d, "worker", c.payload, no_self()), c.json) << c.name;
    EXPECT_EQ(payload_names().size(), before + (c.json ? 1 : 0)) << c.name;
  }
}

TEST(Parking, TwoParkersAtOnceLeaveOneRunnerThatSendsEachPayloadOnce) {
  const fs::path fake = t::tree() / "fake";
  fs::create_directories(fake);
  t::EnvScope env({{"JIV_AGENTS_RUNNER_BIN", t::bin("jiv-agents").string()},
                   {"JIV_PY", t::fake_bin("jiv-py").string()},
                   {"JIV_FAKE_DIR", fake.string()}});
  seed_worker(std::nullopt);
  std::thread a([] { EXPECT_TRUE(std::holds_alternative<std::string>(park_payload_inner("worker", "from a", no_self()))); });
  std::thread b([] { EXPECT_TRUE(std::holds_alternative<std::string>(park_payload_inner("worker", "from b", no_self()))); });
  a.join();
  b.join();
  // The runner is a detached process: wait, a bounded number of times, for
  // the park directory to empty and the runner to leave.
  for (int i = 0; i < 1000 && (!payload_names().empty() || fs::exists(park() / "runner.pid")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(payload_names().empty());
  std::map<std::string, int> sends;
  std::ifstream calls(fake / "calls.jsonl");
  for (std::string l; std::getline(calls, l);) {
    auto call = jiv::json_text::parse(l);
    ASSERT_TRUE(call) << l;
    const auto& argv = (*call)["argv"];
    if (argv.size() == 6 && argv[2] == "send") {
      EXPECT_EQ(argv[3], "worker");
      EXPECT_EQ(argv[5], "--raw");
      ++sends[argv[4].get<std::string>()];
    }
  }
  EXPECT_EQ(sends, (std::map<std::string, int>{{"from a", 1}, {"from b", 1}}));
}
