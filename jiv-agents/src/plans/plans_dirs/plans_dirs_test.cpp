/*
 * Runs the command end to end against temporary checkouts and tests its helpers directly. The
 * fixture writes an anchor configuration naming two checkouts and points the cache into the test
 * tree. Cache tests plant a directory no probe would return, so the printed text shows whether the
 * answer came from the cache or from probing. The warning test depends on process-wide state and
 * therefore runs only in a process of its own.
 */
#include "plans/plans_dirs/plans_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testkit/test_env.h"

namespace jiv::plans_dirs {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

struct Listed {
  int code;
  std::string out, err;
};

// Both streams are captured around the call, so each invocation's output is compared by itself.
Listed list(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// An anchor whose configuration names two checkouts, each with its own plans directory setting.
struct PlansDirs : ::testing::Test {
  fs::path anchor = tree() / "anchor";
  fs::path a = tree() / "a", b = tree() / "b";
  fs::path cache = tree() / "cache" / "plans-dirs-v1.txt";
  // JIV_CONFIG is unset because `fingerprint` also stamps the file it names, and a value from the
  // caller's environment would leak into the tests.
  testing::EnvScope env{{{"JIV_PLANS_DIRS_CACHE_DIR", (tree() / "cache").string()}, {"JIV_CONFIG", std::nullopt}}};
  void SetUp() override {
    write_file(anchor / ".jiv" / "config.toml",
               "[work.projects.a]\npath = \"" + a.string() + "\"\n[work.projects.b]\npath = \"" + b.string() + "\"\n");
    plans(a, (tree() / "pa").string());
    plans(b, (tree() / "pb").string());
  }
  // Writing again over the same file is how a test touches a checkout's settings.
  void plans(const fs::path& root, const std::string& dir) {
    write_file(root / ".jiv" / "config.toml", "plans_dir = \"" + dir + "\"\n");
  }
};

TEST_F(PlansDirs, ProbesOnAMissAndServesAnUntouchedSetupFromItsCache) {
  auto first = list({anchor.string()});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, (tree() / "pa").string() + "\n" + (tree() / "pb").string() + "\n");
  const std::string stored = read_file(cache);
  // The first line of the stored cache is the fingerprint; the tests reuse it to forge caches that
  // `run` accepts.
  const std::string fp = stored.substr(0, stored.find('\n'));
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(stored, fp + "\n" + first.out);

  // The cache answers while nothing it is keyed by changed.
  write_file(cache, fp + "\n/from/the/cache\n");
  EXPECT_EQ(list({anchor.string()}).out, "/from/the/cache\n");
  // A first line off by a trailing space is no hit: probed again and rewritten.
  write_file(cache, fp + " \n/from/the/cache\n");
  EXPECT_EQ(list({anchor.string()}).out, first.out);
  // The rewritten cache equals the first one byte for byte, since neither the roots nor the
  // stamped files changed.
  EXPECT_EQ(read_file(cache), stored);

  // A touched checkout setting is probed again; two roots resolving alike print once.
  write_file(cache, fp + "\n/from/the/cache\n");
  // "pa" and "pb" are equally long, so the size in the stamp stays the same and only the
  // modification time tells the change.
  plans(b, (tree() / "pa").string());
  EXPECT_EQ(list({anchor.string()}).out, (tree() / "pa").string() + "\n");
  EXPECT_NE(read_file(cache).substr(0, 64), fp);
}

TEST_F(PlansDirs, NoWorkspacesMakeNoCacheAndAnEmptyCacheVariableMeansTheStateRoot) {
  const fs::path bare = tree() / "bare";
  fs::create_directories(bare);
  auto none = list({bare.string()});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  // `run` returns before it works out a cache path when there are no roots.
  EXPECT_FALSE(fs::exists(tree() / "cache"));

  // This scope lies over the fixture's value; `cache_path` treats the empty string as unset and
  // goes on to the state directory.
  testing::EnvScope empty("JIV_PLANS_DIRS_CACHE_DIR", "");
  testing::EnvScope state("JIV_STATE_DIR", (tree() / "state").string());
  EXPECT_EQ(list({anchor.string()}).code, 0);
  EXPECT_TRUE(fs::exists(tree() / "state" / "cache" / "plans-dirs-v1.txt"));
  EXPECT_FALSE(fs::exists(tree() / "cache"));
}

// In the first case "/a" loses its carriage return, "rel/b" is relative, "/" and "//" are only
// slashes, and "/c" counts without a final newline. The last case shows that one invalid byte
// rejects the whole content, although its first line matches.
TEST(PlansDirsCache, LinesThatAreNoAbsoluteDirectoryAreDropped) {
  struct Case {
    std::string content;
    std::optional<std::vector<fs::path>> want;
  };
  const std::vector<Case> cases = {
      {"fp\r\n/a\r\nrel/b\n/\n\n//\n/c", std::vector<fs::path>{"/a", "/c"}},
      {"fp\n", std::vector<fs::path>{}},
      {"fp", std::vector<fs::path>{}},
      {"fp \n/a\n", std::nullopt},
      {"", std::nullopt},
      {"fp\n/\xff\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cache(c.content, "fp"), c.want) << c.content;
}

TEST(PlansDirsRoots, ATildeRootIsUnderHome) {
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(normalize_root("~"), home);
  EXPECT_EQ(normalize_root("~/"), home);
  EXPECT_EQ(normalize_root("~//code/app"), home + "/code/app");
  EXPECT_EQ(normalize_root("~/rel"), home + "/rel");
  // Only "~" alone or before a slash means HOME, so another user's home stays as written.
  EXPECT_EQ(normalize_root("~user/x"), "~user/x");
  EXPECT_EQ(normalize_root("rel/x"), "rel/x");
  testing::EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(normalize_root("~/rel"), "~/rel");
}

TEST(PlansDirsStamp, TimeAndSizeOrDashes) {
  write_file(tree() / "f", "12345");
  const std::string stamp = file_stamp(tree() / "f");
  EXPECT_TRUE(stamp.starts_with((tree() / "f").string() + "\t")) << stamp;
  // The file holds five bytes, hence the final "5"; the time between the tabs varies from run to
  // run and is not compared.
  EXPECT_TRUE(stamp.ends_with("\t5\n")) << stamp;
  EXPECT_EQ(file_stamp(tree() / "missing"), (tree() / "missing").string() + "\t-\t-\n");
}

// Fresh process-wide state: the derived project name warns once whatever ran before.
TEST(PlansDirsProbe, TheParallelProbesWarnOfDerivedNamesOnce) {
  // An earlier test in the same process may have used up the single warning, and the count would
  // then be 0.
  if (!jiv::testing::alone_in_this_process()) return;
  std::vector<std::string> roots;
  for (const char* name : {"one", "two", "three"}) {
    const fs::path root = tree() / name;
    write_file(root / ".jiv" / "config.toml", "plans_dir = \"" + (tree() / "plans").string() + "/{project}\"\n");
    // None of the checkouts sets project.id, so every probe derives its name from the directory
    // and all three threads reach the warning.
    roots.push_back(root.string());
  }
  ::testing::internal::CaptureStderr();
  auto got = probe_all(roots);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], tree() / "plans" / "one");
  EXPECT_EQ(got[2], tree() / "plans" / "three");
  std::size_t warnings = 0;
  // The search resumes one character after each match, so a second warning would be counted.
  for (std::size_t at = err.find("config.project.id is unset"); at != std::string::npos;
       at = err.find("config.project.id is unset", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << err;
}

}  // namespace
}  // namespace jiv::plans_dirs
