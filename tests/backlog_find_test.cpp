// `backlog find` end to end through the built program over a real graph store:
// the help and usage, the text and JSON forms, the filters on the derived
// status, the archived pass and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Words = std::vector<std::string>;

void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

struct BacklogFind : ::testing::Test {
  RunOptions opts() const {
    RunOptions o;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = tree();
    return o;
  }
  ProcResult find(Words words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "find"});
    return run(words, o);
  }
  ProcResult find(const Words& words) const { return find(words, opts()); }
};

const char* kUsage =
    "jiv backlog find: usage: jiv backlog find <query> [-d DOMAIN] [-p PROJECT] [-s STATUS] [--source-kind KIND] "
    "[--fts] [-L LIMIT] [-J] (--help for detail)\n";

TEST_F(BacklogFind, WordsHelpAndUsage) {
  auto help = find({"-p", "--help"});  // help wins wherever it stands
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Search graph entries: exact id/slug/bare-hex, else high-recall over title+slug+details\n", 0), 0u);
  EXPECT_NE(help.out.find("  <QUERY>  ab-id / id-prefix / slug / bare-hex / free-text description\n"), std::string::npos);
  for (const Words& bad : {Words{}, Words{"a", "b"}, Words{"a", "-L"}, Words{"a", "--bogus"}, Words{"a", "-j"}}) {
    auto r = find(bad);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kUsage);
  }
  auto o = opts();
  o.env["JIV_TRACKER_BACKEND"] = "linear";
  auto external = find({"login"}, o);
  EXPECT_EQ(external.exit_code, 2);
  EXPECT_EQ(external.err.rfind("jiv backlog: find: jivane-minted node metadata", 0), 0u) << external.err;
}

TEST_F(BacklogFind, TextJsonFiltersAndArchived) {
  seed({Json{{"id", "ab-0001"}, {"slug", "fix-login"}, {"title", "Fix the login"}, {"status", "ready"},
             {"domain", "code"}, {"project", "jiv"}},
        Json{{"id", "ab-0002"}, {"title", "Login docs"}, {"status", "done"}, {"domain", "docs"},
             {"completed_at", "2026-01-01T00:00:00Z"}},
        Json{{"id", "ab-0003"}, {"title", "Old login idea"}, {"status", "ready"}, {"domain", "code"},
             {"archived_at", "2026-01-01T00:00:00Z"}}});
  auto text = find({"login", "-L", "5"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "fix-login (ab-0001)\tready\tcode\tjiv\tFix the login\nlogin-docs (ab-0002)\tdone\tdocs\t-\tLogin docs\n");
  // The status filter reads the derived status.
  EXPECT_EQ(find({"login", "-s", "done"}).out, "login-docs (ab-0002)\tdone\tdocs\t-\tLogin docs\n");
  // A filter that excludes every live hit lets the archived ones through, marked.
  auto json = find({"login", "-d", "code", "-p", "nowhere", "-J"});
  EXPECT_EQ(json.exit_code, 1) << json.out;
  auto archived = find({"old login", "-J"});
  ASSERT_EQ(archived.exit_code, 0) << archived.err;
  Json list = Json::parse(archived.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "ab-0003");
  EXPECT_EQ(list[0]["_archived"], true);
  EXPECT_EQ(list[0].begin().key(), "id");
  EXPECT_EQ(list[0]["source_kind"], "organic");
  EXPECT_EQ(archived.out.substr(0, 6), "[\n  {\n");
  // The full-text search in its rank order, or the substring search when it cannot run.
  auto fts = find({"login", "--fts"});
  EXPECT_EQ(fts.exit_code, 0) << fts.err;
  EXPECT_NE(fts.out.find("(ab-0001)"), std::string::npos);
  auto none = find({"no \"such\" thing"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "jiv backlog find: no matches for \"no \\\"such\\\" thing\"\n");
}

TEST_F(BacklogFind, AnUnreadableGraph) {
  const fs::path db = backlog::settings::graph_path().parent_path() / "graph.db";
  fs::create_directories(db);
  auto r = find({"login"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.rfind("Could not read the graph cleanly, so 'login' cannot be searched: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace jiv::testing
