/*
 * Checks which files an index returns for a registry row, and when it gives no answer at all. The
 * tests build small Claude and Codex stores under tree(), point HOME and CODEX_HOME at them, and
 * ask through matches(). Two outcomes must stay apart: an empty list means the store was read and
 * holds no transcript, while no value means nothing can be said. An index keeps its first listing,
 * so a test that changes the disk or the environment makes a new index before it asks again.
 */
#include "gc/inventory/harness_store_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_inventory {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

const std::string kSession = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

// `legacy` fills legacy_provider, so a row can name its harness there and leave `harness` unset.
state::RegistryEntry row_of(std::optional<std::string> harness, std::optional<std::string> session,
                            std::string legacy = "") {
  state::RegistryEntry r;
  r.name = "w";
  r.harness = std::move(harness);
  r.harness_session_id = std::move(session);
  r.legacy_provider = std::move(legacy);
  return r;
}

// For lookups that must be answered. No answer is recorded as a failure, and the empty list
// returned in its place lets the test go on without reading an absent value.
std::vector<fs::path> found(HarnessStoreIndex& index, const state::RegistryEntry& row) {
  auto got = index.matches(row);
  EXPECT_TRUE(got) << "the store could not be listed";
  return got.value_or(std::vector<fs::path>{});
}

TEST(HarnessStoreIndex, CodexRolloutsAreFoundByPrefixAndIdWithinFiveLevels) {
  const fs::path sessions = tree() / "codex" / "sessions";
  const fs::path held = sessions / "2026" / "12" / "19" / ("rollout-2026-12-19T10-00-00-" + kSession + ".jsonl");
  write_file(held, "{}\n");
  // The decoys each miss one condition. This one has the id but not the "rollout-" prefix, and the
  // last has the prefix but not the id. The deep one has both, but its folder f is at depth 6 (a
  // is 1, e is 5), where index_tree returns an empty listing without reading.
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
  // An unrelated file makes the sessions directory exist, so the later lookup finds a readable
  // store with no match: an empty list, not a missing answer.
  write_file(tree() / "codex" / "sessions" / "keep", "");
  testing::EnvScope env({{"CODEX_HOME", (tree() / "codex").string()}});
  HarnessStoreIndex index;
  EXPECT_FALSE(index.matches(row_of("gemini", kSession)));
  EXPECT_FALSE(index.matches(row_of("codex", "")));
  EXPECT_FALSE(index.matches(row_of("codex", std::nullopt)));
  // matches() checks the harness and the session id before it touches the store's state, so
  // refused rows cost no directory walk.
  EXPECT_EQ(index.codex_index.kind, StoreIndexState::Kind::not_built) << "a row it cannot answer for lists nothing";
  EXPECT_TRUE(found(index, row_of("codex", kSession)).empty());
  // A file where the sessions tree should be: the store cannot be listed.
  write_file(tree() / "codex2" / "sessions", "not a directory");
  testing::EnvScope other({{"CODEX_HOME", (tree() / "codex2").string()}});
  HarnessStoreIndex broken;
  EXPECT_FALSE(broken.matches(row_of("codex", kSession)));
  EXPECT_EQ(broken.codex_index.kind, StoreIndexState::Kind::unavailable);
}

// A Claude transcript counts only directly inside a project directory. The copy beside the
// projects and the one in "sub" are at the wrong level, and the one in "-other" ends in ".json".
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
  // This row names Claude through its legacy field alone. The home's path comes first because its
  // store is the first root listed.
  EXPECT_EQ(found(index, row_of(std::nullopt, kSession, "claude")), (std::vector<fs::path>{in_home, in_account}));
  // Letter case is not folded.
  std::string upper = kSession;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(found(index, row_of("claude", upper)).empty());
  // Without the home's own store no answer is given, whatever the accounts hold.
  fs::remove_all(home_store);
  // The old index would still answer from its kept listing. A new one finds its first root gone
  // and becomes unavailable, although the account's store still holds a match.
  HarnessStoreIndex without_home;
  EXPECT_FALSE(without_home.matches(row_of("claude", kSession)));
}

TEST(HarnessStoreIndex, SessionIdShape) {
  struct Case {
    std::string text;
    bool uuid_like;
  };
  std::string upper = kSession;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id's 32 hex digits without dashes. They are not UUID-shaped here, though the Codex census
  // reader takes such a run as a session id.
  std::string no_dashes;
  for (char c : kSession)
    if (c != '-') no_dashes += c;
  // The refused cases break one rule each: text after the id, no dashes, a digit outside hex (g),
  // a first group of seven digits, an empty group between two dashes, a leading space, and no text
  // at all.
  const Case cases[] = {
      {kSession, true},
      {upper, true},
      {"0e1d2c3b-4A59-6877-8695-a4b3c2d1e0F9", true},
      {kSession + "-0", false},
      {no_dashes, false},
      {"0e1d2c3g-4a59-6877-8695-a4b3c2d1e0f9", false},
      {"0e1d2c3-4a59-6877-8695-a4b3c2d1e0f9", false},
      {"0e1d2c3b-4a59-6877--8695-a4b3c2d1e0f9", false},
      {" " + kSession, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_like(c.text), c.uuid_like) << "'" << c.text << "'";
}

TEST(HarnessStoreIndex, AMissingAccountStoreIsSkippedAndEqualRootsAreListedOnce) {
  const fs::path home_store = tree() / ".claude" / "projects";
  const fs::path in_home = home_store / "-repo" / (kSession + ".jsonl");
  write_file(in_home, "{}\n");
  const fs::path bare_account = tree() / "bare-account";  // no projects directory of its own
  fs::create_directories(bare_account);
  // The "bare" account adds a root that is not a directory, which is skipped because it is not the
  // first. The "same" account leads to the home's own projects directory, which is already among
  // the roots; listing it again would return the transcript twice.
  write_file(tree() / ".jiv" / "config.toml",
             "[accounts]\nrecords = [{ id = \"bare\", config_dir = \"" + bare_account.string() + "\" }, { id = \"same\", config_dir = \"" +
                 (tree() / ".claude").string() + "\" }]\n");
  testing::EnvScope env({{"HOME", tree().string()}, {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  HarnessStoreIndex index;
  // The "same" account's store is the home's store by equal components: one listing, one path.
  EXPECT_EQ(found(index, row_of("claude", kSession)), std::vector<fs::path>{in_home});
  HarnessStoreIndex home_only;
  home_only.skip_isolated_accounts = true;
  EXPECT_EQ(found(home_only, row_of("claude", kSession)), std::vector<fs::path>{in_home});
}

// With no HOME and no root field there are no roots, so the build loop never runs and the state
// ends as built with an empty listing. Lookups then answer "no transcripts" instead of giving no
// answer.
TEST(HarnessStoreIndex, WithoutHomeNeitherStoreHasARootAndEveryLookupIsEmpty) {
  write_file(tree() / "codex" / "sessions" / "2026" / ("rollout-x-" + kSession + ".jsonl"), "{}\n");
  testing::EnvScope env({{"HOME", std::nullopt},
                         {"CODEX_HOME", (tree() / "codex").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  HarnessStoreIndex index;
  // root() asks for HOME before it looks up the Codex home, so CODEX_HOME on its own is not
  // enough.
  EXPECT_FALSE(index.root("codex"));
  EXPECT_TRUE(found(index, row_of("codex", kSession)).empty()) << "the Codex home alone is no store root";
  EXPECT_TRUE(found(index, row_of("claude", kSession)).empty());
  EXPECT_EQ(index.claude_index.kind, StoreIndexState::Kind::built);
  EXPECT_EQ(index.codex_index.kind, StoreIndexState::Kind::built);
  // A root field names the store itself and needs no HOME.
  HarnessStoreIndex rooted;
  rooted.codex_root = tree() / "codex" / "sessions";
  EXPECT_EQ(found(rooted, row_of("codex", kSession)).size(), 1u);
}

// A folder the walk cannot open even as the superuser: its path is longer than
// the system takes, so it is made and removed relative to its parent.
class TooLongFolder {
 public:
  // Holds the parent open as a descriptor, because mkdirat then needs just the short name and
  // never the full path. The folder exists until this object is destroyed.
  TooLongFolder(const fs::path& parent, const std::string& name) : name_(name) {
    parent_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(parent_, 0);
    EXPECT_EQ(::mkdirat(parent_, name.c_str(), 0755), 0);
  }
  ~TooLongFolder() {
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    ::close(parent_);
  }
  // The object owns one descriptor and one folder; a copy would remove and close them a second
  // time.
  TooLongFolder(const TooLongFolder&) = delete;
  TooLongFolder& operator=(const TooLongFolder&) = delete;

 private:
  int parent_ = -1;
  std::string name_;
};

TEST(HarnessStoreIndex, OneUnreadableFolderMakesTheWholeCodexStoreUnknown) {
  // Lengths are chosen so that just the last folder is out of reach. Each step adds 201
  // characters, so the Codex home ends between 3600 and 3800. "sessions" and the 250-letter folder
  // bring that to at most 4060, still under Linux's PATH_MAX of 4096; one more 250-letter name
  // makes at least 4111.
  fs::path codex = tree();
  while (codex.string().size() < 3600) codex /= std::string(200, 'h');
  const fs::path sessions = codex / "sessions";
  write_file(sessions / "2026" / ("rollout-x-" + kSession + ".jsonl"), "{}\n");
  const fs::path day = sessions / std::string(250, 'd');
  fs::create_directories(day);
  ASSERT_GT(day.string().size() + 1 + 250, size_t{PATH_MAX});
  TooLongFolder unreadable(day, std::string(250, 'u'));
  testing::EnvScope env({{"CODEX_HOME", codex.string()}});
  HarnessStoreIndex index;
  // The failed open passes up through each level of index_tree as no value, which discards the
  // entries already gathered, the matching rollout included.
  EXPECT_FALSE(index.matches(row_of("codex", kSession))) << "a transcript elsewhere in the tree is no answer";
  EXPECT_EQ(index.codex_index.kind, StoreIndexState::Kind::unavailable);
  EXPECT_FALSE(index_tree(sessions, 0));
  // The "2026" branch lists well on its own, so the failure above comes from the long folder and
  // not from the deep base path.
  EXPECT_TRUE(index_tree(sessions / "2026", 0));
}

}  // namespace
}  // namespace jiv::gc_inventory
