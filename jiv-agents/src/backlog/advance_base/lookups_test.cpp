/*
 * Runs the lookups against a shell script, real claims, a git repository and settings files in a
 * temporary tree. own_stand_in() writes the script that answers in place of the program once an
 * OwnProgramScope names it; a test steers it through files beside it and counts its runs with
 * own_calls(). The overrides for the program, the time bounds and the held clock are process-wide,
 * so a test has to undo what it sets, by leaving a scope or by clearing the clock.
 */
#include "backlog/advance_base/lookups.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"

namespace jiv::backlog::advance {
namespace {

namespace t = jiv::testing;
using testing::CwdScope;
using testing::OwnProgramScope;

// A stand-in for this program's own verbs: logs its words, prints the answer file.
fs::path own_stand_in() {
  fs::path p = t::tree() / "own.sh";
  // The answer is read when the script runs, so a test can change it between calls without
  // rewriting the script. A file named sleep, whatever it holds, makes the script hang for 30 s.
  t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "own.log").string() + "\"\n" +
                       "[ -f \"" + (t::tree() / "sleep").string() + "\" ] && sleep 30\n" + "cat \"" +
                       (t::tree() / "answer").string() + "\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::string> own_calls() {
  std::vector<std::string> out;
  std::string all = t::read_file(t::tree() / "own.log");
  size_t s = 0;
  while (s < all.size()) {
    size_t nl = all.find('\n', s);
    out.push_back(all.substr(s, nl - s));
    s = nl + 1;
  }
  return out;
}

TEST(SelectRead, EveryReceiptStatus) {
  OwnProgramScope own(own_stand_in().string());
  struct Case {
    std::string answer;
    std::optional<std::string> json, error;
  };
  // An ok receipt without an answer reads as null. A missing detail leaves nothing after
  // "unmeasured: " but becomes "failed" for other statuses, and an array has no status, so it ends
  // as "failed" too.
  for (const Case& c : std::vector<Case>{
           {R"({"status":"ok","answer":{"id":"ab-1"}})", R"({"id":"ab-1"})", std::nullopt},
           {R"( {"status":"ok"} )", "null", std::nullopt},
           {R"({"status":"unmeasured"})", std::nullopt, "select-read next: unmeasured: "},
           {R"({"status":"unmeasured","detail":"roster"})", std::nullopt, "select-read next: unmeasured: roster"},
           {R"({"status":"error","detail":"graph gone"})", std::nullopt, "select-read next: graph gone"},
           {R"({"status":"error"})", std::nullopt, "select-read next: failed"},
           {R"([1])", std::nullopt, "select-read next: failed"},
       }) {
    t::write_file(t::tree() / "answer", c.answer);
    auto r = select_read("next", {});
    if (c.json) {
      ASSERT_TRUE(r) << c.answer << ": " << r.error();
      EXPECT_EQ(r->dump(), *c.json);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  t::write_file(t::tree() / "answer", "not json");
  auto garbage = select_read("next", {});
  ASSERT_FALSE(garbage);
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(garbage.error().rfind("select-read next: unreadable receipt: ", 0), 0u) << garbage.error();
  // A null answer is a success and means no node is ready, which callers must tell apart from an
  // error.
  t::write_file(t::tree() / "answer", R"({"status":"ok","answer":null})");
  auto none = next_node("proj-a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(own_calls().back(), "select-read next --project proj-a");
}

TEST(SelectRead, NoProgramAndAHangingChild) {
  {
    OwnProgramScope none("");
    auto r = select_read("next", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "select-read: no jiv-agents binary");
  }
  OwnProgramScope own(own_stand_in().string());
  // The bound of 1 s runs out long before the script's 30 s sleep does, so the read ends in an
  // error.
  testing::BoundsScope quick({.select_read = 1});
  t::write_file(t::tree() / "sleep", "");
  auto r = select_read("next", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("select-read next: ", 0), 0u) << r.error();
}

TEST(HeldQuestions, OneChildRunPer30Seconds) {
  OwnProgramScope own(own_stand_in().string());
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The clock reads the local `now` by reference, so adding to it ages the cache without waiting.
  // The same reference is why the clock is cleared at the end, before `now` goes away.
  testing::set_held_clock([&] { return now; });
  t::write_file(t::tree() / "answer", R"({"status":"ok","answer":{"ab-1":"which db?"}})");
  auto first = held_questions();
  EXPECT_EQ(first, (std::map<std::string, std::string>{{"ab-1", "which db?"}}));
  now += std::chrono::seconds(29);
  t::write_file(t::tree() / "answer", R"({"status":"ok","answer":{}})");
  EXPECT_EQ(held_questions(), first);
  EXPECT_EQ(own_calls().size(), 1u);
  // The cache serves ages below 30 s, so 29 s gave the old answer and exactly 30 s starts a second
  // child.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(held_questions().empty());
  EXPECT_EQ(own_calls().size(), 2u);
  // A failed read is cached as empty too.
  now += std::chrono::seconds(30);
  t::write_file(t::tree() / "answer", "garbage");
  EXPECT_TRUE(held_questions().empty());
  now += std::chrono::seconds(5);
  EXPECT_TRUE(held_questions().empty());
  EXPECT_EQ(own_calls().size(), 3u);
  testing::set_held_clock(nullptr);
}

TEST(WalkerKey, RepositoryRootElseTheDirectory) {
  fs::path repo = t::tree() / "repo";
  ASSERT_EQ(testing::sh(t::tree(), "git init -q repo && mkdir -p repo/deep"), 0);
  {
    CwdScope in(repo / "deep");
    EXPECT_EQ(walker_key(), "walker:" + fs::canonical(repo).string());
  }
  CwdScope out(t::tree() / "plain");
  EXPECT_EQ(walker_key(), "walker:" + fs::canonical(t::tree() / "plain").string());
}

TEST(WalkerLive, LiveIsTrueStaleAndAbsentAreFalse) {
  const std::string root = (t::tree() / "r").string();
  fs::create_directories(root);
  EXPECT_FALSE(walker_live_at(root));
  claims::AcquireOpts live;
  live.root = fs::path(root);
  live.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("walker:" + root, "walk:1", live).acquired());
  EXPECT_TRUE(walker_live_at(root));
  ASSERT_TRUE(claim_store::release("walker:" + root, "walk:1", fs::path(root), std::nullopt));
  // Once the child has exited and been waited for, its pid names no running process, which gives a
  // claim with a dead holder.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // A dead holder within its time is suspect, which still stands the engine down.
  claims::AcquireOpts suspect = live;
  suspect.pid = dead;
  suspect.identity = claims::Identity{};
  ASSERT_TRUE(claims::acquire("walker:" + root, "walk:2", suspect).acquired());
  EXPECT_EQ(claims::status("walker:" + root, fs::path(root)).first, claims::ClaimState::Suspect);
  EXPECT_TRUE(walker_live_at(root));
  ASSERT_TRUE(claim_store::release("walker:" + root, "walk:2", fs::path(root), std::nullopt));
  claims::AcquireOpts stale = suspect;
  // The same dead holder without a time limit is stale at once, so it no longer stands for a live
  // walker.
  stale.ttl_ms.reset();
  ASSERT_TRUE(claims::acquire("walker:" + root, "walk:3", stale).acquired());
  EXPECT_EQ(claims::status("walker:" + root, fs::path(root)).first, claims::ClaimState::Stale);
  EXPECT_FALSE(walker_live_at(root));
}

TEST(AutoContinueResolve, Table) {
  fs::path root = t::tree() / "proj";
  struct Case {
    std::string settings;
    std::optional<std::string> env;
    bool enabled;
    std::string source;
  };
  // The master switch beats the variable, and the variable beats the settings, even when it turns
  // things off. "2" and the empty string count as set, so they give off with the source "env".
  for (const Case& c : std::vector<Case>{
           {"autonomy: {enabled: false}\n", "1", false, "autonomy"},
           {"", " YeS ", true, "env"},
           {"", "2", false, "env"},
           {"", "", false, "env"},
           {"auto_continue: {enabled: true}\n", "off", false, "env"},
           {"auto_continue: {enabled: true}\n", std::nullopt, true, "config"},
           {"", std::nullopt, false, "config"},
       }) {
    t::write_file(root / ".jiv/settings.yaml", c.settings);
    t::EnvScope e("JIV_AUTO_CONTINUE", c.env);
    EXPECT_EQ(auto_continue_resolve(root), std::make_pair(c.enabled, c.source)) << c.settings << c.env.value_or("-");
  }
  t::EnvScope bad("JIV_AUTO_CONTINUE", "\xff");
  t::write_file(root / ".jiv/settings.yaml", "auto_continue: {enabled: true}\n");
  EXPECT_EQ(auto_continue_resolve(root), std::make_pair(true, std::string("config"))) << "not Unicode reads as unset";
}

TEST(GuardStalenessDays, IntegersOnly) {
  fs::path root = t::tree() / "proj";
  // Negative whole numbers pass through unchanged; a fraction or a quoted number is not converted
  // and gives 21.
  for (auto [text, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 21}, {"backlog: {staleness_days: -3}\n", -3}, {"backlog: {staleness_days: 2.5}\n", 21},
           {"backlog: {staleness_days: '9'}\n", 21}, {"backlog: {staleness_days: 40}\n", 40}}) {
    t::write_file(root / ".jiv/settings.yaml", text);
    EXPECT_EQ(guard_staleness_days(root), want) << text;
  }
}

TEST(Rfc3339ToEpoch, OffsetsAndGarbage) {
  // 01:00:01.250 at an offset of +01:00 is 1.25 s after the epoch, a value a double holds exactly,
  // so an exact comparison works.
  EXPECT_EQ(rfc3339_to_epoch(" 1970-01-01T01:00:01.250+01:00 "), 1.25);
  EXPECT_EQ(rfc3339_to_epoch("1970-01-01T00:00:02Z"), 2.0);
  EXPECT_FALSE(rfc3339_to_epoch("yesterday"));
}

}  // namespace
}  // namespace jiv::backlog::advance
