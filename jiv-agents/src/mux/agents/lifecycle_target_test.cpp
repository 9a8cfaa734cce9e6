/*
 * Checks resolve_target against one shared set of registry rows and panes, then the wording of
 * nothing_answered by itself. Each case gives a label with an optional session id and pane id, and
 * expects a row, a pane or an exact refusal sentence. The rows overlap on purpose in labels and
 * session ids, so the cases show when one way of naming an agent gives way to the next.
 */
#include "mux/agents/lifecycle_target.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::lifecycle_target {
namespace {

using agents_view::RegistryAgent;

RegistryAgent row(std::string name, std::optional<std::string> hsid = std::nullopt,
                  std::optional<std::string> claude = std::nullopt) {
  RegistryAgent r;
  r.name = std::move(name);
  r.harness_session_id = std::move(hsid);
  r.claude_session_uuid = std::move(claude);
  return r;
}

// Has neither a jiv_id nor a harness session, which is what makes resolve_target refuse it by
// label. The attach id plays no part in that check, so setting it does not spare the row.
RegistryAgent external(std::string name, std::string claude) {
  RegistryAgent r = row(std::move(name), std::nullopt, std::move(claude));
  r.external = true;
  r.attach_id = "9999aaaa";
  return r;
}

// A type of its own keeps a row index apart from a pane id in the variant; as bare integers, the
// two could not be told apart reliably.
struct RowAt {
  size_t index;
};
struct PaneAt {
  uint64_t id;
};

// Positions in rows matter, since the wanted results are indexes: the twins are 0 and 1, solo is
// 2, dup is 3, and the two ext rows are 6 and 7. For ext, the external check comes before the
// count of matches, so the refusal does not say ambiguous.
TEST(LifecycleTarget, TheSessionIdThenTheLabelThenThePaneAnswer) {
  const std::vector<RegistryAgent> rows = {row("twin", "s-1"), row("twin", "s-2"), row("solo", "s-3"),
                                           row("dup", "s-9"),  row("other", "s-9"), row("claude", std::nullopt, "u-1"),
                                           external("ext", "u-ext"), row("ext", "s-4")};
  // Pane 7 has a label and pane 8 is listed without one, while 99 is absent; the last two get the
  // same reason in the refusal.
  const PaneLabels panes = {{7, "shelly"}, {8, std::nullopt}};
  struct Case {
    const char* what;
    std::string label;
    std::optional<std::string> session;
    std::optional<uint64_t> pane;
    // The row's index in `rows`, a pane id, or the refusal.
    std::variant<RowAt, PaneAt, std::string> want;
  };
  const std::string none = "no such agent: ghost - searched the registry by session id and by label";
  const std::vector<Case> cases = {
      {"one of two by its session", "twin", "s-2", std::nullopt, RowAt{1}},
      {"two of one label without a session", "twin", std::nullopt, std::nullopt,
       std::string("twin is ambiguous - use the CLI")},
      {"an empty session falls to the label", "twin", "", std::nullopt, std::string("twin is ambiguous - use the CLI")},
      {"a session two rows share falls to the label", "dup", "s-9", std::nullopt, RowAt{3}},
      {"an unknown session falls to the label", "solo", "s-x", std::nullopt, RowAt{2}},
      {"a row without a harness session matches its Claude session", "x", "u-1", std::nullopt, RowAt{5}},
      {"an outside row without our identity is refused beside a second row", "ext", std::nullopt, std::nullopt,
       std::string("ext is external - manage it from its own session")},
      {"the same outside row by its Claude session", "ext", "u-ext", std::nullopt, RowAt{6}},
      {"a live pane that shows the label", "shelly", std::nullopt, uint64_t{7}, PaneAt{7}},
      {"a pane that shows another label", "ghost", std::nullopt, uint64_t{7},
       none + ", and the pane table by pane id 7 (it hosts a different label now); nothing answered"},
      {"a pane without a label", "ghost", std::nullopt, uint64_t{8},
       none + ", and the pane table by pane id 8 (the pane is gone); nothing answered"},
      {"a pane that is gone", "ghost", std::nullopt, uint64_t{99},
       none + ", and the pane table by pane id 99 (the pane is gone); nothing answered"},
      {"no row and no pane", "ghost", std::nullopt, std::nullopt, none + "; nothing answered"},
      {"a row's label wins over the pane", "solo", std::nullopt, uint64_t{7}, RowAt{2}},
  };
  for (const auto& c : cases) {
    const auto got = resolve_target(rows, panes, c.label, c.session, c.pane);
    // Refusals are settled first, because reading the value of a failed result further down would
    // be wrong.
    if (const auto* refusal = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    if (const auto* at = std::get_if<RowAt>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<const RegistryAgent*>(*got)) << c.what;
      // Compares addresses, not contents: the target points into the caller's vector, so it holds
      // only as long as rows is neither destroyed nor reallocated.
      EXPECT_EQ(std::get<const RegistryAgent*>(*got), &rows[at->index]) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<uint64_t>(*got)) << c.what;
      EXPECT_EQ(std::get<uint64_t>(*got), std::get<PaneAt>(c.want).id) << c.what;
    }
  }
}

// The pane clause appears only with a pane id, and the bracketed reason only inside that clause.
TEST(LifecycleTarget, NothingAnsweredNamesWhatWasSearched) {
  EXPECT_EQ(nothing_answered("a", std::nullopt, std::nullopt),
            "no such agent: a - searched the registry by session id and by label; nothing answered");
  EXPECT_EQ(nothing_answered("a", 3, std::nullopt),
            "no such agent: a - searched the registry by session id and by label, and the pane table by pane id 3; "
            "nothing answered");
  EXPECT_EQ(nothing_answered("a", 3, "the pane is gone"),
            "no such agent: a - searched the registry by session id and by label, and the pane table by pane id 3 "
            "(the pane is gone); nothing answered");
}

}  // namespace
}  // namespace jiv::mux_agents::lifecycle_target
