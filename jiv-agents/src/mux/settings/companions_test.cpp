/*
 * Checks the search order for companion programs by building directory layouts below the test tree
 * and comparing the returned paths. The build-tree and worker tests run tables of cases, where an
 * absent expected value means the search must find nothing. Variables are changed through scoped
 * objects, so a setting made for one case does not carry into the next.
 */
#include "mux/settings/companions.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_config {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The profile directory is the last component, or the one above deps: jiv/target/debug/deps
// searches jiv/target/debug, then jiv-agents/target/debug. A release build must not pick up a
// debug program, and target/deps names no profile at all.
TEST(Companions, ADevelopmentBuildFindsItsCompanionInTheMatchingProfile) {
  const fs::path root = t::tree() / "ws";
  struct Case {
    std::string exe_dir;                // below root
    std::vector<std::string> programs;  // files made below root
    std::optional<std::string> want;    // below root
  } cases[] = {
      {"jiv/target/release", {"jiv-agents/target/release/jiv-agents"}, "jiv-agents/target/release/jiv-agents"},
      {"jiv/target/debug/deps", {"jiv/target/debug/jiv-agents"}, "jiv/target/debug/jiv-agents"},
      {"jiv/target/debug/deps", {"jiv-agents/target/debug/jiv-agents"}, "jiv-agents/target/debug/jiv-agents"},
      {"jiv/target/release", {"jiv-agents/target/debug/jiv-agents"}, std::nullopt},
      {"jiv/target/deps", {"jiv/target/jiv-agents", "jiv-agents/target/deps/jiv-agents"}, std::nullopt},
      {"jiv/build/bin", {"jiv-agents/build/bin/jiv-agents"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one root, so a program left by the previous case could satisfy one that
    // expects nothing.
    fs::remove_all(root);
    fs::create_directories(root / c.exe_dir);
    for (const auto& p : c.programs) t::write_file(root / p, "");
    auto got = in_build_tree(root / c.exe_dir, "jiv-agents");
    if (c.want) {
      EXPECT_EQ(got, root / *c.want) << c.exe_dir;
    } else {
      EXPECT_FALSE(got) << c.exe_dir << " found " << got.value_or("");
    }
  }
}

TEST(Companions, TheVariableWinsAndAMissingProgramIsItsBareName) {
  {
    t::EnvScope env("JIV_BIN", "/opt/x/tool");
    // The test makes no file at this path, yet the variable's value comes back as it is.
    EXPECT_EQ(paired_bin("JIV_BIN", "no-such-companion"), "/opt/x/tool");
  }
  t::EnvScope env("JIV_BIN", std::nullopt);
  EXPECT_EQ(paired_bin("JIV_BIN", "no-such-companion"), "no-such-companion");
}

TEST(Companions, TheWorkerIsPinnedThenBesideTheFrontThenOnPath) {
  const fs::path dir = t::tree() / "worker";
  fs::create_directories(dir / "front");
  fs::create_directories(dir / "path");
  t::write_file(dir / "pinned", "");
  t::write_file(dir / "front" / "jiv-agents-worker", "");
  t::write_file(dir / "path" / "jiv-agents-worker", "#!/bin/sh\n");
  // The copy meant for the PATH search gets its execute bits here; the pinned and front copies are
  // left as written, and the cases still expect them to be found.
  fs::permissions(dir / "path" / "jiv-agents-worker", fs::perms::owner_all);
  struct Case {
    std::optional<std::string> worker, front, path;
    std::optional<fs::path> want;
  } cases[] = {
      {(dir / "pinned").string(), (dir / "front" / "x").string(), std::nullopt, dir / "pinned"},
      // A pin naming a directory or nothing is passed over.
      {(dir / "front").string(), (dir / "front" / "x").string(), std::nullopt, dir / "front" / "jiv-agents-worker"},
      {(dir / "missing").string(), std::nullopt, (dir / "path").string(), dir / "path" / "jiv-agents-worker"},
      {std::nullopt, (dir / "path" / "x").string(), std::nullopt, dir / "path" / "jiv-agents-worker"},
      // A front without a directory ends the search before PATH.
      {std::nullopt, "", (dir / "path").string(), std::nullopt},
      {std::nullopt, std::nullopt, (dir / "none").string(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared together, so a pin or PATH from the surrounding
    // environment cannot decide a case.
    t::EnvScope env({{"JIV_AGENTS_WORKER", c.worker}, {"JIV_AGENTS_FRONT", c.front}, {"PATH", c.path}});
    EXPECT_EQ(worker_binary(), c.want) << c.worker.value_or("-") << " " << c.front.value_or("-") << " "
                                       << c.path.value_or("-");
  }
}

}  // namespace
}  // namespace jiv::mux_config
