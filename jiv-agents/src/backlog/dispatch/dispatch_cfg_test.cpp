/*
 * Checks how config.toml text turns into a DispatchCfg: the tests write a whole project config,
 * resolve a verb through dispatch_cfg_for and compare the fields that come back. Cases within a
 * test share one project directory and replace each other's text, so they also depend on the files
 * being read anew on every call. The last test follows a profile setting further, into the
 * decision whether a launch is pinned.
 */
#include "backlog/dispatch/dispatch_cfg.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/dispatch.h"
#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::backlog::dispatch_resolve {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

struct CfgProject {
  fs::path dir = t::tree() / "proj";
  // Replaces the whole config before resolving, so no setting carries over from an earlier call on
  // the same project.
  DispatchCfg with(const std::string& toml, const std::string& verb = "/target") const {
    t::write_file(dir / ".jiv/config.toml", toml);
    return dispatch_cfg_for(dir, verb);
  }
};

TEST(DispatchCfg, TheProfileHarnessAndTheDeprecatedKey) {
  CfgProject p;
  struct Case {
    std::string toml;
    std::string harness, note;
  };
  // The note appears only when the two keys disagree after trimming: "codex" against "claude"
  // gives it, " codex " against "codex" does not. A blank or non-string provider counts as unset.
  for (const Case& c : std::vector<Case>{
           {"[agents.profiles.target]\nprovider = \"codex\"\n[dispatch]\nharness = \"claude\"\n", "codex",
            "harness=deprecated dispatch.harness='claude' ignored; agents.profiles.target.provider='codex' is the home"},
           {"[agents.profiles.target]\nprovider = \" codex \"\n[dispatch]\nharness = \"codex\"\n", "codex", ""},
           {"[dispatch]\nharness = \"claude\"\n", "claude", ""},
           {"[agents.profiles.target]\nprovider = \"   \"\n", "", ""},
           {"[agents.profiles.target]\nprovider = 5\n", "", ""},
           {"", "", ""},
       }) {
    auto cfg = p.with(c.toml);
    EXPECT_EQ(cfg.harness, c.harness) << c.toml;
    EXPECT_EQ(cfg.harness_note, c.note) << c.toml;
  }
  // Blanks around the verb and its "$jiv:" prefix must not reach the profile lookup, which has to
  // land on `think`.
  auto think = p.with("[agents.profiles.think]\nprovider = \"gemini\"\nroute = \" r1 \"\n", "  $jiv:think ");
  EXPECT_EQ(think.harness, "gemini");
  EXPECT_EQ(think.route, "r1");
}

TEST(DispatchCfg, GrantAllowlistAndScalars) {
  CfgProject p;
  // The grant is trimmed but compared case by case: " dispatch " grants, while "Dispatch" and the
  // boolean true do not.
  for (auto [grant, want] : std::vector<std::pair<std::string, bool>>{
           {"\" dispatch \"", true}, {"\"Dispatch\"", false}, {"\"merge\"", false}, {"true", false}})
    EXPECT_EQ(p.with("[auto_merge]\ngrant = " + grant + "\n").merge_grant, want) << grant;
  // An empty list and no list are different results: [] gives an engaged, empty optional, a bare
  // string gives none. Inside a list, non-strings are dropped and the blanks of " /x" are kept.
  EXPECT_EQ(p.with("[dispatch]\nallowed_verbs = []\n").allowed_verbs, std::vector<std::string>{});
  EXPECT_FALSE(p.with("[dispatch]\nallowed_verbs = \"/think\"\n").allowed_verbs);
  EXPECT_EQ(p.with("[dispatch]\nallowed_verbs = [\"/think\", 3, \" /x\"]\n").allowed_verbs,
            (std::vector<std::string>{"/think", " /x"}));
  auto s = p.with("[dispatch]\nsubstrate = \" thread \"\ncommand = \"/target {id}\"\n");
  EXPECT_EQ(s.substrate, "thread");
  EXPECT_EQ(s.command, "/target {id}");
  EXPECT_FALSE(s.allowed_verbs);
}

TEST(DispatchCfg, TheVerbRegistry) {
  CfgProject p;
  auto cfg = p.with(
      "[dispatch.verb_registry.\"/ship\"]\ninvocation = \"/ship\"\nrequires = \"skill\"\ntakes_node_id = true\n"
      "asserts = \"shipped\"\nsession_phase = \"ship\"\n"
      "[dispatch.verb_registry.\"/ship\".invocations]\nclaude = \"/ship\"\ncodex = 5\n"
      "[dispatch.verb_registry.odd]\ntakes_node_id = \"yes\"\n"
      "[dispatch]\n");
  ASSERT_EQ(cfg.verb_registry.size(), 2u);
  const VerbDescriptor& ship = cfg.verb_registry.at("/ship");
  EXPECT_EQ(ship.invocation, "/ship");
  EXPECT_EQ(ship.invocations, (std::map<std::string, std::string>{{"claude", "/ship"}}));
  EXPECT_EQ(ship.requires_, "skill");
  EXPECT_TRUE(ship.takes_node_id);
  EXPECT_EQ(ship.asserts, "shipped");
  EXPECT_EQ(ship.session_phase, "ship");
  EXPECT_FALSE(cfg.verb_registry.at("odd").takes_node_id) << "a string flag reads as false";
  // An entry that is not a table is every default.
  auto str = p.with("[dispatch.verb_registry]\n\"/x\" = \"a string\"\n");
  // The entry stays registered even though it is no table; only its fields fall back to the
  // defaults.
  ASSERT_EQ(str.verb_registry.count("/x"), 1u);
  EXPECT_EQ(str.verb_registry.at("/x"), VerbDescriptor{});
}

TEST(DispatchCfg, ATargetProfileHarnessPinsTheLaunch) {
  CfgProject p;
  // The node is empty and neither provider nor model is passed, so the project config is the only
  // thing here that can pin the launch. Emptying the file must unpin it.
  t::write_file(p.dir / ".jiv/config.toml", "[agents.profiles.target]\nprovider = \"codex\"\n");
  EXPECT_TRUE(quota_route::launch_is_pinned(nlohmann::ordered_json::object(), std::nullopt, std::nullopt, p.dir));
  t::write_file(p.dir / ".jiv/config.toml", "");
  EXPECT_FALSE(quota_route::launch_is_pinned(nlohmann::ordered_json::object(), std::nullopt, std::nullopt, p.dir));
}

}  // namespace
}  // namespace jiv::backlog::dispatch_resolve
