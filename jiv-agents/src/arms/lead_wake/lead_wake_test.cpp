/*
 * Checks the wake arm at two depths: the planning, configuration and root functions get literal
 * inputs and a fixed clock, then whole passes run over a registry and journal written to disk. The
 * `Fleet` fixture supplies those files and replaces mail, operator notice and goal resume with
 * recorders. A pass test registers leads, writes beats, calls `run_pass` with `deps`, then
 * compares the recorded messages and the receipts read back from that same journal. Because the
 * journal carries over between fixtures that share a home, the looping pass tests give every case
 * its own scope.
 */
#include "arms/lead_wake/lead_wake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "lead/termination/lead_termination.h"
#include "registry/state/update.h"

namespace jiv::lead_wake {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// The injected present. Ages are subtracted from it, so a beat 4000 s old is stored as
// 1'799'996'000 and no test depends on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;

// The holder defaults to a session because the planning tests look at levels and scopes, not at
// who holds the team.
territory::Team team(const std::string& scope, std::uint8_t level, std::optional<std::string> holder = "s-x") {
  return territory::Team{scope, "lead-" + scope, std::move(holder), level};
}

// Reduces teams to their scopes so that one vector comparison checks both membership and order.
std::vector<std::string> scopes(const std::vector<territory::Team>& teams) {
  std::vector<std::string> out;
  for (const auto& t : teams) out.push_back(t.scope);
  return out;
}

// The due rule over an injected clock: the beat's age against the interval
// plus a minute, and a receipt within the interval holding the next wake.
TEST(LeadWakePlan, TheDueRuleAsOneTable) {
  // An empty age leaves the scope out of its map, which is a different input from an age of zero.
  // With the interval at 3300 s the beat turns overdue at 3300 + 60 = 3360 s, while a receipt
  // stops holding at exactly 3300 s.
  struct Case {
    const char* name;
    std::optional<std::int64_t> beat_age;
    std::optional<std::int64_t> wake_age;
    bool woken;
  } cases[] = {
      {"beat exactly interval + 60 s old", 3360, std::nullopt, true},
      {"beat interval + 59 s old", 3359, std::nullopt, false},
      {"never beat", std::nullopt, std::nullopt, false},
      {"woken within the interval", 7200, 3299, false},
      {"woken exactly one interval ago", 7200, 3300, true},
  };
  for (const auto& c : cases) {
    // Fresh maps per case, since every case uses scope "a" and a leftover receipt would hold the
    // next one.
    std::map<std::string, std::int64_t> beats, wakes;
    if (c.beat_age) beats["a"] = kNow - *c.beat_age;
    if (c.wake_age) wakes["a"] = kNow - *c.wake_age;
    auto plan = plan_wakes({team("a", 1)}, beats, wakes, {}, kNow, 3300);
    EXPECT_EQ(plan.size(), c.woken ? 1u : 0u) << c.name;
    // The size check above does not stop the test, so the emptiness test keeps `plan[0]` from
    // being read when an expected wake is absent.
    if (c.woken && !plan.empty()) {
      EXPECT_EQ(plan[0].idle_secs, *c.beat_age) << c.name;
    }
  }
}

// Seniors are one rung up whatever their scope; juniors one rung down whose
// project is a member of this scope: a level-2 team's from the territories, any
// other's its first scope member.
TEST(LeadWakePlan, SeniorsJuniorsAndTheOperator) {
  // Order matters: the plan follows the team order, and the checks below pick entries 0 and 4 by
  // position.
  const std::vector<territory::Team> teams = {
      team("alpha,beta", 1),  team("beta", 2),   team("gamma", 2), team("node-9", 2),
      team("alpha,org", 0),   team("zeta", 1),   team("alpha", 2),
  };
  std::map<std::string, std::int64_t> beats;
  // At 10'000 s every team is past the 3360 s limit, so the plan holds one entry per team and its
  // positions match those of `teams`.
  for (const auto& t : teams) beats[t.scope] = kNow - 10'000;
  // "node-9" rules project beta; "alpha" is absent from the map, so no junior.
  const std::map<std::string, std::string> juniors = {{"node-9", "beta"}, {"beta", "gamma"}, {"gamma", "gamma"}};
  auto plan = plan_wakes(teams, beats, {}, juniors, kNow, 3300);
  ASSERT_EQ(plan.size(), teams.size());
  const auto& lead = plan[0];
  EXPECT_EQ(lead.team.scope, "alpha,beta");
  EXPECT_EQ(scopes(lead.seniors), (std::vector<std::string>{"alpha,org"}));
  // Of the level-2 teams, "node-9" qualifies through project beta. "beta" and "gamma" both map to
  // gamma, which is not a member of "alpha,beta", and "alpha" has no project even though its own
  // scope would match.
  EXPECT_EQ(scopes(lead.juniors), (std::vector<std::string>{"node-9"}));
  EXPECT_FALSE(lead.tell_operator);
  const auto& org = plan[4];
  EXPECT_TRUE(org.seniors.empty());
  EXPECT_TRUE(org.tell_operator) << "a level-0 team has nobody above it";
  // Both level-1 teams are one rung down, but the first member of "alpha,beta" is in "alpha,org"
  // while "zeta" is not.
  EXPECT_EQ(scopes(org.juniors), (std::vector<std::string>{"alpha,beta"})) << "level 1 by its first scope member";

  std::map<std::string, std::string> none;
  // A beat at second 0 makes "p,q" overdue and a beat at `kNow` keeps "p" out, so the single entry
  // is the level-1 team. "p" is a member of that scope and still needs a project in the map to
  // count as its junior.
  auto bare = plan_wakes({team("p,q", 1), team("p", 2)}, {{"p,q", 0}, {"p", kNow}}, {}, none, kNow, 3300);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].juniors.empty()) << "a level-2 team without a territory project is no junior";
}

// "30m" becomes 30 * 60 = 1800 and a bare number is taken as seconds. Text that does not parse, a
// zero duration and an absent `lead` table all fall back to 3300.
TEST(LeadWakeConfig, TheCheckinIntervalParsesAsADuration) {
  struct Case {
    const char* toml;
    std::int64_t want;
  } cases[] = {
      {"[lead]\ncheckin_interval = \"30m\"\n", 1800},
      {"[lead]\ncheckin_interval = 600\n", 600},
      {"[lead]\ncheckin_interval = \"soon\"\n", 3300},
      {"[lead]\ncheckin_interval = \"0s\"\n", 3300},
      {"[other]\nx = 1\n", 3300},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered root per case keeps the configuration of one case from being read by the next.
    const fs::path root = t::tree() / ("root-" + std::to_string(++n));
    t::write_file(root / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(checkin_interval(root), c.want) << c.toml;
  }
}

TEST(LeadWakeRoots, TheProjectRootThenTheWorkspaceThenTheCwd) {
  state::RegistryEntry row;
  row.cwd = "/w/cwd";
  // The "empty" entry is configured but blank, which must count as no workspace and fall through
  // to the cwd rather than yield an empty path.
  const std::map<std::string, std::string> ws = {{"alpha", "/ws/alpha"}, {"empty", ""}};
  EXPECT_EQ(journal_root(row, "alpha", ws), fs::path("/ws/alpha"));
  EXPECT_EQ(journal_root(row, "empty", ws), fs::path("/w/cwd"));
  EXPECT_EQ(journal_root(row, std::nullopt, ws), fs::path("/w/cwd"));
  // Set last because it outranks the other two: the same call that gave the workspace above now
  // gives the project root.
  row.project_root = "/p/root";
  EXPECT_EQ(journal_root(row, "alpha", ws), fs::path("/p/root"));
}

// The whole pass over a registry, the journals and stand-ins for the mail,
// the operator notice and the goal resume.
struct Fleet {
  // Taken from the environment, not built per fixture, so a second `Fleet` in the same test can
  // find the registry and journal of the first.
  fs::path home = paths::AgentsHome::from_env().path();
  fs::path root = t::tree() / "root";
  // The full argument list of every command the pass ran, in order; `mails` picks the mail
  // commands out of it.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> notices;
  std::vector<std::string> resumed;
  bool deliver = true;

  Fleet() { fs::create_directories(root); }

  // Replaces the whole set of agents instead of adding to it, so teams of an earlier case are
  // gone. Rows take `root` as their cwd at the time of the call, so a test that changes `root`
  // must do so first.
  void leads(const std::vector<std::tuple<std::string, std::string, std::uint32_t, std::optional<std::string>>>& rows) {
    auto w = state::update_registry(home / "registry.json", [&](state::Registry& reg) {
      reg.agents.clear();
      for (const auto& [name, scope, level, session] : rows) {
        state::RegistryEntry r;
        r.name = name;
        r.cwd = root.string();
        r.role_scope = scope;
        r.role_level = level;
        r.harness_session_id = session;
        r.harness = "claude";
        if (!session) r.log_path = (root / (name + ".log")).string();
        r.status = state::AgentStatus::Idle;
        reg.agents.push_back(r);
      }
    });
    // A fatal assertion inside a helper returns from the helper alone; the calling test runs on
    // with the failure recorded.
    ASSERT_TRUE(w) << w.error().message();
  }

  // Appends one check-in row by rewriting the journal with its old text plus a line, so earlier
  // beats and receipts stay. Without a holder the `holder_session` key is left out, not written as
  // null. `at` is cast to unsigned and so must not be negative.
  void beat(const std::string& scope, std::optional<std::string> holder, std::int64_t at) {
    Json data{{"scope", scope}, {"change", "beat"}};
    if (holder) data["holder_session"] = *holder;
    Json row{{"ts", time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(at))}, {"type", "lead_checkin"}, {"source", "loop"}, {"data", data}};
    const fs::path j = home / "events.jsonl";
    // The first beat finds no journal yet, hence the existence test before reading.
    t::write_file(j, (fs::exists(j) ? t::read_file(j) : std::string()) + row.dump() + "\n");
  }

  // The recorders capture this fixture by pointer, so the returned value must not outlive it; the
  // tests pass it straight into `run_pass`. `now` is captured by value.
  Deps deps(std::int64_t now) {
    Deps d;
    d.now_s = [now] { return now; };
    d.run = [this](const std::vector<std::string>& argv, const fs::path&) {
      calls.push_back(argv);
      // Output text and exit code change together, so a failed delivery looks failed by either
      // sign.
      return burn_watch::CommandResult{deliver ? "delivered (hosted)\n" : "failed\n", "", deliver ? 0 : 1};
    };
    d.notify = [this](const std::string& kind, const std::string& message, const std::optional<std::string>& p) {
      // Joins kind, message and pointer into one string so a single comparison covers all three,
      // with "-" standing for an absent pointer.
      notices.push_back(kind + " | " + message + " | " + p.value_or("-"));
      return true;
    };
    d.resume_goal = [this](const lead_termination::LeadManifest& m, const fs::path&) -> Result<Json, std::string> {
      resumed.push_back(m.jiv_id);
      return Json{{"receipt", "ok"}};
    };
    return d;
  }

  // Who got which text: the mail's target (argv[9], after the "--") and its text.
  std::vector<std::pair<std::string, std::string>> mails() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : calls)
      if (c.size() > 10 && c[2] == "mail") out.emplace_back(c[9], c[10]);
    return out;
  }

  // Returns the `data` part of every row of one type, oldest first, including rows left by earlier
  // fixtures in the same home. Lines that do not parse are skipped.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    const std::string text = event_store::journal_text(home / "events.jsonl", {type});
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      if (auto row = json_text::parse(text.substr(start, nl - start)); row && (*row)["type"] == type)
        out.push_back((*row)["data"]);
      // A last line without a newline ends the loop here. Otherwise `npos + 1` would wrap to 0 and
      // the scan would start over without end.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
};

TEST(LeadWakePass, AQuietLeadIsWokenItsNeighboursToldAndTheReceiptHoldsTheNextWake) {
  Fleet f;
  // One lead above and one below the quiet one. The lower lead has no session and gets no mail, so
  // the count in the wake text stays at 1.
  f.leads({{"org-lead", "org", 0, "s-org"}, {"alpha-lead", "alpha", 1, "s-alpha"}, {"beta-lead", "alpha-sub", 2, std::nullopt}});
  f.beat("alpha", "s-alpha", kNow - 4000);
  // 100 s is well inside the limit, which keeps the senior from being woken itself and leaves a
  // single receipt.
  f.beat("org", "s-org", kNow - 100);
  auto out = run_pass(f.home, f.root, f.deps(kNow));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->skip_reason);
  const auto mails = f.mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].first, "s-alpha");
  // Minutes are rounded down: 4000 / 60 gives 66m, and the beat of 3300 s is 55m.
  EXPECT_EQ(mails[0].second,
            "Automatic lead-wake from the jiv daemon: no check-in beat journaled for 66m (the beat is 55m). Run your "
            "check-in now: jiv agents org checkin. 1 lead(s) one rung away were told.");
  EXPECT_EQ(mails[1].first, "s-org");
  EXPECT_EQ(mails[1].second,
            "Lead wake: alpha-lead (L1 alpha) journaled no check-in for 66m; the beat is 55m. The daemon woke it. No "
            "action needed unless it stays quiet.");
  EXPECT_TRUE(f.notices.empty()) << "a senior sits above";
  // One for the landed wake and one for the senior told.
  EXPECT_EQ(out->acted, 2u);
  EXPECT_EQ(out->detail, "woke alpha-lead, told org-lead");
  auto receipts = f.events("lead_wake");
  ASSERT_EQ(receipts.size(), 1u);
  // Comparing the dumped text pins the key order of the receipt as well as its values.
  EXPECT_EQ(receipts[0].dump(), R"({"scope":"alpha","level":1,"holder_session":"s-alpha","idle_secs":4000,"beat_secs":3300,"beat_journal":")" +
                                    (f.home / "events.jsonl").string() + R"(","acted":2})");

}

// The receipts in the journal, not memory, hold the next wake: a fresh pass,
// as after a daemon restart, reads them.
TEST(LeadWakePass, AReceiptWithinTheIntervalHoldsTheNextWakeAcrossRestarts) {
  struct Case {
    std::int64_t receipt_age;
    bool woken;
  } cases[] = {{3299, false}, {3300, true}, {10, false}};
  int n = 0;
  for (const auto& c : cases) {
    Fleet f;
    const std::string scope = "held-" + std::to_string(++n);
    const std::string session = "s-held-" + std::to_string(n);
    f.leads({{"lead-" + scope, scope, 0, session}});
    // At 9000 s the beat alone would call for a wake, so the age of the receipt decides every
    // case.
    f.beat(scope, session, kNow - 9000);
    // Written by hand with just a scope and a count: the time of the row and its scope are enough
    // to hold a wake.
    Json receipt{{"ts", time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(kNow - c.receipt_age))},
                 {"type", "lead_wake"},
                 {"source", "daemon"},
                 {"data", {{"scope", scope}, {"acted", 1}}}};
    const fs::path j = f.home / "events.jsonl";
    t::write_file(j, t::read_file(j) + receipt.dump() + "\n");
    auto out = run_pass(f.home, f.root, f.deps(kNow));
    ASSERT_TRUE(out) << out.error();
    // Counts mails to the lead's own session, leaving out those to anyone else.
    std::size_t to_lead = 0;
    for (const auto& [target, text] : f.mails()) to_lead += target == session;
    EXPECT_EQ(to_lead, c.woken ? 1u : 0u) << "receipt " << c.receipt_age << " s old";
    if (!c.woken) {
      EXPECT_EQ(out->skip_reason, "none_overdue");
    }
  }
}

// A team without a holder session is not woken itself, but the operator (it
// has no senior at level 0) is told and its receipt's holder is null; a long
// scope is cut at 48 characters in the text.
TEST(LeadWakePass, AHolderlessLevelZeroTeamTellsTheOperator) {
  Fleet f;
  // 49 characters, one past the cut, is the shortest scope that shows it.
  const std::string scope = std::string(48, 'a') + "b";
  f.leads({{"root-lead", scope, 0, std::nullopt}});
  f.beat(scope, std::nullopt, kNow - 5000);
  auto out = run_pass(f.home, f.root, f.deps(kNow));
  ASSERT_TRUE(out) << out.error();
  // With no session to address and no senior above, no command is run at all; the notice goes
  // through `notify`.
  EXPECT_TRUE(f.calls.empty());
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0], "lead beat missed | Lead wake: root-lead (L0 " + std::string(48, 'a') +
                              "...) journaled no check-in for 83m; the beat is 55m. The daemon woke it. No action "
                              "needed unless it stays quiet. | jiv agents status");
  EXPECT_EQ(out->detail, "told operator");
  auto receipts = f.events("lead_wake");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(receipts[0]["holder_session"].is_null());
  // The operator notice counts as an act even though no lead was woken.
  EXPECT_EQ(receipts[0]["acted"], 1);
}

// An empty registry must be told apart from teams that are all on time, which give "none_overdue"
// instead.
TEST(LeadWakePass, NoTeamsIsItsOwnSkip) {
  Fleet f;
  f.leads({});
  auto none = run_pass(f.home, f.root, f.deps(kNow));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->skip_reason, "no_teams");
  EXPECT_EQ(none->detail, "no live lead teams");
  EXPECT_TRUE(f.calls.empty());
}

// The detail of many woken leads ends after exactly 160 characters.
TEST(LeadWakePass, TheDetailIsCutAt160Characters) {
  Fleet f;
  std::vector<std::tuple<std::string, std::string, std::uint32_t, std::optional<std::string>>> rows;
  for (int i = 0; i < 12; ++i) {
    // Starting at 10 keeps every number at two digits, so all entries of the detail have the same
    // length.
    const std::string s = "scope-" + std::to_string(10 + i);
    rows.emplace_back("a-rather-long-lead-name-" + std::to_string(10 + i), s, 1, "s-" + std::to_string(i));
  }
  f.leads(rows);
  // All twelve are overdue at level 1 with nobody at level 0, so each entry reads "woke ..., told
  // operator" at 46 characters. Joined by "; " that is 12 * 46 + 11 * 2 = 574, far beyond the cut.
  for (int i = 0; i < 12; ++i) f.beat("scope-" + std::to_string(10 + i), "s-" + std::to_string(i), kNow - 9000);
  auto out = run_pass(f.home, f.root, f.deps(kNow));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->detail.size(), 160u);
  // `rfind` from position 0 is a prefix test; it shows that entries keep team order and that the
  // cut takes the end.
  EXPECT_EQ(out->detail.rfind("woke a-rather-long-lead-name-10, told operator; woke a-rather-long-lead-name-11", 0), 0u)
      << out->detail;
}

// The goal resume reads "{lead}.md" in the leads directory of the lead's
// root: only a Codex manifest of this holder session is resumed, and a name
// that is not one plain path component never reaches the file system.
TEST(LeadWakePass, ALandedWakeResumesAMatchingCodexLeadsGoal) {
  struct Case {
    const char* name;
    const char* lead;
    const char* harness;
    const char* session;
    bool resumes;
  } cases[] = {
      {"codex of this session", "alpha-lead", "codex", "s-alpha", true},
      {"another harness", "alpha-lead", "claude", "s-alpha", false},
      {"another session", "alpha-lead", "codex", "s-other", false},
      {"a name with a slash", "sub/lead", "codex", "s-alpha", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fleet f;
    // Must come before `leads`, which copies the root into the rows. The constructor made the
    // default directory, so this one has to be created here.
    f.root = t::tree() / c.name;
    fs::create_directories(f.root);
    // A scope of its own per case, so no earlier case's receipt holds this one.
    const std::string scope = "alpha-" + std::to_string(++n);
    f.leads({{"org-lead", "org", 0, "s-org"}, {c.lead, scope, 1, "s-alpha"}});
    f.beat(scope, "s-alpha", kNow - 4000);
    f.beat("org", "s-org", kNow);
    const fs::path leads = paths::space_dir(f.root) / "leads";
    // For "sub/lead" this puts a matching manifest in a subdirectory, so the file is there to be
    // found and the check on the name is what prevents the resume.
    t::write_file(leads / (std::string(c.lead) + ".md"), std::string("---\njiv_id: j-1\nharness: ") + c.harness +
                                                             "\nharness_session_id: " + c.session + "\n---\n");
    // The journal still holds the resume of the first case, so later cases compare the growth, not
    // the total.
    const std::size_t before = f.events("lead_goal_resumed").size();
    auto out = run_pass(f.home, f.root, f.deps(kNow));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(f.resumed.size(), c.resumes ? 1u : 0u) << c.name;
    auto resumed = f.events("lead_goal_resumed");
    ASSERT_EQ(resumed.size() - before, c.resumes ? 1u : 0u) << c.name;
    if (c.resumes) {
      EXPECT_EQ(resumed.back().dump(),
                R"({"session_id":"s-alpha","scope":")" + scope +
                    R"(","resumed":true,"successor":false,"reason":"beat","provider_receipt":{"receipt":"ok"}})");
      EXPECT_EQ(out->detail, "woke alpha-lead, alpha-lead resumed its resting goal, told org-lead");
      // The wake, the goal resume and the senior told count one each; without the resume it is 2.
      EXPECT_EQ(out->acted, 3u);
    } else {
      EXPECT_EQ(out->acted, 2u) << c.name;
    }
  }
}

// A wake that does not land leaves no note and no count, and no goal resume.
TEST(LeadWakePass, AWakeThatDoesNotLandIsNotCounted) {
  Fleet f;
  // Fails the mail to the senior as well as the wake, which is why the count below is 0 and the
  // detail empty.
  f.deliver = false;
  f.leads({{"org-lead", "org", 0, "s-org"}, {"alpha-lead", "alpha", 1, "s-alpha"}});
  f.beat("alpha", "s-alpha", kNow - 4000);
  f.beat("org", "s-org", kNow);
  auto out = run_pass(f.home, f.root, f.deps(kNow));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->acted, 0u);
  EXPECT_EQ(out->detail, "");
  EXPECT_TRUE(f.resumed.empty());
  ASSERT_EQ(f.events("lead_wake").size(), 1u) << "the receipt still holds the next wake back";
}

}  // namespace
}  // namespace jiv::lead_wake
