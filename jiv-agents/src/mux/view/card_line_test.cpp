/*
 * Checks the card texts against tables of inputs and exact expected strings. Each test builds a
 * bare agent row, sets the fields it depends on, and passes it to the functions that turn rows
 * into cells, lines, slugs and column spans. Times are plain numbers handed in as the current
 * second, and the tick is a fixed default value, so the results do not depend on a real clock. The
 * last test covers the state glyphs, their tally and the legend rows.
 */
#include "mux/view/card_line.h"

#include <gtest/gtest.h>

#include "mux/view/width.h"

namespace jiv::card_line {
namespace {

using proto::AgentRow;
using K = MetricCell::Kind;

// Fields not named here keep their defaults, so a test that sets nothing more sees a row with no
// model, node, counts or start time.
AgentRow agent(std::string name, std::optional<std::string> harness = std::nullopt) {
  AgentRow a;
  a.name = std::move(name);
  a.harness = std::move(harness);
  return a;
}

// The spin epoch is never set in this binary, so every shimmer is frame 0.
const lattice::Instant kTick{};

// A bracketed suffix goes first, then the "claude-" prefix and whatever follows the family word,
// so "claude-opus-4-5[1m]" ends as "opus". Inputs with nothing left, such as "claude-" and "[x]",
// give no label rather than an empty one. "claude" has no dash and stays whole.
TEST(CardLine, ModelLabels) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"claude-opus-4-5[1m]", "opus"}, {"claude-sonnet", "sonnet"}, {"claude-", std::nullopt},
      {"gpt-5", "gpt-5"},              {"[x]", std::nullopt},       {std::nullopt, std::nullopt},
      {"claude", "claude"},
  };
  for (const auto& c : cases) {
    AgentRow a = agent("a");
    a.model = c.model;
    EXPECT_EQ(model_label(a), c.label) << c.model.value_or("(none)");
  }
}

// The unit is chosen before rounding: 999960 is still counted in thousands, and 999.96 rounds to
// "1000k", not "1M". A tie goes up, so 1250000 is "1.3M", where plain one-decimal formatting of
// 1.25 would print 1.2. A zero decimal is dropped, as in "12k".
TEST(CardLine, TokensText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 tok"},           {999, "999 tok"},       {1000, "1k tok"},
      {1260, "1.3k tok"},     {12000, "12k tok"},     {999960, "1000k tok"},
      {1250000, "1.3M tok"},  {2500000000, "2.5B tok"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(tokens_text(n), want) << n;
}

TEST(CardLine, MetricCellsByHarness) {
  AgentRow codex = agent("c", "codex");
  codex.context_used_pct = 40;
  codex.session_tokens = 1260;
  auto cells = metric_cells(codex, false);
  EXPECT_EQ(cells[0].kind, K::Absent);  // no activity history, never loading
  EXPECT_EQ(cells[1].kind, K::Absent);  // codex shows no context even with a value
  EXPECT_EQ(cells[2].kind, K::Absent);
  EXPECT_EQ(cells[3], (MetricCell{K::Text, "1.3k tok"}));

  // Claude reports context and tokens, so while it runs their missing values count as loading. The
  // compaction count is already set and shows as text at once.
  AgentRow claude = agent("a", "claude");
  claude.compaction_count = 2;
  cells = metric_cells(claude, false);
  EXPECT_EQ(cells[1].kind, K::Loading);
  EXPECT_EQ(cells[2], (MetricCell{K::Text, "2c"}));
  EXPECT_EQ(cells[3].kind, K::Loading);
  claude.exited = true;  // an exited harness reports nothing more: absent, not loading
  cells = metric_cells(claude, false);
  EXPECT_EQ(cells[1].kind, K::Absent);
  EXPECT_EQ(cells[3].kind, K::Absent);

  // With this harness the missing activity is a literal dash, not an absent cell, so it still
  // takes a place on the line; a missing compaction count stays absent.
  AgentRow other = agent("o", "pi");
  other.context_used_pct = 7;
  cells = metric_cells(other, false);
  EXPECT_EQ(cells[0], (MetricCell{K::Text, "-"}));
  EXPECT_EQ(cells[1], (MetricCell{K::Text, "7%"}));
  EXPECT_EQ(cells[2].kind, K::Absent);

  // A row without a harness still shows a token count it happens to have.
  AgentRow bare = agent("b");
  bare.session_tokens = 5;
  cells = metric_cells(bare, false);
  EXPECT_EQ(cells[0].kind, K::Absent);
  EXPECT_EQ(cells[3], (MetricCell{K::Text, "5 tok"}));
}

TEST(CardLine, ActivitySparklineAndTones) {
  AgentRow a = agent("a", "claude");
  a.activity = std::vector<std::pair<uint8_t, uint8_t>>{{1}};
  EXPECT_FALSE(activity_cell(a, false));  // one bucket is no graph
  // Three buckets are filled up to eight characters, hence five floor characters in front. For the
  // middle bucket 8 * 8 = 64 is below the peak of 80, so it gets the second lowest block.
  a.activity = std::vector<std::pair<uint8_t, uint8_t>>{{0, 5}, {8, 3}, {80, 50}};
  auto t = activity_cell(a, false);
  ASSERT_TRUE(t);
  // Five fill characters, then: g 0 is the floor; 8g < b gives level 1; the largest is "█".
  EXPECT_EQ(t->text, "▁▁▁▁▁▁▂█");
  // Tones go by character, not by byte: the text is 24 bytes of UTF-8 but has eight tones. The
  // fill takes tone 0.
  EXPECT_EQ(t->tones, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));
  // Nine equal buckets are one more than the fill width, and as each equals the largest, the first
  // one draws as a full block. That block is three bytes long, which is why the check below takes
  // three bytes.
  a.activity = std::vector<std::pair<uint8_t, uint8_t>>(9, {4, 4});
  t = activity_cell(a, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(chrome::str_cols(t->text), 9u);  // no fill from 8 buckets on
  EXPECT_EQ(t->text.substr(0, 3), "█");
}

// The bar is five columns wide and drawn in eighths of a column. 50 percent is 2.5 columns, so two
// full blocks and a half. 1 percent is less than one eighth but still shows the thinnest sliver,
// and 250 is held at a full bar. Without a percentage there is no bar at all.
TEST(CardLine, ContextBar) {
  AgentRow a = agent("a", "claude");
  EXPECT_FALSE(activity_cell(a, true));
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "     "}, {1, "▏    "}, {50, "██▌  "}, {100, "█████"}, {250, "█████"},
  };
  for (const auto& [pct, want] : cases) {
    a.context_used_pct = pct;
    auto t = activity_cell(a, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, want) << int(pct);
    EXPECT_EQ(t->tones, std::vector<uint8_t>(5, 0));
  }
}

TEST(CardLine, LoadingShimmersThenSettles) {
  AgentRow a = agent("a", "claude");
  // Compactions and tokens are known, so the context cell is the one still pending. A compaction
  // count of 0 is a value and prints as "0c", unlike an unset one. The absent activity cell leaves
  // neither a gap nor a separator.
  a.started_at = 1000;
  a.compaction_count = 0;
  a.session_tokens = 999;
  // Five seconds in: the missing context value shimmers four columns wide.
  EXPECT_TRUE(has_loading(a, false, 1005));
  EXPECT_EQ(metrics(a, false, 1005, std::nullopt, 80, kTick), "░░░░ · 0c · 999 tok");
  // Twelve seconds in: a dash padded to the slot, and no more redraws.
  EXPECT_FALSE(has_loading(a, false, 1012));
  // The dash is padded to the four columns of the context slot, so the cells after it do not move
  // when the shimmer ends.
  EXPECT_EQ(metrics(a, false, 1012, std::nullopt, 80, kTick), "-    · 0c · 999 tok");
  // A clock behind the start counts as age 0.
  EXPECT_TRUE(has_loading(a, false, 900));
  // Without a start time there is no age to measure, so nothing asks for redraws.
  a.started_at.reset();
  EXPECT_FALSE(has_loading(a, false, 1005));
  // A value that has arrived ends the loading even though the agent is only five seconds old.
  a.context_used_pct = 3;
  a.started_at = 1000;
  EXPECT_FALSE(has_loading(a, false, 1005));
}

TEST(CardLine, MetricsTrailingText) {
  AgentRow a = agent("a", "pi");
  a.context_used_pct = 40;
  // "- · 40%" is 7 columns.
  struct Case {
    std::optional<std::string> trailing;
    size_t width;
    std::string want;
  };
  // The separator before the trailing text takes three columns. At width 15 the cells use 7 and
  // the separator 3, which leaves 5 for "hell…". At width 4 the cells themselves are cut, without
  // an ellipsis.
  const Case cases[] = {
      {std::nullopt, 80, "- · 40%"},
      {"", 5, "- · 4"},
      {"hello world", 80, "- · 40% · hello world"},
      {"hello world", 15, "- · 40% · hell…"},
      {"hello world", 10, "- · 40%"},  // r of 3 leaves no room
      {"hello world", 4, "- · "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metrics(a, false, 0, c.trailing, c.width, kTick), c.want) << c.width;
  // With no cells the trailing text starts the line without a separator, and it is cut at the
  // width with no ellipsis.
  AgentRow bare = agent("b");
  EXPECT_EQ(metrics(bare, false, 0, "only the message", 8, kTick), "only the");
}

TEST(CardLine, Slugs) {
  // The second node has an empty title, which tests the case where there is nothing to add to a
  // one-word slug.
  const std::vector<KnownNode> nodes{{"ab-12", "fix-login"}, {"q7", ""}};
  struct Case {
    std::string name;
    std::optional<std::string> node, model;
    std::string want;
  };
  // The last row needs both steps: the model suffix goes first, then the node run, which leaves
  // "web", and a single word gets the node's title. Two words left, as in "web-cache", are enough
  // without it.
  const Case cases[] = {
      {"tidy-docs-opus", std::nullopt, "claude-opus-4", "tidy-docs"},       // model suffix stripped
      {"tidy-docs-OPUS", std::nullopt, "claude-opus-4[1m]", "tidy-docs"},   // case folded
      {"opus", std::nullopt, "claude-opus", "opus"},                        // a lone word is kept
      {"web-ab-12-cache-x", "ab-12", std::nullopt, "web-cache-x"},          // node run dropped
      {"web-ab12-cache", "ab-12", std::nullopt, "web-cache"},               // joined node dropped
      {"ab-12-web", "ab-12", std::nullopt, "web-fix-login"},                // one word left: title added
      {"ab-12", "ab-12", std::nullopt, "fix-login"},                        // nothing left: the title
      {"q7-web", "q7", std::nullopt, "q7-web"},                             // no title: the name
      {"other-name-gpt", "zz-9", "gpt-5", "other-name"},                    // nothing dropped
      {"ab-12-web-opus", "ab-12", "claude-opus", "web-fix-login"},
  };
  for (const auto& c : cases) {
    AgentRow a = agent(c.name);
    a.node = c.node;
    a.model = c.model;
    EXPECT_EQ(slug(a, nodes), c.want) << c.name;
  }
}

TEST(CardLine, IdentitySpans) {
  using S = std::optional<Span>;
  struct Case {
    std::optional<std::string> node;
    std::optional<uint64_t> pr;
    size_t width;
    IdentitySpans want;
  };
  // Spans are laid out from the right edge. At width 20, "#42" takes 17 to 20, a gap of three
  // columns 14 to 17, and the four columns of "ab-1" 10 to 14. At width 5 the badge leaves two
  // columns, too few for gap and node, so both go. At width 2 not even the badge fits.
  const Case cases[] = {
      {"ab-1", 42, 20, {S{{10, 14}}, S{{14, 17}}, S{{17, 20}}}},
      {std::nullopt, 42, 20, {std::nullopt, std::nullopt, S{{17, 20}}}},
      {"ab-1", std::nullopt, 20, {S{{16, 20}}, std::nullopt, std::nullopt}},
      {"ab-1", 1234567, 20, {S{{16, 20}}, std::nullopt, std::nullopt}},  // "#" and 7 digits: never a badge
      {"ab-1", 12345, 20, {S{{7, 11}}, S{{11, 14}}, S{{14, 20}}}},
      {"ab-1", 42, 5, {std::nullopt, std::nullopt, S{{2, 5}}}},           // room 0 hides the node
      {"", 42, 10, {std::nullopt, std::nullopt, S{{7, 10}}}},
      {"ab-1", 42, 2, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    AgentRow a = agent("n");
    a.node = c.node;
    a.pr = c.pr;
    EXPECT_EQ(identity_spans(a, c.width), c.want) << c.node.value_or("") << " " << c.pr.value_or(0) << " " << c.width;
  }
}

}  // namespace
}  // namespace jiv::card_line

namespace jiv::lattice {
namespace {

TEST(LatticeGlyphs, TallyLegendAndPlainGlyphs) {
  EXPECT_EQ(plain_glyph(State::Working), U'●');  // never a spinner frame
  EXPECT_EQ(plain_glyph(State::EmptyShell), U'∅');
  std::array<size_t, 7> counts{};
  EXPECT_TRUE(tally(counts).empty());
  counts[static_cast<size_t>(State::Working)] = 2;
  counts[static_cast<size_t>(State::NeedsAttention)] = 1;
  // Working comes out before NeedsAttention because a tally follows state order, and the five zero
  // counts leave no entry.
  EXPECT_EQ(tally_text(tally(counts)), "●2 ▲1");
  auto rows = legend_rows({State::Unmeasured, State::Working});
  ASSERT_EQ(rows.size(), 2u);
  // Row 0 answers the first state asked for and row 1 the second.
  EXPECT_EQ(std::get<popup::Legend>(rows[0]),
            (popup::Legend{"?", "unmeasured, no confirmed reading, look before you spawn"}));
  EXPECT_EQ(std::get<popup::Legend>(rows[1]), (popup::Legend{"●", "working"}));
}

}  // namespace
}  // namespace jiv::lattice
