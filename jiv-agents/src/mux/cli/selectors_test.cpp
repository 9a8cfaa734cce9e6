#include "mux/cli/selectors.h"

#include <gtest/gtest.h>

namespace jiv::mux_cli {
namespace {

RegistryAgent row(std::string name, std::optional<std::string> jiv_id = std::nullopt,
                  std::optional<MuxBinding> mux = std::nullopt, bool exited = false) {
  RegistryAgent r;
  r.name = std::move(name);
  r.jiv_id = std::move(jiv_id);
  r.mux = std::move(mux);
  r.exited = exited;
  return r;
}

std::string resolved_name(const SelectorResolution& r) {
  if (const auto* ok = std::get_if<Resolved>(&r))
    return ok->row.name + (ok->row.mux ? "@" + std::to_string(ok->row.mux->pane_id) : "");
  return std::holds_alternative<NotFound>(r) ? "<none>" : "<ambiguous>";
}

TEST(Selectors, ExactThenPrefixThenAPieceOfTheName) {
  const std::vector<RegistryAgent> rows = {row("worker-a", "ses_aaa"), row("worker-b", "ses_bbb"),
                                           row("ses_a", "ses_zzz")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"worker-a", "worker-a"},  {"ses_bbb", "worker-b"},
      {"ses_b", "worker-b"},     {"ses_a", "ses_a"},  // an exact name wins over a prefix of another row's id
      {"WORKER-B", "worker-b"},  {"SES_B", "<none>"},
      {"worker", "<ambiguous>"}, {"nobody", "<none>"}};
  for (const auto& [sel, want] : cases) EXPECT_EQ(resolved_name(resolve_selector(rows, sel, 100)), want) << sel;
}

TEST(Selectors, OneAgentOnSeveralRowsIsAmbiguousOnlyWhenItsPanesDisagree) {
  const MuxBinding p3{"main", 3}, p4{"main", 4};
  EXPECT_EQ(resolved_name(resolve_selector({row("w", "ses_a", p3, true), row("w", "ses_a", p4)}, "w", 0)), "w@4")
      << "the alive row wins";
  EXPECT_EQ(resolved_name(resolve_selector({row("w", "ses_a", p3), row("w", "ses_a", p4)}, "w", 0)), "<ambiguous>");
  EXPECT_EQ(resolved_name(resolve_selector({row("w", "ses_a"), row("w", "ses_a", p3, true)}, "w", 0)), "<ambiguous>");
  EXPECT_EQ(resolved_name(resolve_selector({row("w", "ses_a", p3), row("w", "ses_a", p3)}, "w", 0)), "w@3");
  auto two = resolve_selector({row("w", "ses_a", p3), row("w", "ses_a", p4)}, "w", 0);
  EXPECT_EQ(std::get<Ambiguous>(two).candidates.size(), 2u) << "listed by location";
}

TEST(Selectors, TheAmbiguityReportShowsPaneAndAge) {
  auto a = row("worker-a", "ses_a", MuxBinding{"main", 3});
  a.last_activity_at = 90;
  const auto c = ambiguity_candidates({a, row("worker-b", "ses_b")}, 100, false);
  EXPECT_EQ(candidates_text("jiv mux view", "worker", c),
            "jiv mux view: ambiguous selector \"worker\" matches 2 agents\n"
            "  worker-a  pane main:3  updated 10s ago\n"
            "  worker-b  pane -  updated - ago\n");
}

TEST(Selectors, ThePanelessHintSaysHowToReachTheAgent) {
  auto codex = row("worker-b", "ses_b");
  codex.harness = "codex";
  EXPECT_EQ(paneless_route_hint("jiv mux view", codex),
            "jiv mux view: worker-b hosts no live pane (jiv_id_state: resolved); follow it with: jiv agents peek "
            "worker-b --follow");
  auto pi = row("p", std::nullopt);
  pi.harness = "pi";
  EXPECT_EQ(paneless_route_hint("jiv mux where", pi),
            "jiv mux where: p hosts no live pane (jiv_id_state: unresolved:spawned-name); open it with: jiv agents "
            "attach p");
  auto attachable = row("a", "ses_q");
  attachable.attach_id = "att";
  EXPECT_EQ(paneless_route_hint("x", attachable),
            "x: a hosts no live pane (jiv_id_state: resolved); follow it with: jiv agents peek a --follow, or drive "
            "it: jiv agents attach a");
}

TEST(PickKeys, EscapeSequencesSurviveASplitRead) {
  using K = PickKey::Kind;
  std::string pending;
  EXPECT_EQ(pick_keys_from_read(pending, "\x1b["), std::vector<PickKey>{});
  EXPECT_EQ(pick_keys_from_read(pending, "A"), (std::vector<PickKey>{{K::Up, 0}}));
  EXPECT_EQ(pick_keys_from_read(pending, "\x1b[Bz\r\x7f"),
            (std::vector<PickKey>{{K::Down, 0}, {K::Char, 'z'}, {K::Enter, 0}, {K::Backspace, 0}}));
  EXPECT_EQ(pick_keys_from_read(pending, "\x1bq"), (std::vector<PickKey>{{K::Escape, 0}, {K::Char, 'q'}}));
  EXPECT_EQ(pick_keys_from_read(pending, "\x1b"), (std::vector<PickKey>{{K::Escape, 0}})) << "a lone ESC at the end";
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace jiv::mux_cli
