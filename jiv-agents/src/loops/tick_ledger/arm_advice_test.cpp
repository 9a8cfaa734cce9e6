/*
 * Pins the advice table, the scheduler-dependent row, the status suffix and the repair commands to
 * their exact text. The table and the builders are driven by lists of cases, and each failure
 * prints the cause, scheduler or detail it came from. The last test goes further and lets a real
 * shell split a built command, which shows the quoting by its effect and not by its spelling.
 */
#include "loops/tick_ledger/arm_advice.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loops/tick_ledger/arms.h"

namespace jiv::arm_advice {
namespace {

using Opt = std::optional<std::string_view>;

// Each cause is looked up with the scheduler "daemon", which must make no difference to these
// rows. The scheduler_down row is left to the next test, since it is the one that depends on it. A
// new table row needs a case here, as nothing compares this list with the table.
TEST(ArmAdvice, EveryCauseHasItsRepairAndHealClass) {
  struct Case {
    const char* cause;
    Opt repair, heal;
  } cases[] = {
      {"timeout", "jiv do pr watch status", "operator"},
      {"unarmed", {}, {}},
      {"starved", {}, {}},
      {"fleet_stop", "jiv agents incident status", {}},
      {"fleet_stop_unavailable", "jiv agents incident status", "operator"},
      {"loops_paused", "jiv do loops status", {}},
      {"daemon_down", "jiv agents restart", "operator"},
      {"stale_daemon", "jiv agents restart", "operator"},
      {"daemon_young", {}, {}},
      {"dead_holder", {}, "auto"},
      {"stale_build", "jiv doctor update", "auto"},
      {"parent_gone", "jiv backlog reconcile --json", "operator"},
      {"unexplained", {}, "operator"},
      {"tick_overdue", "jiv do pr watch refresh", "auto"},
      {"tick_timeout", "jiv do pr watch status", "operator"},
      {"budget_spent", "jiv do pr watch status", "operator"},
      {"configured_off", {}, {}},
      {"output_contract", {}, "operator"},
      {"cwd_not_checkout", {}, "operator"},
      {"select_unmeasured", {}, "auto"},
      {"grant_queue_timeout", {}, {}},
      {"launchd_foreign_plist", "jiv do pr watch refresh", "auto"},
      {"unclassified", {}, "operator"},
      {"upstream_down", {}, "operator"},  // set by the upstream pass, not the table
      {"Timeout", {}, "operator"},        // causes compare exactly
  };
  for (const auto& c : cases) {
    AdviceEntry a = entry(c.cause, std::string("daemon"));
    EXPECT_EQ(a.repair, c.repair) << c.cause;
    EXPECT_EQ(a.heal, c.heal) << c.cause;
    EXPECT_FALSE(a.text.empty()) << c.cause;
  }
  // These lookups pass no scheduler, so the text must not depend on one; an unknown cause gets the
  // catch-all text.
  EXPECT_EQ(entry("daemon_down", {}).text, "daemon not running");
  EXPECT_EQ(entry("tick_overdue", {}).text, "no tick stamp inside 2x interval");
  EXPECT_EQ(entry("launchd_foreign_plist", {}).text, "local.jiv.pr-watcher is registered from a foreign plist");
  EXPECT_EQ(entry("nope", {}).text, "no class matches; read the skip reason and detail");
}

// Only the two exact names get a command. "session" is a scheduler that arms do use, yet it ends
// up like no scheduler at all: the operator heals and no repair is offered.
TEST(ArmAdvice, ASilentSchedulerIsRepairedByWhoeverRunsIt) {
  struct Case {
    std::optional<std::string> scheduler;
    Opt repair, heal;
  } cases[] = {
      {"daemon", "jiv agents restart", "operator"},
      {"launchd:local.jiv.pr-watcher", "jiv do pr watch refresh", "auto"},
      {"session", {}, "operator"},
      {std::nullopt, {}, "operator"},
  };
  for (const auto& c : cases) {
    AdviceEntry a = entry("scheduler_down", c.scheduler);
    EXPECT_EQ(a.repair, c.repair) << c.scheduler.value_or("<none>");
    EXPECT_EQ(a.heal, c.heal) << c.scheduler.value_or("<none>");
    EXPECT_EQ(a.text, "every arm on this scheduler is silent; the job is not running, the arm is fine");
  }
}

// The same status is changed step by step, from neither field to both and then heal alone, so each
// check relies on the assignments before it.
TEST(ArmAdvice, TheSuffixCarriesRepairThenHeal) {
  tick_ledger::ArmStatus s;
  EXPECT_EQ(suffix(s), "");
  s.repair = "jiv agents restart";
  s.heal = "operator";
  EXPECT_EQ(suffix(s), " repair: jiv agents restart heal=operator");
  s.repair.reset();
  EXPECT_EQ(suffix(s), " heal=operator");
}

TEST(ArmAdvice, RepairCommandsFromTheirDetails) {
  const std::string home = ::getenv("HOME");
  // A root equal to HOME and no root at all must give the same line, without the JIV_CLAIMS_ROOT
  // prefix.
  EXPECT_EQ(release_verb("build:cargo", "wt-a", std::filesystem::path(home)),
            "jiv agents claim release build:cargo --holder wt-a");
  EXPECT_EQ(release_verb("build:cargo", "wt-a", std::nullopt), "jiv agents claim release build:cargo --holder wt-a");
  EXPECT_EQ(release_verb("pr:42", "s1", std::filesystem::path("/src/repo")),
            "JIV_CLAIMS_ROOT=/src/repo jiv agents claim release pr:42 --holder s1");
  // Both builders read every detail, so a row with one marker also shows the other's fallback. In
  // "first:   " the marker takes one blank and only blanks remain, which gives <id>. In "first:
  // a;rm project=x$(id)" each word ends at a blank or the end of the text, and both come out in
  // single quotes because the shell would act on ; and $( ).
  struct Case {
    std::string detail, update, advance;
  } cases[] = {
      {"first: ? not a git repository", "jiv backlog update <id> --project <p> --cwd <checkout>",
       "jiv backlog advance --source ac --json"},
      {"3 nodes; first: n-12 at /x", "jiv backlog update n-12 --project <p> --cwd <checkout>",
       "jiv backlog advance --source ac --json"},
      {"first:   ", "jiv backlog update <id> --project <p> --cwd <checkout>", "jiv backlog advance --source ac --json"},
      {"project=alpha slot=2", "jiv backlog update <id> --project <p> --cwd <checkout>",
       "jiv backlog advance --project alpha --source ac --json"},
      {"project=-", "jiv backlog update <id> --project <p> --cwd <checkout>", "jiv backlog advance --source ac --json"},
      {"first: a;rm project=x$(id)", "jiv backlog update 'a;rm' --project <p> --cwd <checkout>",
       "jiv backlog advance --project 'x$(id)' --source ac --json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cwd_not_checkout_repair(c.detail), c.update) << c.detail;
    EXPECT_EQ(select_unmeasured_repair(c.detail), c.advance) << c.detail;
  }
}

TEST(ArmAdvice, AHolderAnAgentWroteStaysOneWordOfOneRelease) {
  // Each value holds a blank, and the holder and key also carry shell syntax. Unquoted, they would
  // split into more words, or run touch and id.
  const std::string holder = "wt a; touch pwned", key = "pr:1 $(id)", root = "/tmp/my root";
  const std::string cmd = release_verb(key, holder, std::filesystem::path(root));
  // The shell reads the line with `jiv` standing for a printer of its words.
  auto r = jiv::testing::run({"/bin/sh", "-c", "jiv() { printf '%s|' \"$JIV_CLAIMS_ROOT\" \"$@\"; }; " + cmd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Seven fields are expected: the root, three fixed words, the key, --holder and the holder, with
  // the blanks inside the values kept.
  EXPECT_EQ(r.out, root + "|agents|claim|release|" + key + "|--holder|" + holder + "|") << cmd;
}

}  // namespace
}  // namespace jiv::arm_advice
