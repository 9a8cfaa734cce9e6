/*
 * Checks the list views by calling the renderers on small hand-built JSON rows and comparing exact
 * text, without a daemon or child process. The table cases pin column widths, fallbacks and the
 * probe warning, and the JSON cases parse the output back before looking at it. The last test runs
 * both views on text with control characters, since the table must escape them and the document
 * must keep them.
 */
#include "client/rpc/client_render.h"

#include <gtest/gtest.h>

namespace jiv::client_render {
namespace {

TEST(ClientRender, TruncateCountsCharacters) {
  std::string s41(41, 'a');
  EXPECT_EQ(truncate_cell(s41, 40), std::string(39, 'a') + "\u2026");
  EXPECT_EQ(truncate_cell(std::string(40, 'a'), 40), std::string(40, 'a'));
  // Each character here is two bytes long, so a cut by bytes would fail: one whole character stays
  // and the ellipsis fills the second place.
  EXPECT_EQ(truncate_cell("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
  EXPECT_EQ(truncate_cell("abc", 1), "a");
  EXPECT_EQ(truncate_cell("abc", 0), "");
}

TEST(ClientRender, Ages) {
  // The values sit on both sides of the unit limits: 59 is still seconds and 60 is the first
  // minute. The negative one is clamped to zero.
  for (auto [secs, text] : std::vector<std::pair<int64_t, std::string>>{
           {59, "59s"}, {60, "1m"}, {3599, "59m"}, {86399, "23h"}, {86400, "1d"}, {-5, "0s"}}) {
    EXPECT_EQ(format_age_secs(secs), text);
  }
  // Neither stamp below yields a time, so the result does not depend on the clock.
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(render_checked(std::nullopt, now), "never");
  EXPECT_EQ(render_checked(std::string("soon"), now), "?");
}

TEST(ClientRender, TablePadsByTheWidestCell) {
  Json agents = Json::array({Json{{"name", "abc"}, {"harness", "claude"}, {"status", "busy"}},
                             Json{{"name", "abcdefghi"}, {"harness", "codex"}}});
  std::string t = render_list_table(agents, {}, std::nullopt, std::nullopt, nullptr);
  auto first_nl = t.find('\n');
  std::string header = t.substr(0, first_nl);
  // "abcdefghi" makes the NAME column 9 wide, so "NAME" is followed by 5 spaces of padding and 1
  // separator.
  EXPECT_EQ(header.rfind("ROW NAME      SESSION", 0), 0u) << header;
  // Neither row has a session id: the claude row shows "unknown" and the codex row "-".
  EXPECT_NE(t.find("1   abc       unknown"), std::string::npos) << t;
  EXPECT_NE(t.find("2   abcdefghi -"), std::string::npos) << t;
  // The header comes first, so the first newline is never at position 0 and nl - 1 stays in range.
  for (size_t pos = 0, nl; (nl = t.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_NE(t[nl - 1], ' ') << "trailing space";
}

TEST(ClientRender, TruthProbeWarning) {
  std::string warn = render_list_table(Json::array(), {}, 5u, 0u, nullptr);
  EXPECT_EQ(warn.rfind("truth probe failed: 0 of 5 rows answered; every STATUS below is unmeasured, not healthy\n", 0),
            0u);
  // Zero rows asked is no failure, and in the next case a single answer is enough to drop the
  // warning.
  EXPECT_EQ(render_list_table(Json::array(), {}, 0u, 0u, nullptr).rfind("ROW", 0), 0u);
  EXPECT_EQ(render_list_table(Json::array(), {}, 5u, 1u, nullptr).rfind("ROW", 0), 0u);
}

TEST(ClientRender, DiscoveredBlock) {
  // The numeric cwd and the missing project must both come out as "-". The blank line before the
  // block is the table's own final newline followed by the block's leading one.
  std::vector<Json> found = {Json{{"address", "ad"}, {"handle", "h"}, {"status", "busy"}, {"cwd", 3}}};
  std::string t = render_list_table(Json::array(), found, std::nullopt, std::nullopt, nullptr);
  EXPECT_NE(t.find("\n\nDISCOVERED LIVE SESSIONS (1, host-local)\nADDRESS LABEL STATUS PROJECT CWD\nad      h     busy "
                   "  -       -\n"),
            std::string::npos)
      << t;
}

TEST(ClientRender, JsonDocument) {
  // Null agents count as 0, an absent asked count becomes null, and absent codex_loaded leaves no
  // key.
  auto doc =
      json_text::parse(render_list_json(nullptr, Json::object(), nullptr, {}, std::nullopt, 2u, std::nullopt, nullptr));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["count"], 0);
  EXPECT_TRUE((*doc)["truth_probe_asked"].is_null());
  EXPECT_EQ((*doc)["truth_probe_answered"], 2);
  EXPECT_EQ((*doc)["schema_version"], 7);
  EXPECT_FALSE(doc->contains("codex_loaded"));
}

// A row name that sets the window title and clears the screen, a session id with
// a C1 CSI and a message with a line break: the table shows each as escapes, and
// is exactly the table of rows that held the escaped text itself, so the layout
// is unchanged. The JSON document still carries the stored text.
TEST(ClientRender, StoredControlCharactersAreShownNotSent) {
  auto agents = [](const std::string& name, const std::string& sid, const std::string& msg, const std::string& cwd) {
    return Json::array({Json{{"name", name},
                             {"harness", "codex"},
                             {"harness_session_id", sid},
                             {"last_message", msg},
                             {"status", "live"}},
                        Json{{"name", "plain"}, {"harness", "codex"}, {"cwd", cwd}}});
  };
  auto retired = [](const std::string& name) {
    return Json::array({Json{{"name", name}, {"reaped_at", "t"}, {"resume", "jiv resume " + name}}});
  };
  auto discovered = [](const std::string& cwd) {
    return std::vector<Json>{Json{{"address", "ad"}, {"handle", "h"}, {"status", "busy"}, {"cwd", cwd}}};
  };
  // The session id literal is split because a hex escape in C++ takes every hex digit that
  // follows, so "\x9b6n" would swallow the 6.
  std::string t = render_list_table(agents("x\x1b]0;owned\x07\x1b[2J",
                                           "s\xc2\x9b"
                                           "6n",
                                           "line one\nline two", "/w\r"),
                                    discovered("/d\x1b[8m"), std::nullopt, std::nullopt, retired("r\x1b[H"));
  std::string shown =
      render_list_table(agents("x\\x1b]0;owned\\x07\\x1b[2J", "s\\x9b6n", "line one\\nline two", "/w\\r"),
                        discovered("/d\\x1b[8m"), std::nullopt, std::nullopt, retired("r\\x1b[H"));
  EXPECT_EQ(t, shown);
  // The cast matters where char is signed: bytes of multi-byte characters would otherwise be
  // negative and look like controls.
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || u == '\n') << "raw control " << static_cast<int>(u);
  }
  // The C1 control is stored as two bytes above 0x20, which the loop lets through, so it needs a
  // check of its own.
  EXPECT_EQ(t.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(t.find("x\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << t;

  std::string j = render_list_json(agents("x\x1b]0;t\x07", "s", "m", "/w"), Json::object(), nullptr, {}, std::nullopt,
                                   std::nullopt, std::nullopt, nullptr);
  auto doc = json_text::parse(j);
  ASSERT_TRUE(doc);
  // Parsing undoes the JSON escaping, so equality here shows that the stored bytes survived the
  // round trip.
  EXPECT_EQ((*doc)["agents"][0]["name"], "x\x1b]0;t\x07");
}

}  // namespace
}  // namespace jiv::client_render
