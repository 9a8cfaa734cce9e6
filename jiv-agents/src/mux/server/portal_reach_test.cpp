/*
 * Checks the seat rules on hand-built rows and tables, without a Core. The cases go from choosing
 * a seat and matching a row to the viewer's command line, and end with the texts a restore or a
 * terminal title gives. Refusals are covered next to the accepted forms, since callers rely on
 * both.
 */
#include "mux/server/portal_reach.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace jiv::mux_server::portal_reach {
namespace {

// Without a mux binding and with the default liveness the row is free; the tests set those fields
// themselves when they need a row that must not answer.
agents_view::RegistryAgent row(std::string name, std::optional<std::string> attach = std::nullopt,
                               std::optional<std::string> harness = std::nullopt) {
  agents_view::RegistryAgent r;
  r.name = std::move(name);
  r.attach_id = std::move(attach);
  r.harness = std::move(harness);
  return r;
}

TEST(PortalSeats, TheFreeSeatIsTheLowestNeitherSeatedNorOpening) {
  SeatTable t;
  EXPECT_EQ(next_free_portal(t), 0);
  t.portals[0] = {};
  // Seat 0 is seated and seat 1 only opening, so both ways of being taken are skipped before 2 is
  // found.
  t.seats_opening.insert(1);
  EXPECT_EQ(next_free_portal(t), 2);
  // Covers 0 to 254, which leaves the last index as the only free one.
  for (unsigned s = 0; s < 255; ++s) t.portals[static_cast<uint8_t>(s)] = {};
  EXPECT_EQ(next_free_portal(t), 255) << "256 seats, not 255";
  t.seats_opening.insert(255);
  EXPECT_EQ(next_free_portal(t), std::nullopt);
}

TEST(PortalSeats, ARowAnswersByExactNameOrAttachIdOnlyWhileFree) {
  auto in_pane = row("w", "0a1b2c3d");
  in_pane.mux = agents_view::MuxBinding{"dev", 4};
  auto dead = row("w");
  dead.liveness = agents_view::Liveness::Dead;
  // Three rows are named "w", but the one in a pane and the dead one are not free, so that key has
  // a single answer.
  const std::vector<agents_view::RegistryAgent> rows{row("w", "0a1b2c3d"), row("W"), in_pane, dead, row("x", "ffff0000")};
  struct Case {
    std::string key;
    size_t want;
  };
  // The match is exact: "W" finds only its own row, the beginning "0a1b" of an id finds nothing,
  // and neither does an empty key.
  for (const Case& c : {Case{"w", 1}, Case{"0a1b2c3d", 1}, Case{"W", 1}, Case{"ffff0000", 1}, Case{"0a1b", 0},
                        Case{"", 0}})
    EXPECT_EQ(rows_answering(rows, c.key).size(), c.want) << c.key;
}

TEST(PortalSeats, TheKindAndViewerFollowTheRow) {
  struct Case {
    agents_view::RegistryAgent r;
    ReachKind kind;
    std::optional<std::string> first_word;  // none: refused
  };
  // The kind depends only on an attach id being present, so the malformed ids still count as Drive
  // and are refused later, by viewer_argv. "0a1b2c3" is one digit short of the required eight.
  const std::vector<Case> cases{
      {row("a", "0a1b2c3d", "claude"), ReachKind::Drive, "claude"},
      {row("b", "-rm -rf", "claude"), ReachKind::Drive, std::nullopt},
      {row("c", "0a1b2c3", "claude"), ReachKind::Drive, std::nullopt},
      {row("d", std::nullopt, "codex"), ReachKind::Follow, "jiv"},
      {row("e", std::nullopt, "claude"), ReachKind::Follow, "jiv"},
      {row("f", std::nullopt, "shell"), ReachKind::Locate, "sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reach_kind(c.r), c.kind) << c.r.name;
    auto argv = viewer_argv(c.r);
    if (!c.first_word) {
      EXPECT_FALSE(argv) << c.r.name;
      // A refused command line has no first word to compare.
      continue;
    }
    ASSERT_TRUE(argv) << c.r.name << ": " << argv.error();
    EXPECT_EQ(argv->front(), *c.first_word) << c.r.name;
  }
}

// A Claude session of an isolated account is attached in that account's
// directory; another harness's attach is never wrapped.
TEST(PortalSeats, AClaudeViewerAttachesInItsAccountsDirectory) {
  auto claude = row("c", "0a1b2c3d", "claude");
  claude.account = "work";
  auto wrapped = viewer_argv(claude, std::string("/accounts/work"));
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(*wrapped, (std::vector<std::string>{"env", "CLAUDE_CONFIG_DIR=/accounts/work", "JIV_ACCOUNT=work",
                                                "claude", "attach", "0a1b2c3d"}));
  // The account is still set here; without a directory the command is left unwrapped.
  auto plain = viewer_argv(claude);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"claude", "attach", "0a1b2c3d"}));
  auto codex = row("x", "0a1b2c3d", "codex");
  auto other = viewer_argv(codex, std::string("/accounts/work"));
  ASSERT_TRUE(other);
  // The directory is offered to a codex row too, and must not show up in its command.
  EXPECT_EQ(std::find(other->begin(), other->end(), "CLAUDE_CONFIG_DIR=/accounts/work"), other->end());
}

TEST(PortalSeats, ASeatKeyMatchesTheRequestOrEitherNameOfTheRow) {
  const auto r = row("w", "0a1b2c3d");
  // The request equals the seat's key, which is enough even though the row has no such name or id.
  EXPECT_TRUE(row_matches_portal_key(r, "k", "k"));
  EXPECT_TRUE(row_matches_portal_key(r, "w", "0a1b2c3d"));
  // The seat may hold the name although the row has an attach id; either one counts as a match.
  EXPECT_TRUE(row_matches_portal_key(r, "0a1b2c3d", "w"));
  EXPECT_FALSE(row_matches_portal_key(r, "w", "v"));
  EXPECT_EQ(portal_key(r), "0a1b2c3d");
  EXPECT_EQ(portal_key(row("v")), "v");
}

TEST(PortalSeats, ALandingJoinsItsNoticesInOrder) {
  EXPECT_EQ(join_landing({}), std::nullopt);
  EXPECT_EQ(join_landing({"a"}), "a");
  EXPECT_EQ(join_landing({"a", "b", "c"}), "a; b; c");
}

}  // namespace
}  // namespace jiv::mux_server::portal_reach

namespace jiv::mux_server::portal_reach {
namespace {

// The restore answer carries the row as the wire writes it: a seat that vanished
// before the answer leaves its pane and tab out rather than writing zeros.
TEST(PortalSeats, ARestoreRowOfAFilledSeatIsResumedAndKeepsItsSeat) {
  struct Case {
    const char* name;
    proto::RestoreRow row;
    std::string want;
  };
  // The expected text fixes the order of the fields and shows that absent ones are left out, while
  // seat 0 and squad 0 are real values and are written.
  const Case cases[] = {
      {"landed", portal_restore_row("0a1b2c3d", 0, 2, 7, 41, "locate only: it runs elsewhere", std::nullopt),
       R"({"member":"0a1b2c3d","squad":2,"outcome":"resumed","portal":0,"pane":41,"tab":7,)"
       R"("notice":"locate only: it runs elsewhere"})"},
      {"seat vanished", portal_restore_row("w", 255, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       R"({"member":"w","squad":1,"outcome":"resumed","portal":255})"},
      {"with a reason", portal_restore_row("w", 3, 0, 1, 2, std::nullopt, "r"),
       R"({"member":"w","squad":0,"outcome":"resumed","portal":3,"pane":2,"tab":1,"reason":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is not among the builder's parameters, so it must stay unset.
    EXPECT_EQ(c.row.harness, std::nullopt);
    std::string text;
    proto::records::write(text, c.row);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace jiv::mux_server::portal_reach

namespace jiv::mux_server::portal_reach {
namespace {

TEST(PortalSeats, AFollowedNameIsTheTitleWithoutItsStatusGlyph) {
  // For "· ·" the first word is dropped as a glyph, but the remaining "·" has no letter or digit
  // either, so there is no name. A digit alone is enough, as "✳ 7" shows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"ada", "ada"},
      {"  ✳ ada  ", "ada"},
      {"⠋ Working on x", "Working on x"},
      {"ada lovelace", "ada lovelace"},
      {"日本 語", "日本 語"},  // letters of any script keep their word
      {"✳", std::nullopt},
      {"· ·", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"✳ 7", "7"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(followed_name(title), want) << title;
}

}  // namespace
}  // namespace jiv::mux_server::portal_reach
