#include "backlog/node_ids/node_ids.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::node_ids {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// A draw that hands out the given 8-byte blocks in turn, counting its calls.
struct Blocks {
  std::vector<std::vector<unsigned char>> blocks;
  std::size_t calls = 0;
  Draw draw() {
    return [this](void* buf, std::size_t n) {
      const auto& b = blocks[std::min(calls, blocks.size() - 1)];
      ++calls;
      std::memcpy(buf, b.data(), n);
      return 0;
    };
  }
};

const std::vector<unsigned char> kA = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::vector<unsigned char> kB = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

MintPlaces places(std::uint64_t width, Draw draw = {}) {
  MintPlaces at;
  at.prefix = "ab";
  at.width = width;
  at.state_dir = tree() / "state";
  at.plans_dir = tree() / "plans";
  at.draw = std::move(draw);
  return at;
}

std::vector<std::string> tombstone_list() {
  auto doc = json_text::parse(read_file(tree() / "state" / "id-tombstones.json"));
  std::vector<std::string> out;
  if (doc && doc->is_array())
    for (const auto& v : *doc) out.push_back(v.get<std::string>());
  return out;
}

TEST(NodeIds, PrefixAndWidthShapeTheId) {
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "ab-"}, {"ab-", "ab-"}, {"", "-"}, {"x--", "x--"}, {"AB", "AB-"}})
    EXPECT_EQ(normalize_prefix(given), want);
  for (const char* prefix : {"ab", "ab-"}) {
    MintPlaces at = places(8);
    at.prefix = prefix;
    auto id = mint_node_id_in({}, at);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("ab-[0-9a-f]{8}"))) << *id;
  }
  struct Case {
    std::uint64_t width;
    std::string id;
  };
  for (const Case& c : std::vector<Case>{
           {16, "ab-0123456789abcdef"}, {8, "ab-01234567"}, {4, "ab-0123"}, {0, "ab-"}, {40, "ab-0123456789abcdef"}}) {
    fs::remove_all(tree() / "state");
    Blocks b{{kA}};
    EXPECT_EQ(mint_node_id_in({}, places(c.width, b.draw())), c.id) << c.width;
  }
}

TEST(NodeIds, EachSourceBlocksItsIdsUntilTheSpaceIsSpent) {
  // Width 0 has one candidate, the bare prefix: taken in any one source, all 64 collide.
  enum Source { graph, archive, tombstone, plan };
  for (Source s : {graph, archive, tombstone, plan}) {
    fs::remove_all(tree() / "state");
    fs::remove_all(tree() / "plans");
    std::set<std::string> existing;
    if (s == graph) existing = {"ab-"};
    if (s == archive)
      write_file(tree() / "state" / "graph-archive.json", R"({"entries": [{"id": 7}, {"id": "ab-", "x": NaN}]})");
    if (s == tombstone) write_file(tree() / "state" / "id-tombstones.json", R"([3, null, "ab-"])");
    if (s == plan) write_file(tree() / "plans" / "p.md", "---\nclaims: ['zz', \"ab-\"]\n---\n");
    Blocks b{{kA}};
    auto id = mint_node_id_in(existing, places(0, b.draw()));
    ASSERT_FALSE(id) << s;
    EXPECT_EQ(id.error(), "node-ID space near exhaustion after 64 mint attempts");
    EXPECT_EQ(b.calls, 64u);
  }
  // A collision draws again; only the id minted is registered.
  fs::remove_all(tree() / "state");
  Blocks b{{kA, kB}};
  auto id = mint_node_id_in({"ab-01234567"}, places(8, b.draw()));
  EXPECT_EQ(id, std::string("ab-fedcba98"));
  EXPECT_EQ(tombstone_list(), std::vector<std::string>{"ab-fedcba98"});
}

TEST(NodeIds, AnEntropyFailureIsTheMintsError) {
  auto id = mint_node_id_in({}, places(8, [](void*, std::size_t) { return EIO; }));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), std::string("mint entropy failed: ") + std::strerror(EIO));
  EXPECT_FALSE(fs::exists(tree() / "state" / "id-tombstones.json"));
}

TEST(NodeIds, PlanFrontMatterForms) {
  struct Case {
    std::string doc;
    std::set<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"---\nnode: ab-1\n---\n", {"ab-1"}},
           {"  ---  \r\nnode:  \"ab-1\" \r\n---\r\n", {"ab-1"}},
           {"---\nclaims: [ab-1, 'ab-2', \"ab-3\" ,, ]\n---\n", {"ab-1", "ab-2", "ab-3"}},
           {"---\nclaims: [[ab-1]]\n", {"ab-1"}},  // front matter to the end of the file
           {"---\n node : 'ab-1'\ntitle: ab-9\nno colon here\n---\nnode: ab-2\n", {"ab-1"}},
           {"---\nnode: ''\nclaims: []\n---\n", {}},
           {"# Plan\n---\nnode: ab-1\n---\n", {}},  // the first line is not the fence
           {"", {}},
           {"---\nnode: a:b\n", {"a:b"}},  // split at the first colon only
       })
    EXPECT_EQ(claimed_ids_of(c.doc), c.ids) << c.doc;
}

TEST(NodeIds, PlansAreTheMarkdownDocumentsDirectlyInTheDirectory) {
  const fs::path plans = tree() / "plans";
  write_file(plans / "a.md", "---\nnode: ab-a\n---\n");
  write_file(plans / "b.MD", "---\nnode: ab-b\n---\n");
  write_file(plans / "c.txt", "---\nnode: ab-c\n---\n");
  write_file(plans / "sub" / "d.md", "---\nnode: ab-d\n---\n");
  write_file(plans / "big.md", "---\nnode: ab-big\n---\n" + std::string(4u << 20, 'x'));
  // A FIFO named like a plan is never opened for reading, so nothing blocks.
  ASSERT_EQ(::mkfifo((plans / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(plan_claimed_ids_in(plans), std::set<std::string>{"ab-a"});
  EXPECT_TRUE(plan_claimed_ids_in(tree() / "no-such-dir").empty());
}

TEST(NodeIds, TombstonesStaySortedUniqueAndCompact) {
  const fs::path state = tree() / "state";
  write_file(state / "id-tombstones.json", R"(["ab-zz", 5, "ab-00"])");
  EXPECT_EQ(load_id_tombstones_in(state), (std::set<std::string>{"ab-00", "ab-zz"}));
  register_tombstone(state, "ab-5");
  EXPECT_EQ(read_file(state / "id-tombstones.json"), R"(["ab-00","ab-5","ab-zz"])");
  // An id already there writes nothing.
  bool called = false;
  register_tombstone(state, "ab-5", [&](const fs::path&, std::string_view) {
    called = true;
    return std::optional<std::string>();
  });
  EXPECT_FALSE(called);
  // A malformed file counts as empty.
  write_file(state / "id-tombstones.json", "[\"ab-1\",");
  EXPECT_TRUE(load_id_tombstones_in(state).empty());
  write_file(state / "id-tombstones.json", R"({"ab-1": true})");
  EXPECT_TRUE(load_id_tombstones_in(state).empty());
}

TEST(NodeIds, AFailedReplacementKeepsTheOldFileAndWarns) {
  // The fix for a registration that wrote the list in place when its rename failed:
  // a torn list would read as empty and forget every tombstone.
  const fs::path state = tree() / "state";
  write_file(state / "id-tombstones.json", R"(["ab-00"])");
  Blocks b{{kA}};
  MintPlaces at = places(8, b.draw());
  at.replace = [](const fs::path&, std::string_view) { return std::optional<std::string>("rename: EXDEV"); };
  ::testing::internal::CaptureStderr();
  auto id = mint_node_id_in({}, at);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv-agents: id-tombstone write failed for ab-01234567\n");
  EXPECT_EQ(id, std::string("ab-01234567"));  // the mint itself succeeds
  EXPECT_EQ(read_file(state / "id-tombstones.json"), R"(["ab-00"])");
  // A tombstone file that cannot be read is never replaced by a shorter list.
  fs::remove(state / "id-tombstones.json");
  fs::create_directories(state / "id-tombstones.json");
  ::testing::internal::CaptureStderr();
  register_tombstone(state, "ab-1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv-agents: id-tombstone write failed for ab-1\n");
  EXPECT_TRUE(fs::is_directory(state / "id-tombstones.json"));
}

TEST(NodeIds, TheStateDirectoryIsCreatedOwnerOnly) {
  // Made with the state root's owner-only mode, not 0777 before the umask.
  testing::UmaskScope open_umask(0);
  Blocks b{{kA}};
  MintPlaces at = places(8, b.draw());
  at.state_dir = tree() / "fresh" / "state";
  ASSERT_TRUE(mint_node_id_in({}, at));
  EXPECT_EQ(testing::mode_of(tree() / "fresh" / "state"), 0700u);
  EXPECT_EQ(testing::mode_of(tree() / "fresh"), 0700u);
  EXPECT_EQ(read_file(tree() / "fresh" / "state" / "id-tombstones.json"), R"(["ab-01234567"])");
}

TEST(NodeIds, ConcurrentMintersLoseNoTombstone) {
  // Without the lock two registrations that read the same list each rename their
  // own extension of it, and one minted id drops out to be minted again.
  constexpr int kMinters = 8, kEach = 25;
  std::vector<std::vector<std::string>> minted(kMinters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kMinters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (auto id = mint_node_id_in({}, places(8))) minted[t].push_back(*id);
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& m : minted) {
    EXPECT_EQ(m.size(), static_cast<std::size_t>(kEach));
    all.insert(m.begin(), m.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMinters * kEach));
  auto list = tombstone_list();
  EXPECT_EQ(list, std::vector<std::string>(all.begin(), all.end()));  // every id, sorted, no duplicate
}

}  // namespace
}  // namespace jiv::backlog::node_ids
