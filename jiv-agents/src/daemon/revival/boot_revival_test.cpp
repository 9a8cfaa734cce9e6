/*
 * Runs the revival against a real registry and receipt on disk, with the boot time, job listing,
 * gate and respawn replaced by fakes. `claude_row` and `put_rows` set up the registry, `seams`
 * builds the fakes around a `Probe` that records their calls, and `receipt_lines` flattens the
 * result for comparison. `start` returns a running thread that refers to the probe, so a test must
 * join it before the probe goes out of scope and before reading the final receipt.
 */
#include "daemon/revival/boot_revival.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::boot_revival;
using jiv::json_text::Json;
using jiv::testing::read_file;

namespace {

constexpr std::uint64_t kBoot = 1'800'000'000;

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// `head` fills the first eight characters of the session id: 'a' gives job "aaaaaaaa", the key a
// test must use in its listing for this row.
state::RegistryEntry claude_row(const std::string& name, char head) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "claude";
  e.harness_session_id = std::string(8, head) + "-0000-4000-8000-000000000000";
  e.short_id = std::string(8, head);
  e.status = state::AgentStatus::Live;
  return e;
}

// Appends to the stored rows and does not replace them, so a second call in one test adds to the
// first.
void put_rows(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(home().registry_json(), [&](state::Registry& r) {
    for (const auto& e : rows) r.agents.push_back(e);
  }));
}

// Pool threads write here at the same time: `m` guards the two vectors, while the counters are
// atomic. `most` keeps the highest number of respawns seen running together.
struct Probe {
  std::mutex m;
  std::vector<std::string> admitted, revived;
  std::atomic<int> running{0}, most{0};
};

Seams seams(Probe& p, JobListing listing, std::set<std::string> closed = {}) {
  Seams s;
  s.boot_time = [] { return std::optional<std::uint64_t>(kBoot); };
  s.job_listing = [listing] { return listing; };
  s.closed_nodes = [closed] { return closed; };
  s.admit = [&p](const state::RegistryEntry& r) -> Admission {
    std::lock_guard l(p.m);
    p.admitted.push_back(r.name);
    // The name alone picks the refusal, so a test gets one by calling its row "refused".
    if (r.name == "refused") return std::string("spawn gate: full");
    return std::make_shared<int>(1);
  };
  s.revive = [&p](const paths::AgentsHome&, const std::string& name) {
    int now = ++p.running;
    // Raises `most` to `now` unless it is already as high. A failed exchange reloads `m`, so a
    // larger value stored by another thread ends the loop and is not overwritten.
    for (int m = p.most.load(); now > m && !p.most.compare_exchange_weak(m, now);) {}
    // The pause makes respawns overlap, so that a pool running too many at once would show in
    // `most`.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard l(p.m);
      p.revived.push_back(name);
    }
    --p.running;
    return ReceiptRow{name, "revived", "claude --resume " + name};
  };
  s.pool = 2;
  return s;
}

Json receipt() { return Json::parse(read_file(home().path() / "boot-revival.json")); }

// The receipt's rows, one "name outcome reason" line each.
std::vector<std::string> receipt_lines() {
  // The document needs a name: looping over `receipt()["rows"]` directly would leave the loop with
  // a reference into a destroyed temporary.
  const Json r = receipt();
  std::vector<std::string> lines;
  for (const auto& row : r["rows"])
    lines.push_back(row["name"].get<std::string>() + " " + row["outcome"].get<std::string>() + " " +
                    row["reason"].get<std::string>());
  return lines;
}

}  // namespace

TEST(BootRevival, BootTimeAndClosedNodes) {
  EXPECT_EQ(parse_boottime("{ sec = 1700000000, usec = 12 } Tue Nov 14"), 1700000000u);
  // Without the spaces around the equals sign the marker is not found.
  EXPECT_FALSE(parse_boottime("sec=5"));
  // The last entry is done but has no id, so it must be passed over without an error.
  std::vector<Json> rows = {Json{{"id", "a"}, {"merge_status", "merged"}}, Json{{"id", "b"}, {"status", "done"}},
                            Json{{"id", "c"}, {"status", "ready"}}, Json{{"status", "done"}}};
  auto closed = closed_nodes(rows);
  EXPECT_TRUE(closed.count("a"));
  EXPECT_TRUE(closed.count("b"));
  EXPECT_FALSE(closed.count("c"));
}

// One registry holds a row for each decision: exits on both sides of the boot, a running job, a
// closed node, two leads, another harness, a gate refusal, and enough plain rows to fill the pool.
TEST(BootRevival, DecidesPerRowAndRespawnsBehindTheGateInABoundedPool) {
  auto exited_before = claude_row("exited-before", 'b');
  exited_before.status = state::AgentStatus::Exited;
  auto exited_after = claude_row("exited-after", 'c');
  exited_after.status = state::AgentStatus::Exited;
  auto running = claude_row("running", 'd');
  auto closed = claude_row("closed", 'e');
  closed.node = "n-1";
  auto lead1 = claude_row("lead1", '1');
  lead1.role_level = 1;
  auto lead2 = claude_row("lead2", '2');
  lead2.role_level = 2;
  auto codex = claude_row("codex", 'f');
  codex.harness = "codex";
  std::vector<state::RegistryEntry> rows{
      claude_row("stopped", 'a'), exited_before, exited_after, running, closed, lead1, lead2, codex,
      claude_row("refused", '9')};
  for (char h : {'3', '4', '5', '6'}) rows.push_back(claude_row(std::string("par") + h, h));
  put_rows(rows);
  // The registry stamps exited_at itself; set them to either side of the boot.
  ASSERT_OK(state::update_registry(home().registry_json(), [](state::Registry& r) {
    for (auto& e : r.agents) {
      // Sixty seconds before the boot drops the row entirely, so its name appears nowhere in the
      // expected receipt; sixty seconds after keeps it.
      if (e.name == "exited-before") e.exited_at = time_text::rfc3339_like_from_secs(kBoot - 60);
      if (e.name == "exited-after") e.exited_at = time_text::rfc3339_like_from_secs(kBoot + 60);
    }
  }));
  JobListing l;
  l.known = true;
  // "exited-before" ('b') and "closed" ('e') are listed as stopped too, so only the exit time and
  // the node can keep them out.
  for (char h : {'a', 'b', 'c', 'e', '1', '2', '9', '3', '4', '5', '6'}) l.jobs[std::string(8, h)] = "stopped";
  l.jobs[std::string(8, 'c')] = "failed";
  l.jobs[std::string(8, 'd')] = "running";
  Probe p;
  auto t = start(home(), seams(p, l, {"n-1"}));
  ASSERT_TRUE(t.joinable());
  // The first receipt holds the skipped rows before any respawn.
  auto first = receipt();
  EXPECT_EQ(first["boot"], kBoot);
  t.join();
  // Skipped rows come first, then the leads, then the pool's rows in registry order, whichever
  // finished first.
  std::vector<std::string> want = {
      "running skipped claude agents lists job dddddddd as running",
      "closed skipped node n-1 is done, merged or superseded",
      "lead1 revived claude --resume lead1",
      "lead2 revived claude --resume lead2",
      "stopped revived claude --resume stopped",
      "exited-after revived claude --resume exited-after",
      "refused failed spawn gate: full",
      "par3 revived claude --resume par3",
      "par4 revived claude --resume par4",
      "par5 revived claude --resume par5",
      "par6 revived claude --resume par6",
  };
  EXPECT_EQ(receipt_lines(), want);
  EXPECT_EQ(first["rows"].size(), 2u);
  EXPECT_LE(p.most.load(), 2) << "the pool bounds the respawns at once";
  // Two leads and seven pool rows make nine; the refused row counts, since it did reach the gate.
  EXPECT_EQ(p.admitted.size(), 9u) << "every respawn passes the gate";
  EXPECT_EQ(std::vector<std::string>(p.revived.begin(), p.revived.begin() + 2),
            (std::vector<std::string>{"lead1", "lead2"}));

  // The same boot again: nothing.
  Probe again;
  // The receipt holds this very boot time, so `start` returns before it looks at a row.
  auto second = start(home(), seams(again, l));
  EXPECT_FALSE(second.joinable());
  EXPECT_TRUE(again.admitted.empty());
}

// "lead" is stored after "stopped" but comes before it in the receipt, because sequential rows are
// listed ahead of parallel ones.
TEST(BootRevival, WithoutARespawnSeamEveryRowIsRefusedBeforeTheGateIsAsked) {
  auto lead = claude_row("lead", '1');
  lead.role_level = 1;
  put_rows({claude_row("stopped", 'a'), lead, claude_row("running", 'd')});
  JobListing l;
  l.known = true;
  l.jobs = {{std::string(8, 'a'), "stopped"}, {std::string(8, '1'), "failed"}, {std::string(8, 'd'), "running"}};
  Probe p;
  Seams s = seams(p, l);
  s.revive = nullptr;
  auto t = start(home(), s);
  EXPECT_FALSE(t.joinable()) << "nothing is left to respawn";
  // Destroying a joinable thread ends the process, so a failed expectation above must still be
  // followed by a join.
  if (t.joinable()) t.join();
  EXPECT_TRUE(p.admitted.empty());
  EXPECT_EQ(receipt_lines(), (std::vector<std::string>{"running skipped claude agents lists job dddddddd as running",
                                             "lead failed no respawn path was given to this revival",
                                             "stopped failed no respawn path was given to this revival"}));
}

TEST(BootRevival, AnUnreadListingClosesNothing) {
  put_rows({claude_row("stopped", 'a')});
  Probe p;
  JobListing unread;
  // The listing is marked as read, so the warning alone has to stop the revival.
  unread.known = true;
  unread.warnings = {"account x: exited 1"};
  ::testing::internal::CaptureStderr();
  auto t = start(home(), seams(p, unread));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "boot revival: claude agents --json --all unread (account x: exited 1); retrying on the next daemon "
            "start\n");
  EXPECT_FALSE(t.joinable());
  // The missing receipt is what lets the next daemon start try this boot again.
  EXPECT_FALSE(fs::exists(home().path() / "boot-revival.json"));
  // A registry without Claude rows asks no listing and closes the boot.
  ASSERT_OK(state::update_registry(home().registry_json(), [](state::Registry& r) { r.agents.clear(); }));
  Probe none;
  Seams s = seams(none, unread);
  bool asked = false;
  s.job_listing = [&asked] {
    asked = true;
    return JobListing{};
  };
  EXPECT_FALSE(start(home(), s).joinable());
  EXPECT_FALSE(asked);
  EXPECT_EQ(receipt()["rows"].size(), 0u);
}

// Calls the overload that takes its steps, so no registry or process is involved; each case fixes
// the resolution and the exit code and checks the row that results.
TEST(BootRevival, ReviveAnswersTheCommandLineTheExitOrTheResolutionError) {
  struct Case {
    const char* what;
    std::optional<std::string> refusal;  ///< the resolution's error, or none for a plan
    int code;                             ///< the respawn's exit code
    ReceiptRow want;
    bool respawned;
  };
  const std::vector<Case> cases = {
      {"revived", std::nullopt, 0, {"w", "revived", "claude --resume abc --bg"}, true},
      {"respawn failed", std::nullopt, 16, {"w", "failed", "claude --resume abc --bg exited 16"}, true},
      {"no plan", "no registry row named w", 0, {"w", "failed", "no registry row named w"}, false},
  };
  for (const auto& c : cases) {
    ReviveSteps steps;
    bool respawned = false;
    steps.resolve = [&](const paths::AgentsHome&, const std::string& name) -> Result<reentry::ReentryPlan, std::string> {
      if (c.refusal) return tl::unexpected(*c.refusal);
      reentry::ReentryPlan p;
      p.name = name;
      p.argv = {"claude", "--resume", "abc", "--bg"};
      return p;
    };
    steps.respawn = [&](const reentry::ReentryPlan& plan, const std::string& name, const paths::AgentsHome&) {
      respawned = true;
      EXPECT_EQ(plan.name, name);
      return c.code;
    };
    EXPECT_EQ(revive(home(), "w", steps), c.want) << c.what;
    // Without a plan the respawn must not run at all, which the returned row alone would not
    // prove.
    EXPECT_EQ(respawned, c.respawned) << c.what;
  }
}

// Goes through the real steps; the name has no row, so resolution fails and nothing is spawned.
TEST(BootRevival, TheDefaultReviveRefusesARowTheRegistryLacks) {
  put_rows({claude_row("present", 'a')});
  const ReceiptRow r = revive(home(), "absent");
  EXPECT_EQ(r.name, "absent");
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_FALSE(r.reason.empty());
  EXPECT_EQ(r.reason.find("not built"), std::string::npos) << r.reason;
}

TEST(BootRevival, TheReceiptIsWrittenFirstWithTheSkippedRowsThenWithTheResults) {
  put_rows({claude_row("running", 'd'), claude_row("stopped", 'a')});
  JobListing l;
  l.known = true;
  l.jobs = {{std::string(8, 'a'), "stopped"}, {std::string(8, 'd'), "running"}};
  Probe p;
  Seams s = seams(p, l);
  // No lock is needed: only "stopped" is respawned, so one thread writes here, and the test reads
  // it after the join.
  std::vector<std::size_t> seen;  // receipt rows on disk when each respawn starts
  s.revive = [&seen](const paths::AgentsHome&, const std::string& name) {
    // Reads the file from inside the respawn, which shows the first receipt was on disk before the
    // respawn began.
    seen.push_back(receipt()["rows"].size());
    return ReceiptRow{name, "failed", "claude --resume x exited 1"};
  };
  auto t = start(home(), s);
  ASSERT_TRUE(t.joinable());
  t.join();
  EXPECT_EQ(seen, (std::vector<std::size_t>{1})) << "the first receipt holds the one skipped row";
  EXPECT_EQ(receipt_lines(), (std::vector<std::string>{"running skipped claude agents lists job dddddddd as running",
                                                       "stopped failed claude --resume x exited 1"}));
}
