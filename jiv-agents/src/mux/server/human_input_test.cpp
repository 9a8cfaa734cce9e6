/*
 * Checks the input classifiers with tables of byte strings, and the touch limiter and row builder
 * with fixed times, so no test sleeps or reads a clock. A failing table case prints its label.
 */
#include "mux/server/human_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::mux_server::human_input {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HumanInput, KeystrokesAndTerminalReplies) {
  // The input is a std::string so that its length travels with it. The Alt+b literal is split in
  // two because a hex escape takes in every hex digit after it, and b is one.
  struct Case {
    const char* what;
    std::string input;
    bool human;
  } cases[] = {
      {"empty", "", false},
      {"a letter", "x", true},
      {"cursor position reply", "\x1b[12;40R", false},
      {"up arrow", "\x1b[A", true},
      {"SGR mouse press and release", "\x1b[<0;10;5M\x1b[<0;10;5m", false},
      {"X10 mouse report", std::string("\x1b[M") + "\x20\x21\x22", false},
      {"X10 report cut short", "\x1b[M\x20", false},
      {"focus in and out", "\x1b[I\x1b[O", false},
      {"colour reply", "\x1b]11;rgb:0000/0000/0000\x07", false},
      {"colour reply with ST", "\x1b]11;rgb:0000/0000/0000\x1b\\", false},
      {"colour reply then a letter", "\x1b]11;rgb:0000/0000/0000\x07x", true},
      {"keyboard protocol reply", "\x1b[?1u", false},
      {"key in the keyboard protocol", "\x1b[97u", true},
      {"device attributes", "\x1b[?62;c", false},
      {"lone ESC", "\x1b", true},
      {"Alt+b",
       "\x1b"
       "b",
       true},
      {"paste", "\x1b[200~hi\x1b[201~", true},
      {"a release without <", "\x1b[0;1m", true},
      {"cut before its final byte", "\x1b[12;4", false},
      {"bare CSI", "\x1b[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_human_keystroke(bytes(c.input)), c.human) << c.what;
}

// The paste cases differ only in the last byte: carriage returns between the markers are text, the
// one after the end marker submits.
TEST(HumanInput, Submits) {
  struct Case {
    const char* what;
    std::string input;
    bool submit;
  } cases[] = {
      {"ls and Enter", "ls\r", true},
      {"Enter alone", "\r", true},
      {"Alt+Enter", "\x1b\r", false},
      {"a pasted multi-line text", "\x1b[200~a\rb\r\x1b[201~", false},
      {"the same paste and an Enter", "\x1b[200~a\rb\r\x1b[201~\r", true},
      {"a start marker inside a paste stays in it", "\x1b[200~\x1b[200~a\r", false},
      {"newline is no Enter", "ls\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_submit(bytes(c.input)), c.submit) << c.what;
}

TEST(HumanInput, OneTouchPerPanePerFiveSeconds) {
  TouchMap touches;
  const Instant t0{};
  // One key a second for twelve seconds: touches at 0, 5 and 10.
  std::vector<int> due;
  // At second 5 the gap equals the spacing and the touch is due; the refused seconds 1 to 4 did
  // not move the stamp. The next is due at 10, and 11 is refused.
  for (int s = 0; s < 12; ++s)
    if (touch_coalesce(touches, 7, t0 + std::chrono::seconds(s))) due.push_back(s);
  EXPECT_EQ(due, (std::vector<int>{0, 5, 10}));
  EXPECT_TRUE(touch_coalesce(touches, 8, t0 + 11s)) << "each pane has its own limit";
  // Pane 7 was last stamped at 10 seconds, so 1 second lies before its stamp.
  EXPECT_FALSE(touch_coalesce(touches, 7, t0 + 1s)) << "a clock that went back saturates at zero";
}

TEST(HumanInput, RowsCarryTheWitnessAndNoText) {
  Witness w{"main", 4, "pane", "ok", std::string("s1"), std::string("codex"), std::nullopt};
  // The 123 milliseconds past the full second show up in submit_ms, while ts is cut to whole
  // seconds.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767139200123));
  const auto submit = row_at("operator_submit", w, at);
  // Comparing the dumped text also pins the key order and the null written for a missing jiv_id.
  EXPECT_EQ(submit.dump(),
            R"({"ts":"2025-12-31T00:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"main",)"
            R"("pane":4,"via":"pane","submit_ms":1767139200123,"resolution":"ok","harness_session":"s1",)"
            R"("harness":"codex","jiv_id":null}})");
  Witness shell{"main", 9, "shell", "unresolved", std::nullopt, std::nullopt, std::nullopt};
  // Five seconds before the epoch must clamp to 0 in both ts and typed_ms.
  const auto typed = row_at("operator_typing", shell, std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(typed["ts"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(typed["data"]["typed_ms"], 0) << "a clock before the epoch";
  EXPECT_FALSE(typed["data"].contains("submit_ms"));
  EXPECT_TRUE(typed["data"]["harness"].is_null());
}

}  // namespace
}  // namespace jiv::mux_server::human_input
