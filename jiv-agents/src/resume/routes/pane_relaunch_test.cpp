#include "resume/routes/pane_relaunch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::pane_relaunch {
namespace {

namespace seed_testing = resume_route::seed_testing;

using Words = std::vector<std::string>;

testing::ProcResult resume_argv(const Words& words, std::map<std::string, std::optional<std::string>> env = {}) {
  Words argv{testing::bin("jiv-agents").string(), "resume-argv"};
  argv.insert(argv.end(), words.begin(), words.end());
  env.emplace("JIV_CODEX_VERSION", "0.150.0");
  testing::RunOptions opts;
  opts.env = std::move(env);
  return testing::run(argv, opts);
}

TEST(ResumeArgvVerb, PrintsTheInteractiveResumeForm) {
  auto plain = resume_argv({"claude", "U"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "claude --resume U\n");
  auto json = resume_argv({"claude", "U", "--json"});
  EXPECT_EQ(json.out, "{\"argv\":[\"claude\",\"--resume\",\"U\"]}\n");
  EXPECT_EQ(resume_argv({"-J", "claude", "U"}).out, json.out);

  auto zcode = resume_argv({"zcode", "U"});
  EXPECT_EQ(zcode.exit_code, 1);
  EXPECT_EQ(zcode.err, "resume-argv: harness zcode declares no renderable resume form\n");

  auto codex = resume_argv({"codex", "T", "--cwd", "/w d", "--cd"});
  EXPECT_EQ(codex.exit_code, 0) << codex.err;
  EXPECT_EQ(codex.out,
            "sh -c ''\"'\"'codex'\"'\"' '\"'\"'app-server'\"'\"' '\"'\"'daemon'\"'\"' '\"'\"'start'\"'\"'; exec "
            "'\"'\"'codex'\"'\"' '\"'\"'--dangerously-bypass-hook-trust'\"'\"' '\"'\"'--cd'\"'\"' '\"'\"'/w "
            "d'\"'\"' '\"'\"'resume'\"'\"' '\"'\"'T'\"'\"' '\"'\"'--remote'\"'\"' '\"'\"'unix://'\"'\"''\n");
}

TEST(ResumeArgvVerb, UsageAndFlags) {
  const std::string usage = "usage: jiv-agents resume-argv <harness> <session-id> [--cwd <path>] [--cd] [--json|-J]\n";
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{"claude"}, usage},
      {{"claude", "U", "V"}, usage},
      {{"claude", "U", "-x"}, "resume-argv: unknown flag -x\n"},
      {{"claude", "U", "--cwd"}, "resume-argv: --cwd needs a path\n"},
  };
  for (const auto& c : cases) {
    auto r = resume_argv(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // --cwd takes the next word whatever it looks like.
  EXPECT_EQ(resume_argv({"claude", "U", "--cwd", "--json"}).out, "claude --resume U\n");
}

TEST(ResumeArgvVerb, ACodexRowOnARouteIsSentToTheResumeVerb) {
  seed_testing::seed_rows(
      {R"({"name":"routed","cwd":"/w","harness":"codex","harness_session_id":"T1","route_provider_id":"zai","model_name":"glm"})",
       R"({"name":"bare","cwd":"/w","harness":"codex","harness_session_id":"T2","route_provider_id":"zai"})",
       R"({"name":"plain","cwd":"/w","harness":"codex","harness_session_id":"T3","route_provider_id":"openai","model_name":"m"})"});
  if (HasFatalFailure()) return;
  auto routed = resume_argv({"codex", "T1"});
  EXPECT_EQ(routed.exit_code, 3);
  EXPECT_EQ(
      routed.err,
      "resume-argv: routed runs on codex route zai; resume it with `jiv agents resume routed`, which restores the "
      "route\n");
  auto bare = resume_argv({"codex", "T2"});
  EXPECT_EQ(bare.exit_code, 3);
  EXPECT_EQ(bare.err,
            "resume-argv: bare was launched on a codex route and it cannot be carried through this door (the row "
            "names codex route \"zai\" but records no model, so the route cannot be rebuilt); resume it with `jiv "
            "agents resume bare`, which restores the route\n");
  EXPECT_EQ(resume_argv({"codex", "T3"}).exit_code, 0);
}

TEST(PaneRelaunch, PaneRunWords) {
  EXPECT_EQ(mux_pane_run_argv("srv", "/w", {"pi", "x"}, {"A=1"}, std::string("w-1.a_b")),
            (Words{"mux", "pane", "run", "--server", "srv", "--cwd", "/w", "--worker", "w-1.a_b", "--", "env", "A=1",
                   "pi", "x"}));
  for (const std::string& bad : {std::string(65, 'w'), std::string("a b"), std::string()})
    EXPECT_EQ(mux_pane_run_argv("srv", "/w", {"pi"}, {}, bad),
              (Words{"mux", "pane", "run", "--server", "srv", "--cwd", "/w", "--", "pi"}))
        << bad;
  EXPECT_EQ(mux_pane_run_argv("srv", "/w", {"pi"}, {}, std::string(64, 'w')).size(), 11u);
}

TEST(PaneRelaunch, IdentityAssignments) {
  using Got = std::variant<Words, std::string>;
  EXPECT_EQ(mesh_identity_assignments("p1", "pi", std::string("n1")),
            Got(Words{"JIV_AGENT_SELF=p1", "JIV_AGENT_HARNESS=pi", "JIV_NODE=n1"}));
  EXPECT_EQ(mesh_identity_assignments("p1", "", std::string("")), Got(Words{"JIV_AGENT_SELF=p1"}));
  EXPECT_EQ(mesh_identity_assignments("", "pi", std::nullopt),
            Got(std::string("row identity token JIV_AGENT_SELF=\"\" cannot ride an env(1) assignment")));
  EXPECT_EQ(mesh_identity_assignments("p1", "pi", std::string("n=1")),
            Got(std::string("row identity token JIV_NODE=\"n=1\" cannot ride an env(1) assignment")));
  EXPECT_EQ(mesh_identity_assignments("a\nb", "pi", std::nullopt),
            Got(std::string("row identity token JIV_AGENT_SELF=\"a\\nb\" cannot ride an env(1) assignment")));
}

TEST(PaneRelaunch, PrintedWords) {
  EXPECT_EQ(print_relaunch_command({"a-b/c:d=e@f_%+,.", "it's", "", "x y"}), "a-b/c:d=e@f_%+,. 'it'\"'\"'s' '' 'x y'");
  EXPECT_EQ(env_prefixed({{"A", "1 2"}, {"B", ""}}), (Words{"A=1 2", "B="}));
}

TEST(PaneRelaunch, CodexWordsCarryTheDirectoryAfterTheTrustFlag) {
  testing::EnvScope v("JIV_CODEX_VERSION", "0.150.0");
  auto split = build_resume_argv_tokens_split("codex", "T", std::string("/w"), true);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split,
            (Words{"codex", "--dangerously-bypass-hook-trust", "--cd", "/w", "resume", "T", "--remote", "unix://"}));
  auto no_cd = build_resume_argv_tokens_split("codex", "T", std::string("/w"), false);
  EXPECT_EQ(*no_cd, (Words{"codex", "--dangerously-bypass-hook-trust", "resume", "T", "--remote", "unix://"}));
  EXPECT_EQ(*build_resume_argv("pi", "S", std::nullopt), (Words{"pi", "--session-id", "S"}));
  auto composed = build_resume_argv("codex", "T", std::string(""));
  ASSERT_TRUE(composed);
  EXPECT_EQ((*composed)[0], "sh");
  EXPECT_EQ(composed->back().find("--cd"), std::string::npos);  // an empty directory adds no --cd
  EXPECT_FALSE(build_resume_argv("zcode", "S", std::nullopt));
}

}  // namespace
}  // namespace jiv::pane_relaunch
