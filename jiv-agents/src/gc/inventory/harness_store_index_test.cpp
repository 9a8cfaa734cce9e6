#include "gc/inventory/harness_store_index.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_inventory {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

const std::string kSession = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

state::RegistryEntry row_of(std::optional<std::string> harness, std::optional<std::string> session,
                            std::string legacy = "") {
  state::RegistryEntry r;
  r.name = "w";
  r.harness = std::move(harness);
  r.harness_session_id = std::move(session);
  r.legacy_provider = std::move(legacy);
  return r;
}

std::vector<fs::path> found(HarnessStoreIndex& index, const state::RegistryEntry& row) {
  auto got = index.matches(row);
  EXPECT_TRUE(got) << "the store could not be listed";
  return got.value_or(std::vector<fs::path>{});
}

TEST(HarnessStoreIndex, CodexRolloutsAreFoundByPrefixAndIdWithinFiveLevels) {
  const fs::path sessions = tree() / "codex" / "sessions";
  const fs::path held = sessions / "2026" / "12" / "19" / ("rollout-2026-12-19T10-00-00-" + kSession + ".jsonl");
  write_file(held, "{}\n");
  write_file(sessions / "2026" / ("notes-" + kSession + ".jsonl"), "{}\n");
  write_file(sessions / "a" / "b" / "c" / "d" / "e" / "f" / ("rollout-deep-" + kSession + ".jsonl"), "{}\n");
  write_file(sessions / "rollout-2026-other.jsonl", "{}\n");
  testing::EnvScope env({{"CODEX_HOME", (tree() / "codex").string()}});
  HarnessStoreIndex index;
  EXPECT_EQ(found(index, row_of("codex", kSession)), std::vector<fs::path>{held});
  // The listing is kept: a rollout written after the first lookup is seen only by a new index.
  const fs::path later = sessions / ("rollout-later-" + kSession + ".jsonl");
  write_file(later, "{}\n");
  EXPECT_EQ(found(index, row_of("codex", kSession)).size(), 1u);
  HarnessStoreIndex fresh;
  EXPECT_EQ(found(fresh, row_of("codex", kSession)).size(), 2u);
}

TEST(HarnessStoreIndex, RowsItCannotAnswerForAreUnknownAndAnEmptyStoreIsNoTranscript) {
  write_file(tree() / "codex" / "sessions" / "keep", "");
  testing::EnvScope env({{"CODEX_HOME", (tree() / "codex").string()}});
  HarnessStoreIndex index;
  EXPECT_FALSE(index.matches(row_of("gemini", kSession)));
  EXPECT_FALSE(index.matches(row_of("codex", "")));
  EXPECT_FALSE(index.matches(row_of("codex", std::nullopt)));
  EXPECT_EQ(index.codex_index.kind, StoreIndexState::Kind::not_built) << "a row it cannot answer for lists nothing";
  EXPECT_TRUE(found(index, row_of("codex", kSession)).empty());
  // A file where the sessions tree should be: the store cannot be listed.
  write_file(tree() / "codex2" / "sessions", "not a directory");
  testing::EnvScope other({{"CODEX_HOME", (tree() / "codex2").string()}});
  HarnessStoreIndex broken;
  EXPECT_FALSE(broken.matches(row_of("codex", kSession)));
  EXPECT_EQ(broken.codex_index.kind, StoreIndexState::Kind::unavailable);
}

TEST(HarnessStoreIndex, ClaudeTranscriptsAreFoundInTheHomeAndAccountStoresTwoLevelsDown) {
  const fs::path home_store = tree() / ".claude" / "projects";
  const fs::path account = tree() / "work-account";
  const fs::path in_home = home_store / "-repo" / (kSession + ".jsonl");
  const fs::path in_account = account / "projects" / "-repo" / (kSession + ".jsonl");
  write_file(in_home, "{}\n");
  write_file(in_account, "{}\n");
  write_file(home_store / (kSession + ".jsonl"), "{}\n");
  write_file(home_store / "-repo" / "sub" / (kSession + ".jsonl"), "{}\n");
  write_file(home_store / "-other" / (kSession + ".json"), "{}\n");
  write_file(tree() / ".jiv" / "config.toml",
             "[accounts]\nrecords = [{ id = \"work\", config_dir = \"" + account.string() + "\" }]\n");
  testing::EnvScope env({{"HOME", tree().string()}, {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  HarnessStoreIndex index;
  EXPECT_EQ(found(index, row_of(std::nullopt, kSession, "claude")), (std::vector<fs::path>{in_home, in_account}));
  // Letter case is not folded.
  std::string upper = kSession;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(found(index, row_of("claude", upper)).empty());
  // Without the home's own store no answer is given, whatever the accounts hold.
  fs::remove_all(home_store);
  HarnessStoreIndex without_home;
  EXPECT_FALSE(without_home.matches(row_of("claude", kSession)));
}

}  // namespace
}  // namespace jiv::gc_inventory
