/*
 * Runs a table of remote strings through repo_slug_from_origin and compares each result with the
 * expected slug or none.
 */
#include "merge/gates/repo_slug.h"

#include <gtest/gtest.h>

namespace jiv::merge_gates {
namespace {

TEST(RepoSlugFromOrigin, GithubRemotesInTheirForms) {
  struct Case {
    const char* remote;
    std::optional<std::string> slug;
  };
  // White space around the remote and a slash after ".git" do not get in the way of the slug,
  // while a space inside it, as in "acme/si te", gives none.
  for (const auto& c : std::vector<Case>{
           {"https://github.com/acme/site.git", "acme/site"},
           {"https://github.com/acme/site", "acme/site"},
           {"git@github.com:acme/site.git", "acme/site"},
           {"https://github.com/acme/site.git/", "acme/site"},
           {"ssh://git@github.com/acme/site.git", "acme/site"},
           {"  https://github.com/acme/site.git\n", "acme/site"},
           {"https://gitlab.com/acme/site.git", std::nullopt},
           {"/srv/git/site.git", std::nullopt},
           {"", std::nullopt},
           {"https://github.com/acme/si te", std::nullopt},
       }) {
    EXPECT_EQ(repo_slug_from_origin(c.remote), c.slug) << c.remote;
  }
}

}  // namespace
}  // namespace jiv::merge_gates
