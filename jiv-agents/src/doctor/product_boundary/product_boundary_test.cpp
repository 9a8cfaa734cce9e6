// The companion observations: a located program is judged as it is found, a
// bare name through PATH, and the digest by its setting and its backend.

#include "doctor/product_boundary/product_boundary.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::product_boundary {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// PATH holds a single directory with one executable, one plain file and one subdirectory, so each
// way to fail the check in executable() has its own entry.
TEST(ProductBoundary, ProgramsResolveAsTheyWereLocated) {
  const fs::path dir = t::tree() / "bin";
  t::write_file(dir / "jiv-agents", "#!/bin/sh\n");
  fs::permissions(dir / "jiv-agents", fs::perms::owner_all);
  t::write_file(dir / "plain", "not executable");
  fs::create_directories(dir / "adir");
  t::EnvScope path({{"PATH", dir.string()}});
  EXPECT_EQ(executable((dir / "jiv-agents").string()), dir / "jiv-agents");
  EXPECT_EQ(executable("jiv-agents"), dir / "jiv-agents");
  // The slash in these two names keeps them off PATH. The file fails for want of an execute bit;
  // the directory normally has such bits and fails for not being a regular file.
  EXPECT_EQ(executable((dir / "plain").string()), std::nullopt);
  EXPECT_EQ(executable((dir / "adir").string()), std::nullopt);
  EXPECT_EQ(executable("missing"), std::nullopt);

  auto found = agent_runtime_observation("jiv-agents");
  EXPECT_EQ(found.availability, Availability::available);
  EXPECT_EQ(found.reason, "resolved " + (dir / "jiv-agents").string());
  EXPECT_GT(found.observed_at, 0u);
  // A file that exists but cannot be executed gets the same reason as one that is absent.
  auto missing = agent_runtime_observation((dir / "plain").string());
  EXPECT_EQ(missing.availability, Availability::unavailable);
  EXPECT_EQ(missing.reason, "jiv-agents not found");
  EXPECT_EQ(graph_worker_observation(std::nullopt).reason,
            "jiv-agents-worker not found (set JIV_AGENTS_WORKER or install the runtime)");
  // No file "w" is created here: the worker observation reports any path it is given as available,
  // without a look at the disk.
  EXPECT_EQ(graph_worker_observation(dir / "w").availability, Availability::available);
  EXPECT_EQ(word(Availability::incompatible), "incompatible");
  EXPECT_EQ(word(DigestState::backend_unavailable), "backend_unavailable");
}

// PATH names a directory that is not created, so the backend cannot resolve. Each case that is not
// disabled must therefore end in backend_unavailable, which shows the setting being weighed before
// the program.
TEST(ProductBoundary, TheDigestIsOffOnlyByAFalseSetting) {
  const fs::path config = t::tree() / "c.toml";
  t::EnvScope env({{"JIV_CONFIG", config.string()}, {"PATH", (t::tree() / "none").string()}});
  const std::vector<std::pair<std::string, DigestState>> cases = {
      {"", DigestState::backend_unavailable},
      {"[mux]\nattach_digest = false\n", DigestState::disabled_by_config},
      {"[mux]\nattach_digest = \"no\"\n", DigestState::disabled_by_config},
      {"[mux]\nattach_digest = \"sometimes\"\n", DigestState::backend_unavailable},
  };
  // The same config file is rewritten for each case, so the loop depends on digest_observation
  // reading the setting afresh on every call.
  for (const auto& [toml, state] : cases) {
    t::write_file(config, toml);
    EXPECT_EQ(digest_observation(t::tree(), "jiv-agents").state, state) << toml;
  }
  t::write_file(config, "");
  // A full path resolves although PATH still leads nowhere, because a name with a slash skips the
  // search.
  EXPECT_EQ(digest_observation(t::tree(), t::bin("jiv-agents").string()).reason, "the digest backend resolved");
}

TEST(ProductBoundary, FindOnPathTakesTheFirstExecutableRegularFile) {
  const fs::path a = t::tree() / "a", b = t::tree() / "b", c = t::tree() / "c";
  t::write_file(a / "plain", "no execute bit");
  fs::create_directories(a / "adir");
  t::write_file(b / "plain", "#!/bin/sh\n");
  // Only the owner's execute bit is added here, and only the one for others on the target below,
  // so the cases also cover that a single bit of any class is enough.
  fs::permissions(b / "plain", fs::perms::owner_exec, fs::perm_options::add);
  t::write_file(c / "target", "#!/bin/sh\n");
  fs::permissions(c / "target", fs::perms::others_exec, fs::perm_options::add);
  // The expected hit is the link's own path in the first directory, not the target it leads to.
  fs::create_symlink(c / "target", a / "linked");
  fs::create_directories(b / "adir");
  t::write_file(b / "adir" / "x", "");
  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::optional<fs::path> want;
  };
  // An empty PATH is not the same as an unset one: it is one empty entry, so the name is tried in
  // the working directory. That case and the one with a leading colon need a working directory
  // without an executable "plain".
  const std::vector<Case> cases = {
      {a.string() + ":" + b.string(), "plain", b / "plain"},    // the second directory, past a non-executable
      {a.string() + ":" + b.string(), "adir", std::nullopt},    // directories never count
      {a.string() + ":" + b.string(), "linked", a / "linked"},  // a link to an executable does
      {a.string(), "plain", std::nullopt},
      {":" + b.string(), "plain", b / "plain"},
      {std::nullopt, "plain", std::nullopt},
      {"", "plain", std::nullopt},
  };
  for (const Case& k : cases) {
    t::EnvScope env("PATH", k.path);
    EXPECT_EQ(find_on_path(k.name), k.want) << k.path.value_or("(unset)") << " " << k.name;
  }
}

// Walks the three outcomes of resolve_runtime_bin in turn: a program named by the environment, a
// hit on PATH, and the bare name when both give nothing.
TEST(ProductBoundary, TheRuntimeBinaryStandsAsNamedElseComesFromPath) {
  const fs::path b = t::tree() / "b";
  t::write_file(b / "jiv-agents", "#!/bin/sh\n");
  fs::permissions(b / "jiv-agents", fs::perms::owner_all);
  {
    // A named program stands even where nothing is; PATH is not searched.
    t::EnvScope env({{"JIV_AGENTS_BIN", (t::tree() / "nothing").string()}, {"PATH", b.string()}});
    EXPECT_EQ(resolve_runtime_bin(), t::tree() / "nothing");
    // The path survives resolve_runtime_bin unchecked, and the observation is where its absence
    // comes out.
    const auto o = agent_runtime_observation(resolve_runtime_bin().string());
    EXPECT_EQ(o.availability, Availability::unavailable);
    EXPECT_EQ(o.reason, "jiv-agents not found");
  }
  {
    // The first PATH entry does not exist, so the search has to go past it to reach the second.
    t::EnvScope env({{"JIV_AGENTS_BIN", std::nullopt}, {"PATH", (t::tree() / "none").string() + ":" + b.string()}});
    // The test program has no jiv-agents beside it, so the bare name goes to PATH.
    ASSERT_EQ(mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), "jiv-agents");
    EXPECT_EQ(resolve_runtime_bin(), b / "jiv-agents");
    EXPECT_EQ(agent_runtime_observation(resolve_runtime_bin().string()).reason,
              "resolved " + (b / "jiv-agents").string());
  }
  {
    t::EnvScope env({{"JIV_AGENTS_BIN", std::nullopt}, {"PATH", std::nullopt}});
    // The bare name is the last resort. Passed on to the observations below, it goes through the
    // PATH search once more and fails there again.
    EXPECT_EQ(resolve_runtime_bin(), fs::path("jiv-agents"));
    EXPECT_EQ(agent_runtime_observation(resolve_runtime_bin().string()).availability, Availability::unavailable);
    EXPECT_EQ(digest_observation(t::tree(), resolve_runtime_bin().string()).state, DigestState::backend_unavailable);
  }
}

// The backend is given as a full path to a program that resolves, so the setting alone decides
// between disabled_by_config and available.
TEST(ProductBoundary, DigestSettingWords) {
  const fs::path config = t::tree() / "c.toml";
  t::EnvScope env({{"JIV_CONFIG", config.string()}});
  const std::string agents = t::bin("jiv-agents").string();
  const std::vector<std::pair<std::string, DigestState>> cases = {
      {"false", DigestState::disabled_by_config}, {"\"OFF\"", DigestState::disabled_by_config},
      {"\"Off\"", DigestState::disabled_by_config}, {"0", DigestState::disabled_by_config},
      {"\"maybe\"", DigestState::available},      {"\"\"", DigestState::available},
      {"true", DigestState::available},
  };
  for (const auto& [value, state] : cases) {
    // The value is pasted in as raw TOML: a bare false is a boolean, 0 an integer and "OFF" with
    // its quotes a string, so all three types are put to the parser.
    t::write_file(config, "[mux]\nattach_digest = " + value + "\n");
    EXPECT_EQ(digest_observation(t::tree(), agents).state, state) << value;
  }
}

}  // namespace
}  // namespace jiv::product_boundary
