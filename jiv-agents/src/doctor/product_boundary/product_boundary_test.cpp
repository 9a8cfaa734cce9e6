// The companion observations: a located program is judged as it is found, a
// bare name through PATH, and the digest by its setting and its backend.

#include "doctor/product_boundary/product_boundary.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::product_boundary {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(ProductBoundary, ProgramsResolveAsTheyWereLocated) {
  const fs::path dir = t::tree() / "bin";
  t::write_file(dir / "jiv-agents", "#!/bin/sh\n");
  fs::permissions(dir / "jiv-agents", fs::perms::owner_all);
  t::write_file(dir / "plain", "not executable");
  fs::create_directories(dir / "adir");
  t::EnvScope path({{"PATH", dir.string()}});
  EXPECT_EQ(executable((dir / "jiv-agents").string()), dir / "jiv-agents");
  EXPECT_EQ(executable("jiv-agents"), dir / "jiv-agents");
  EXPECT_EQ(executable((dir / "plain").string()), std::nullopt);
  EXPECT_EQ(executable((dir / "adir").string()), std::nullopt);
  EXPECT_EQ(executable("missing"), std::nullopt);

  auto found = agent_runtime_observation("jiv-agents");
  EXPECT_EQ(found.availability, Availability::available);
  EXPECT_EQ(found.reason, "resolved " + (dir / "jiv-agents").string());
  EXPECT_GT(found.observed_at, 0u);
  auto missing = agent_runtime_observation((dir / "plain").string());
  EXPECT_EQ(missing.availability, Availability::unavailable);
  EXPECT_EQ(missing.reason, "jiv-agents not found");
  EXPECT_EQ(graph_worker_observation(std::nullopt).reason,
            "jiv-agents-worker not found (set JIV_AGENTS_WORKER or install the runtime)");
  EXPECT_EQ(graph_worker_observation(dir / "w").availability, Availability::available);
  EXPECT_EQ(word(Availability::incompatible), "incompatible");
  EXPECT_EQ(word(DigestState::backend_unavailable), "backend_unavailable");
}

TEST(ProductBoundary, TheDigestIsOffOnlyByAFalseSetting) {
  const fs::path config = t::tree() / "c.toml";
  t::EnvScope env({{"JIV_CONFIG", config.string()}, {"PATH", (t::tree() / "none").string()}});
  const std::vector<std::pair<std::string, DigestState>> cases = {
      {"", DigestState::backend_unavailable},
      {"[mux]\nattach_digest = false\n", DigestState::disabled_by_config},
      {"[mux]\nattach_digest = \"no\"\n", DigestState::disabled_by_config},
      {"[mux]\nattach_digest = \"sometimes\"\n", DigestState::backend_unavailable},
  };
  for (const auto& [toml, state] : cases) {
    t::write_file(config, toml);
    EXPECT_EQ(digest_observation(t::tree(), "jiv-agents").state, state) << toml;
  }
  t::write_file(config, "");
  EXPECT_EQ(digest_observation(t::tree(), t::bin("jiv-agents").string()).reason, "the digest backend resolved");
}

}  // namespace
}  // namespace jiv::product_boundary
