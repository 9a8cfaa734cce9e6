// Reverting pending successions whose successor never came up.
#include "teams/names/team_revert.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"

namespace jiv::team_names {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path revert_store() { return t::tree() / "home/.jiv/agents/team_names.json"; }
fs::path revert_registry() { return revert_store().parent_path() / "registry.json"; }

// A fixed clock makes the ages below exact to the second.
const auto kNow = *time_text::parse_rfc3339("2026-03-01T12:00:00Z");
constexpr int64_t kGrace = 100;

// The short id differs from the name, so a lookup by `twin` can match only through a name or an
// alias.
state::RegistryEntry row(const std::string& name, const std::string& session, state::AgentStatus status) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = session;
  r.status = status;
  return r;
}

// Replaces the whole agent list. A failed ASSERT_TRUE returns from this helper only, not from the
// test that called it.
void put(std::vector<state::RegistryEntry> rows) {
  auto done = state::update_registry(revert_registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Builds a record in the state carry_succession leaves behind: the successor's name already in
// place, no holder, and the predecessor kept in the hand-off.
TeamNameRecord pending_record(const std::string& successor, std::optional<std::string> successor_session,
                              const std::string& ts) {
  TeamNameRecord r;
  r.name = successor;
  r.generation = 2;
  r.updated_at = "t";
  r.title = "Lead of x";
  r.pending_succession = PendingSuccession{successor, std::move(successor_session), "Pred", "s-pred", ts};
  return r;
}

// One record for each way through the sweep, run first dry and then for real. The two runs must
// report the same reverts and notes, which works because the dry one leaves the store as it was.
TEST(SuccessionRevert, RevertsOnlyStaleSuccessionsWithoutALiveSuccessor) {
  put({row("live-one", "s-live", state::AgentStatus::Idle), row("exited-one", "s-exited", state::AgentStatus::Exited),
       row("twin", "s-t1", state::AgentStatus::Live), row("twin2", "s-t2", state::AgentStatus::Live)});
  {
    // With this alias two live rows answer to `twin`, which makes e-twins ambiguous.
    auto reg = state::update_registry(revert_registry(), [](state::Registry& r) { r.agents[3].aliases = {"twin"}; });
    ASSERT_TRUE(reg.has_value());
  }
  Store doc;
  doc.teams["a-exact"] = pending_record("Nox", std::string("s-gone"), "2026-03-01T11:58:20Z");  // age 100: kept
  // 11:58:19 is 101 seconds before kNow, one past the grace. The row with this session has exited,
  // so it does not count as live and supplies the evidence text.
  doc.teams["b-exited"] = pending_record("Exa", std::string("s-exited"), "2026-03-01T11:58:19Z");
  // Without a successor session the lookup goes by name, and no row is called `Rem`.
  doc.teams["c-removed"] = pending_record("Rem", std::nullopt, "2026-01-01T00:00:00Z");
  // The match is by session, so the note shows the row's name, live-one, and not `Liv`.
  doc.teams["d-live"] = pending_record("Liv", std::string("s-live"), "2026-01-01T00:00:00Z");
  doc.teams["e-twins"] = pending_record("twin", std::nullopt, "2026-01-01T00:00:00Z");
  doc.teams["f-badts"] = pending_record("Bad", std::nullopt, "yesterday");
  doc.teams["g-held"] = pending_record("Hel", std::nullopt, "2026-01-01T00:00:00Z");
  // A held record is passed over without a note, which is why g-held is missing from the expected
  // notes.
  doc.teams["g-held"].holder_session = "s-h";
  ASSERT_TRUE(write_store(revert_store(), doc));
  const std::vector<std::string> notes = {"d-live: successor row live-one still Idle",
                                          "e-twins: successor row twin name ambiguous; revert refused",
                                          "f-badts: pending succession has an unparsable ts"};

  const std::string before = t::read_file(revert_store());
  auto dry = revert_stale_pending(revert_store(), revert_registry(), kNow, kGrace, false);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(t::read_file(revert_store()), before);

  auto real = revert_stale_pending(revert_store(), revert_registry(), kNow, kGrace, true);
  ASSERT_TRUE(real) << real.error();
  for (const auto* sweep : {&*dry, &*real}) {
    ASSERT_EQ(sweep->reverted.size(), 2u);
    EXPECT_EQ(sweep->reverted[0].scope, "b-exited");
    EXPECT_EQ(sweep->reverted[0].evidence, "successor row Exited");
    EXPECT_EQ(sweep->reverted[1].scope, "c-removed");
    EXPECT_EQ(sweep->reverted[1].evidence, "successor row removed");
    EXPECT_EQ(sweep->reverted[1].predecessor_session, std::optional<std::string>("s-pred"));
    // The note on the unparsable time is made in the first pass, ahead of the others, so the notes
    // are sorted before comparing.
    std::vector<std::string> sorted = sweep->notes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, notes);
  }
  const Store after = *read(revert_store());
  for (const char* key : {"b-exited", "c-removed"}) {
    const auto& r = after.teams.at(key);
    EXPECT_EQ(r.name, "Pred");
    EXPECT_EQ(r.holder_session, std::optional<std::string>("s-pred"));
    EXPECT_FALSE(r.pending_succession);
    // The revert restores name and holder but does not count the generation back.
    EXPECT_EQ(r.generation, 2u);
    EXPECT_EQ(r.title, std::optional<std::string>("Lead of x"));
  }
  EXPECT_TRUE(after.teams.at("a-exact").pending_succession);
  EXPECT_TRUE(after.teams.at("d-live").pending_succession);
}

// The registry holds text that is no registry, and this test writes no pending record. The sweep
// must therefore return before it loads the registry.
TEST(SuccessionRevert, NoCandidateReadsNoRegistry) {
  t::write_file(revert_registry(), "not a registry");
  auto r = revert_stale_pending(revert_store(), revert_registry(), kNow, kGrace, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->reverted.empty());
}

// The lock helper polls, so a waiter shows only as a second open descriptor of
// the lock file in this process.
int open_count(const fs::path& file) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between listing and reading its link; the error code turns that
    // into a mismatch instead of an exception.
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) ++n;
  }
  return n;
}

// Holding the store lock stops the sweep after its unlocked scan. The successor is then bound by
// hand, so the second read under the lock must find a holder and skip the revert.
TEST(SuccessionRevert, ARecordBoundBetweenTheScanAndTheLockIsLeftAlone) {
  put({});
  Store doc;
  doc.teams["p"] = pending_record("Late", std::string("s-late"), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(write_store(revert_store(), doc));
  fs::path lock_file = revert_store();
  lock_file += ".lock";
  auto held = lock_beside(revert_store(), kStoreLockWait);
  ASSERT_TRUE(held);
  Result<RevertSweep, std::string> result = Err(std::string("not run"));
  // The thread opens the lock file only after it has scanned the store and the registry. Waiting
  // for the second descriptor therefore ensures that the change below comes after the scan.
  std::thread sweep([&] { result = revert_stale_pending(revert_store(), revert_registry(), kNow, kGrace, true); });
  while (open_count(lock_file) < 2) std::this_thread::yield();
  doc.teams["p"].holder_session = "s-late";
  doc.teams["p"].pending_succession.reset();
  // write_store takes no lock itself, so this thread can write while it holds one; calling a
  // function that locks the store here would wait on its own handle.
  ASSERT_TRUE(write_store(revert_store(), doc));
  { auto release = std::move(*held); }
  // `result` is written by the thread and may be read only after the join.
  sweep.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->reverted.empty());
  EXPECT_EQ(result->notes, std::vector<std::string>{"p: successor bound mid-sweep; revert skipped"});
  EXPECT_EQ(read(revert_store())->teams.at("p").name, "Late");
}

}  // namespace
}  // namespace jiv::team_names
