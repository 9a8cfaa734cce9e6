/*
 * Checks the public roadmap at two levels: the whole `roadmap` verb run as a child process, and
 * omit_leaky_rows called inside the test. The process tests first seed a graph through node() and
 * graph_test::seed, then start the verb through roadmap() and compare exit code, stdout and stderr
 * with exact text. The seeded graph is the only input they share with the child besides its
 * arguments and environment, so seeding has to come first. Two tests also ask for an HTML page,
 * which ties the outcome to a second program, `jiv`.
 */
#include "backlog/projections/roadmap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "backlog/projections/testing/backlog_run.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The first title trips the home-path class alone; the second trips home-path through `~/logs` and
// session-id through the UUID, so both class names must show up in a warning.
const char* const kHomeLeak = "Fix /home/alice/notes crash";
const char* const kBothLeak = "Trace ~/logs for 123e4567-e89b-12d3-a456-426614174000";

// Entries in `env` win over the defaults of backlog_run, which adds its own JIV_TRACKER_BACKEND
// entry with emplace and so leaves one given here in place.
t::ProcResult roadmap(const std::vector<std::string>& words, std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> all = {"roadmap"};
  all.insert(all.end(), words.begin(), words.end());
  return testing::backlog_run(all, std::move(env));
}

// Members of `extra` are assigned last and replace the defaults: passing {"status", "done"} turns
// the ready node into a shipped one.
Json node(const std::string& id, const std::string& title, Json extra = Json::object()) {
  Json r = {{"id", id}, {"title", title}, {"project", "core"}, {"status", "ready"}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Each node settles one rule. Only a boolean false in `public` hides a row: the string "false" and
// the number 0 are still published. A p0 node with `queued_at` belongs under Later, an in-progress
// p3 under Now, and a node without a priority is shown as p2. The `roadmap` type and other
// projects stay out, a newline in a title becomes a space, and a size of 0 adds no marker.
TEST(Roadmap, ColumnsPublicMarkersAndMeta) {
  graph_test::seed({
      node("ab-0001", "Fix login", {{"priority", "p1"}, {"size", "M"}}),
      node("ab-0002", "Queued first", {{"priority", "p0"}, {"queued_at", "2026-01-01T00:00:00+00:00"}}),
      node("ab-0003", "Underway", {{"status", "in_progress"}, {"priority", "p3"}}),
      node("ab-0004", "Hidden", {{"public", false}}),
      node("ab-0005", "Shown as string", {{"public", "false"}, {"priority", "p2"}}),
      node("ab-0006", "Shown as zero", {{"public", 0}, {"priority", "p3"}}),
      node("ab-0007", "Shipped one", {{"status", "done"}, {"completed_at", "2026-01-02T00:00:00+00:00"}}),
      node("ab-0008", "Other project", {{"project", "side"}}),
      node("ab-0009", "A roadmap item", {{"type", "roadmap"}}),
      node("ab-0010", "two\nlines", {{"priority", "p1"}, {"size", 0}}),
  });
  const auto r = roadmap({"--project", "core"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "# core roadmap\n\n"
            "## Now\n\n"
            "- Fix login _(p1 \u00b7 M)_\n"
            "- two lines _(p1)_\n"
            "- Underway _(p3)_\n\n"
            "## Next\n\n"
            "- Shown as string _(p2)_\n\n"
            "## Later\n\n"
            "- Queued first _(p0)_\n"
            "- Shown as zero _(p3)_\n\n"
            "## Shipped\n\n"
            "- Shipped one _(p2)_\n");
  // A project without rows still gets its title, but no column headings, and this is not an error.
  EXPECT_EQ(roadmap({"--project", "nobody"}).out, "# nobody roadmap\n");
}

TEST(Roadmap, WordsProjectAndBackend) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  };
  // The two `linear` rows pin the order of the checks: without a project the verb ends with 1
  // before it looks at the backend, and with one it ends with 2 because of the backend. A trailing
  // `--out` without its value is reported as an unexpected argument, as is the `--out=x` spelling.
  const std::vector<Case> cases = {
      {{"--project", "-h"}, {}, 0, ""},
      {{"--project", "core", "--out"}, {}, 2, "jiv backlog roadmap: unexpected argument '--out' (see --help)\n"},
      {{"--out=x"}, {}, 2, "jiv backlog roadmap: unexpected argument '--out=x' (see --help)\n"},
      {{}, {{"JIV_TRACKER_BACKEND", "linear"}}, 1,
       "Error: no project given and none mapped to the cwd; pass --project.\n"},
      {{"--project", "core"}, {{"JIV_TRACKER_BACKEND", "linear"}}, 2,
       "jiv backlog: roadmap: jivane-minted node metadata (size/type/project/dep/model pins/persistent slug) lives "
       "only in the default graph store and is unavailable under an external tracker backend\n"},
  };
  for (const auto& c : cases) {
    const auto r = roadmap(c.words, c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(roadmap({"-h"}).out,
            "Usage: jiv backlog roadmap [--project P] [--out PATH] [--backlog-html PATH]\n\n"
            "  Render public roadmap and backlog projections through one leak gate.\n");
}

// Rows are dropped by id, not one by one. The leaky `a` takes its clean twin from another project
// with it, and the leaky row without an id takes the clean row without one. Five of six rows go,
// yet the warning says 3, for the keys `a`, `b` and the missing id.
TEST(OmitLeakyRows, CountsEachKeyOnceAndNamesTheClasses) {
  std::vector<Json> rows = {
      Json{{"id", "a"}, {"title", kBothLeak}, {"project", "core"}, {"status", "ready"}},
      Json{{"id", "b"}, {"title", kHomeLeak}, {"project", "core"}, {"type", "roadmap"}, {"status", "ready"}},
      Json{{"id", "c"}, {"title", "clean"}, {"project", "core"}, {"status", "ready"}},
      Json{{"title", "no id ~/x"}, {"project", "core"}, {"status", "ready"}},
      Json{{"title", "no id, clean"}, {"project", "core"}, {"status", "ready"}},
      Json{{"id", "a"}, {"title", "clean twin of a"}, {"project", "side"}},
  };
  const auto r = t::captured_stdio([&] {
    omit_leaky_rows(rows, "core");
    return 0;
  });
  EXPECT_EQ(r.err,
            "Warning: omitted 3 public row(s) from the core roadmap render: title matched home-path, session-id; the "
            "rest published.\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "c");
}

TEST(Roadmap, LeakyTitlesReachNeitherTheMarkdownNorThePage) {
  graph_test::seed({node("ab-0001", kHomeLeak, {{"priority", "p1"}}), node("ab-0002", "Clean work"),
                    node("ab-0003", kBothLeak, {{"priority", "p2"}})});
  const fs::path page = t::tree() / "site" / "backlog.html";
  // JIV_BIN points the verb at the real `jiv`, so the page is truly rendered. With `--out` the
  // markdown goes to the file, and stdout carries only the home-expanded path.
  const auto r = roadmap({"--project", "core", "--backlog-html", page.string(), "--out", "~/pub/roadmap.md"},
                         {{"JIV_BIN", t::bin("jiv").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (t::tree() / "home/pub/roadmap.md").string() + "\n");
  EXPECT_EQ(r.err,
            "Warning: omitted 2 public row(s) from the core roadmap render: title matched home-path, session-id; the "
            "rest published.\n");
  const std::string md = t::read_file(t::tree() / "home/pub/roadmap.md");
  EXPECT_EQ(md, "# core roadmap\n\n## Next\n\n- Clean work _(p2)_\n");
  const std::string html = t::read_file(page);
  ASSERT_FALSE(html.empty());
  // Finding the clean title proves the page has its rows; without that, the absence checks below
  // would also pass on a page that rendered nothing.
  EXPECT_NE(html.find("Clean work"), std::string::npos);
  for (const char* leak : {"/home/alice", "123e4567-e89b-12d3-a456-426614174000", "~/logs"})
    EXPECT_EQ(html.find(leak), std::string::npos) << leak;
}

TEST(Roadmap, ARefusedPageStopsTheMarkdown) {
  graph_test::seed({node("ab-0001", "Clean work")});
  t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{
      {"FAKE_JIV_BOARD_RENDER_EXIT", "2"},
      {"FAKE_JIV_BOARD_RENDER_STDERR", "board-render: bad request JSON: unknown field `public`\n"}});
  // Without `--out` the markdown would go to stdout, so the empty stdout below shows that the
  // failed page held it back.
  const auto r = roadmap({"--project", "core", "--backlog-html", "out.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Warning: public backlog HTML render failed: board-render: bad request JSON: unknown field `public` (the "
            "installed jiv predates the public board render; run `jiv doctor update --rust`)\n"
            "Error: public backlog HTML render failed; see the warning above\n");
}

}  // namespace
}  // namespace jiv::backlog::projections
