/*
 * Pins the exact argument lists of first and follow-up runs and the rules for the hook-trust flag.
 * The command-line tests start from a fixture that points the environment at places that do not
 * exist and pins a version, then add one setting at a time, so each extra argument can be traced
 * to its cause. The version tests use a fake program that logs its calls, which shows whether it
 * was run at all. The cached version outlives a single test, so the test that fills it clears it
 * before and after.
 */
#include "drivers/codex_exec/codex_argv.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::codex_ask;
using Argv = std::vector<std::string>;

namespace {

// No repository, no plan program and no cache: the writable roots add nothing, so
// the command lines show only their own flags.
struct Bare {
  // The pin 0.150.0 is above the 0.148.0 threshold, so the lines below carry the hook-trust flag
  // without asking an installed program.
  t::EnvScope env{{{"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"JIV_BIN", (t::tree() / "no-jiv").string()},
                   {"UV_CACHE_DIR", (t::tree() / "no-cache").string()},
                   {"JIV_CODEX_VERSION", "codex-cli 0.150.0"}}};
  fs::path dir = t::tree() / "work";
  Bare() { fs::create_directories(dir); }
};

}  // namespace

TEST(CodexExecArgv, CreateLinesYoloAndSandboxed) {
  Bare b;
  const std::string d = b.dir.string();
  // The prompt "-p" looks like an option on purpose: it must come after "--".
  EXPECT_EQ(build_argv_create(b.dir, "-p", true, std::nullopt, std::nullopt, std::nullopt, {}),
            (Argv{"codex", "exec", "--json", "-C", d, "--skip-git-repo-check",
                  "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust", "--", "-p"}));
  EXPECT_EQ(build_argv_create(b.dir, "go", false, "gpt-5", "high", "/extra", {"--oss", "-x"}),
            (Argv{"codex",
                  "--ask-for-approval",
                  "never",
                  "exec",
                  "--json",
                  "-C",
                  d,
                  "--skip-git-repo-check",
                  "--add-dir",
                  "/extra",
                  "--model",
                  "gpt-5",
                  "-c",
                  "model_reasoning_effort=high",
                  "--sandbox",
                  "workspace-write",
                  "-c",
                  "sandbox_workspace_write.network_access=true",
                  "--dangerously-bypass-hook-trust",
                  "--oss",
                  "-x",
                  "--",
                  "go"}));
  // Empty texts count as absent.
  EXPECT_EQ(build_argv_create(b.dir, "go", true, "", "", "", {}),
            build_argv_create(b.dir, "go", true, std::nullopt, std::nullopt, std::nullopt, {}));
}

TEST(CodexExecArgv, WorkerDirsAndWritableRootsOnTheCreateLine) {
  Bare b;
  t::EnvScope dirs("JIV_WORKER_ADD_DIRS", "/s/a::/s/b");
  fs::create_directories(t::tree() / "uv");
  // This scope overrides the fixture's cache path with a directory that exists, which makes it a
  // writable root.
  t::EnvScope cache("UV_CACHE_DIR", (t::tree() / "uv").string());
  auto line = build_argv_create(b.dir, "go", false, std::nullopt, std::nullopt, std::nullopt, {});
  // The expected root is the canonical path, so the test also holds when the temporary tree is
  // reached through a link.
  const std::string uv = fs::canonical(t::tree() / "uv").string();
  // The worker directories come in order, skipping the empty entry; the cache root follows (no git, no plan).
  Argv want = {"codex",
               "--ask-for-approval",
               "never",
               "exec",
               "--json",
               "-C",
               b.dir.string(),
               "--skip-git-repo-check",
               "--add-dir",
               "/s/a",
               "--add-dir",
               "/s/b",
               "--add-dir",
               uv,
               "--sandbox",
               "workspace-write",
               "-c",
               "sandbox_workspace_write.network_access=true",
               "--dangerously-bypass-hook-trust",
               "--",
               "go"};
  EXPECT_EQ(line, want);
  // Yolo grants nothing extra but the worker directories.
  auto yolo = build_argv_create(b.dir, "go", true, std::nullopt, std::nullopt, std::nullopt, {});
  // The two are /s/a and /s/b; the cache directory exists here too but is not added under yolo.
  EXPECT_EQ(std::count(yolo.begin(), yolo.end(), "--add-dir"), 2);
}

TEST(CodexExecArgv, ResumeLines) {
  Bare b;
  EXPECT_EQ(
      build_argv_resume(b.dir, "thr-1", "hello", true, "high"),
      (Argv{"codex", "-c", "model_reasoning_effort=high", "exec", "resume", "thr-1", "--json", "--skip-git-repo-check",
            "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust", "--", "hello"}));
  // Not yolo: no --sandbox flag, the sandbox comes through -c, with the writable roots when there are any.
  auto line = build_argv_resume(b.dir, "thr-1", "hello", false, "");
  // The empty effort counts as absent, so no effort setting stands before "exec".
  EXPECT_EQ(line, (Argv{"codex", "exec", "resume", "thr-1", "--json", "--skip-git-repo-check",
                        "--dangerously-bypass-hook-trust", "-c", "sandbox_mode=workspace-write", "-c",
                        "sandbox_workspace_write.network_access=true", "--", "hello"}));
  t::EnvScope dirs("JIV_WORKER_ADD_DIRS", "/s/\"q\"");
  line = build_argv_resume(b.dir, "thr-1", "hello", false, std::nullopt);
  // The last two arguments are "--" and the prompt, so the third from the end is the last sandbox
  // setting. The quotes in the path must come out escaped, because the list is written as quoted
  // strings.
  EXPECT_EQ(line.at(line.size() - 3), R"(sandbox_workspace_write.writable_roots=["/s/\"q\""])");
}

TEST(CodexExecArgv, HookTrustFromThePinnedVersion) {
  struct Case {
    const char* pinned;
    // Expected answers: 0.147.9 is below the threshold, "0.148" has too few pieces, and "x 0.1 and
    // 0.149.0" is judged by its second run of numbers.
    bool flag;
  } cases[] = {
      {"codex-cli 0.148.0", true}, {"0.147.9", false},          {"0.148", false}, {"1.2.3.4", true},
      {"v0.200.1-beta", true},     {"x 0.1 and 0.149.0", true}, {"", false},
  };
  // Pointing at a program that would answer 9.9.9 shows the pin is never overruled.
  t::EnvScope bin("JIV_CODEX_BIN", t::fake_bin("codex").string());
  t::EnvScope ver("FAKE_CODEX_VERSION", "9.9.9");
  for (const auto& c : cases) {
    t::EnvScope pin("JIV_CODEX_VERSION", c.pinned);
    EXPECT_EQ(hook_trust_flag().size(), c.flag ? 1u : 0u) << c.pinned;
  }
  EXPECT_EQ(version_from_text("1.2.3.4"), "1.2.3");
  EXPECT_EQ(version_from_text("0.148"), std::nullopt);
  EXPECT_EQ(version_from_text("a..1.2.3"), std::nullopt);  // its first pieces are empty
  EXPECT_EQ(version_from_text("0.1 then 2.3.4"), "2.3.4");
  // The fake logs its calls to this file, so its absence proves that the pinned cases never
  // started the program.
  EXPECT_FALSE(std::filesystem::exists(t::tree() / "fake" / "calls.jsonl"));
}

// With no pin set, the first call finds no program and gives no flag. The next finds the fake,
// which shows the failure was not cached, and the one after that must be served from the cache.
TEST(CodexExecArgv, TheInstalledVersionIsReadOnceAndRetriedUntilItReads) {
  t::EnvScope env({{"JIV_CODEX_VERSION", std::nullopt},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_CODEX_BIN", (t::tree() / "missing-codex").string()}});
  // An earlier test in the same process may have filled the cache, which would hide the missing
  // program.
  reset_version_cache();
  EXPECT_TRUE(hook_trust_flag().empty());
  {
    t::EnvScope bin("JIV_CODEX_BIN", t::fake_bin("codex").string());
    EXPECT_EQ(hook_trust_flag(), (Argv{"--dangerously-bypass-hook-trust"}));
    EXPECT_EQ(hook_trust_flag(), (Argv{"--dangerously-bypass-hook-trust"}));
  }
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  int calls = 0;
  while (std::getline(in, line)) ++calls;
  EXPECT_EQ(calls, 1);  // the second flag came from the cache
  // Clears the fake's version so that it does not reach tests that run later in this process.
  reset_version_cache();
}
