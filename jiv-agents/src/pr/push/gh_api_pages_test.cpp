#include "pr/push/gh_api_pages.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A stand-in `gh` script that logs its arguments (one run a line) and runs `body`.
std::string script(const std::string& body) {
  fs::path p = t::tree() / "bin/gh";
  t::write_file(p, "#!/bin/sh\necho \"$*\" >> \"" + (t::tree() / "argv.log").string() + "\"\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(GhApiPages, PagesOfAnArrayOrOneValue) {
  auto gh = script("echo '[[{\"number\":1}],[{\"number\":2}]]'");
  auto pages = gh_api_pages(gh, t::tree(), "repos/o/r/pulls");
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[1][0]["number"], 2);
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"), "api --allow-escape-sequences repos/o/r/pulls --paginate --slurp\n");

  gh = script("echo '{\"message\":\"one\"}'");
  pages = gh_api_pages(gh, t::tree(), "x");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 1u);
}

TEST(GhApiPages, AnOlderGhIsAskedAgainWithoutTheEscapeFlag) {
  auto gh = script(
      "case \"$2\" in --allow-escape-sequences) echo 'Unknown Flag: --allow-escape-sequences' >&2; exit 1;; esac\n"
      "echo '[]'");
  auto pages = gh_api_pages(gh, t::tree(), "p");
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_TRUE(pages->empty());
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"),
            "api --allow-escape-sequences p --paginate --slurp\napi p --paginate --slurp\n");
}

TEST(GhApiPages, FailuresSayWhichRead) {
  auto gh = script("echo '  HTTP 404: Not Found  ' >&2; exit 1");
  auto pages = gh_api_pages(gh, t::tree(), "p");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), "gh api p failed: HTTP 404: Not Found");
  EXPECT_EQ(t::read_file(t::tree() / "argv.log"), "api --allow-escape-sequences p --paginate --slurp\n");

  gh = script("echo 'not json'");
  pages = gh_api_pages(gh, t::tree(), "p");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().rfind("gh api p returned unparseable pages: ", 0), 0u) << pages.error();

  pages = gh_api_pages((t::tree() / "no-gh").string(), t::tree(), "p");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().rfind((t::tree() / "no-gh").string() + ": ", 0), 0u) << pages.error();

  gh = script("exec sleep 600");
  pages = gh_api_pages_within(gh, t::tree(), "p", 1);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), gh + ": timed out after 1 s; its process group was killed");
}

}  // namespace
}  // namespace jiv::pr_push
