/*
 * Table-driven checks of the slug rule, the URL readers and the remote reader, with cases chosen
 * at the edges where one form stops being accepted. One table runs the same URLs through three
 * readers side by side to pin down where they differ, and the last test feeds a built URL back
 * through the parsers.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/pr_url/pr_url.h"

namespace jiv::backlog::pr_link {
namespace {

TEST(RepoSlug, AcceptsOneSlashBetweenSafeParts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Outer blanks are trimmed, but an inner one fails the character check. Each side of the slash
  // must have at least one character.
  for (const Case& c : std::vector<Case>{
           {"quarrow/jivane", true},
           {"  quarrow/jivane \t", true},
           {"a.b_c-d/E.f_9", true},
           {"/jivane", false},
           {"quarrow/", false},
           {"quarrow/jiv/ane", false},
           {"quar row/jivane", false},
           {"quarrow", false},
           {"", false},
           {"qu@rrow/jivane", false},
       })
    EXPECT_EQ(is_repo_slug(c.text), c.ok) << c.text;
}

TEST(PrUrl, SlugAndNumberOfEachUrlForm) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> slug;
    std::optional<std::int64_t> number;
  };
  // Slug and number are expected separately because they can part ways: a number too large for 64
  // bits still leaves a valid slug. In "q/pull/8", "pull" is taken as the repository name, and no
  // pull or issues segment follows it, so neither is given.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt},
           {"https://github.com/Quarrow/Jivane/pull/12", "Quarrow/Jivane", 12},
           {"  https://github.com/q/j/pull/12  ", "q/j", 12},
           {"https://GITHUB.COM/q/j/pull/3", "q/j", 3},
           {"https://git@github.com/q/j/pull/4", "q/j", 4},
           {"ssh://github.com:443/q/j/pull/5", "q/j", 5},
           {"https://github.com/q/j.git/pull/6", "q/j", 6},
           {"github.com/q/j/issues/7", "q/j", 7},
           {"https://github.com/q/j/pull/8/files", "q/j", 8},
           {"https://github.com/q/j/pull/8?x=1", "q/j", 8},
           {"https://github.com/q/j/pull/8#c", "q/j", 8},
           {"https://github.com/q/j/pull/8a", std::nullopt, std::nullopt},
           {"https://gitlab.com/q/j/pull/8", std::nullopt, std::nullopt},
           {"https://github.com/q/pull/8", std::nullopt, std::nullopt},
           {"https://github.com/q/j/pull/99999999999999999999", "q/j", std::nullopt},
           // An Arabic-Indic digit: the pattern takes it, no number comes of it.
           {"https://github.com/q/j/pull/1\u0663", "q/j", std::nullopt},
       }) {
    EXPECT_EQ(repo_slug_from_url(c.url), c.slug) << c.url.value_or("<none>");
    EXPECT_EQ(pr_number_from_url(c.url), c.number) << c.url.value_or("<none>");
  }
}

TEST(PrUrl, SlugOfEachRemoteForm) {
  struct Case {
    std::string remote;
    std::optional<std::string> slug;
  };
  // "user:pw@" is removed as a whole, since the user part may hold a colon. The double ".git.git"
  // loses only its last suffix, and "//j" fails on its empty owner.
  for (const Case& c : std::vector<Case>{
           {"git@github.com:Quarrow/jivane.git", "Quarrow/jivane"},
           {"https://github.com/Quarrow/jivane", "Quarrow/jivane"},
           {"ssh://git@github.com:22/Quarrow/jivane.git/", "Quarrow/jivane"},
           {" https://user:pw@GitHub.com/q/j.git\n", "q/j"},
           {"https://github.com/q/j.git.git", "q/j.git"},
           {"git@gitlab.com:q/j.git", std::nullopt},
           {"https://github.com/q", std::nullopt},
           {"https://github.com/q/j/k", std::nullopt},
           {"https://github.com//j", std::nullopt},
           {"/srv/repos/j.git", std::nullopt},
       })
    EXPECT_EQ(slug_from_remote(c.remote), c.slug) << c.remote;
}

// The three readings of one URL: the update verb's pattern, the edge checks'
// repository rule and the store's pull-request lookup.
TEST(PrUrl, EveryCallersRuleOnTheSameUrls) {
  using Parts = std::optional<std::pair<std::string, std::int64_t>>;
  struct Case {
    std::string url;
    std::optional<std::string> pattern, under_host;
    Parts parts;
  };
  for (const Case& c : std::vector<Case>{
           {"https://github.com/O/R/pull/7?x=1", "O/R", "O/R", Parts({"o/r", 7})},
           {"https://github.com/o/r/issues/7", "o/r", "o/r", std::nullopt},
           {"https://github.com/o/r", std::nullopt, "o/r", std::nullopt},
           {"http://www.github.com/o/r.git", std::nullopt, "o/r", std::nullopt},
           {"https://gitlab.com/o/r/pull/3", std::nullopt, std::nullopt, Parts({"o/r", 3})},
           {"github.com/o/r/pull/3", "o/r", "o/r", Parts({"o/r", 3})},
           {"https://github.com/o/r/pull/+3", std::nullopt, "o/r", std::nullopt},
           {"https://github.com/o", std::nullopt, std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(repo_slug_from_url(c.url), c.pattern) << c.url;
    EXPECT_EQ(repo_slug_under_host(c.url), c.under_host) << c.url;
    EXPECT_EQ(pull_url_parts(c.url), c.parts) << c.url;
  }
}

TEST(PrUrl, BuildsTheUrlOfANumber) {
  // Building and parsing must agree: the URL made from "q/j" and 42 has to give back that same
  // slug and number, so a change to the format has to keep the pattern in step.
  EXPECT_EQ(pr_url("q/j", 42), "https://github.com/q/j/pull/42");
  EXPECT_EQ(repo_slug_from_url(pr_url("q/j", 42)), "q/j");
  EXPECT_EQ(pr_number_from_url(pr_url("q/j", 42)), 42);
}

}  // namespace
}  // namespace jiv::backlog::pr_link
