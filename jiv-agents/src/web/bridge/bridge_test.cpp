/*
 * Checks the bridge's parts in process, without starting a bridge. Router and rundown cases mostly
 * go through route() on an AppState that install_pages has filled, so a request meets the path,
 * method and token checks in their real order. Relay cases pass server messages to forward() and
 * look at the two places it feeds: the snapshot for newcomers and the broadcast for connected
 * readers. The rundown cases share TEAM_REPUBLISHING, a process-wide flag that must be false when
 * a case expects a render.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testkit/test_env.h"
#include "mux/wire/messages.h"
#include "os/process_proof/process_proof.h"
#include "web/bridge/bridge.h"
#include "web/bridge/internal/relay.h"
#include "web/bridge/internal/runtime.h"

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace jiv;
using namespace jiv::web;

namespace {

TEST(NamesLoopback, TheWholeTable) {
  for (const char* yes : {"localhost", "localhost:8722", "127.0.0.2:80", "[::1]:8722", "::1", "[[::1]]", "127.0.0.1"})
    EXPECT_TRUE(names_loopback(yes)) << yes;
  for (const char* no : {"LOCALHOST", "localhost.", "0.0.0.0", "::ffff:127.0.0.1", "[::1]:", "", "10.0.0.1:80",
                         "example.com", "localhost:80x"})
    EXPECT_FALSE(names_loopback(no)) << no;
}

TEST(Token, MintedAsSixtyFourHexDigitsAndComparedOverItsWholeLength) {
  const auto a = mint_token();
  const auto b = mint_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(token_matches(*a, *a));
  EXPECT_FALSE(token_matches(a->substr(0, 63), *a));
  std::string wrong = *a;
  // Swaps the digit at index 40 for another valid hex digit, whichever was there, so the copy
  // surely differs in one place past the middle.
  wrong[40] = wrong[40] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(token_matches(wrong, *a));
  EXPECT_FALSE(token_matches(std::string(), *a));
  EXPECT_FALSE(token_matches(std::nullopt, *a));
}

TEST(Query, OnlyTCountsAndARepeatedTIsAnError) {
  EXPECT_EQ(decode_query("t=abc&pane=3")->t, "abc");
  EXPECT_EQ(decode_query("t=")->t, "");
  EXPECT_EQ(decode_query("pane=3")->t, std::nullopt);
  EXPECT_EQ(decode_query("t=a%20b+c")->t, "a b c");
  std::string error;
  EXPECT_FALSE(decode_query("t=a&t=a", &error));
  EXPECT_EQ(error, "duplicate field `t`");
  // %zz has no hex digits and %4 ends one digit early; the error pointer may be left out.
  EXPECT_FALSE(decode_query("t=%zz"));
  EXPECT_FALSE(decode_query("t=%4"));
}

TEST(Navigation, TheBarFollowsTheBodyTagInAnyCaseElseLeadsTheText) {
  const std::string nav = nav_fragment(NavPage::rundown);
  EXPECT_TRUE(nav.starts_with(R"(<nav class="jiv-nav" data-current="rundown" aria-label="jiv pages">)"));
  EXPECT_NE(nav.find(R"(<a data-page="rundown" aria-current="page" href="#">rundown</a>)"), std::string::npos);
  EXPECT_NE(nav.find(R"(<a data-page="live" href="#">live</a>)"), std::string::npos);
  EXPECT_EQ(nav.find(".controls{top:var(--jiv-nav-h)}"), std::string::npos);
  EXPECT_NE(nav_fragment(NavPage::backlog).find(".controls{top:var(--jiv-nav-h)}"), std::string::npos);
  EXPECT_LT(nav.find("data-page=\"live\""), nav.find("data-page=\"backlog\""));
  EXPECT_LT(nav.find("data-page=\"rundown\""), nav.find("data-page=\"fleet\""));

  // The bar goes after the tag's closing `>`, past its attributes, and the page's own spelling of
  // the tag is kept.
  EXPECT_EQ(with_nav("<html><BODY class=x>hi</BODY>", NavPage::fleet),
            "<html><BODY class=x>" + nav_fragment(NavPage::fleet) + "hi</BODY>");
  EXPECT_EQ(with_nav("<p>fragment</p>", NavPage::fleet), nav_fragment(NavPage::fleet) + "<p>fragment</p>");
  // An opening tag that never closes counts as none, so the bar goes in front.
  EXPECT_EQ(with_nav("<body", NavPage::live), nav_fragment(NavPage::live) + "<body");
}

// write_guard returns none for an allowed write, so EXPECT_FALSE marks the accepted requests here.
TEST(WriteGuard, OnlyALoopbackListenerHostAndOriginMayWrite) {
  EXPECT_EQ(write_guard("127.0.0.1:8722", std::nullopt, false)->body,
            "the bridge is read-only: it is not bound to loopback");
  EXPECT_FALSE(write_guard("127.0.0.1:8722", std::nullopt, true));
  EXPECT_FALSE(write_guard("localhost:8722", std::string("http://localhost:8722"), true));
  const auto host = write_guard("board.example:8722", std::nullopt, true);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403u);
  EXPECT_EQ(host->body, "write refused: Host does not name loopback");
  EXPECT_EQ(write_guard(std::nullopt, std::nullopt, true)->body, "write refused: Host does not name loopback");
  EXPECT_EQ(write_guard("localhost", std::string("https://localhost"), true)->body,
            "write refused: Origin does not name loopback");
  EXPECT_EQ(write_guard("localhost", std::string("http://evil.example"), true)->body,
            "write refused: Origin does not name loopback");
  // An Origin that is not visible text counts as absent.
  EXPECT_FALSE(write_guard("localhost", std::string("http://\x01"), true));
}

TEST(StateFile, LiesBesideTheSocketAndIsOwnerOnly) {
  EXPECT_EQ(*web_state_path("/run/mux/main.sock"), fs::path("/run/mux/web-main.json"));
  EXPECT_FALSE(web_state_path("main.sock"));
  const fs::path dir = tree() / "statefile";
  fs::create_directories(dir);
  const fs::path socket = dir / "work.sock";
  {
    auto guard = WebStateFile::write(socket, "0.0.0.0", 80, std::string(64, 'a'));
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->path(), dir / "web-work.json");
    EXPECT_EQ(jiv::testing::mode_of(guard->path()) & 0777, 0600u);
    const auto record = read_state_record(guard->path());
    ASSERT_TRUE(record);
    std::vector<std::string> keys;
    for (const auto& [k, v] : record->items()) keys.push_back(k);
    // The order is checked too, so the JSON type has to keep keys as they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"bind", "port", "token", "pid", "started", "bin", "rev", "started_at",
                                              "session"}));
    EXPECT_EQ((*record)["pid"], static_cast<uint64_t>(::getpid()));
    EXPECT_EQ((*record)["token"], std::string(64, 'a'));
    // No space anywhere shows the compact form; the recorded binary path and revision must have
    // none either for this to hold.
    EXPECT_EQ(read_file(guard->path()).find(' '), std::string::npos);
    EXPECT_TRUE(recorded_pid_is_live(*record));
    const auto live = live_bridge_records(dir);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].first, "work");
  }
  EXPECT_FALSE(fs::exists(dir / "web-work.json"));

  // A file another bridge rewrote is not this guard's to remove.
  {
    auto guard = WebStateFile::write(socket, "127.0.0.1", 8722, "t");
    ASSERT_TRUE(guard);
    write_file(guard->path(), R"({"pid":1,"port":8722})");
  }
  EXPECT_TRUE(fs::exists(dir / "web-work.json"));
}

TEST(StateFile, LivenessNeedsTheRecordedStartTime) {
  const auto pid = static_cast<uint64_t>(::getpid());
  const auto start = *process_proof::process_start_time(static_cast<uint32_t>(pid));
  EXPECT_TRUE(recorded_pid_is_live(Json{{"pid", pid}, {"started", start}}));
  EXPECT_FALSE(recorded_pid_is_live(Json{{"pid", pid}, {"started", start + 60'000'000}}));
  EXPECT_TRUE(recorded_pid_is_live(Json{{"pid", pid}}));
  // A pid that is not a whole number, and a record that is no object, give false instead of an
  // exception.
  EXPECT_FALSE(recorded_pid_is_live(Json{{"pid", 1.5}}));
  EXPECT_FALSE(recorded_pid_is_live(Json{{"pid", "12"}}));
  EXPECT_FALSE(recorded_pid_is_live(Json::array()));
}

TEST(PrivatePage, TokenFirstThenTheFile) {
  const fs::path dir = tree() / "pages";
  fs::create_directories(dir / "adir");
  const std::string token(64, 'c');
  // The page does not exist yet, but the answer is 401, so a caller without the token cannot learn
  // whether it does.
  const auto refused = private_page_response(dir / "p.html", "hint", std::string(63, 'c'), token, NavPage::fleet);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "invalid or missing token");
  EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
  const auto missing = private_page_response(dir / "p.html", "make it", token, token, NavPage::fleet);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "page not rendered; run make it");
  // A directory exists but cannot be read as a page, so this is 500 and not 404.
  const auto directory = private_page_response(dir / "adir", "make it", token, token, NavPage::fleet);
  EXPECT_EQ(directory.status, 500u);
  EXPECT_TRUE(directory.body.starts_with("page unreadable: ")) << directory.body;
  write_file(dir / "p.html", "<body>x</body>");
  const auto ok = private_page_response(dir / "p.html", "make it", token, token, NavPage::fleet);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_TRUE(ok.no_store);
  EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(ok.body, "<body>" + nav_fragment(NavPage::fleet) + "x</body>");
}

// The cell count is given apart from rows and cols so that a case can build a frame whose cells do
// not fill it.
proto::ServerMsg frame_msg(uint64_t pane, uint16_t rows, uint16_t cols, std::size_t cells) {
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.resize(cells);
  return proto::ServerMsg{proto::ServerVariant::Frame, {proto::Value(pane), proto::Value(std::move(f))}};
}

TEST(Forward, CachesTheLatestScreenOfAtMost128PanesAndDropsAShortFrame) {
  Relay relay;
  auto pos = relay.updates.subscribe();
  // 24 rows of 80 need 1920 cells; with 1919 the frame reaches neither the cache nor the
  // broadcast.
  forward(frame_msg(7, 24, 80, 1919), relay);
  EXPECT_TRUE(relay.snapshot.frames.empty());
  EXPECT_TRUE(relay.updates.take(pos).empty());
  // 130 panes of 1 by 2 cells against a limit of 128: the two oldest, panes 1 and 2, are evicted.
  for (uint64_t pane = 1; pane <= 130; ++pane) forward(frame_msg(pane, 1, 2, 2), relay);
  EXPECT_EQ(relay.snapshot.frames.size(), 128u);
  EXPECT_FALSE(relay.snapshot.frames.contains(1));
  EXPECT_FALSE(relay.snapshot.frames.contains(2));
  EXPECT_TRUE(relay.snapshot.frames.contains(130));
  // A pane updated again is the newest, so the next eviction takes the oldest other.
  forward(frame_msg(3, 1, 2, 2), relay);
  forward(frame_msg(131, 1, 2, 2), relay);
  // Pane 3 was the oldest until its update; after it pane 4 was, so pane 131 pushed that one out.
  EXPECT_TRUE(relay.snapshot.frames.contains(3));
  EXPECT_FALSE(relay.snapshot.frames.contains(4));
  // 130 panes plus the two later frames make 132; the dropped short frame was not counted.
  EXPECT_EQ(relay.snapshot.seq, 132u);
  // The broadcast holds the last 256 texts; a reader that fell behind skips to the oldest held.
  const auto texts = relay.updates.take(pos);
  EXPECT_EQ(texts.size(), 132u);
  // The first text is of pane 1, which has left the cache: eviction does not withdraw what was
  // already broadcast.
  EXPECT_TRUE(texts[0]->starts_with(R"({"Frame":{"pane_id":1,"frame":{"rows":1,"cols":2,)")) << *texts[0];
  // 300 sends into 256 places lose the first 44, numbered 0 to 43, so the late reader begins at
  // 44.
  for (int i = 0; i < 300; ++i) relay.updates.send(std::to_string(i));
  const auto later = relay.updates.take(pos);
  ASSERT_EQ(later.size(), 256u);
  EXPECT_EQ(*later[0], "44");
}

TEST(Forward, TheInitialTextsAreStatusLayoutThenFrames) {
  Relay relay;
  EXPECT_EQ(initial_texts(relay), std::vector<std::string>{kDisconnectedLine});
  auto layout = proto::decode_message<proto::ServerMsg>(std::string_view(
      R"({"Layout":{"squads":[],"active_squad":0,"panes":[],"focus":0,"area":[24,80],"agents":[{"name":"a","exited":false}]}})"));
  ASSERT_TRUE(layout) << layout.error().message();
  forward(*layout, relay);
  forward(frame_msg(1, 1, 1, 1), relay);
  forward(frame_msg(2, 1, 1, 1), relay);
  // The status text is chosen from this flag when the texts are built, so setting it now is
  // enough.
  relay.snapshot.connected = true;
  const auto texts = initial_texts(relay);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], kConnectedLine);
  EXPECT_TRUE(texts[1].starts_with(R"({"Layout":)"));
  EXPECT_TRUE(texts[2].starts_with(R"({"Frame":)"));
  // The cached text is the server's; a row of it that does not read is skipped.
  relay.snapshot.layout = R"({"Layout":{"agents":[{"name":"a","exited":false},{"name":5},{"name":"b","exited":true}]}})";
  const auto agents = layout_agents(relay);
  ASSERT_TRUE(agents);
  // The row with a number for its name is skipped, and the rows before and after it are kept in
  // order.
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].name, "a");
  EXPECT_EQ((*agents)[1].name, "b");
  relay.snapshot.layout = R"({"Layout":{"squads":[]}})";
  // A layout without an agents key gives none, the same answer as no layout at all, and not an
  // empty list.
  EXPECT_FALSE(layout_agents(relay));
  relay.snapshot.layout.reset();
  EXPECT_FALSE(layout_agents(relay));
}

TEST(Router, ListedPathsAnswerTheirMethodsAndHeadOnEveryGet) {
  AppState app;
  app.token = std::make_shared<const std::string>(std::string(64, 'd'));
  // The fleet file is never created, which below tells a passed token (404, not rendered) from a
  // refused one (401).
  app.fleet_page = tree() / "router" / "fleet.html";
  install_pages(app);
  namespace http = boost::beast::http;
  EXPECT_EQ(route(app, http::verb::get, "/nowhere").response.status, 404u);
  EXPECT_EQ(route(app, http::verb::post, "/fleet").response.status, 405u);
  EXPECT_EQ(route(app, http::verb::get, "/backlog/act").response.status, 405u);
  EXPECT_EQ(route(app, http::verb::get, "/fleet?t=x").response.status, 401u);
  EXPECT_EQ(route(app, http::verb::head, "/fleet?t=x").response.status, 401u);
  const auto fleet = route(app, http::verb::get, "/fleet?t=" + std::string(64, 'd'));
  EXPECT_EQ(fleet.response.status, 404u);
  EXPECT_TRUE(fleet.response.body.starts_with("page not rendered; run the jiv-agents daemon;")) << fleet.response.body;
  // The live page is answered with 200 although the request has no `t`.
  const auto page = route(app, http::verb::get, "/?pane=3");
  EXPECT_EQ(page.response.status, 200u);
  EXPECT_EQ(page.response.content_type, "text/html; charset=utf-8");
  EXPECT_FALSE(page.response.no_store);
  EXPECT_NE(page.response.body.find("<body>\n" + nav_fragment(NavPage::live)), std::string::npos);
  EXPECT_EQ(page.response.body.find("<!--jiv-nav-->"), std::string::npos);
  EXPECT_NE(page.response.body.find("<title>jiv mux (read-only)</title>"), std::string::npos);
  // The page reaches nothing outside this program.
  EXPECT_EQ(page.response.body.find("src="), std::string::npos);
  EXPECT_EQ(page.response.body.find("http"), page.response.body.find("http-equiv"));
  // The router only classifies this request and hands the query on undecoded; no valid token is
  // needed to get that far.
  const auto ws = route(app, http::verb::get, "/ws?t=a&pane=2");
  EXPECT_EQ(ws.kind, RouteKind::websocket);
  EXPECT_EQ(ws.query, "t=a&pane=2");
  EXPECT_EQ(route(app, http::verb::post, "/ws").response.status, 405u);
}

// The rundown handler over a temporary page, with the render counted instead of run.
struct RundownFixture {
  AppState app;
  std::shared_ptr<int> renders = std::make_shared<int>(0);
  std::string token = std::string(64, 'e');
  explicit RundownFixture(const std::string& name) {
    app.token = std::make_shared<const std::string>(token);
    app.rundown_page = tree() / name / "pages" / "rundown.html";
    app.fleet_page = tree() / name / "fleet.html";
    install_pages(app);
    // Assigned after install_pages so that nothing set there can replace the counter. It never
    // clears TEAM_REPUBLISHING, so a case sees at most one render unless it clears the flag
    // itself.
    app.republish = [n = renders](const fs::path&) { ++*n; };
    // A flag left set by an earlier case would suppress the render this one expects; the
    // destructor clears it again for the next.
    TEAM_REPUBLISHING.store(false);
  }
  ~RundownFixture() { TEAM_REPUBLISHING.store(false); }
  Response get(const std::string& target) { return route(app, boost::beast::http::verb::get, target).response; }
  void age_page(std::chrono::seconds age) {
    write_file(app.rundown_page, "<body>rundown</body>");
    fs::last_write_time(app.rundown_page, fs::file_time_type::clock::now() - age);
  }
};

TEST(Rundown, NoRenderWithoutTheTokenAndOneRenderForAMissingPage) {
  RundownFixture f("rundown-missing");
  EXPECT_EQ(f.get("/team").status, 401u);
  EXPECT_EQ(f.get("/team?t=" + f.token.substr(1)).body, "invalid or missing token");
  EXPECT_EQ(*f.renders, 0);
  const auto missing = f.get("/team?t=" + f.token);
  // The first answer is still 404: the render runs apart from the request, and the reader is told
  // to reload.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body,
            "page not rendered; run jiv agents org rundown (a render has started; reload in about a minute)");
  EXPECT_EQ(*f.renders, 1);
  EXPECT_TRUE(TEAM_REPUBLISHING.load());
  // A second request while the render runs starts no other.
  EXPECT_EQ(f.get("/rundown?t=" + f.token).status, 404u);
  EXPECT_EQ(*f.renders, 1);
}

TEST(Rundown, AgeDecidesTheRenderAndTheStalePageIsServed) {
  RundownFixture f("rundown-age");
  // 299 and 301 seconds stand on either side of the 300-second limit, with a second to spare for
  // the time between writing the file and the request.
  f.age_page(std::chrono::seconds(299));
  const auto fresh = f.get("/team?t=" + f.token);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_TRUE(fresh.no_store);
  EXPECT_EQ(fresh.body, "<body>" + nav_fragment(NavPage::rundown) + "rundown</body>");
  EXPECT_EQ(f.get("/rundown?t=" + f.token).body, fresh.body);
  EXPECT_EQ(*f.renders, 0);
  f.age_page(std::chrono::seconds(301));
  // The old page is returned unchanged while one render is asked for, so a visitor does not wait
  // for it.
  EXPECT_EQ(f.get("/rundown?t=" + f.token).body, fresh.body);
  EXPECT_EQ(*f.renders, 1);
}

TEST(Rundown, DueOnlyWhenMissingOrOlderThanFiveMinutes) {
  const fs::path page = tree() / "rundown-due" / "rundown.html";
  const auto now = fs::file_time_type::clock::now();
  EXPECT_TRUE(rundown_due(page, now));
  write_file(page, "x");
  // Reads the stored time back instead of using `now`, so the boundary is exact whatever precision
  // the file system keeps: 300 seconds is not yet due, 301 is.
  const auto modified = fs::last_write_time(page);
  EXPECT_FALSE(rundown_due(page, modified + std::chrono::seconds(300)));
  EXPECT_TRUE(rundown_due(page, modified + std::chrono::seconds(301)));
  EXPECT_FALSE(rundown_due(page, modified - std::chrono::seconds(3600)));  // modified in the future
}

TEST(Rundown, AnUnresolvedRootServesTheFallbackAndNeverRenders) {
  RundownFixture f("rundown-unresolved");
  // Can be set after the pages are installed, because the handler is given the AppState with each
  // request.
  f.app.root_resolved = false;
  const auto missing = f.get("/team?t=" + f.token);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.starts_with("page not rendered; run rundown.html is not resolvable from this config"))
      << missing.body;
  f.age_page(std::chrono::seconds(1000));
  EXPECT_EQ(f.get("/team?t=" + f.token).status, 200u);
  EXPECT_EQ(*f.renders, 0);
  // The state root comes from the configured state_dir; a relative one cannot be followed.
  const fs::path cfg = tree() / "rundown-unresolved" / "config.toml";
  write_file(cfg, "state_dir = \"relative/dir\"\n");
  jiv::testing::EnvScope env({{"JIV_CONFIG", cfg.string()}});
  EXPECT_FALSE(rundown_page().root_resolved);
  const fs::path abs = tree() / "rundown-unresolved" / "state";
  write_file(cfg, "state_dir = \"" + abs.string() + "\"\n");
  // The configuration is read on each call, so the rewritten file takes effect in the same
  // process.
  const auto followed = rundown_page();
  EXPECT_TRUE(followed.root_resolved);
  EXPECT_EQ(followed.path.filename(), "rundown.html");
  EXPECT_TRUE(followed.path.string().starts_with(abs.string())) << followed.path;
}

TEST(Rundown, FleetNeverRendersAndADirectoryIsUnreadable) {
  RundownFixture f("rundown-fleet");
  const auto fleet = f.get("/fleet?t=" + f.token);
  EXPECT_EQ(fleet.status, 404u);
  EXPECT_EQ(fleet.body,
            "page not rendered; run the jiv-agents daemon; its fleet_page arm writes fleet.html every 30 minutes, "
            "or run jiv-agents intel --fleet --html");
  EXPECT_EQ(*f.renders, 0);
  // A directory in the page's place makes reading fail without relying on permissions, which root
  // would bypass.
  fs::create_directories(f.app.rundown_page);
  const auto dir = f.get("/team?t=" + f.token);
  EXPECT_EQ(dir.status, 500u);
  EXPECT_TRUE(dir.body.starts_with("page unreadable: ")) << dir.body;
}

TEST(Rundown, TheFailureReasonIsTheLastStderrLine) {
  // Covers text with and without a final newline, and CRLF, whose carriage return is dropped too;
  // text with no line in it gives an empty reason.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {{"a\nb", "b"}, {"a\nb\n", "b"}, {"a\r\nb\r\n", "b"}, {"", ""}, {"\n", ""}, {"only", "only"}};
  for (const auto& c : cases) EXPECT_EQ(last_line(c.text), c.line) << c.text;
  EXPECT_EQ(republish_failure_line("b"), "jiv mux web: `jiv agents org rundown --out <rundown.html>` failed: b");
}

// A stand-in for `jiv agents org rundown --out FILE`, its behaviour chosen by a script body.
fs::path rundown_stand_in(const std::string& name, const std::string& body) {
  const fs::path program = tree() / "rundown-render" / name;
  write_file(program, "#!/bin/sh\n" + body);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(Rundown, TheRenderWritesThePageOrReportsWhyItFailed) {
  const fs::path out = tree() / "rundown-render" / "rundown.html";
  // The script insists on the expected four arguments and writes to the fifth, so a render that
  // built its command otherwise would end with 3 and fail the check for none, which means success.
  const auto writes = rundown_stand_in(
      "writes", "[ \"$1 $2 $3 $4\" = 'agents org rundown --out' ] || exit 3\nprintf '<body>r</body>' > \"$5\"\n");
  EXPECT_EQ(render_rundown(writes.string(), out, std::chrono::seconds(60)), std::nullopt);
  EXPECT_EQ(read_file(out), "<body>r</body>");
  const auto fails = rundown_stand_in("fails", "echo a >&2\necho b >&2\nexit 1\n");
  EXPECT_EQ(render_rundown(fails.string(), out, std::chrono::seconds(60)), "b");
  const auto absent = render_rundown((tree() / "rundown-render" / "absent").string(), out, std::chrono::seconds(60));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->empty());
}

TEST(Rundown, ARenderPastItsBoundIsKilled) {
  const fs::path out = tree() / "rundown-kill" / "rundown.html";
  // exec puts sleep in the shell's own process, so killing that one process ends it and leaves no
  // child behind.
  const auto hangs = rundown_stand_in("hangs", "exec sleep 600\n");
  EXPECT_EQ(render_rundown(hangs.string(), out, std::chrono::seconds(1)), "timed out after 1s");
}

}  // namespace
