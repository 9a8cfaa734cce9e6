/*
 * Pins what the settings getters return for pairs of project and global configuration texts. A
 * case writes both files under the test tree through files() and then asks a getter for the
 * project directory, so the same getter sees fresh content each time. The recurring question is
 * which file decides: for some keys the first file that holds the key ends the search even with an
 * unusable value, for others that value is passed over and the global file answers. Further cases
 * fix the wording of refusals and warnings and the precedence of environment variables over the
 * files.
 */
#include "config/agents_config/agents_settings.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_config {
namespace {

namespace fs = std::filesystem;

fs::path proj() {
  auto p = testing::tree() / "proj";
  fs::create_directories(p);
  return p;
}
// Both files are written each time; an empty text removes the file.
void files(const std::string& project, const std::string& global) {
  // Without the removal, a case that leaves one text empty would still read the file of the case
  // before it. Removing a file that is not there is no error.
  auto put = [](const fs::path& p, const std::string& t) {
    if (t.empty())
      fs::remove(p);
    else
      testing::write_file(p, t);
  };
  put(proj() / ".jiv/config.toml", project);
  put(testing::tree() / "home/.jiv/config.toml", global);
}

// A project file that is broken TOML, or that holds auto_merge as a text instead of a table, ends
// the search with off although the global file says true. A project file that is absent or has no
// auto_merge passes the question on.
TEST(MergeSettings, AutoMergeEnabledStrictWalk) {
  struct Case {
    std::string project, global;
    bool want;
  };
  // Texts are trimmed and compared without case, so " Yes " turns merging on. Of the integers, 1
  // turns it on and 2 does not.
  const Case cases[] = {
      {"[auto_merge]\nenabled = \" Yes \"\n", "", true},
      {"[auto_merge]\nenabled = 2\n", "", false},
      {"[auto_merge]\nenabled = 1\n", "", true},
      {"[auto_merge]\nenabled = \"0\"\n", "", false},
      {"not = valid = toml", "[auto_merge]\nenabled = true\n", false},
      {"", "[auto_merge]\nenabled = true\n", true},
      {"[other]\nx = 1\n", "[auto_merge]\nenabled = true\n", true},
      {"auto_merge = \"on\"\n", "[auto_merge]\nenabled = true\n", false},
  };
  for (const auto& c : cases) {
    files(c.project, c.global);
    EXPECT_EQ(auto_merge_enabled(proj()), c.want) << c.project << " | " << c.global;
  }
}

TEST(MergeSettings, GrantStrategyAndFreshCi) {
  // An auto_merge text at the top level does not keep dispatch.auto_merge in the same file from
  // granting.
  files("auto_merge = \"on\"\n[dispatch]\nauto_merge = true\n", "");
  EXPECT_TRUE(auto_merge_grant_dispatches(proj()));
  files("[auto_merge]\ngrant = \" dispatch \"\n", "");
  EXPECT_TRUE(auto_merge_grant_dispatches(proj()));
  // Case counts for the grant, and the project's "Dispatch" still decides: the exact match in the
  // global file does not rescue it.
  files("[auto_merge]\ngrant = \"Dispatch\"\n", "[auto_merge]\ngrant = \"dispatch\"\n");
  EXPECT_FALSE(auto_merge_grant_dispatches(proj()));
  struct S {
    std::string project, global, want;
  };
  // " squash " is trimmed and accepted, while "Squash" decides and yields the default because case
  // counts. The integer 1 is passed over instead, so the global "rebase" wins.
  for (const S& s : {S{"[auto_merge]\nmerge_strategy = \" squash \"\n", "", "squash"},
                     S{"[auto_merge]\nmerge_strategy = \"Squash\"\n", "", "merge"},
                     S{"[auto_merge]\nmerge_strategy = 1\n", "[auto_merge]\nmerge_strategy = \"rebase\"\n", "rebase"},
                     S{"", "", "merge"}}) {
    files(s.project, s.global);
    EXPECT_EQ(auto_merge_strategy(proj()), s.want) << s.project;
  }
  files("", "");
  EXPECT_TRUE(auto_merge_require_fresh_ci(proj()));
  // The text "no" is not read as a boolean here, so the global false decides.
  files("[auto_merge]\nrequire_fresh_ci = \"no\"\n", "[auto_merge]\nrequire_fresh_ci = false\n");
  EXPECT_FALSE(auto_merge_require_fresh_ci(proj()));
}

TEST(MergeSettings, PostureFloor) {
  // A case's want holds just the middle of the message, the posture with its rank and how it was
  // inferred. The loop puts this prefix before it and the shared remedy after it.
  const std::string prefix = "auto-merge refused: review.posture resolves to ";
  struct Case {
    std::string project, global;
    std::optional<std::string> want;
  };
  // An unknown posture name gives no refusal, while a posture of the wrong kind is passed over for
  // the global file. Without a posture one is inferred: self_review_required = false gives
  // no_review unless github_apps names a bot, and an empty github_apps gives tests_pass unless
  // peers has an entry.
  const Case cases[] = {
      {"[review]\nposture = \"self_review\"\n", "", std::nullopt},
      {"[review]\nposture = \"tests_pass\"\n", "", "tests_pass (rank 2)"},
      {"[review]\nposture = \"unheard_of\"\n", "", std::nullopt},
      {"[review]\nposture = 3\n", "[review]\nposture = \"no_review\"\n", "no_review (rank 1)"},
      {"[review]\nself_review_required = false\n", "", "no_review (rank 1, inferred from self_review_required=false)"},
      {"[review]\nself_review_required = false\ngithub_apps = [\"bot\"]\n", "", std::nullopt},
      {"[review]\nself_review_required = true\ngithub_apps = []\n", "",
       "tests_pass (rank 2, inferred from github_apps=[])"},
      {"[review]\ngithub_apps = []\npeers = [\"p\"]\n", "", std::nullopt},
      {"[review]\ngithub_apps = []\npeers = []\n", "", "tests_pass (rank 2, inferred from github_apps=[])"},
  };
  for (const auto& c : cases) {
    files(c.project, c.global);
    auto got = automerge_posture_floor_block_reason(proj());
    if (!c.want) {
      EXPECT_FALSE(got) << c.project;
      continue;
    }
    // This has to be an assertion that ends the test, since the next check dereferences got.
    ASSERT_TRUE(got) << c.project;
    EXPECT_EQ(*got, prefix + *c.want +
                        ", below the merge floor self_review (rank 3). A merge needs at least one real final-head "
                        "code review. Remedy: set a real review posture, e.g. `jiv config set review.posture "
                        "self_review --local`.");
  }
}

TEST(NotifySettings, ListsAndIntegers) {
  files("[review]\noptional_apps = [\"bot\", 7, \" \", true, 2.0, 0.5]\n[merge]\nvisual_paint_paths = 5\n",
        "[merge]\nvisual_paint_paths = [\"x\"]\n");
  // Numbers and booleans turn into texts, with 2.0 losing its fraction, and the blank entry is
  // dropped, so six entries give five logins.
  EXPECT_EQ(review_optional_apps(proj()), (std::vector<std::string>{"bot", "7", "true", "2", "0.5"}));
  // The integer 5 is no list, yet it decides: the result is empty and not the global ["x"].
  EXPECT_TRUE(visual_paint_paths(proj()).empty());
  files("[merge]\nvisual_paint_paths = \" a/** \"\n[notify]\nsignals = []\n", "[notify]\nsignals = [\"x\"]\n");
  // A single text stands for a list of one and keeps its surrounding spaces.
  EXPECT_EQ(visual_paint_paths(proj()), (std::vector<std::string>{" a/** "}));
  EXPECT_TRUE(notify_signals(proj()).empty()) << "an empty array decides";
  struct N {
    std::string v;
    std::uint64_t starved;
  };
  // Values out of range are replaced by the default, not moved to the nearest bound: 0 and -5 give
  // 604800, not 1.
  for (const N& n : {N{"10000000", 604800}, N{"0", 604800}, N{"-5", 604800}, N{"3600", 3600}}) {
    files("[notify]\narm_starved_after_s = " + n.v + "\n", "");
    EXPECT_EQ(notify_arm_starved_after_s(proj()), n.starved) << n.v;
  }
  // The zero falls back to 1800, while the text "x" is passed over so that the global 60 answers.
  files("[notify]\narm_failing_after_s = 0\nmin_interval_s = \"x\"\n", "[notify]\nmin_interval_s = 60\n");
  EXPECT_EQ(notify_arm_failing_after_s(proj()), 1800u);
  EXPECT_EQ(notify_min_interval_s(proj()), 60);
}

TEST(FeatureSettings, ProviderCapAndStateReap) {
  // The project file holds enabled as a text and quorum as 0, so both take their defaults, false
  // and 2, and the global true and 9 go unused. The canary value exists just in the global file,
  // but -1 is refused and gives 15. Zero minutes of waiting is accepted, and blank sleep_hours
  // count as unset.
  files(
      "[provider_cap]\nmode = \" auto \"\nquorum = 0\nmin_wait_minutes = 0\nsleep_hours = \"  \"\nenabled = "
      "\"true\"\n[recovery]\nprovider_outage_reset_grace_seconds = 121\n",
      "[provider_cap]\nenabled = true\ncanary_survive_minutes = -1\nquorum = 9\n");
  auto c = provider_cap_config(proj());
  EXPECT_FALSE(c.enabled) << "the project file holds the key";
  EXPECT_EQ(c.mode, "auto");
  EXPECT_EQ(c.quorum, 2u);
  EXPECT_EQ(c.min_wait_minutes, 0);
  EXPECT_EQ(c.canary_survive_minutes, 15);
  EXPECT_FALSE(c.sleep_hours);
  EXPECT_EQ(c.provider_outage_reset_grace_seconds, 121);
  // "AUTO" is refused because case counts, and a grace of 60 gives the default 120, where the 121
  // above was kept.
  files("[provider_cap]\nmode = \"AUTO\"\nquorum = 7\n[recovery]\nprovider_outage_reset_grace_seconds = 60\n", "");
  c = provider_cap_config(proj());
  EXPECT_EQ(c.mode, "ask");
  EXPECT_EQ(c.quorum, 7u);
  EXPECT_EQ(c.provider_outage_reset_grace_seconds, 120);

  // A text for enabled and zero days are both refused in favour of the defaults. The top-level
  // [state_reap] table has no say, or enabled would be false.
  files("[agents.state_reap]\nenabled = \"no\"\nlocks_retain_days = 0\n[state_reap]\nenabled = false\n", "");
  auto r = state_reap_config(proj());
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.locks_retain_days, 7);
  files("[agents.state_reap]\nenabled = false\nexpired_claims_retain_days = 3\n", "");
  r = state_reap_config(proj());
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.expired_claims_retain_days, 3);
}

TEST(FeatureSettings, SandboxPolicyAndConfinement) {
  struct Case {
    std::string project, global;
    bool warn;
  };
  // The last case shows the cautious side: a broken project file means refusal even though the
  // global file says "warn".
  for (const Case& c : {Case{"[sandbox]\non_unavailable = \" warn \"\n", "", true},
                        Case{"[sandbox]\non_unavailable = \"Warn\"\n", "", false},
                        Case{"[other]\nx = 1\n", "[sandbox]\non_unavailable = \"warn\"\n", true},
                        Case{"= broken", "[sandbox]\non_unavailable = \"warn\"\n", false}}) {
    files(c.project, c.global);
    EXPECT_EQ(sandbox_on_unavailable(proj()), c.warn) << c.project;
  }
  // The broken file leaves the policy at refusing, so these launches pass for other reasons: the
  // first because yolo is true, the second because confinement is in force.
  files("= broken", "");
  EXPECT_FALSE(enforce_headless_confinement(proj(), "codex", false, "--sandbox workspace-write", true));
  EXPECT_FALSE(enforce_headless_confinement(proj(), "codex", true, "--sandbox workspace-write", false));
  EXPECT_EQ(enforce_headless_confinement(proj(), "gemini", false, "docker", false),
            "jiv-agents: gemini confinement unavailable (docker); install Docker Desktop (or Podman) and select it "
            "with GEMINI_SANDBOX, or use macOS sandbox-exec. Set [sandbox] on_unavailable = \"warn\" to continue "
            "unconfined.");
  // Under "warn" the launch gets the same empty result as a confined one, so the text on stderr is
  // what tells them apart. Capturing has to start before the call.
  files("[sandbox]\non_unavailable = \"warn\"\n", "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(enforce_headless_confinement(proj(), "codex", false, "--sandbox workspace-write", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: jiv-agents: codex confinement unavailable (--sandbox workspace-write); install/configure a "
            "harness-owned sandbox backend. Set [sandbox] on_unavailable = \"warn\" to continue unconfined.\n");
}

TEST(FeatureSettings, SmallGetters) {
  // The project's 0 cargo runs and -1 seconds are passed over, so the global 4 and 0 answer. The
  // select timeout works the other way: the project's 0 decides and gives the default 120, not the
  // global 30.
  files(
      "[test]\nmax_cargo_runs = 0\norphan_min_elapsed_seconds = -1\n[worktree]\nprune_done = \" Aggressive \"\n"
      "[auto_continue]\nselect_timeout_s = 0\n[plan]\ndefault_diff_budget = -3\n",
      "[test]\nmax_cargo_runs = 4\norphan_min_elapsed_seconds = 0\n[auto_continue]\nselect_timeout_s = 30\n"
      "[telemetry]\nclaude_otel = false\n[slot_cutover]\nenabled = true\n");
  auto d = proj();
  EXPECT_EQ(max_cargo_runs(d), 4u);
  EXPECT_EQ(orphan_min_elapsed_secs(d), 0u);
  EXPECT_TRUE(worktree_prune_done(d));
  EXPECT_EQ(auto_continue_select_timeout_s(d), 120);
  EXPECT_EQ(default_diff_budget(d), 300u);
  EXPECT_FALSE(telemetry_claude_otel(d));
  EXPECT_TRUE(slot_cutover_enabled(d));
  EXPECT_FALSE(auto_heal_enabled(d));
  EXPECT_FALSE(active_backlog_enabled(d));
  // 5000000000 is above 2^32-1, so the default 2 comes back and not the 705032704 that a cut to 32
  // bits would leave.
  files("[test]\nmax_cargo_runs = 5000000000\n[worktree]\nprune_done = \"gentle\"\n", "");
  EXPECT_EQ(max_cargo_runs(d), 2u);
  EXPECT_FALSE(worktree_prune_done(d));
  {
    // Spaces around the number and a leading plus sign are accepted.
    testing::EnvScope e("JIV_PLAN_DEFAULT_DIFF_BUDGET", " +450 ");
    EXPECT_EQ(default_diff_budget(d), 450u);
  }
  {
    // A variable that is not a number is ignored, so the file's 12 counts.
    testing::EnvScope e("JIV_PLAN_DEFAULT_DIFF_BUDGET", "word");
    files("[plan]\ndefault_diff_budget = 12\n", "");
    EXPECT_EQ(default_diff_budget(d), 12u);
  }
  {
    // An empty variable counts as unset, which leads to the path under the state root.
    testing::EnvScope e("JIV_PR_STATUS_CACHE_DIR", "");
    auto root = state_dir(d);
    ASSERT_TRUE(root);
    EXPECT_EQ(pr_status_cache_dir(d), *root / "cache" / "pr-status");
  }
  testing::EnvScope e("JIV_PR_STATUS_CACHE_DIR", "/x/cache");
  EXPECT_EQ(pr_status_cache_dir(d), fs::path("/x/cache"));
}

}  // namespace
}  // namespace jiv::agents_config
