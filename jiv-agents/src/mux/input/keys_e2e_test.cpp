// The real jiv in a terminal against the scripted mux server: what the typed
// keys become on the wire, the key map from the configuration, the setting
// writes through the jiv stand-in, and what the screen shows meanwhile.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/input/testing/stand_in_calls.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::keys {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;


// Workspace 1 "w" with tabs 10 and 11 (the first active, one pane of 38×92).
std::string layout_body(std::optional<uint64_t> wire = proto::WIRE_VERSION) {
  proto::SquadMeta squad = client::testing::workspace_w();
  proto::TabMeta b;
  b.id = 11;
  squad.tabs.push_back(b);
  return client::testing::one_pane_layout(38, 92, {}, squad, wire);
}

// The session: the scripted server (answering the attach with the layout) and
// jiv attached to it in a 40×120 terminal; the test types the digest's key itself (ready).
struct Session : client::testing::AttachedJiv {
  // `ver` is the server's version file; its layouts report the version `wire`.
  explicit Session(TermHarness::Env extra = {}, std::optional<std::string> ver = "96",
                   std::optional<uint64_t> wire = proto::WIRE_VERSION)
      : AttachedJiv(layout_body(wire), "w ", {.extra = std::move(extra), .ver = std::move(ver), .ready = false}) {}
};

// The stand-in's calls of `jiv config set`, as logged.
std::vector<std::string> config_calls() { return client::testing::stand_in_calls("\"config\",\"set\""); }

TEST(KeysEndToEnd, ChordsBecomeTheirMessages) {
  Session s;
  s.ready();
  struct Step {
    std::string keys;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"ab", {"{\"Input\":[97,98]}"}},
      {"\x02" "c", {"{\"Command\":\"NewTab\"}"}},
      {"\x02\x02", {"{\"Input\":[2]}"}},
      {"\x02%", {"{\"Command\":{\"SplitDir\":\"Right\"}}"}},
      {"\x02\"", {"{\"Command\":{\"SplitDir\":\"Down\"}}"}},
      {"\x02" "2", {"{\"Command\":{\"SelectTab\":11}}"}},
      {"\x02\x1b[A", {"{\"Command\":{\"FocusDir\":\"Up\"}}"}},
      {"x\x1b[<0;10;5My", {"{\"Input\":[120,121]}"}},
      {"\x1b", {"{\"Input\":[27]}"}},
      {"\x1b[200~hi\x02" "c\x1b[201~", {"{\"Input\":[27,91,50,48,48,126,104,105,2,99,27,91,50,48,49,126]}"}},
      {"\x02" "1234567", {"{\"Input\":[55]}"}},
      {"\x1b[<3;10;5M", {"{\"Input\":[27,91,60,51,59,49,48,59,53,77]}"}},
  };
  for (const auto& st : steps) {
    const size_t base = s.count();
    s.h->keys(st.keys);
    ASSERT_TRUE(s.wait(base, st.want.size())) << st.keys.substr(1) << "\n" << s.h->screen();
    EXPECT_EQ(s.after(base), st.want) << st.keys.substr(1);
  }
  EXPECT_TRUE(s.h->wait_for_screen("no tab 123456 (2 open)")) << s.h->screen();
  // A refused tab and an unbound chord send nothing: the next key is the next message.
  const size_t base = s.count();
  s.h->keys("\x02" "3");
  EXPECT_TRUE(s.h->wait_for_screen("no tab 3 (2 open)")) << s.h->screen();
  s.h->keys("\x02Q");
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Input\":[122]}"});
  EXPECT_TRUE(s.h->saw("\x07"));
  // The notice goes when its time is up.
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("no tab 3") == std::string::npos; }, 20s)) << s.h->screen();
  s.detach();
}

TEST(KeysEndToEnd, PrefixHintAndSplitMouseReports) {
  Session s;
  s.ready();
  s.h->keys("\x02");
  EXPECT_TRUE(s.h->wait_for_screen("esc cancel · w workspaces · i new agent · f find · ? all keys")) << s.h->screen();
  const size_t base = s.count();
  s.h->keys("c");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("esc cancel") == std::string::npos; })) << s.h->screen();
  // A report split over two reads is cut out whole: no escape reaches the pane.
  s.h->keys("\x1b[<0;1");
  std::this_thread::sleep_for(100ms);  // let the first half arrive as a read of its own
  s.h->keys("0;5M");
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 2));
  EXPECT_EQ(s.after(base), (std::vector<std::string>{"{\"Command\":\"NewTab\"}", "{\"Input\":[122]}"}));
  s.detach();
}

TEST(KeysEndToEnd, EscapeAfterThePrefixCancelsItAndTheNextWordArrivesWhole) {
  Session s;
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02");
  ASSERT_TRUE(s.h->wait_for_screen("esc cancel")) << s.h->screen();
  s.h->keys("\x1b");
  // The held escape leaves on the chord timer, taking the hint with it.
  ASSERT_TRUE(t::eventually([&] { return s.h->screen().find("esc cancel") == std::string::npos; }))
      << s.h->screen();
  s.h->keys("echo after\r");
  // The arrow after the prefix, written in two pieces, still moves the focus.
  s.h->keys("\x02\x1b[");
  s.h->keys("C");
  ASSERT_TRUE(s.wait(base, 2)) << s.h->screen();
  EXPECT_EQ(s.after(base), (std::vector<std::string>{"{\"Input\":[101,99,104,111,32,97,102,116,101,114,13]}",
                                                     "{\"Command\":{\"FocusDir\":\"Right\"}}"}));
  EXPECT_FALSE(s.h->saw("\x07")) << "a cancelled prefix is no unbound chord";
  s.detach();
}

// The screen's rows below the top one, where notices show.
std::vector<std::string> rows_below_top(const std::string& screen) {
  std::vector<std::string> rows;
  for (std::size_t start = 0; start <= screen.size();) {
    const std::size_t end = std::min(screen.find('\n', start), screen.size());
    rows.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

TEST(KeysEndToEnd, TheFullScreenSidelineCoversThePanesAndAResizeGivesThemBack) {
  Session s;
  s.ready();
  ASSERT_TRUE(s.h->wait_for_screen("? keys")) << s.h->screen();
  const std::vector<std::string> before = rows_below_top(s.h->screen());
  const size_t base = s.count();
  s.h->keys("\x02" "F");
  // The table is drawn over the whole screen; turning it on asks the server for nothing.
  ASSERT_TRUE(t::eventually([&] { return rows_below_top(s.h->screen()) != before; })) << s.h->screen();
  EXPECT_EQ(s.count(), base);
  s.h->keys("\x02" "F");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base)[0].rfind("{\"Resize\":", 0), 0u) << s.after(base)[0];
  EXPECT_TRUE(t::eventually([&] { return rows_below_top(s.h->screen()) == before; })) << s.h->screen();
  s.detach();
}

TEST(KeysEndToEnd, SplitsNeedAServerThatKnowsThem) {
  // An older server says so in its version file and in its layouts, or cannot say at all.
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> older = {{"95", 95},
                                                                                              {"x", std::nullopt}};
  for (const auto& [ver, wire] : older) {
    Session s({}, ver, wire);
    s.ready();
    const size_t base = s.count();
    s.h->keys("\x02%");
    EXPECT_TRUE(s.h->wait_for_screen("older than directional splits")) << s.h->screen();
    s.h->keys("z");
    ASSERT_TRUE(s.wait(base, 1));
    EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Input\":[122]}"}) << ver.value_or("-");
    s.detach();
  }
}

TEST(KeysEndToEnd, ResizeRepeatsInItsWindow) {
  Session s;
  s.ready();
  const size_t base = s.count();
  // The repeat comes in the same read, so a slow machine cannot push it past the window.
  s.h->keys("\x02HH");
  ASSERT_TRUE(s.wait(base, 2));
  std::this_thread::sleep_for(600ms);  // past the window: the next H is typed
  s.h->keys("H");
  ASSERT_TRUE(s.wait(base, 3));
  const std::string left = "{\"Command\":{\"ResizeDir\":\"Left\"}}";
  const auto got = s.after(base);
  EXPECT_EQ(got[0], left);
  EXPECT_EQ(got[1], left);
  EXPECT_EQ(got[2], "{\"Input\":[72]}");
  s.detach();
}

TEST(KeysEndToEnd, KeyMapFromTheConfiguration) {
  t::write_file(t::tree() / "h" / ".jiv" / "config.toml", "[mux]\nprefix = \"ctrl+a\"\n[mux.keys]\nnew-tab = \"t\"\n");
  Session s;
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x01t");
  ASSERT_TRUE(s.wait(base, 1));
  s.h->keys("\x01" "c");
  s.h->keys("\x02" "c");
  ASSERT_TRUE(s.wait(base, 2));
  EXPECT_EQ(s.after(base), (std::vector<std::string>{"{\"Command\":\"NewTab\"}", "{\"Input\":[2,99]}"}));
  s.detach("\x01");
}

TEST(KeysEndToEnd, BadBindingsKeepTheDefaultsWithOneNotice) {
  t::write_file(t::tree() / "h" / ".jiv" / "config.toml", "[mux.keys]\nfocus-left = \"j\"\nno-such = \"x\"\n");
  Session s;
  // The unknown action is refused as it is read, the clash when the map settles.
  EXPECT_TRUE(s.h->wait_for_screen("config.mux.keys.no-such: no such action (see `prefix+?` for the list) (+1 more)"))
      << s.h->screen();
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02h");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Command\":{\"FocusDir\":\"Left\"}}"});
  s.detach();
}

TEST(KeysEndToEnd, StatusToggleResizesAndWritesInOrder) {
  Session s(TermHarness::Env{{"FAKE_SLEEP", "1"}});
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02s");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base)[0], "{\"Resize\":{\"rows\":39,\"cols\":92}}");
  s.h->keys("\x02s");
  ASSERT_TRUE(s.wait(base, 2));
  ASSERT_TRUE(t::eventually([] { return config_calls().size() == 2; }));
  const auto calls = config_calls();
  EXPECT_NE(calls[0].find("\"mux.status_row\",\"false\",\"--local\"]"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("\"mux.status_row\",\"true\",\"--local\"]"), std::string::npos) << calls[1];
  s.detach();
}

TEST(KeysEndToEnd, AHungWriteLeavesTheScreenLiveAndIsKilled) {
  Session s(TermHarness::Env{{"FAKE_SLEEP", "5"}, {"JIV_CONFIG", (t::tree() / "pinned.toml").string()}});
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02s");
  ASSERT_TRUE(s.wait(base, 1));
  ASSERT_TRUE(t::eventually([] { return config_calls().size() == 1; }));
  const std::string call = config_calls()[0];
  EXPECT_NE(call.find("\"mux.status_row\",\"false\"]"), std::string::npos) << "no --local with a pinned file: " << call;
  const int pid = std::atoi(call.c_str() + call.find("\"pid\":") + 6);
  // Typed while the write still runs, the next chord goes out at once.
  s.h->keys("\x02" "c");
  ASSERT_TRUE(s.wait(base, 2));
  EXPECT_EQ(s.after(base)[1], "{\"Command\":\"NewTab\"}");
  EXPECT_EQ(::kill(pid, 0), 0) << "the write was still running";
  EXPECT_TRUE(s.h->wait_for_screen("status row holds for this session only: settings could not be saved")) << s.h->screen();
  EXPECT_TRUE(t::eventually([pid] { return ::kill(pid, 0) != 0; })) << "killed and reaped, no zombie";
  s.detach();
}


// The Messages board fills the screen below the top row and owns the keys until "q" closes it.
TEST(KeysEndToEnd, TheMessagesBoardShowsItsColumnsAndClosesOnQ) {
  Session s;
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02" "M");
  ASSERT_TRUE(s.h->wait_for_screen("h/l columns")) << s.h->screen();
  ASSERT_TRUE(s.h->wait_for_screen("Agents \u00b7 last")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("(select an agent")) << s.h->screen();
  s.h->keys("jq");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("h/l columns") == std::string::npos; }, 20s))
      << s.h->screen();
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Input\":[122]}"});
  s.detach();
}

// The overlays own the reads while open: nothing typed into them reaches the pane.
TEST(KeysEndToEnd, AnOpenOverlayOwnsTheReadsUntilItCloses) {
  Session s;
  s.ready();
  const size_t base = s.count();
  s.h->keys("\x02" "a");
  ASSERT_TRUE(s.h->wait_for_screen("needs me")) << s.h->screen();
  // Nothing is listed: a list key closes the overlay and reaches no pane.
  s.h->keys("1");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("needs me") == std::string::npos; }, 20s))
      << s.h->screen();
  s.h->keys("\x02" "a");
  ASSERT_TRUE(s.h->wait_for_screen("needs me")) << s.h->screen();
  // A lone Esc is held by the overlay's fold until the escape wait ends, then closes it.
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("needs me") == std::string::npos; }, 20s))
      << s.h->screen();
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Input\":[122]}"});
  s.detach();
}

// The feed column fetches its first page through the jiv program and lists it; its keys need its focus.
TEST(KeysEndToEnd, TheFeedColumnShowsTheFetchedPage) {
  Session s(TermHarness::Env{
      {"FAKE_JIV_GARBAGE",
       R"([{"ts": "2027-01-01T12:34:00Z", "kind": "node_created", "title": "feed e2e row", "cursor": "c1"}])"}});
  s.ready();
  s.h->keys("\x02" "e");
  ASSERT_TRUE(s.h->wait_for_screen("activity feed")) << s.h->screen();
  ASSERT_TRUE(s.h->wait_for_screen("feed e2e row")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("1 events")) << s.h->screen();
  const auto calls = client::testing::stand_in_calls("\"agents\",\"feed\"");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("[\"agents\",\"feed\",\"--json\",\"--limit\",\"200\"]"), std::string::npos) << calls[0];
  // Unfocused, typed keys still reach the pane.
  const size_t base = s.count();
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 1));
  EXPECT_EQ(s.after(base), std::vector<std::string>{"{\"Input\":[122]}"});
  s.detach();
}

// Focused, the feed takes the keys: Enter opens the event's provenance, "q" closes it, "e" the column.
TEST(KeysEndToEnd, TheFocusedFeedOpensAnEventsProvenance) {
  Session s(TermHarness::Env{
      {"FAKE_JIV_GARBAGE",
       R"([{"ts": "2027-01-01T12:34:00Z", "kind": "node_created", "node": "n-41", "title": "feed e2e row", "cursor": "c1"}])"}});
  s.ready();
  s.h->keys("\x02" "E");
  ASSERT_TRUE(s.h->wait_for_screen("FEED FOCUSED")) << s.h->screen();
  ASSERT_TRUE(s.h->wait_for_screen("feed e2e row")) << s.h->screen();
  const size_t base = s.count();
  s.h->keys("\r");
  ASSERT_TRUE(s.h->wait_for_screen("event provenance")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("b blueprint")) << s.h->screen();
  s.h->keys("q");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("event provenance") == std::string::npos; }, 20s))
      << s.h->screen();
  s.h->keys("e");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("feed e2e row") == std::string::npos; }, 20s))
      << s.h->screen();
  s.h->keys("z");
  ASSERT_TRUE(s.wait(base, 2));
  const auto sent = s.after(base);
  EXPECT_EQ(sent.back(), "{\"Input\":[122]}") << "the closed feed gives the keys back";
  s.detach();
}

// A press on a feed event opens its provenance and gives the feed the keyboard:
// the newest event is already the selected one when the page lands. A press
// outside the popup closes it.
TEST(KeysEndToEnd, PressesOnTheFeedOpenAnEventsProvenance) {
  Session s(TermHarness::Env{
      {"FAKE_JIV_GARBAGE",
       R"([{"ts": "2027-01-01T12:34:00Z", "kind": "node_created", "node": "n-41", "title": "feed e2e row", "cursor": "c1"}])"}});
  s.ready();
  s.h->keys("\x02" "e");
  ASSERT_TRUE(s.h->wait_for_screen("feed e2e row")) << s.h->screen();
  // The screen's text, one line per row: where the event is painted.
  const std::string screen = s.h->screen();
  std::size_t row = 0, at = 0;
  for (std::size_t start = 0; start < screen.size(); ++row) {
    const std::size_t end = std::min(screen.find('\n', start), screen.size());
    const std::string line = screen.substr(start, end - start);
    if (const auto found = line.find("feed e2e row"); found != std::string::npos) {
      // Columns count characters: the line may hold box-drawing characters before it.
      std::size_t col = 0;
      for (std::size_t i = 0; i < found; ++i) col += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      at = col;
      break;
    }
    start = end + 1;
  }
  ASSERT_GT(at, 0u) << screen;
  // What follows is the press's doing, not a screen painted before it.
  ASSERT_EQ(screen.find("event provenance"), std::string::npos) << screen;
  ASSERT_EQ(screen.find("FEED FOCUSED"), std::string::npos) << screen;
  const std::string press = "\x1b[<0;" + std::to_string(at + 1) + ";" + std::to_string(row + 1) + "M";
  const std::string release = "\x1b[<0;" + std::to_string(at + 1) + ";" + std::to_string(row + 1) + "m";
  s.h->keys(press + release);
  ASSERT_TRUE(s.h->wait_for_screen("event provenance")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("FEED FOCUSED")) << s.h->screen();
  // On the pane, above the centred popup: outside its block.
  s.h->keys("\x1b[<0;30;5M\x1b[<0;30;5m");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("event provenance") == std::string::npos; }, 20s))
      << s.h->screen();
  s.detach();
}


// The needs overlay lists the question the needs listing holds; Enter opens its
// page, Esc closes the page and leaves the overlay, "q" closes that.
TEST(KeysEndToEnd, TheNeedsOverlaysEnterOpensAListedQuestionsPage) {
  t::write_file(t::tree() / "fake" / "answers" / "needs-items.out",
                R"({"items": [{"id": "q-1", "kind": "question", "title": "which road north", "state": "open",)"
                R"( "options": [{"n": 1, "text": "the coast"}, {"n": 2, "text": "the pass"}]}]})");
  Session s(TermHarness::Env{{"JIV_AGENTS_BIN", t::fake_bin("jiv-agents").string()}});
  s.ready();
  s.h->keys("\x02" "a");
  ASSERT_TRUE(s.h->wait_for_screen("which road north")) << s.h->screen();
  ASSERT_TRUE(s.h->wait_for_screen("needs me")) << s.h->screen();
  s.h->keys("\r");
  ASSERT_TRUE(s.h->wait_for_screen("a agents decide")) << s.h->screen();
  EXPECT_EQ(s.h->screen().find("needs me"), std::string::npos) << "the page covers the overlay";
  // An arrow is a key of the page, not an Esc that closes it.
  s.h->keys("\x1b[B");
  s.h->keys("X");
  ASSERT_TRUE(s.h->wait_for_screen("press X again to archive 1 open questions")) << s.h->screen();
  s.h->keys("\x1b");
  EXPECT_TRUE(s.h->wait_for_screen("needs me")) << s.h->screen();
  EXPECT_EQ(s.h->screen().find("a agents decide"), std::string::npos) << s.h->screen();
  s.h->keys("q");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("needs me") == std::string::npos; }, 20s))
      << s.h->screen();
  s.detach();
}

}  // namespace
}  // namespace jiv::keys
