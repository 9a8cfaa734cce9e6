/*
 * Checks the path from a node's JSON to a git branch name and back from a name to node ids. The
 * table tests cover the parts: the kind before the slash, the slug words after the id, the ids
 * found in a name, and the ordered names a node accepts. The last test joins them in a real
 * repository, where its git commands build on one another and must keep their order.
 */
#include "graph/nodes/node_branch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::node_branch {
namespace {

using V = std::vector<std::string>;

TEST(NodeBranch, Kind) {
  struct Case {
    const char* node;
    const char* want;
  };
  // The type word bugfix is not recognised and takes the default, feature. A docs domain turns
  // even a feature into a chore, and still counts when the type is not a string.
  const Case cases[] = {{R"({"type":"docs","domain":"api"})", "chore"},
                        {R"({"type":"chore"})", "chore"},
                        {R"({"type":"bug"})", "bugfix"},
                        {R"({"type":"bugfix"})", "feature"},
                        {R"({"type":"feature","domain":"docs"})", "chore"},
                        {R"({})", "feature"},
                        {R"({"type":5,"domain":"docs"})", "chore"}};
  for (const auto& c : cases) EXPECT_EQ(kind(Json::parse(c.node)), c.want) << c.node;
}

TEST(NodeBranch, SlugWordsAndFilter) {
  // The limit here is four words, not the length: adding "on" would give 23 + 1 + 2 = 26
  // characters, still under 30.
  EXPECT_EQ(mini_words("nd-12cd", "fix-login-redirect-loop-on-safari"), (V{"fix", "login", "redirect", "loop"}));
  EXPECT_EQ(mini_words("nd-12cd", " Add release-2024 notes "), (V{"addrelease", "2024notes"}));
  EXPECT_EQ(mini_words("nd-12cd", "nd-12cd"), V{});
  EXPECT_EQ(mini_words("nd-12cd", ""), V{});
  EXPECT_EQ(mini_words("nd-12cd", std::string(40, 'q')), V{std::string(30, 'q')});
  EXPECT_EQ(mini_words("nd-12cd", "ND-12CD-Write-Docs"), (V{"write", "docs"}));
  EXPECT_EQ(mini_words("nd-12cd", "--a--b"), (V{"a", "b"}));
  // Joined words stay within 30 characters: 20 + 1 + 9 fits, one more letter does not.
  EXPECT_EQ(mini_words("x-1234", std::string(20, 'a') + "-" + std::string(9, 'b') + "-c"),
            (V{std::string(20, 'a'), std::string(9, 'b')}));
  // Here 20 + 1 + 10 = 31. Picking stops at the first word that does not fit, so "c" is left out
  // although it would fit by itself.
  EXPECT_EQ(mini_words("x-1234", std::string(20, 'a') + "-" + std::string(10, 'b') + "-c"), V{std::string(20, 'a')});
  // The literal is split because the hex escape would otherwise swallow the 9. The capital D is
  // dropped, not lowered, so lowering has to happen before this step.
  EXPECT_EQ(branch_word("ab: c-D\xc3\xa9"
                        "9"),
            "abc9");
}

TEST(NodeBranch, NodeIdsInANAme) {
  struct Case {
    const char* branch;
    V want;
  };
  // The hex part has 4 to 8 digits and the prefix at most 8 characters. Without a dash,
  // abcdefghabcd1234 still divides into 8 + 8. An ordinary word can qualify too: release-2024.
  const Case cases[] = {
      {"feature/nd-12cd-fix-login", {"nd-12cd"}},
      {"nd-12345678", {"nd-12345678"}},
      {"nd-123456789", {}},
      {"nd-12", {}},
      {"feature/abcd1234", {"abcd1234"}},
      {"feature/abcdefghabcd1234", {"abcdefghabcd1234"}},
      {"feature/abcdefghiabcd1234", {}},
      {"bugfix/nd-dead-cafe1234", {"nd-dead", "cafe1234"}},
      {"release-2024", {"release-2024"}},
      {"ND-12CD", {}},
      {"feature/nd-12cd/nd-12cd", {"nd-12cd"}},
      {"abcdefghi-1234", {}},
      {"x/a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(node_ids(c.branch), c.want) << c.branch;
}

TEST(NodeBranch, Owner) {
  struct Case {
    const char* branch;
    const char* want;
  };
  // The id must follow the only slash directly; otherwise there is no owner, shown here as an
  // empty string.
  const Case cases[] = {{"feature/nd-12cd-fix", "nd-12cd"},
                        {"feature/nd-12cd", "nd-12cd"},
                        {"feature/fix-nd-12cd", ""},
                        {"feature/nd-12cd/x", ""},
                        {"nd-12cd", ""},
                        {"a/b/nd-12cd", ""}};
  for (const auto& c : cases) EXPECT_EQ(owner(c.branch).value_or(""), c.want) << c.branch;
}

TEST(NodeBranch, AcceptedNames) {
  struct Case {
    const char* node;
    V want;
  };
  // The name for the node's own kind comes first. In the deadbeef case it stops at "fix", as
  // fix-deadbeef itself has the shape of a node id, while the other kinds keep the whole slug.
  const Case cases[] = {
      {R"({"id":"nd-12cd","type":"bug","slug":"fix-login-redirect-loop-on-safari"})",
       {"bugfix/nd-12cd-fix-login-redirect-loop", "feature/nd-12cd", "feature/nd-12cd-fix-login-redirect-loop",
        "chore/nd-12cd-fix-login-redirect-loop"}},
      {R"({"id":"nd-12cd"})", {"feature/nd-12cd", "bugfix/nd-12cd", "chore/nd-12cd"}},
      {R"({"id":"nd-12cd","slug":"fix-deadbeef-now"})",
       {"feature/nd-12cd-fix", "feature/nd-12cd", "bugfix/nd-12cd-fix-deadbeef-now", "chore/nd-12cd-fix-deadbeef-now"}},
      {R"({"id":"nd-12cd","slug":"make-it-a"})",
       {"feature/nd-12cd-make-it", "feature/nd-12cd", "bugfix/nd-12cd-make-it-a", "chore/nd-12cd-make-it-a"}},
      {R"({"id":"nd-12cd","slug":"a-b"})",
       {"feature/nd-12cd-a", "feature/nd-12cd", "bugfix/nd-12cd-a-b", "chore/nd-12cd-a-b"}},
      {R"({"id":7})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(Json::parse(c.node)), c.want) << c.node;
}

TEST(NodeBranch, ResolveFindsTheExistingBranch) {
  namespace fs = std::filesystem;
  const fs::path repo = jiv::testing::tree() / "work";
  fs::create_directories(repo);
  // ASSERT_EQ returns from this lambda alone, so after a failed command the rest of the test still
  // runs.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
    auto r = jiv::testing::run(args, [] {
      jiv::testing::RunOptions o;
      o.env = {{"GIT_AUTHOR_NAME", "t"},
               {"GIT_AUTHOR_EMAIL", "t@t"},
               {"GIT_COMMITTER_NAME", "t"},
               {"GIT_COMMITTER_EMAIL", "t@t"}};
      return o;
    }());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  git({"init", "-q", "-b", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "start"});
  git({"branch", "chore/nd-12cd-write-docs"});
  // Writes the remote-tracking ref directly, so no remote has to exist.
  git({"update-ref", "refs/remotes/origin/feature/nd-12cd", "HEAD"});

  const std::string dir = repo.string();
  Json node = Json::parse(R"({"id":"nd-12cd","slug":"write-docs"})");
  node["_resolved_cwd"] = dir;
  // The local branch wins over the remote one, even later in the list.
  EXPECT_EQ(resolve(node).value_or(""), "chore/nd-12cd-write-docs");
  git({"branch", "-D", "chore/nd-12cd-write-docs"});
  EXPECT_EQ(resolve(node).value_or(""), "feature/nd-12cd");
  // An unusable _resolved_cwd does not fall back to cwd; a missing one does.
  Json unusable = Json::parse(R"({"id":"nd-12cd","slug":"write-docs","_resolved_cwd":""})");
  unusable["cwd"] = dir;
  // With no usable directory to look in, the first accepted name is returned.
  EXPECT_EQ(resolve(unusable).value_or(""), "feature/nd-12cd-write-docs");
  Json by_cwd = Json::parse(R"({"id":"nd-12cd","slug":"write-docs"})");
  by_cwd["cwd"] = dir;
  EXPECT_EQ(resolve(by_cwd).value_or(""), "feature/nd-12cd");
  Json not_a_repo = Json::parse(R"({"id":"nd-12cd","slug":"write-docs"})");
  not_a_repo["cwd"] = (jiv::testing::tree() / "nowhere").string();
  EXPECT_EQ(resolve(not_a_repo).value_or(""), "feature/nd-12cd-write-docs");
  EXPECT_FALSE(resolve(Json::parse(R"({"slug":"x"})")));
}

}  // namespace
}  // namespace jiv::node_branch
