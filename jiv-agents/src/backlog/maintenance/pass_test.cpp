/*
 * Runs whole passes against a seeded test graph, with fixed answers in place of claims, events,
 * repository lookup and workers. run_with collects the printed lines and the exit code, and the
 * tests compare the graph's version before and after to tell whether a pass wrote. The last test
 * covers an unreadable graph and a rejected option.
 */
#include "backlog/maintenance/pass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/maintenance/detectors.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

// What one pass left behind: its exit code and the lines sent to each output.
struct PassRun {
  int code = 0;
  std::vector<std::string> lines, errs;
};

// Seams with constant answers. With claims_ok false the claims read fails, which tells a dry pass
// from an applying one.
Seams table_seams(bool claims_ok = true) {
  Seams s;
  s.live_claims = [claims_ok]() -> Result<std::set<std::string>, std::string> {
    if (!claims_ok) return tl::unexpected(std::string("claims unreadable"));
    return std::set<std::string>{};
  };
  s.events = [] { return std::vector<Json>{}; };
  // Resolves any directory to the same repository, so a row with a PR number can be given a URL.
  s.slug_from_node_cwd = [](const std::optional<std::string>&) { return std::optional<std::string>("acme/app"); };
  s.reachable_workers = []() -> Result<std::map<std::string, std::vector<std::string>>, std::string> { return {}; };
  return s;
}

// The callbacks write into the local result by reference, which holds because run_pass finishes
// before it is returned.
PassRun run_with(const Flags& flags, const Settings& settings, const Seams& seams) {
  PassRun r;
  Out out;
  out.line_fn = [&](const std::string& l) { r.lines.push_back(l); };
  out.err_fn = [&](const std::string& l) { r.errs.push_back(l); };
  r.code = run_pass(flags, settings, seams, out);
  return r;
}

// Leaves the history path unset, so a finished pass prints the warning instead of appending to a
// file.
Settings graph_settings() {
  Settings s;
  s.graph_path = graph_test::graph();
  return s;
}

TEST(MaintainPass, EmptyGraphDryRunWithTheValidityLines) {
  graph_test::seed({});
  Settings settings = graph_settings();
  // The validity leg runs just when a decks directory is set, so it is given here although no deck
  // should appear.
  settings.decks_dir = std::filesystem::path(::testing::TempDir()) / "validity-decks";
  const PassRun r = run_with(Flags{}, settings, table_seams());
  EXPECT_EQ(r.code, 0);
  // The abandoned leg always reports its header, so an empty graph shows it too.
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "pr-url proposed 0 | pr-url unresolvable 0");
  EXPECT_EQ(r.lines[2], "abandoned-do-row candidates 0");
  EXPECT_EQ(r.lines[3], "  stale ideas: 0");
  EXPECT_EQ(r.lines[4], "validity: 0 eligible ideas");
  EXPECT_EQ(r.errs, (std::vector<std::string>{
                        "warning: maintain health-history append failed: no state directory resolves"}));
  // No idea to review: the sweep writes no deck.
  EXPECT_FALSE(std::filesystem::exists(*settings.decks_dir));
}

TEST(MaintainPass, DryPassesNeverWriteAndApplyWritesOnce) {
  // The row has a PR number and a directory but no pr_url, which makes it a backfill candidate.
  graph_test::seed({Json::parse(R"({"id":"ab-000001","title":"one","status":"ready","pr_number":4,"cwd":"/r"})")});
  const auto before = backlog::version(graph_test::graph());
  ASSERT_TRUE(before);
  Flags dry;
  dry.json = true;
  dry.no_validity = true;
  // Unreadable claims do not stop a dry pass.
  PassRun r = run_with(dry, graph_settings(), table_seams(false));
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  const Json receipt = Json::parse(r.lines[0]);
  // Built from the fixed slug acme/app and pr_number 4.
  EXPECT_EQ(receipt["pr_url_backfill"]["candidates"][0]["pr_url"], "https://github.com/acme/app/pull/4");
  EXPECT_FALSE(receipt.contains("validity"));
  // An equal version shows that the dry pass did not write.
  EXPECT_EQ(*backlog::version(graph_test::graph()), *before);

  Flags wet = dry;
  wet.apply = true;
  r = run_with(wet, graph_settings(), table_seams(false));
  // The same failing claims that the dry pass tolerated now refuse the pass, and the version below
  // stays the same.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.errs.back(), "Error: live claim state is unavailable; backlog maintain --apply refused.");
  EXPECT_EQ(*backlog::version(graph_test::graph()), *before);

  r = run_with(wet, graph_settings(), table_seams());
  EXPECT_EQ(r.code, 0);
  // One applied entry for the single candidate; the graph is then read again to confirm that the
  // URL was stored.
  EXPECT_EQ(Json::parse(r.lines[0])["pr_url_backfill"]["applied"].size(), 1u);
  auto rows = read_graph(graph_test::graph());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["pr_url"], "https://github.com/acme/app/pull/4");

  // Nothing left to apply: no write.
  const auto after = *backlog::version(graph_test::graph());
  r = run_with(wet, graph_settings(), table_seams());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(*backlog::version(graph_test::graph()), after);
}

TEST(MaintainPass, UnreadableGraphAndArguments) {
  Settings settings;
  settings.graph_path = std::filesystem::path(::testing::TempDir()) / "no-such-dir" / "sub" / "graph.json";
  std::filesystem::create_directories(settings.graph_path.parent_path().parent_path());
  // Creates a plain file named `sub` where the path needs a directory, so graph.json cannot be
  // opened beneath it. The temporary stream closes at the end of the statement.
  std::ofstream(settings.graph_path.parent_path()) << "a file where the directory should be";
  const PassRun r = run_with(Flags{}, settings, table_seams());
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.errs.size(), 1u);
  // Compares the prefix alone, because the text in the parentheses comes from the store's error.
  EXPECT_EQ(r.errs[0].rfind("Error: the graph is unreadable (", 0), 0u) << r.errs[0];
  std::filesystem::remove_all(settings.graph_path.parent_path().parent_path());

  ::testing::internal::CaptureStderr();
  // Options match as whole words, so a value after `=` makes this one unknown. It returns before
  // settings are loaded or a graph is touched.
  EXPECT_EQ(run_maintain({"--apply=yes"}), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Usage: jiv backlog maintain"), std::string::npos);
  EXPECT_NE(err.find("-h, --help         Show this message and exit.\n\nError: No such option: --apply=yes\n"),
            std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::maintenance
