#include "pr/list/pr_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "board/scope/scope.h"
#include "graph/db/graph_meta.h"
#include "graph/store/testing/graph_test_util.h"
#include "pr/push/testing/fake_gh.h"

namespace jiv::pr_list {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using pr_push::testing::FakeGh;

Json j(const std::string& text) { return *json_text::parse(text); }

std::string git_bin() { return bounded_cmd::search_env_path("git").value_or("git").string(); }

fs::path repo_with_origin(const std::optional<std::string>& url, const std::string& name = "repo") {
  const fs::path dir = t::tree() / name;
  fs::create_directories(dir);
  EXPECT_EQ(t::run({git_bin(), "init", "-q", dir.string()}).exit_code, 0);
  if (url) {
    EXPECT_EQ(t::run({git_bin(), "-C", dir.string(), "remote", "add", "origin", *url}).exit_code, 0);
  }
  return dir;
}

std::string page_endpoint(const std::string& repo, const std::string& state, int page) {
  return fmt::format("repos/{}/pulls?state={}&per_page=100&page={}", repo, state, page);
}

// An API row with the fields the listing reads.
Json api_row(std::int64_t number, const std::string& head, const std::string& state = "open") {
  return j(fmt::format(R"({{"number":{0},"state":"{2}","title":"t{0}","head":{{"ref":"{1}","repo":{{"full_name":"o/r"}}}},
    "base":{{"repo":{{"full_name":"o/r"}}}},"html_url":"https://github.com/o/r/pull/{0}","merged_at":null,
    "user":{{"login":"u"}}}})",
                       number, head, state));
}

std::string page_of(std::int64_t first, std::size_t count) {
  Json page = Json::array();
  for (std::size_t i = 0; i < count; ++i) page.push_back(api_row(first + static_cast<std::int64_t>(i), "topic", "closed"));
  return json_text::compact_dumps(page, false);
}

struct Lister {
  FakeGh gh{t::tree() / "gh"};
  ListEnv env;
  explicit Lister(const fs::path& cwd) {
    env.cwd = cwd;
    env.gh = gh.program();
    env.git = git_bin();
  }
  ListOutcome list(const std::vector<std::string>& args) const { return list_prs(args, env); }
};

TEST(OriginSlug, RemoteForms) {
  struct Case {
    std::string url;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"git@github.com:Owner/Repo.git", true, "owner/repo"},
      {"https://github.com/owner/repo/", true, "owner/repo"},
      {"https://github.com/owner/repo.git.git", true, "owner/repo.git"},
      {"ssh://git@GitHub.com:22/O/R", true, "o/r"},
      {"https://github.com/owner/repo/pulls", false, "origin is not a github remote: "
                                                               "https://github.com/owner/repo/pulls"},
      {"https://user:token@gitlab.com/owner/repo.git",
       false, "origin is not a github remote: https://gitlab.com/owner/repo.git"},
      {"Git@GitLab.com:Owner/Repo.git", false, "origin is not a github remote: Git@GitLab.com:Owner/Repo.git"},
      {"https://github.com/owner", false, "origin is not a github remote: https://github.com/owner"},
  };
  const fs::path dir = repo_with_origin("https://github.com/x/y");
  for (const auto& c : cases) {
    ASSERT_EQ(t::run({git_bin(), "-C", dir.string(), "remote", "set-url", "origin", c.url}).exit_code, 0);
    const auto got = origin_slug(dir, git_bin());
    EXPECT_EQ(got.has_value(), c.ok) << c.url;
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.url;
  }
}

TEST(OriginSlug, GitFailures) {
  auto none = origin_slug(repo_with_origin(std::nullopt), git_bin());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no origin remote");
  const fs::path plain = t::tree() / "plain";
  fs::create_directories(plain);
  auto outside = origin_slug(plain, git_bin());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("fatal: not a git repository", 0), 0u) << outside.error();
  auto missing = origin_slug(plain, (t::tree() / "no-git").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("git: ", 0), 0u) << missing.error();
}

TEST(PrList, ArgumentsStateAndRepository) {
  const fs::path dir = repo_with_origin(std::nullopt);
  Lister l(dir);
  l.gh.answer(page_endpoint("a/b", "all", 1), "[]");
  const std::string usage = "usage: pr-heal list [--state open|closed|all] [--repo owner/repo]; got ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int code;
  };
  const Case cases[] = {
      {{"--state"}, usage + "--state", 2},
      {{"--repo", "a/b", "--state"}, usage + "--state", 2},
      {{"--json"}, usage + "--json", 2},
      // The state is checked before the repository is looked for.
      {{"--state", "merged"}, "--state must be open, closed, or all", 2},
      {{"--repo", "a/b?x=1", "--state", "all"}, usage + "a/b?x=1", 2},
      {{"--repo", "a/b/c"}, usage + "a/b/c", 2},
      {{}, "could not resolve owner/repo: no origin remote", 4},
  };
  for (const auto& c : cases) {
    const ListOutcome o = l.list(c.args);
    EXPECT_EQ(o.out, json_text::compact_dumps(Json{{"error", c.error}}, false)) << c.error;
    EXPECT_TRUE(o.err.empty());
    EXPECT_EQ(o.code, c.code) << c.error;
  }
  // A later occurrence replaces an earlier one.
  const ListOutcome ok = l.list({"--repo", "x/y", "--repo", "a/b", "--state", "open", "--state", "all"});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(ok.out, "[]");
  EXPECT_EQ(ok.err, std::vector<std::string>{"pr list: a/b (--repo), 0 rows"});

  ListEnv gone = l.env;
  gone.cwd = Err(std::string("No such file or directory"));
  EXPECT_EQ(list_prs({"--state", "merged"}, gone).out,
            R"({"error":"could not resolve owner/repo: No such file or directory"})");
}

TEST(PrList, RowsFromTheApi) {
  const fs::path dir = repo_with_origin("git@github.com:O/R.git");
  Lister l(dir);
  Json page = Json::array();
  Json merged = api_row(1, "a", "closed");
  merged["merged_at"] = "2026-01-01T00:00:00Z";
  page.push_back(merged);
  page.push_back(api_row(2, "b", "closed"));
  page.push_back(api_row(3, "c", "draft"));
  Json fork = api_row(4, "d", "closed");
  fork["head"]["repo"] = nullptr;  // a deleted fork
  fork["body"] = "secret text";
  page.push_back(fork);
  Json other = api_row(5, "e", "closed");
  other["head"]["repo"]["full_name"] = "O/r";
  other.erase("state");
  page.push_back(other);
  l.gh.answer(page_endpoint("o/r", "closed", 1), json_text::compact_dumps(page, false));

  const ListOutcome o = l.list({"--state", "closed"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out,
            R"([{"number":1,"state":"MERGED","title":"t1","headRefName":"a","isCrossRepository":false,"url":"https://github.com/o/r/pull/1"},)"
            R"({"number":2,"state":"CLOSED","title":"t2","headRefName":"b","isCrossRepository":false,"url":"https://github.com/o/r/pull/2"},)"
            R"({"number":3,"state":"UNKNOWN","title":"t3","headRefName":"c","isCrossRepository":false,"url":"https://github.com/o/r/pull/3"},)"
            R"({"number":4,"state":"CLOSED","title":"t4","headRefName":"d","isCrossRepository":true,"url":"https://github.com/o/r/pull/4"},)"
            R"({"number":5,"state":"UNKNOWN","title":"t5","headRefName":"e","isCrossRepository":true,"url":"https://github.com/o/r/pull/5"}])");
  EXPECT_EQ(o.err, std::vector<std::string>{"pr list: o/r (origin of " + dir.string() +
                                            "; pass --repo owner/repo to choose), 5 rows"});
  // Only closed rows: the graph store is never opened (opening would set it up).
  EXPECT_FALSE(fs::exists(backlog::database_path(org_board::scope::graph_json_path())));
  EXPECT_EQ(l.gh.endpoints(), std::vector<std::string>{page_endpoint("o/r", "closed", 1)});
}

TEST(PrList, SourceTextAgainstHome) {
  const fs::path dir = repo_with_origin("https://github.com/o/r");
  Lister l(dir);
  l.gh.answer(page_endpoint("o/r", "open", 1), "[]");
  struct Case {
    std::optional<std::string> home;
    std::string source;
  };
  const Case cases[] = {
      {dir.string(), "~"},
      {dir.parent_path().string(), "~/repo"},
      {dir.parent_path().string() + "/", dir.string()},
      {std::nullopt, dir.string()},
      {"", dir.string()},
      {"/", dir.string()},
      {dir.string() + "\xff", dir.string()},
  };
  for (const auto& c : cases) {
    l.env.home = c.home;
    const ListOutcome o = l.list({});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.err, std::vector<std::string>{"pr list: o/r (origin of " + c.source +
                                              "; pass --repo owner/repo to choose), 0 rows"})
        << c.home.value_or("(unset)");
  }
}

TEST(PrList, Pages) {
  const fs::path dir = repo_with_origin(std::nullopt);
  {
    // Exactly 100: a second, empty page ends the listing.
    Lister l(dir);
    l.gh.answer(page_endpoint("o/r", "closed", 1), page_of(1, 100));
    l.gh.answer(page_endpoint("o/r", "closed", 2), "[]");
    const ListOutcome o = l.list({"--repo", "o/r", "--state", "closed"});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(j(o.out).size(), 100u);
    EXPECT_EQ(l.gh.endpoints().size(), 2u);
    EXPECT_EQ(o.err, std::vector<std::string>{"pr list: o/r (--repo), 100 rows"});
  }
  {
    // Twenty full pages: stop there, truncation note first.
    fs::remove_all(t::tree() / "gh");
    Lister l(dir);
    for (int p = 1; p <= 21; ++p) l.gh.answer(page_endpoint("o/r", "all", p), page_of((p - 1) * 100 + 1, 100));
    const ListOutcome o = l.list({"--repo", "o/r", "--state", "all"});
    ASSERT_EQ(o.code, 0) << o.out.substr(0, 200);
    EXPECT_EQ(j(o.out).size(), 2000u);
    EXPECT_EQ(l.gh.endpoints().size(), 20u);
    EXPECT_EQ(o.err, (std::vector<std::string>{"pr list: listing possibly truncated after 2000 rows",
                                               "pr list: o/r (--repo), 2000 rows"}));
  }
}

TEST(PrList, PageFailuresDropEveryRow) {
  const fs::path dir = repo_with_origin(std::nullopt);
  Json bad_url = api_row(7, "x");
  bad_url.erase("html_url");
  Json float_number = api_row(7, "x");
  float_number["number"] = 7.0;
  Json no_head_ref = api_row(7, "x");
  no_head_ref["head"] = Json::object();
  struct Case {
    std::optional<std::string> second;  // none: the stand-in fails the page
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "gh api pulls list page 2 failed: exit 1: gh: rate limited"},
      {"not json", "gh api pulls list page 2 returned non-JSON"},
      {R"({"message":"x"})", "gh api pulls list page 2 returned a non-array"},
      {"[" + json_text::compact_dumps(bad_url, false) + "]", "gh api pulls list page 2 carried a malformed row"},
      {"[" + json_text::compact_dumps(float_number, false) + "]", "gh api pulls list page 2 carried a malformed row"},
      {"[" + json_text::compact_dumps(no_head_ref, false) + "]", "gh api pulls list page 2 carried a malformed row"},
  };
  for (const auto& c : cases) {
    fs::remove_all(t::tree() / "gh");
    Lister l(dir);
    l.gh.answer(page_endpoint("o/r", "open", 1), page_of(1, 100));
    if (c.second)
      l.gh.answer(page_endpoint("o/r", "open", 2), *c.second);
    else
      l.gh.fail(page_endpoint("o/r", "open", 2), "gh: rate limited\n");
    const ListOutcome o = l.list({"--repo", "o/r"});
    EXPECT_EQ(o.code, 4) << c.error;
    EXPECT_EQ(o.out, json_text::compact_dumps(Json{{"error", c.error}}, false));
    EXPECT_TRUE(o.err.empty());
  }
}

TEST(PrList, OpenRowsCarryTheirBinding) {
  const fs::path graph = org_board::scope::graph_json_path();
  graph_test::seed_at(graph, {j(R"({"id":"nd-12cd","title":"a","pr_number":7})"),
                              j(R"({"id":"nd-34ef","title":"b"})")});
  const fs::path dir = repo_with_origin(std::nullopt);
  Lister l(dir);
  Json page = Json::array();
  Json bound = api_row(7, "feature/nd-12cd-x");
  bound["body"] = nullptr;  // a non-string body is the empty text, still a body
  page.push_back(bound);
  page.push_back(api_row(8, "feature/nd-34ef"));
  page.push_back(api_row(9, "topic"));
  Json cross = api_row(10, "feature/nd-12cd");
  cross["head"]["repo"]["full_name"] = "fork/r";
  page.push_back(cross);
  page.push_back(api_row(11, "feature/nd-12cd", "closed"));
  l.gh.answer(page_endpoint("o/r", "all", 1), json_text::compact_dumps(page, false));
  const ListOutcome o = l.list({"--repo", "o/r", "--state", "all"});
  ASSERT_EQ(o.code, 0) << o.out;
  const Json rows = j(o.out);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["node_id"], "nd-12cd");
  EXPECT_EQ(rows[0]["node_binding"], "bound");
  EXPECT_FALSE(rows[0].contains("node_binding_detail"));
  EXPECT_FALSE(rows[0].contains("body"));
  EXPECT_EQ(rows[1]["node_binding"], "missing");
  EXPECT_EQ(rows[1]["node_binding_detail"], "nd-34ef resolved via branch but does not point back at #8");
  EXPECT_EQ(rows[2]["node_id"], nullptr);
  EXPECT_EQ(rows[2]["node_binding"], "untracked");
  EXPECT_EQ(rows[2]["node_binding_detail"],
            "branch 'topic' names no real node; no node carries #9 at https://github.com/o/r/pull/9; body carries no "
            "closure line");
  for (int i : {3, 4}) {
    EXPECT_FALSE(rows[i].contains("node_binding")) << i;
    EXPECT_FALSE(rows[i].contains("node_id")) << i;
  }
  // Keys keep their order, the binding after the listing's own.
  std::vector<std::string> keys;
  for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "state", "title", "headRefName", "isCrossRepository", "url",
                                            "node_id", "node_binding", "node_binding_detail"}));
}

TEST(PrList, UnreadableStoreMarksEveryOpenRow) {
  const fs::path graph = org_board::scope::graph_json_path();
  fs::create_directories(backlog::database_path(graph) / "blocked");
  std::vector<Json> rows{j(R"({"number":1,"state":"OPEN","headRefName":"a"})"),
                         j(R"({"number":2,"state":"OPEN","headRefName":"","isCrossRepository":true})"),
                         j(R"({"number":3,"state":"open","headRefName":"b"})")};
  bind(rows, t::tree());
  ASSERT_TRUE(rows[0].contains("node_binding_error"));
  EXPECT_EQ(rows[0]["node_binding_error"].get<std::string>().rfind("graph binding read failed: ", 0), 0u);
  EXPECT_EQ(rows[1]["node_binding_error"], rows[0]["node_binding_error"]);
  EXPECT_FALSE(rows[0].contains("node_binding"));
  EXPECT_EQ(rows[2], j(R"({"number":3,"state":"open","headRefName":"b"})"));
}

}  // namespace
}  // namespace jiv::pr_list
