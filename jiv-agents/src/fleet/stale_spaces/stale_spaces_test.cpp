#include "fleet/stale_spaces/stale_spaces.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::stale_spaces {
namespace {

namespace fs = std::filesystem;

std::string slug_of(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

TEST(StaleSpaces, WorktreeNamesAreTheLastDirectoryOfEachListedPath) {
  const std::string listing =
      "worktree /src/main\nHEAD 0123\nbranch refs/heads/main\n\n"
      "worktree /src/wt/feature-x/\nHEAD 4567\ndetached\n\n"
      "worktree /\n\n"
      "worktree /src/caf\xc3\xa9\n"
      "worktree /src/bad\xff\n"
      "  worktree /src/indented\n";
  EXPECT_EQ(registered_worktree_names(listing),
            (std::vector<std::string>{"main", "feature-x", "caf\xc3\xa9", "bad\xef\xbf\xbd"}));
}

TEST(StaleSpaces, SplitCandidatesAreTakenLeftFirst) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_candidates("a-b-c"), (P{{"a", "b-c"}, {"a-b", "c"}}));
  EXPECT_EQ(split_candidates("abc"), P{});
  EXPECT_EQ(split_candidates("a-"), (P{{"a", ""}}));
}

TEST(StaleSpaces, ASlugDecodesToEveryDirectoryItCanName) {
  const fs::path root = fs::canonical(jiv::testing::tree());
  fs::create_directories(root / "a-b");
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "p" / "q");

  auto both = decode_slug(slug_of(root / "a-b"));
  EXPECT_FALSE(both.undecided);
  std::sort(both.paths.begin(), both.paths.end());
  EXPECT_EQ(both.paths, (std::vector<fs::path>{root / "a" / "b", root / "a-b"}));

  EXPECT_TRUE(decode_slug(slug_of(root / "none")).paths.empty());
  EXPECT_FALSE(decode_slug(slug_of(root / "none")).undecided);
  EXPECT_TRUE(decode_slug("src-a").paths.empty()) << "a slug not beginning with - decodes nothing";

  // root/p/../p exists, but ".." is never tried as a component.
  auto dotdot = decode_slug(slug_of(root / "p") + "-..-p");
  EXPECT_TRUE(dotdot.paths.empty());
  EXPECT_FALSE(dotdot.undecided);

  auto starved = decode_slug(slug_of(root / "a-b"), 3);
  EXPECT_TRUE(starved.undecided) << "the probes ran out before the search ended";
  EXPECT_TRUE(starved.paths.empty());
}

}  // namespace
}  // namespace jiv::stale_spaces
