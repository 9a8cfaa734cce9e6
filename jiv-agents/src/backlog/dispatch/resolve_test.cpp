#include "backlog/dispatch/resolve.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::backlog::dispatch_resolve {
namespace {

namespace t = jiv::testing;
using harness_capabilities::HarnessContract;
using V = std::vector<std::string>;

const HarnessContract& packaged() {
  static const HarnessContract c = *HarnessContract::packaged();
  return c;
}

TEST(ResolveDispatch, TheEmptyInputOnTheEmbeddedContract) {
  auto r = resolve_dispatch(DispatchInput{}, DispatchCfg{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->harness, "claude");
  EXPECT_EQ(r->substrate, "thread");
  EXPECT_EQ(r->command, "/target --no-merge {id}");
  EXPECT_EQ(r->provenance, (V{"harness=builtin(claude)", "substrate=default(thread)", "command=builtin(no-merge)",
                              "command=template(/target --no-merge {id})", "no-merge->TARGET_NO_MERGE"}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"TARGET_NO_MERGE", "1"}}));
  EXPECT_FALSE(r->derived_verb);
  DispatchCfg grant;
  grant.merge_grant = true;
  DispatchInput in;
  in.node_id = " ab-1a2b ";
  auto merged = resolve_dispatch_with(packaged(), in, grant);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->command, "/target ab-1a2b");
  EXPECT_EQ(merged->provenance.back(), "command=substituted(/target ab-1a2b)");
  EXPECT_EQ(merged->provenance[merged->provenance.size() - 2], "command=builtin(merge)");
  EXPECT_TRUE(merged->env.empty());
}

TEST(ResolveDispatch, Refusals) {
  struct Case {
    std::string name;
    DispatchInput in;
    DispatchCfg cfg;
    std::string refusal;
  };
  auto input = [](auto set) {
    DispatchInput i;
    set(i);
    return i;
  };
  auto cfg = [](auto set) {
    DispatchCfg c;
    set(c);
    return c;
  };
  std::vector<Case> cases{
      {"trigger", input([](auto& i) { i.trigger = "manual"; }), {}, "unknown dispatch trigger 'manual'; valid: autonomous, attended"},
      {"posture", input([](auto& i) { i.merge_posture = "Allow"; }), {}, "unknown merge posture 'Allow'; valid: no-merge, allow"},
      {"blank harness", input([](auto& i) { i.harness = " "; }), {}, "explicit --harness must not be empty"},
      {"blank substrate", input([](auto& i) { i.substrate = ""; }), {}, "explicit --substrate must not be empty"},
      {"bg", input([](auto& i) { i.substrate = "bg"; }), {}, "substrate 'bg' was retired; set substrate = \"thread\""},
      {"unknown substrate", input([](auto& i) { i.substrate = "Thread"; }), {},
       "unknown substrate 'Thread'; valid: thread, headless, pane"},
      {"blank verb", input([](auto& i) { i.verb = "  "; }), {}, "explicit dispatch verb must not be empty"},
      {"bare think", input([](auto& i) { i.verb = "think"; }), {},
       "dispatch verb 'think' is in neither the allowlist (/target, /think) nor config.dispatch.verb_registry (empty); "
       "extend one of them"},
      {"empty allowlist", input([](auto& i) { i.verb = "/think"; }), cfg([](auto& c) { c.allowed_verbs.emplace(); }),
       "dispatch verb '/think' is in neither the allowlist () nor config.dispatch.verb_registry (empty); extend one of "
       "them"},
      {"wrong harness", input([](auto& i) { i.verb = "/ship"; }), cfg([](auto& c) {
         c.verb_registry["/ship"].invocations["codex"] = "$ship";
       }),
       "dispatch verb '/ship' is not declared on harness 'claude'; config.dispatch.verb_registry declares it on: codex"},
      {"missing id", input([](auto& i) {
         i.command = "do the thing";
         i.node_id = "ab-1a2b";
       }),
       {}, "command template 'do the thing' must contain '{id}' at least once for substitution"},
      {"brief over budget", input([](auto& i) { i.brief = std::string(8193, 'b'); }), {},
       "dispatch brief is 8193 bytes, over the 8192-byte (8 KB) env budget; shorten it (no silent truncation)"},
  };
  for (const auto& c : cases) {
    auto r = resolve_dispatch_with(packaged(), c.in, c.cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
  }
  auto unknown = resolve_dispatch_with(packaged(), input([](auto& i) { i.harness = "nobody"; }), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("unknown harness 'nobody'; the harness-capability map", 0), 0u);
}

TEST(ResolveDispatch, AcceptedShapes) {
  DispatchInput attended;
  attended.trigger = " Attended ";
  attended.substrate = "headless";
  EXPECT_TRUE(resolve_dispatch_with(packaged(), attended, {}));
  // A brief of exactly the budget travels.
  DispatchInput brief;
  brief.brief = std::string(8192, 'b');
  auto b = resolve_dispatch_with(packaged(), brief, {});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->env.at("TARGET_BRIEF").size(), 8192u);
  EXPECT_EQ(b->provenance.back(), "brief=8192B->TARGET_BRIEF");
  // Plain words without a node id are a template.
  DispatchInput plain;
  plain.command = " do the thing ";
  auto p = resolve_dispatch_with(packaged(), plain, {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->provenance.back(), "command=template(do the thing)");
  // An explicit command sets the derivation aside.
  DispatchInput both = plain;
  both.verb_derivation = VerbDerivation{"/blueprint", "verb=lifecycle(x -> /blueprint)"};
  auto e = resolve_dispatch_with(packaged(), both, {});
  EXPECT_FALSE(e->derived_verb);
  EXPECT_EQ(e->provenance.front(), "harness=builtin(claude)");
  // A derived /blueprint wins over the dispatch verb.
  DispatchInput blueprint;
  blueprint.verb_derivation = VerbDerivation{"/blueprint", "verb=lifecycle(idea -> /blueprint)"};
  blueprint.verb = "/ship";
  blueprint.node_id = "ab-1a2b";
  auto bp = resolve_dispatch_with(packaged(), blueprint, {});
  ASSERT_TRUE(bp) << bp.error();
  EXPECT_EQ(bp->command, "/blueprint ab-1a2b");
  EXPECT_EQ(bp->derived_verb, "/blueprint");
  EXPECT_EQ(bp->provenance.front(), "verb=lifecycle(idea -> /blueprint)");
  // A no-merge posture on a grant injects the flag after the built-in merge command.
  DispatchCfg grant;
  grant.merge_grant = true;
  DispatchInput nm;
  nm.merge_posture = "no-merge";
  auto n = resolve_dispatch_with(packaged(), nm, grant);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->command, "/target --no-merge {id}");
  EXPECT_EQ(n->provenance, (V{"harness=builtin(claude)", "substrate=default(thread)", "command=builtin(merge)",
                              "command=template(/target {id})", "merge-posture=no-merge(injected)",
                              "no-merge->TARGET_NO_MERGE"}));
  // From-config reads the grant.
  DispatchInput fc;
  fc.merge_posture = "from-config";
  EXPECT_EQ(resolve_dispatch_with(packaged(), fc, grant)->provenance.front(), "merge-posture=from-config(allow)");
  // A registry verb is used verbatim.
  DispatchCfg reg;
  reg.verb_registry["/ship"].invocation = "/ship-it";
  reg.verb_registry["/ship"].asserts = "a";
  DispatchInput ship;
  ship.verb = "$jiv:ship";
  ship.node_id = "ab-1a2b";
  auto s = resolve_dispatch_with(packaged(), ship, reg);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->command, "/ship-it");
  EXPECT_EQ(s->provenance.back(), "command=template(/ship-it)");
  EXPECT_EQ(s->provenance[s->provenance.size() - 2], "command=registry-verb(/ship, asserts=a)");
}

TEST(ResolveDispatch, ThinkOnCodexWithAPluginRoot) {
  if (!packaged().harness.count("codex")) GTEST_SKIP() << "no codex row";
  fs::path root = t::tree() / "plugin";
  t::write_file(root / "skills/think/SKILL.md", "");
  t::EnvScope roots({{"CLAUDE_PLUGIN_ROOT", root.string()}});
  DispatchInput in;
  in.harness = "codex";
  in.substrate = "headless";
  in.verb = "/think";
  auto r = resolve_dispatch_with(packaged(), in, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->command, "$jiv:think {id}");
  auto at = std::find(r->provenance.begin(), r->provenance.end(), "command=verb(/think)");
  ASSERT_NE(at, r->provenance.end());
  EXPECT_EQ(*(at + 1), "command=normalized(codex)");
}

TEST(ResolveDispatch, ThePaneRefusalNamesTheSeatableHarnesses) {
  HarnessContract c = packaged();
  auto& row = c.harness.at("claude");
  row.autonomous_pane = false;
  DispatchInput in;
  in.substrate = "pane";
  auto r = resolve_dispatch_with(c, in, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("harness 'claude' does not have the evidence-backed autonomous_pane capability; use "
                            "'headless' (or 'thread' on ",
                            0),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("claude"), std::string::npos);
  in.trigger = "attended";
  EXPECT_TRUE(resolve_dispatch_with(c, in, {}));
}

}  // namespace
}  // namespace jiv::backlog::dispatch_resolve
