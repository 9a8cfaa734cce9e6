/*
 * Checks the verb rewriting, the plugin verb listing and the skill lookup against a hand-built
 * harness contract. Each rewrite is run a second time on its own result, because a command may be
 * normalised more than once and must not change again. Environment and working directory are set
 * per test, since both decide which plugin roots are seen. Files are created step by step between
 * calls to show that the lookups read the disk afresh.
 */
#include "backlog/dispatch/normalize.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::backlog::dispatch_resolve {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using harness_capabilities::HarnessCapabilities;
using harness_capabilities::HarnessContract;

// One row for each branch of the rewrite: a slash surface with and without a prefix, the agy
// special case, the codex skill surface, a refused harness and a surface the code does not know.
// "/compact" and "/review" serve as native verbs.
HarnessContract contract() {
  HarnessContract c;
  auto row = [](std::string surface, std::string prefix, std::vector<std::string> native) {
    HarnessCapabilities r;
    r.command_surface = std::move(surface);
    r.slash_prefix = std::move(prefix);
    r.native_verbs = std::move(native);
    return r;
  };
  c.harness["claude"] = row("slash", "", {"/compact"});
  c.harness["agy"] = row("slash", "", {});
  c.harness["nsjiv"] = row("slash", "jiv:", {});
  c.harness["nsskill"] = row("slash", "skill:", {});
  c.harness["codex"] = row("codex-skill", "", {"/review"});
  c.harness["old"] = row("refused", "", {});
  c.harness["odd"] = row("telepathy", "", {});
  return c;
}

TEST(NormalizeCommand, TheRewriteTable) {
  auto c = contract();
  // No plugin root holds any verb here.
  t::EnvScope roots({{"CLAUDE_PLUGIN_ROOT", std::nullopt}, {"CODEX_PLUGIN_ROOT", std::nullopt},
                     {"JIV_REPO_ROOT", std::nullopt}});
  // The search for plugin roots also walks up from the working directory, so the test moves into
  // its own tree to keep a surrounding checkout's verbs out.
  advance::testing::CwdScope in(t::tree() / "work");
  struct Case {
    std::string harness, command, want;
  };
  // Neighbouring rows differ in one condition. "$think" stays on a slash surface while
  // "$jiv:target" is rewritten, and on codex "/review" stays native while "/jiv:review" becomes a
  // skill call. "/think" stays on codex because no root ships it, whereas "/target" is rewritten
  // without any root. The first row shows that outer blanks go and inner ones stay.
  for (const Case& k : std::vector<Case>{
           {"claude", "  /target   {id}  ", "/target   {id}"},
           {"claude", "$think x", "$think x"},
           {"claude", "/jiv:think x", "/jiv:think x"},
           {"claude", "$jiv:target {id}", "/jiv:target {id}"},
           {"agy", "/jiv:target {id}", "/target {id}"},
           {"nsjiv", "$jiv:target {id}", "/jiv:target {id}"},
           {"nsjiv", "/jiv:target {id}", "/jiv:target {id}"},
           {"nsskill", "$jiv:target {id}", "/skill:target {id}"},
           {"nsskill", "/think", "/skill:think"},
           {"nsjiv", "/target {id}", "/jiv:target {id}"},
           {"claude", "/compact now", "/compact now"},
           {"codex", "/review", "/review"},
           {"codex", "/jiv:review", "$jiv:review"},
           {"codex", "$anything goes", "$anything goes"},
           {"codex", "/target --no-merge {id}", "$jiv:target --no-merge {id}"},
           {"codex", "/think x", "/think x"},
           {"claude", "/Think x", "/Think x"},
           {"claude", "/a/b x", "/a/b x"},
           {"claude", " plain words ", "plain words"},
           {"claude", "", ""},
           {"odd", "/target {id}", "/target {id}"},
       }) {
    auto r = normalize_command_with(c, k.command, k.harness);
    ASSERT_TRUE(r) << k.harness << " " << k.command << ": " << r.error();
    EXPECT_EQ(*r, k.want) << k.harness << " " << k.command;
    auto again = normalize_command_with(c, *r, k.harness);
    EXPECT_EQ(*again, *r) << "normalising twice changes nothing: " << k.command;
  }
  // Even an empty command is refused, as the surface is judged before the text.
  auto refused = normalize_command_with(c, "", "old");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refused_reason("old"));
  EXPECT_EQ(refused.error(),
            "harness 'old' has no maintained jivane dispatch lane and is deprecated; route this work to its successor "
            "'agy' (or a claude/codex/opencode harness) - no prose build brief is generated");
  // The message lists the known harnesses by name order, not in the order the contract was filled.
  auto unknown = normalize_command_with(c, "/target", "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown harness 'nobody'; the harness-capability map (jiv.agents.harness_map) knows: "
                             "agy, claude, codex, nsjiv, nsskill, odd, old");
}

TEST(NormalizeCommand, PluginVerbsOnTheSkillSurface) {
  auto c = contract();
  fs::path root = t::tree() / "plugin";
  // The empty CODEX_PLUGIN_ROOT counts as unset and must not become a root.
  t::EnvScope roots({{"CLAUDE_PLUGIN_ROOT", root.string()}, {"CODEX_PLUGIN_ROOT", ""},
                     {"JIV_REPO_ROOT", std::nullopt}});
  advance::testing::CwdScope in(t::tree() / "work");
  // Before the skill file exists the verb is foreign and stays as written; once SKILL.md appears,
  // the same call rewrites it.
  EXPECT_EQ(*normalize_command_with(c, "/think x", "codex"), "/think x");
  t::write_file(root / "skills/think/SKILL.md", "");
  EXPECT_EQ(*normalize_command_with(c, "/think x", "codex"), "$jiv:think x");
  t::write_file(root / "commands/plan.md", "");
  // Neither a command file without the .md extension nor a skill directory without SKILL.md may
  // show up as a verb.
  t::write_file(root / "commands/notes.txt", "");
  fs::create_directories(root / "skills/empty");
  EXPECT_EQ(*normalize_command_with(c, "/plan", "codex"), "$jiv:plan");
  EXPECT_EQ(jivane_verbs(), (std::set<std::string>{"plan", "think"}));
  // The nearest directory holding both skills and commands is a root too.
  t::write_file(t::tree() / "repo/skills/ship/SKILL.md", "");
  fs::create_directories(t::tree() / "repo/commands");
  // From `repo/a/b` the walk climbs two levels to `repo`, and its "ship" joins the verbs of the
  // environment's root instead of replacing them.
  advance::testing::CwdScope deep(t::tree() / "repo/a/b");
  EXPECT_EQ(jivane_verbs(), (std::set<std::string>{"plan", "ship", "think"}));
}

TEST(DispatchCommand, TheTargetCommandPerHarness) {
  auto c = contract();
  EXPECT_EQ(*dispatch_command(c, "claude", true), "/target {id}");
  EXPECT_EQ(*dispatch_command(c, "claude", false), "/target --no-merge {id}");
  EXPECT_EQ(*dispatch_command(c, "nsjiv", false), "/jiv:target --no-merge {id}");
  // The target family needs no shipped verb to become a skill call.
  EXPECT_EQ(*dispatch_command(c, "codex", true), "$jiv:target {id}");
  // A harness that is declared but refused gives the refusal, while an undeclared one gives the
  // message about a missing command surface.
  EXPECT_EQ(dispatch_command(c, "old", true).error(), refused_reason("old"));
  EXPECT_EQ(dispatch_command(c, "nobody", true).error(),
            "harness 'nobody' has no declared command surface: a native jivane skill invocation for it must be "
            "measured (a row in harness_capabilities.toml) before one can be generated");
}

TEST(SkillPresence, RootsAndNames) {
  advance::testing::CwdScope in(t::tree() / "work");
  EXPECT_FALSE(skill_presence_refusal("jiv:ship"));
  // Neither skills root exists yet, so the name is let through; creating the empty roots below
  // turns the same name into a refusal.
  EXPECT_FALSE(skill_presence_refusal("ship")) << "nowhere to check";
  const fs::path home_skills = t::tree() / "home/.claude/skills", here_skills = t::tree() / "work/.claude/skills";
  fs::create_directories(home_skills);
  fs::create_directories(here_skills);
  // Both roots are named in search order, the home directory first.
  EXPECT_EQ(skill_presence_refusal("ship"), "skill 'ship' resolves in none of the roots searched (" +
                                                home_skills.string() + ", " + here_skills.string() +
                                                "); install it there or change config.dispatch.verb_registry");
  // One root holding the skill is enough.
  t::write_file(here_skills / "ship/SKILL.md", "");
  EXPECT_FALSE(skill_presence_refusal("ship"));
  // A name that would leave the roots is refused before any lookup.
  t::write_file(t::tree() / "home/.claude/SKILL.md", "");
  // The file planted above is what ".." would reach from the home skills root, so a plain path
  // join would accept that name. The explicit length 3 keeps the embedded null character in the
  // last string, which a C string constructor would cut to "a".
  for (const std::string& bad : std::vector<std::string>{"..", "../skills/ship", "a\\b", std::string("a\0b", 3)})
    EXPECT_TRUE(skill_presence_refusal(bad)) << bad;
}

}  // namespace
}  // namespace jiv::backlog::dispatch_resolve
