/*
 * Exercises the pool, claims, draws and settlement against real files under the test tree, with
 * the history, lock and registry in one home directory. Tests shape the outcome by seeding the
 * history or taking claims as another host, so that few or no names remain free, and then check
 * the returned text together with what was stored. They count on starting without earlier history
 * or claims: the first draw, for example, must leave exactly one entry. Claims are made without a
 * root on both sides, so the test and the draw see the same store.
 */
#include "teams/name_draw/name_draw.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "os/file_lock/file_lock.h"
#include "teams/names/team_names.h"

namespace jiv::name_draw {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

fs::path home() { return t::tree() / "home/.jiv/agents"; }
fs::path store() { return home() / "team_names.json"; }
fs::path registry() { return home() / "registry.json"; }

// Draws come back in display form while the pool is lower case, so the name is lowered before
// comparing.
bool in_pool(const std::string& name) {
  const auto lower = team_names::ascii_lower(name);
  for (const auto& n : name_pool())
    if (n == lower) return true;
  return false;
}

// Marks names as used by writing them as earlier draws. The scope should differ from the one a
// test draws over, or the seeded entries could count as that scope's own draw.
void write_history(const std::vector<std::string>& names, const std::string& scope = "x") {
  Json list = Json::array();
  for (const auto& n : names)
    list.push_back(Json{{"name", n}, {"scope", scope}, {"session", nullptr}, {"kind", "drawn"}, {"ts", "t"}});
  t::write_file(home() / "name_history.json", json_text::compact_dumps(Json{{"version", 1}, {"names", list}}));
}

// Other tests lean on these facts: "zora" being last lets them leave one known name free, and
// lower-case entries let them compare the pool directly with recorded names.
TEST(NamePool, HoldsTheFixedNamesOncePerName) {
  const auto& pool = name_pool();
  ASSERT_EQ(pool.size(), 311u);
  EXPECT_EQ(pool.front(), "aida");
  EXPECT_EQ(pool.back(), "zora");
  std::set<std::string> distinct(pool.begin(), pool.end());
  EXPECT_EQ(distinct.size(), pool.size());
  for (const auto& n : pool) {
    EXPECT_GE(n.size(), 3u);
    EXPECT_LE(n.size(), 9u);
    for (char c : n) EXPECT_TRUE(c >= 'a' && c <= 'z') << n;
  }
}

TEST(NameDraw, DrawRecordsClaimsAndIsAcceptedInAnyCase) {
  auto drawn = draw_successor_name(store(), registry(), "b, a", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_TRUE(in_pool(*drawn));
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>((*drawn)[0])));
  auto history = team_names::history_read(store());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->names.size(), 1u);
  EXPECT_EQ(history->names[0].name, team_names::ascii_lower(*drawn));
  // Drawn over "b, a" but stored in canonical form, which is why the acceptance below can ask for
  // "a,b".
  EXPECT_EQ(history->names[0].scope, "a,b");
  EXPECT_EQ(history->names[0].kind, "drawn");
  // The claim is looked up under the lower-case key, though the draw returned a capitalised name.
  auto [state, record] = claims::status("name:" + team_names::ascii_lower(*drawn), std::nullopt);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->holder.rfind("team-names@", 0), 0u);

  // The caller's own letter case comes back; a different name is refused with the draw named.
  auto accepted = draw_successor_name(store(), registry(), "a,b", "  " + team_names::ascii_lower(*drawn) + " ", false,
                                      std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, team_names::ascii_lower(*drawn));
  auto other = draw_successor_name(store(), registry(), "a,b", "nobody", false, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the machine draws successor names; the draw over a,b is " + *drawn +
                               ". Accept it (--name " + *drawn + ") or ask for a redraw (--name redraw)");
  // Without a draw over the scope a proposal is refused outright, even when it is a name from the
  // pool.
  auto none = draw_successor_name(store(), registry(), "c", "aida", false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no successor name is drawn over c yet; drop --name to take the machine's draw, or pass --name redraw to "
            "draw one now");
  // A redraw ignores the proposal and never repeats the earlier draw.
  auto again = draw_successor_name(store(), registry(), "a,b", *drawn, true, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(team_names::ascii_lower(*again), team_names::ascii_lower(*drawn));
}

TEST(NameDraw, UsedNamesAreNeverDrawnAndAnExhaustedPoolRefuses) {
  // Leaves only the last pool entry free: 310 of 311 names are used, so the random index can only
  // be 0 and the result is known.
  std::vector<std::string> used(name_pool().begin(), name_pool().end() - 1);
  write_history(used);
  auto last = draw_successor_name(store(), registry(), "s", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, "Zora");
  // The previous draw used up the last name. Calling again for the same scope without a proposal
  // asks for a new draw and does not return the pending one, so the pool is found empty.
  auto exhausted = draw_successor_name(store(), registry(), "s", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "the name pool is exhausted; extend NAME_POOL in name_draw");
}

TEST(NameDraw, ANameClaimedByAnotherHostCountsAsUsed) {
  std::vector<std::string> used(name_pool().begin(), name_pool().end() - 1);
  write_history(used);
  claims::AcquireOpts opts;
  opts.ttl_ms = 60'000;
  // Zora is missing from the history but held by another host. The expected text shows that the
  // name was filtered out beforehand: a refusal at the claim itself would instead say that every
  // drawn name is claimed.
  ASSERT_TRUE(claims::acquire("name:zora", "team-names@elsewhere", opts).acquired());
  auto r = draw_successor_name(store(), registry(), "s", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the name pool is exhausted; extend NAME_POOL in name_draw");
}

TEST(ClaimName, AnotherHoldersClaimIsRefusedWithItsDisplayName) {
  claims::AcquireOpts opts;
  opts.ttl_ms = 60'000;
  ASSERT_TRUE(claims::acquire("name:aida", "team-names@elsewhere", opts).acquired());
  // The upper-case spelling meets the claim on "name:aida", and the message shows the name as the
  // caller wrote it.
  auto r = claim_name("AIDA", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the name AIDA is claimed by team-names@elsewhere on another host");
  EXPECT_TRUE(claim_name("alba", std::nullopt));
  EXPECT_TRUE(claim_name("alba", std::nullopt)) << "this host claims its own name again";
}

TEST(NameDraw, AHeldHistoryLockIsWaitedOnOnlyForTheBound) {
  // The lock file lives in the home directory, which must exist before the lock can be taken here.
  fs::create_directories(home());
  auto held = file_lock::lock_exclusive(home() / "name_history.json.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto r =
      draw_successor_name(store(), registry(), "s", std::nullopt, false, std::nullopt, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("state io error: ", 0), 0u) << r.error();
  // The refusal comes before anything is recorded, so no history file appears.
  EXPECT_FALSE(fs::exists(home() / "name_history.json"));
  held->release();
  // The same draw succeeds once the lock is free, which shows that the lock was the only obstacle.
  EXPECT_TRUE(draw_successor_name(store(), registry(), "s", std::nullopt, false, std::nullopt));
}

TEST(NameDraw, SixteenConcurrentDrawsNeverShareAName) {
  constexpr int kDraws = 16;
  // Leave exactly as many free names as there are draws, so that any two draws
  // that were not serialised would pick the same name.
  std::vector<std::string> used(name_pool().begin(), name_pool().end() - kDraws);
  write_history(used, "taken");
  std::vector<pid_t> children;
  for (int i = 0; i < kDraws; ++i) {
    // Separate processes make the draws meet at the file lock, as independent callers would, with
    // no shared memory to help them.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r =
          draw_successor_name(store(), registry(), "scope-" + std::to_string(i), std::nullopt, false, std::nullopt);
      // A child cannot hand its result back in memory, so it leaves it in a file of its own. It
      // ends with _exit so that it neither returns into the test runner nor runs the parent's exit
      // handlers.
      t::write_file(t::tree() / ("out-" + std::to_string(i)), r ? *r : "ERROR " + r.error());
      ::_exit(r ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // All children must have ended before their files and the history are read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> names;
  for (int i = 0; i < kDraws; ++i) {
    // A failed draw left text starting with "ERROR", which is not in the pool, so the check below
    // prints the reason.
    const std::string name = t::read_file(t::tree() / ("out-" + std::to_string(i)));
    EXPECT_TRUE(in_pool(name)) << name;
    names.insert(team_names::ascii_lower(name));
  }
  // A name drawn twice would collapse in the set and leave fewer than 16.
  EXPECT_EQ(names.size(), static_cast<size_t>(kDraws));
  auto history = team_names::history_read(store());
  ASSERT_TRUE(history) << history.error();
  // 295 seeded entries plus 16 draws make 311; a lost append would show up here.
  ASSERT_EQ(history->names.size(), used.size() + kDraws);
  std::set<std::string> recorded;
  // Appends go to the end, so the entries after the seeded ones are the new draws, in whatever
  // order the children got the lock.
  for (size_t i = used.size(); i < history->names.size(); ++i) recorded.insert(history->names[i].name);
  EXPECT_EQ(recorded, names);
  // With 16 free names and 16 draws, exactly the tail of the pool must be used up.
  EXPECT_EQ(recorded, std::set<std::string>(name_pool().end() - kDraws, name_pool().end()));
}

TEST(SettleDraw, OnlyASucceededSuccessionDraws) {
  // Passes every gate on the payload. Each case below trips a single gate, so an answer that
  // changes points to the condition that failed: plan present though null, a slot probe,
  // succession as a string and not true, or an outcome other than succeeded.
  const Json base = Json{{"succession", true}, {"scope", "p"}};
  struct Case {
    Json payload;
    Json answer;
  } untouched[] = {
      {Json{{"succession", true}, {"plan", nullptr}}, Json{{"outcome", "succeeded"}}},
      {Json{{"succession", true}, {"slot_probe", true}}, Json{{"outcome", "succeeded"}}},
      {Json{{"succession", "yes"}}, Json{{"outcome", "succeeded"}}},
      {base, Json{{"outcome", "granted"}}},
  };
  for (auto& c : untouched) {
    Json answer = c.answer;
    settle_draw(c.payload, answer, store());
    EXPECT_EQ(answer, c.answer) << c.payload;
  }
  Json answer = Json{{"outcome", "succeeded"}, {"x", 1}};
  settle_draw(base, answer, store());
  ASSERT_TRUE(answer.contains("draw")) << answer;
  EXPECT_TRUE(in_pool(answer["draw"]["name"].get<std::string>()));
  Json refused = Json{{"outcome", "succeeded"}};
  // Scope "q" has no draw yet, unlike "p" above, so the proposal is refused and the settlement
  // turns into a declined one.
  Json proposal = base;
  proposal["proposed_name"] = "someone";
  proposal["scope"] = "q";
  settle_draw(proposal, refused, store());
  EXPECT_EQ(refused["outcome"], "declined");
  // The outcome is overwritten in place and the refusal added beside it, so outcome is still the
  // first key.
  EXPECT_EQ(refused.begin().key(), "outcome");
  EXPECT_TRUE(refused["refusal"].get<std::string>().rfind("no successor name is drawn over q", 0) == 0);
}

}  // namespace
}  // namespace jiv::name_draw
