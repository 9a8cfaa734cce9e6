#include "mail/inject/transports.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/header/mail_header.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

}  // namespace

TEST(WireText, OneLineMarkerAndErase) {
  struct Case {
    std::string body, wire, marker;
    std::size_t dels;
  } cases[] = {
      {"first\r\nsecond\tpart\n", "first\nsecond part", "first", 19},
      {"\nstarts with a break", "\nstarts with a break", "", 22},
      {"a\rb\x01\x7f", "a\nb", "a", 5},
      {"éà!", "éà!", "éà!", 5},
      {"\xc2\x85x", "x", "x", 3},  // a C1 control goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.body), c.wire) << c.body;
    EXPECT_EQ(typed_marker(c.body), c.marker) << c.body;
    EXPECT_EQ(erase_bytes(c.body), std::string(c.dels, '\x7f')) << c.body;
  }
}

TEST(EnterDelay, ComesFromTheContract) {
  EXPECT_EQ(default_enter_delay_ms(Lane::Claude), 800u);
  EXPECT_EQ(default_enter_delay_ms(Lane::Codex), 800u);
  EXPECT_EQ(default_enter_delay_ms(Lane::OpenCode), 0u);
  EXPECT_EQ(enter_delay_for_harness("agy"), 800u);
  EXPECT_EQ(enter_delay_for_harness("grok"), 0u);
  EXPECT_EQ(enter_delay_for_harness("pane"), 800u);  // no row: Claude's
}

TEST(LandingLoop, PressesEnterHalfwayThenErasesOrLeavesTheText) {
  struct Case {
    std::string what;
    std::uint32_t attempts;
    int lands_on;  ///< the poll that lands (0: never)
    bool typing, can_prove;
    std::optional<std::string> want;
    std::string written;
    int polls;
  } cases[] = {
      {"lands at once", 4, 1, false, true, std::nullopt, "", 1},
      {"lands after the second Enter", 4, 3, false, true, std::nullopt, "\r", 3},
      {"never lands", 4, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 4},
      {"operator typing", 4, 0, true, true, "left-in-composer", "\r", 4},
      {"no proof possible", 4, 0, false, false, "not-confirmed", "\r", 4},
      {"one attempt", 1, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 1},
      {"no attempts", 0, 0, false, true, "not-confirmed", "\r\x7f\x7f\x7f\x7f\x7f", 1},
  };
  for (const auto& c : cases) {
    int polls = 0;
    std::string written;
    LandingIo io;
    io.land = [&] { return ++polls == c.lands_on; };
    io.write = [&](std::string_view b) { written += b; };
    io.sleep = [](std::chrono::milliseconds) {};
    io.operator_typing = [&](std::int64_t) { return c.typing; };
    io.can_prove = c.can_prove;
    EXPECT_EQ(landing_loop(c.attempts, 1ms, "abc", 0, io), c.want) << c.what;
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(polls, c.polls) << c.what;
  }
}

TEST(ConfirmContentAfter, DecodesEachLineAndStartsAtTheOffset) {
  const fs::path path = t::tree() / "t.jsonl";
  const std::string old_line = R"({"message":{"content":"old · text"}})";
  t::write_file(path, old_line + "\n" + R"({"message":{"content":"caf\u00e9 \u00b7 \"quoted\""}})" + "\n" +
                          "not json but say \\\"raw\\\"\n");
  struct Case {
    std::string marker;
    std::uint64_t offset;
    bool found;
  } cases[] = {
      {"café · \"quoted\"", 0, true},
      {"old · text", 0, true},
      {"old · text", old_line.size() + 1, false},
      {"say \"raw\"", 0, true},
      {"", 0, false},
      {"absent", 0, false},
  };
  for (const auto& c : cases) {
    auto hit = confirm_content_after(path, c.marker, c.offset);
    ASSERT_TRUE(hit) << c.marker;
    EXPECT_EQ(*hit, c.found) << c.marker;
  }
  EXPECT_FALSE(confirm_content_after(t::tree() / "missing", "x", 0));
}

TEST(ResolveConfirm, EachHarnessHasItsSource) {
  auto word = [](const ConfirmOrWord& c) { return std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : ""; };
  const fs::path grok = t::tree() / "grok";
  EXPECT_EQ(word(resolve_confirm("pane", "s", "/w", nullptr, grok)), "no-confirm-source");
  EXPECT_EQ(word(resolve_confirm("gemini", "s", "/w", nullptr, grok)), "no-confirm-source");
  EXPECT_EQ(word(resolve_confirm("pi", "s", "/w", nullptr, grok)), "session-store-unreadable");
  EXPECT_TRUE(std::holds_alternative<Unconfirmable>(std::get<LaneConfirm>(resolve_confirm("agy", "s", "/w", nullptr, grok))));
  t::write_file(grok / "p" / "s1" / "chat_history.jsonl", "{}\n");
  auto found = resolve_confirm("grok", "s1", "/w", nullptr, grok);
  ASSERT_TRUE(std::holds_alternative<LaneConfirm>(found));
  const auto& source = std::get<TranscriptSource>(std::get<LaneConfirm>(found));
  EXPECT_EQ(source.offset, 3u);
}

TEST(RawInjectAudit, OnlyBareBodiesAreJournaled) {
  const auto events = paths::AgentsHome::from_env().events_jsonl();
  const std::string long_body = "$ " + std::string(300, 'x') + std::string(300, 'e');
  emit_raw_inject_audit_with_origin(events, std::nullopt, "s", long_body, Lane::Pane, false, std::nullopt, false);
  emit_raw_inject_audit_with_origin(events, "alice", "s", " /compact now", Lane::Keeper, true, "operator", true);
  emit_raw_inject_audit_with_origin(events, "alice", "s", "/compact now", Lane::Claude, true, std::nullopt, false);
  emit_raw_inject_audit_with_origin(
      events, "alice", "s", mail_header::render_header(false, "alice", "jvmail-00000000000a", std::nullopt) + "\nhi",
      Lane::Claude, true, std::nullopt, false);
  std::vector<nlohmann::ordered_json> rows;
  std::istringstream in(event_store::journal_text(events, {"agent_raw_inject"}));
  for (std::string line; std::getline(in, line);)
    if (auto v = nlohmann::ordered_json::parse(line, nullptr, false); v.is_object()) rows.push_back(v["data"]);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["payload"].get<std::string>().size(), 512u);
  EXPECT_EQ(rows[0]["harness"], "pane");
  EXPECT_EQ(rows[0]["lane"], "mux-pane");
  EXPECT_TRUE(rows[0]["verb"].is_null());
  EXPECT_FALSE(rows[0].contains("sender"));
  EXPECT_EQ(rows[1].dump(),
            R"({"target_session":"s","payload":" /compact now","harness":"keeper-hosted","lane":"keeper-pty","confirmed":true,"verb":null,"self_send":true,"sender":"alice","origin":"operator"})");
  EXPECT_EQ(rows[2]["verb"], "/compact");
}

}  // namespace jiv::mail_inject
