// The default evidence sources against real repositories and the gh stand-in:
// the contained path test, the fixed-text search, the review comment and the
// merged region it cites, and the content hash comments are matched by.
#include "backlog/maintenance_validity/sources.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::validity {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// `dir` follows the script, so the shell sees it as $0 and a script can quote it as "$0"; a path
// with spaces then needs no escaping. GIT_CONFIG_NOSYSTEM keeps the machine's system-wide git
// settings from changing the outcome.
int sh(const std::string& script, const fs::path& dir) {
  t::RunOptions opts;
  opts.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  return t::run({"/bin/sh", "-c", script, dir.string()}, opts).exit_code;
}

// A committed repository at `dir`: `files` as (path, text).
void commit_repo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  for (const auto& [p, text] : files) t::write_file(dir / p, text);
  // The identity is given on the command line because a commit can fail where no user name or
  // email is configured. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(sh("cd \"$0\" && git init -q && git add -A && git -c user.name=t -c user.email=t@e commit -qm init", dir), 0);
}

// Changes the directory of the whole process for one scope. `saved` is filled before the change
// and the destructor goes back to it, so a test that stops early at a failed ASSERT does not leave
// later tests in the wrong directory.
struct Cwd {
  explicit Cwd(const fs::path& p) : saved(fs::current_path()) { fs::current_path(p); }
  ~Cwd() { fs::current_path(saved); }
  fs::path saved;
};

TEST(ValiditySources, ContainedPathTest) {
  const fs::path repo = t::tree() / "repo";
  commit_repo(repo, {{"src/main.rs", "fn main() {}\n"}});
  fs::create_symlink("nowhere", repo / "dangling");
  const Json node{{"cwd", repo.string()}};
  auto test = validity_exists_for(node);
  ASSERT_TRUE(test);
  struct Case {
    const char* path;
    bool exists;
  };
  // src/../src/main.rs steps up but folds back to a path inside the tree, so it passes. The link
  // `dangling` is itself an entry of the tree, yet it must not count as existing because its
  // target is missing.
  for (const Case& c : std::vector<Case>{{"src/main.rs", true},
                                          {"src", true},
                                          {"src/../src/main.rs", true},
                                          {"../etc/passwd", false},
                                          {"/etc/hosts", false},
                                          {"src/none.rs", false},
                                          {"dangling", false}})
    EXPECT_EQ((*test)(c.path), c.exists) << c.path;
  EXPECT_TRUE(contained_path_exists(repo.string(), (repo / "src/main.rs").string()));
  // The length 13 is the 11 characters of the path, the NUL and the x. Without it the string would
  // end at the NUL and name the real file src/main.rs, so the refusal would go untested.
  EXPECT_FALSE(contained_path_exists(repo.string(), std::string("src/main.rs\0x", 13)));
  EXPECT_FALSE(contained_path_exists(repo.string(), "src/main.rs\n"));

  // A trailing slash and a relative cwd name the same tree.
  auto slashed = validity_exists_for(Json{{"cwd", repo.string() + "/"}});
  ASSERT_TRUE(slashed);
  EXPECT_TRUE((*slashed)("src/main.rs"));
  EXPECT_FALSE((*slashed)("../repo2/x"));
  {
    Cwd here(t::tree());
    auto relative = validity_exists_for(Json{{"cwd", "repo"}});
    ASSERT_TRUE(relative);
    EXPECT_TRUE((*relative)("src/main.rs"));
    EXPECT_EQ(abspath_user("repo/./src/.."), repo.string());
  }
  // The nodes that get no path test: a cwd that is a file, one that is a number, none at all, and
  // a directory that does not exist.
  for (const Json& bad : {Json{{"cwd", (repo / "src/main.rs").string()}}, Json{{"cwd", 5}}, Json::object(),
                          Json{{"cwd", (t::tree() / "gone").string()}}})
    EXPECT_FALSE(validity_exists_for(bad)) << bad.dump();
}

TEST(ValiditySources, FixedTextSearch) {
  const fs::path repo = t::tree() / "search";
  commit_repo(repo, {{"a.txt", "uses parse_iso_str here\n--force flag\n"},
                     {"b/c.txt", "parse_iso_str again\n"},
                     {"d.txt", "a.b* regex chars\n"}});
  t::EnvScope root("JIV_REPO_ROOT", repo.string());
  struct Case {
    const char* symbol;
    std::optional<std::size_t> count;
  };
  // The counts are of files: parse_iso_str is in a.txt and b/c.txt, hence 2. Taken as a pattern,
  // a.b* would also match the "ar" in parse and give 3. A search that ran and found nothing gives
  // 0, which differs from the absent count below.
  for (const Case& c : std::vector<Case>{{"parse_iso_str", 2},
                                          {"--force", 1},  // searched as text, not taken as an option
                                          {"a.b*", 1},     // fixed text, not a pattern
                                          {"a.c", 0},
                                          {"never_there", 0}})
    EXPECT_EQ(validity_search(c.symbol), c.count) << c.symbol;

  // Not a repository: git exits 128 and the count is absent.
  const fs::path plain = t::tree() / "plain";
  fs::create_directories(plain);
  // The ceiling keeps git from climbing out of `plain` into a repository that may enclose the test
  // tree; with one found there, the search would succeed and the count would not be absent.
  t::EnvScope elsewhere{{{"JIV_REPO_ROOT", plain.string()}, {"GIT_CEILING_DIRECTORIES", t::tree().string()}}};
  EXPECT_EQ(validity_search("parse_iso_str"), std::nullopt);
}

TEST(ValiditySources, SearchFindsTheCheckoutOfTheCurrentDirectory) {
  const fs::path repo = t::tree() / "here";
  commit_repo(repo, {{"x/y.txt", "needle\n"}});
  t::EnvScope unset("JIV_REPO_ROOT", "");
  Cwd in(repo / "x");
  EXPECT_EQ(validity_search("needle"), std::optional<std::size_t>(1));
}

TEST(ValiditySources, RetroContentHash) {
  const std::string base = retro_content_hash("Please rename this variable");
  EXPECT_EQ(base.size(), 16u);
  // The second and third texts need the image removed before the blanks are folded: dropping
  // ![badge] leaves two spaces between "Please" and "rename", which must still become one. The
  // third also shows that an image without a link part is dropped.
  for (const char* same : {"please   RENAME this\n\nvariable", "  Please rename ![ci](https://x/y.svg)this variable ",
                           "Please ![badge] rename this variable"})
    EXPECT_EQ(retro_content_hash(same), base) << same;
  EXPECT_NE(retro_content_hash("Please rename that variable"), base);
  // BLAKE2b-8 of the folded text.
  EXPECT_EQ(retro_content_hash(" ABC "), "d8bb14d833d59559");
}

TEST(ValiditySources, CommentPagesMatchTheFirstHashedBody) {
  const std::string h = retro_content_hash("fix it");
  // Mixes arrays with a bare object, and puts a number and a string where objects are expected;
  // both must be passed over. Ids 2, 3 and 4 fold to the same text, so the result 2 proves that
  // the first match in document order wins.
  const Json pages = Json::parse(R"([[1, {"id":1,"body":"other"}, {"id":2,"body":"Fix  it"}], {"id":3,"body":"fix it"},
    "x", [{"id":4,"body":"fix it"}]])");
  auto hit = match_retro_comment(pages, h);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["id"], 2);
  EXPECT_FALSE(match_retro_comment(pages, "0000000000000000"));
  auto empty_body = match_retro_comment(Json::parse(R"([[{"id":5}]])"), retro_content_hash(""));
  ASSERT_TRUE(empty_body);
  EXPECT_EQ((*empty_body)["id"], 5);
}

class RetroSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = t::tree() / "merged";
    std::string hundred;
    // Each line carries its own number, so an expected region can be written down directly and a
    // shift by one line shows up in the text.
    for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
    commit_repo(repo_, {{"src/lib.rs", hundred}});
    ASSERT_EQ(sh("git -C \"$0\" remote add origin https://github.com/o/r.git", repo_), 0);
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    // The scope is built here rather than as a plain member because it needs paths known only now;
    // it ends with the fixture, which restores the environment.
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"}, {"JIV_FAKE_DIR", fake_.string()}});
  }
  void comments(int pr, const Json& pages) { t::write_file(fake_ / "gh" / "pull-comments" / (std::to_string(pr) + ".json"), pages.dump()); }
  // `pr` is text, not a number, so that tests can put values into the trailer that do not parse as
  // a pull request number.
  Json node(const std::string& pr, const std::string& body_hash) const {
    return Json{{"id", "r-1"},
                {"cwd", repo_.string()},
                {"details", "ask\n<!-- retro-triage source_pr=" + pr + " finding_hash=" + body_hash + " -->"}};
  }
  std::size_t gh_calls() const {
    const std::string log = t::read_file(fake_ / "calls.jsonl");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  fs::path repo_, fake_;
  std::optional<t::EnvScope> env_;
};

TEST_F(RetroSourceTest, ReviewCommentAndMergedRegion) {
  const std::string h = retro_content_hash("check bounds");
  // The noise comment comes first and cites another line, so picking by position instead of by
  // hash would show. In the match `line` is null, which makes original_line, 50, the cited line.
  comments(7, Json::array({Json::array({{{"body", "noise"}, {"path", "src/lib.rs"}, {"line", 1}},
                                        {{"body", "Check bounds"},
                                         {"path", "src/lib.rs"},
                                         {"line", nullptr},
                                         {"original_line", 50},
                                         {"diff_hunk", "@@ -1 +1 @@\n+x\n"}}})}));
  const auto items = validity_retro_source(node("7", h));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], std::make_pair(std::string("pr:review-comment"),
                                     std::string("reviewer asked at src/lib.rs:50; diff_hunk: @@ -1 +1 @@\n+x")));
  // The region reaches 8 lines to each side of the cited one: 50 - 8 = 42 to 50 + 8 = 58, 17 lines
  // joined without a final newline.
  std::string want;
  for (int i = 42; i <= 58; ++i) want += (i > 42 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(items[1], std::make_pair(std::string("git:merged-region:src/lib.rs"), want));
  const std::string log = t::read_file(fake_ / "calls.jsonl");
  // With --slurp gh wraps the pages in one outer array, which is the nested shape the fixtures
  // use.
  EXPECT_NE(log.find(R"(["gh","api","repos/:owner/:repo/pulls/7/comments","--paginate","--slurp"])"), std::string::npos);

  // The stand-in's bare-repository mode leaves the review comments to their fixtures.
  fs::create_directories(t::tree() / "bare");
  t::EnvScope bare("FAKE_GH_REPOS", (t::tree() / "bare").string());
  EXPECT_EQ(validity_retro_source(node("7", h)), items);
}

TEST_F(RetroSourceTest, RegionEdgesAndRefusedPaths) {
  const std::string h = retro_content_hash("b");
  struct Case {
    Json comment;
    std::vector<std::string> ids;
    std::string region;
  };
  std::string first11;
  for (int i = 1; i <= 11; ++i) first11 += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const std::vector<Case> cases = {
      {{{"body", "b"}, {"path", "src/lib.rs"}, {"line", 3}}, {"pr:review-comment", "git:merged-region:src/lib.rs"}, first11},
      {{{"body", "b"}, {"path", "../secret"}, {"line", 3}}, {"pr:review-comment"}, ""},
      {{{"body", "b"}, {"path", "~/notes"}, {"line", 3}}, {"pr:review-comment"}, ""},
      {{{"body", "b"}, {"path", "/etc/hosts"}, {"line", 3}}, {"pr:review-comment"}, ""},
      {{{"body", "b"}, {"path", "src/lib.rs\nx"}, {"line", 3}}, {"pr:review-comment"}, ""},
      {{{"body", "b"}, {"path", "no/such.rs"}}, {"pr:review-comment"}, ""},
  };
  for (const auto& c : cases) {
    comments(9, Json::array({Json::array({c.comment})}));
    const auto items = validity_retro_source(node("9", h));
    std::vector<std::string> ids;
    for (const auto& [id, text] : items) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.comment.dump();
    // Only the first case has a region to compare; one that is missing elsewhere or turns up
    // unexpectedly has already failed the id check.
    if (items.size() == 2) {
      EXPECT_EQ(items[1].second, c.region);
    }
  }
  // With neither a line nor a hunk, the text ends after the path: no ":n" and no diff_hunk part.
  comments(9, Json::array({Json::array({{{"body", "b"}, {"path", "no/such.rs"}}})}));
  EXPECT_EQ(validity_retro_source(node("9", h))[0].second, "reviewer asked at no/such.rs");
}

TEST_F(RetroSourceTest, NoItemsWithoutACommentOrANumber) {
  const std::string h = retro_content_hash("b");
  const std::size_t before = gh_calls();
  EXPECT_TRUE(validity_retro_source(node("None", h)).empty());
  // Twenty nines exceed the largest 64-bit signed integer, which has 19 digits, so the number is
  // refused like the word None.
  EXPECT_TRUE(validity_retro_source(node("99999999999999999999", h)).empty());
  EXPECT_EQ(gh_calls(), before);  // neither asked gh

  EXPECT_TRUE(validity_retro_source(node("5", h)).empty());  // no fixture: gh exits 1
  // Output that is not JSON, an empty fixture and a comment with another hash must all end as
  // quietly as the failed call above.
  t::write_file(fake_ / "gh" / "pull-comments" / "6.json", "not json");
  EXPECT_TRUE(validity_retro_source(node("6", h)).empty());
  t::write_file(fake_ / "gh" / "pull-comments" / "8.json", "");
  EXPECT_TRUE(validity_retro_source(node("8", h)).empty());
  comments(4, Json::array({Json::array({{{"body", "other"}}})}));
  EXPECT_TRUE(validity_retro_source(node("4", h)).empty());

  // Without an origin gh cannot tell the repository.
  comments(3, Json::array({Json::array({{{"body", "b"}, {"path", "x"}}})}));
  ASSERT_EQ(sh("git -C \"$0\" remote remove origin", repo_), 0);
  EXPECT_TRUE(validity_retro_source(node("3", h)).empty());
}

TEST_F(RetroSourceTest, AHangingGhIsKilledAtTheBound) {
  const std::string h = retro_content_hash("b");
  // This comment matches the node, so without the hang the source would return an item; the empty
  // result therefore comes from the time bound.
  comments(2, Json::array({Json::array({{{"body", "b"}, {"path", "x"}}})}));
  // The bound is one setting for the whole process, reached by reference, so it has to be put back
  // for the tests that follow.
  auto& bound = source_timeout_secs();
  const std::uint64_t saved = bound;
  bound = 1;
  t::EnvScope hang("FAKE_GH_HANG", "1");
  EXPECT_TRUE(validity_retro_source(node("2", h)).empty());
  bound = saved;
  if (auto pid = t::read_file(fake_ / "gh-grandchild.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace jiv::backlog::validity
