#include "daemon/reconcile/liveness_timer.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/reconcile/testing/reconcile_fixture.h"
#include "base/testkit/test_env.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_conversation.h"
#include "mail/inject/mail_gate.h"

namespace jiv::liveness_sweep {
namespace liveness_timer_testing {

using namespace std::chrono_literals;

state::RegistryEntry bus_row(std::string name, std::optional<std::string> policy, std::string sid) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.harness = "claude";
  r.cwd = "/w";
  r.status = state::AgentStatus::Busy;
  r.harness_session_id = std::move(sid);
  r.delivery_policy = std::move(policy);
  return r;
}

mail_hold::Clock clock_until(std::optional<Instant> until) {
  mail_hold::Clock c;
  c.until = until;
  return c;
}

// Gives every address the gate may look under, so a test can write a clock to all of them and not
// depend on which is asked first.
std::vector<std::string> mail_gate_keys(const std::string& sid) { return mail_hold::gate_clock_addresses(sid, sid); }

// A fixed instant well past the epoch keeps the offsets below exact and free of the real time.
const Instant kNow = Instant{} + std::chrono::hours(24 * 365 * 50);

TEST(LivenessTimer, LapsedMeansMoreThanAMinuteAgoAndBusOnlyExactly) {
  state::Registry reg;
  // Each row tries one rule: edge sits exactly on the grace, cased and blank differ from the
  // policy word by a capital and a trailing space, ses and sescase differ in the case of the
  // prefix, and open has a clock with no end.
  reg.agents = {bus_row("edge", "bus-only", "aaaaaaaa-0001"), bus_row("lapsed", "bus-only", "bbbbbbbb-0002"),
                bus_row("cased", "Bus-only", "cccccccc-0003"), bus_row("blank", "bus-only ", "dddddddd-0004"),
                bus_row("ses", "bus-only", "ses_AbCdEf"), bus_row("sescase", "bus-only", "SES_AbCd"),
                bus_row("open", "bus-only", "eeeeeeee-0005")};
  // The last entry is a trap: a long lapsed clock under the short form of the open row's id, which
  // would release that row if the search went on past its open clock.
  std::map<std::string, mail_hold::Clock> clocks{
      {"aaaaaaaa-0001", clock_until(kNow - 60s)},  {"bbbbbbbb-0002", clock_until(kNow - 61s)},
      {"cccccccc-0003", clock_until(kNow - 600s)}, {"dddddddd-0004", clock_until(kNow - 600s)},
      {"ses_abcdef", clock_until(kNow - 600s)},    {"ses_abcd", clock_until(kNow - 600s)},
      {"eeeeeeee-0005", clock_until(std::nullopt)}, {"eeeeeeee", clock_until(kNow - 600s)}};
  std::vector<std::string> asked;
  auto reader = [&](const std::string& key) -> std::optional<mail_hold::Clock> {
    // The hold store keys a session in its own normal form; the table is lower case.
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    asked.push_back(lower);
    auto it = clocks.find(lower);
    if (it == clocks.end()) return std::nullopt;
    return it->second;
  };
  auto handles = lapsed_hold_handles(reg, kNow, reader);
  // The handles come in registry order, and only the one with the exact ses_ prefix keeps its
  // capitals.
  EXPECT_EQ(handles, (std::vector<std::string>{"bbbbbbbb-0002", "ses_AbCdEf", "ses_abcd"}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "eeeeeeee"), 0) << "the first clock found decides";
}

TEST(LivenessTimer, AFailedPassIsFollowedByTheTidyAndEveryReleaseIsTried) {
  using namespace jiv::reconcile::test;
  store_rows({bus_row("one", "bus-only", "11111111-0001"), bus_row("two", "bus-only", "22222222-0002")});
  bool passed = false;
  std::vector<std::string> released;
  // The reader answers the epoch for any key, so both rows are long lapsed at the real time that
  // run_job takes.
  run_job(
      home(),
      [&]() -> Result<void, std::string> {
        passed = true;
        return Err(std::string("registry write failed"));
      },
      [](const std::string&) { return std::optional<mail_hold::Clock>(clock_until(Instant{})); },
      [&](const std::string& h) { released.push_back(h); });
  EXPECT_TRUE(passed);
  EXPECT_EQ(released, (std::vector<std::string>{"11111111-0001", "22222222-0002"}));
}

// Through the hold store's own clock files and the front end's release: the
// stand-in notes each release it is asked for.
TEST(LivenessTimer, TheTidyReleasesThroughTheFrontEnd) {
  using namespace jiv::reconcile::test;
  const auto fake = testing::tree() / "fake";
  std::filesystem::create_directories(fake);
  testing::EnvScope env{{{"JIV_PY", testing::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake.string()}}};
  store_rows({bus_row("lapsed", "bus-only", "ses_Lapsed01"), bus_row("live", "bus-only", "abcdef01-0002"),
              bus_row("queued", "queued", "abcdef01-0003")});
  const Instant now = time_text::now();
  // The offsets lie one second either side of the 60 second grace. The third clock is long past,
  // so only its row's policy keeps it from release.
  for (const auto& [sid, until] : std::vector<std::pair<std::string, Instant>>{
           {"ses_Lapsed01", now - 61s}, {"abcdef01-0002", now - 59s}, {"abcdef01-0003", now - 600s}})
    for (const auto& key : mail_gate_keys(sid)) ASSERT_TRUE(mail_hold::write_clock(key, until, 60, "wall", std::nullopt, std::nullopt));
  tidy_lapsed_holds(home(), now, [](const std::string& key) { return mail_hold::read_clock(key); },
                    [](const std::string& h) { mail_hold::spawn_release_timer(h); });
  std::string text;
  // The release is started without waiting for it, so the file is polled for up to 500 times 10
  // ms, about 5 seconds, until it has text.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    text = testing::read_file(fake / "released-holds.txt");
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "ses_Lapsed01\n");
}

}  // namespace liveness_timer_testing
}  // namespace jiv::liveness_sweep

namespace jiv::liveness_sweep {
namespace {

namespace fs = std::filesystem;

// Builds a git repository with a watcher state document; without an origin the repository has no
// remote to take a name from.
fs::path repo_with_remote(const std::string& name, const std::optional<std::string>& origin, const std::string& doc) {
  fs::path root = jiv::testing::tree() / name;
  fs::create_directories(root);
  std::string script = "git init -q .";
  if (origin) script += " && git remote add origin " + *origin;
  jiv::testing::RunOptions o;
  o.cwd = root;
  // EXPECT is used because a fatal ASSERT needs a function that returns void.
  EXPECT_EQ(jiv::testing::run({"/bin/sh", "-c", script}, o).exit_code, 0);
  // Each root keeps its own watcher state, under its own configured root.
  jiv::testing::write_file(root / ".jiv" / "config.toml", "state_dir = \"st\"\n");
  jiv::testing::write_file(root / "st" / "state" / "pr-watcher-state.json", doc);
  return root;
}

TEST(LivenessTimer, TheParkSweepSumsTheRootsThatNameARepositoryAndWhoseSweepWorks) {
  // With this variable cleared, an inherited value cannot bear on where the roots keep their
  // state.
  jiv::testing::EnvScope env("JIV_STATE_DIR", std::nullopt);
  // One entry is merged and belongs to this repository; the other names a different repository and
  // shows in the total alone.
  auto a = repo_with_remote("a", "https://github.com/o/a.git",
                            R"({"o/a#1":{"parked":"x","last_seen_state":"MERGED"},"o/z#2":{"parked":"y"}})");
  auto b = repo_with_remote("b", std::nullopt, R"({"#5":{"parked":"x","last_seen_state":"MERGED"}})");
  auto c = repo_with_remote("c", "https://github.com/o/c.git", R"({"o/c#3":{"parked":"x","last_seen_state":"CLOSED"}})");
  // The document's lock cannot be taken: the sweep of this root fails.
  fs::create_directories(c / "st" / "state" / "pr-watcher-state.json.lock");
  // This remote is in the SSH form, and the entry has an old poll time in place of a closing
  // state.
  auto d = repo_with_remote("d", "git@github.com:o/d.git",
                            R"({"o/d#4":{"parked":"p","last_polled_at":"2000-01-01T00:00:00Z"}})");
  ParkCounts sum = sweep_park_roots({a.string(), b.string(), c.string(), d.string()});
  // One unparked comes from d and one handled from a; the total of 3 is two entries in a plus one
  // in d. Counting b or c would raise it.
  EXPECT_EQ(sum, (ParkCounts{1, 1, 3}));
  EXPECT_NE(jiv::testing::read_file(a / "st/state/pr-watcher-state.json").find(R"("o/a#1":{"parked":"handled")"),
            std::string::npos);
  // The merged entry stays exactly as written, which shows that a root without a repository name
  // is passed over and not merely left out of the sum.
  EXPECT_EQ(jiv::testing::read_file(b / "st/state/pr-watcher-state.json"),
            R"({"#5":{"parked":"x","last_seen_state":"MERGED"}})");
  EXPECT_NE(jiv::testing::read_file(d / "st/state/pr-watcher-state.json").find(R"("parked":null)"), std::string::npos);
}

}  // namespace
}  // namespace jiv::liveness_sweep
