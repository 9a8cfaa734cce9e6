#include "backlog/projections/views.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/projections/graph_md.h"
#include "backlog/projections/testing/backlog_run.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Knobs = std::map<std::string, std::optional<std::string>>;

/// The requests the `jiv` stand-in's board-render was handed, in call order.
std::vector<std::string> render_requests() {
  // Before the first logged call there is no file to open, so the loop does not run and the result
  // is empty. Tests rely on that to show that nothing was rendered.
  std::vector<std::string> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const Json call = Json::parse(line);
    // The emptiness test has to come before `argv[0]`, since indexing past the end of a const JSON
    // array is undefined.
    if (call["program"] == "jiv" && !call["argv"].empty() && call["argv"][0] == "board-render")
      out.push_back(call["stdin"].get<std::string>());
  }
  return out;
}

// Each launch is kept as its whole argument list in JSON text, so a comparison also catches an
// extra or a split argument.
std::vector<std::string> opened_pages() {
  std::vector<std::string> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const Json call = Json::parse(line);
    if (call["program"] == "xdg-open") out.push_back(call["argv"].dump());
  }
  return out;
}

TEST(BoardRender, HandsTheRequestOverAndReturnsWhatTheChildSaid) {
  {
    t::JivStandIn jiv(Knobs{{"FAKE_JIV_BOARD_RENDER_EXIT", "3"},
                            {"FAKE_JIV_BOARD_RENDER_STDOUT", "out\n"},
                            {"FAKE_JIV_BOARD_RENDER_STDERR", "err\n"}});
    auto r = board_render(Json{{"targets", Json::array()}, {"vault", "Caf\u00e9"}});
    // A child that exits 3 still gives a successful result; the error side is for a program that
    // could not be run.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code(), 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    // The child gets compact JSON with the accented letter as plain UTF-8, not as an escape.
    EXPECT_EQ(render_requests(), (std::vector<std::string>{"{\"targets\":[],\"vault\":\"Caf\u00e9\"}"}));
  }
  {
    t::JivStandIn jiv(Knobs{{"FAKE_JIV_BOARD_RENDER_HANG", "1"}});
    // The short limit ends the hanging child after one second. Being killed is also a successful
    // result, told apart by its signal.
    auto r = board_render(Json::object(), 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->signal(), SIGKILL);
  }
  // With no program at this path no child can start, which is the one case here that yields an
  // error.
  t::EnvScope missing("JIV_BIN", (t::tree() / "no-such-jiv").string());
  EXPECT_FALSE(board_render(Json::object()));
}

struct VerbRun {
  int code;
  std::string out, err;
};

// `emplace` leaves an existing key alone, so whatever the caller puts in `env` wins over the
// defaults below. A case can therefore name its own `JIV_BIN` or settings file.
VerbRun verb(const std::vector<std::string>& words, std::map<std::string, std::optional<std::string>> env = {}) {
  env.emplace("JIV_BIN", t::fake_bin("jiv").string());
  env.emplace("JIV_FAKE_DIR", (t::tree() / "fake").string());
  env.emplace("JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "global.toml").string());
  env.emplace("JIV_NO_OPEN", std::nullopt);
  env.emplace("PATH", t::fake_bin("jiv").parent_path().string() + ":" + env::var("PATH").value_or("/usr/bin:/bin"));
  // The merged settings are those of the repository the verb runs in.
  const fs::path repo = t::tree() / "repo";
  // Only the first call in a test creates the repository. The concurrent test depends on this: its
  // two single runs come first, so its threads find the repository ready.
  if (!fs::exists(repo / ".git")) {
    fs::create_directories(repo);
    // `ASSERT_EQ` cannot be used here, because it needs a function that returns void.
    EXPECT_EQ(t::run({"/usr/bin/env", "git", "init", "-q", repo.string()}).exit_code, 0);
  }
  const auto r = testing::backlog_run(words, std::move(env), repo);
  return {r.exit_code, r.out, r.err};
}

void seed_one() { graph_test::seed({Json{{"id", "ab-0001"}, {"title", "first"}, {"status", "ready"}, {"priority", "p1"}}}); }

TEST(RenderViews, WritesGraphMdAndRendersTheDefaultBoard) {
  seed_one();
  t::write_file(t::tree() / "global.toml", "[obsidian]\nenabled = true\nvault = \"\"\n");
  const auto r = verb({"render-views"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string page = t::read_file(graph_md_path());
  // `rfind` with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(page.rfind("## In Progress\n", 0), 0u) << page;
  EXPECT_NE(page.find("**first** `ab-0001`"), std::string::npos);
  // With no render targets configured, the request holds one target: the local page with scope
  // `all`. Comparing dumped text also pins the member order.
  const Json want = {{"targets", {{{"path", graph_html_path().string()}, {"scope", "all"}}}}, {"vault", nullptr}};
  EXPECT_EQ(render_requests(), (std::vector<std::string>{want.dump()}));

  t::write_file(t::tree() / "global.toml", "[obsidian]\nenabled = true\nvault = \"~/Vault\"\n");
  ASSERT_EQ(verb({"render-views"}).code, 0);
  // Two requests are logged by now and the newest is last. The vault is passed on as written, with
  // its `~` unexpanded.
  EXPECT_EQ(Json::parse(render_requests().back())["vault"], "~/Vault");
  EXPECT_EQ(t::read_file(graph_md_path()).rfind("---\nkanban-plugin: board\n---\n", 0), 0u);
}

TEST(RenderViews, WordsAndOtherGraphs) {
  seed_one();
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Help wins even after a stray word, as in `view x --help`. `--graph` takes its value only as a
  // separate word, so both `--graph=x` and a bare `--graph` end with code 2.
  const std::vector<Case> cases = {
      {{"render-views", "--graph=x"}, 2, "jiv backlog render-views: unexpected argument '--graph=x' (see --help)\n"},
      {{"render-views", "--graph"}, 2, "jiv backlog render-views: unexpected argument '--graph' (see --help)\n"},
      {{"render-views", "--graph", "a", "-h"}, 0, ""},
      {{"view", "x", "--help"}, 0, ""},
      {{"view", "x"}, 2, "jiv backlog view: unexpected argument 'x' (see --help)\n"},
  };
  for (const auto& c : cases) {
    const auto r = verb(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(verb({"view", "-h"}).out,
            "Usage: jiv backlog view\n\n"
            "  Render the backlog as HTML and open it with the system's default handler.\n"
            "  Set JIV_NO_OPEN=1 to skip the launch step and just print the path.\n");

  // Another graph gets its `graph.md` beside it and no board render. The last two checks also
  // cover the calls above: neither the refused words nor the help requests wrote the default page
  // or reached the renderer.
  const fs::path other = t::tree() / "other" / "graph.json";
  graph_test::seed_at(other, {Json{{"id", "ab-0002"}, {"title", "elsewhere"}}});
  const auto r = verb({"render-views", "--graph", other.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(t::read_file(other.parent_path() / "graph.md").find("elsewhere"), std::string::npos);
  EXPECT_FALSE(fs::exists(graph_md_path()));
  EXPECT_TRUE(render_requests().empty());

  // A path below a regular file cannot be opened, so this read fails for another reason than a
  // graph that is simply absent.
  t::write_file(t::tree() / "file", "");
  const auto unreadable = verb({"render-views", "--graph", (t::tree() / "file" / "graph.json").string()});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_NE(unreadable.err.find("Warning: graph read failed: "), std::string::npos) << unreadable.err;
  EXPECT_NE(unreadable.err.find("render-views: 1 view(s) failed\n"), std::string::npos);
}

TEST(RenderViews, JudgesTheRenderersAnswer) {
  seed_one();
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> receipt;
    int code;
    std::vector<std::string> lines;
  };
  const std::string page = graph_html_path().string();
  // A child that exits non-zero only causes a warning and the verb still ends with 0. An
  // unreadable receipt, a failed target or a program that cannot start counts as a failed view and
  // ends with 1. Both quote styles of the unknown-command message must be recognized.
  const std::vector<Case> cases = {
      {{{"FAKE_JIV_BOARD_RENDER_EXIT", "2"}, {"FAKE_JIV_BOARD_RENDER_STDERR", "Error: No such command 'board-render'.\n"}},
       std::nullopt,
       0,
       {"Warning: local board render skipped: the installed jiv predates board-render; run `jiv doctor update --rust`\n"}},
      {{{"FAKE_JIV_BOARD_RENDER_EXIT", "2"},
        {"FAKE_JIV_BOARD_RENDER_STDERR", "Error: No such command \"board-render\".\n"}},
       std::nullopt,
       0,
       {"predates board-render"}},
      {{{"FAKE_JIV_BOARD_RENDER_EXIT", "1"}, {"FAKE_JIV_BOARD_RENDER_STDERR", "  boom  \n"}},
       std::nullopt,
       0,
       {"Warning: board render exited 1: boom\n"}},
      {{{"FAKE_JIV_BOARD_RENDER_GARBAGE", "<html>"}},
       std::nullopt,
       1,
       {"Warning: board render receipt was unreadable: <html>\n", "Warning: local board render: 1 target(s) failed\n",
        "render-views: 1 view(s) failed\n"}},
      {{},
       R"({"written":[],"failed":[{"path":"/v/b.html"}]})",
       1,
       {"Warning: render target /v/b.html failed: \n", "Warning: local board render: 1 target(s) failed\n"}},
      {{{"JIV_BIN", (t::tree() / "no-such-jiv").string()}},
       std::nullopt,
       1,
       {"Warning: local board render failed: ", "Warning: local board render: 1 target(s) failed\n"}},
  };
  for (const auto& c : cases) {
    // Without this, a row that has no receipt would get the one left by an earlier row.
    fs::remove(t::tree() / "fake" / "answers" / "board-render");
    if (c.receipt) t::write_file(t::tree() / "fake" / "answers" / "board-render", *c.receipt);
    const auto r = verb({"render-views"}, c.knobs);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const auto& l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    // The page does not depend on the renderer: the first row's child exits 2 and the page is
    // there all the same.
    EXPECT_TRUE(fs::exists(graph_md_path()));
  }
}

// The retired target names the default page's own path. It is dropped with a warning, and the
// default board is not put back in its place, so only the second target is sent, with `~` expanded
// to the home directory.
TEST(RenderViews, RetiredProjectionsAndTargetsTakingTheDefaultPlace) {
  seed_one();
  t::write_file(t::tree() / "global.toml", "[[backlog.render_targets]]\npath = \"" + graph_html_path().string() +
                                               "\"\nprojection = \"obsidian\"\n"
                                               "[[backlog.render_targets]]\npath = \"~/vault/core.html\"\n"
                                               "scope = \"core\"\n");
  const auto r = verb({"render-views"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: render target " + graph_html_path().string() +
                       ": projection 'obsidian' is retired; the web backlog page replaces the rendered boards (jiv "
                       "mux serve --web / jiv backlog view)\n"),
            std::string::npos)
      << r.err;
  const Json want = {{"targets", {{{"path", (t::tree() / "home/vault/core.html").string()}, {"scope", "core"}}}},
                     {"vault", nullptr}};
  EXPECT_EQ(render_requests(), (std::vector<std::string>{want.dump()}));
}

TEST(View, OpensThePageUnlessTold) {
  seed_one();
  const std::string page = graph_html_path().string();
  const auto quiet = verb({"view"}, {{"JIV_NO_OPEN", "1"}});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, page + "\n");
  EXPECT_TRUE(opened_pages().empty());
  // Only the value `1` is shown to hold back the launch; `true` still opens the page.
  const auto opened = verb({"view"}, {{"JIV_NO_OPEN", "true"}});
  EXPECT_EQ(opened.code, 0) << opened.err;
  EXPECT_EQ(opened_pages(), (std::vector<std::string>{Json::array({page}).dump()}));

  t::write_file(t::tree() / "fake" / "answers" / "board-render", R"({"failed":[{"path":"p","error":"e"}]})");
  const auto failed = verb({"view"}, {{"JIV_NO_OPEN", "true"}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "Warning: render target p failed: e\n"
            "Error: local board render failed (1 target(s)); see the warnings above\n");
  // The one launch is that of the successful run before; a failed render opens nothing and prints
  // no path.
  EXPECT_EQ(opened_pages().size(), 1u);
}

TEST(RenderViews, TwoRunsAtOnceNeverTearTheFile) {
  std::vector<Json> rows;
  // The titles alone add up to 400 × 200 = 80,000 characters, which gives a reader time to meet a
  // half-written file.
  for (int i = 0; i < 400; ++i)
    rows.push_back(Json{{"id", "ab-" + std::to_string(1000 + i)}, {"title", std::string(200, 'x')}, {"priority", "p1"}});
  graph_test::seed(rows);
  t::write_file(t::tree() / "plain.toml", "");
  t::write_file(t::tree() / "framed.toml", "[obsidian]\nenabled = true\nvault = \"v\"\n");
  auto run_with = [&](const char* settings) {
    return verb({"render-views"}, {{"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / settings).string()}});
  };
  // Each setting runs once alone to record its complete page. The two must differ, or the race
  // would have only one content to show.
  ASSERT_EQ(run_with("plain.toml").code, 0);
  const std::string plain = t::read_file(graph_md_path());
  ASSERT_EQ(run_with("framed.toml").code, 0);
  const std::string framed = t::read_file(graph_md_path());
  ASSERT_TRUE(plain != framed);

  // Only `done` is shared while the threads run. The two counters belong to the reader until it is
  // joined, so they need no lock.
  std::atomic<bool> done{false};
  std::size_t torn = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string now = t::read_file(graph_md_path());
      ++reads;
      if (now != plain && now != framed) ++torn;
    }
  });
  for (int round = 0; round < 4; ++round) {
    std::thread a([&] { EXPECT_EQ(run_with("plain.toml").code, 0); });
    std::thread b([&] { EXPECT_EQ(run_with("framed.toml").code, 0); });
    a.join();
    b.join();
  }
  // Set after both writers are joined, so the reader covers all four rounds.
  done = true;
  reader.join();
  // Without a single read, a count of zero torn pages would prove nothing.
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u);
}

}  // namespace
}  // namespace jiv::backlog::projections
