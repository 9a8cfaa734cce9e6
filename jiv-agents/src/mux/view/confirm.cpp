#include "mux/view/confirm.h"

#include <array>

#include <fmt/format.h>

namespace jiv::client::confirm {

namespace {

// One row per kind, in the variant's order: the kind's name, its question, and
// the second form three kinds ask instead (the last workspace, a measured
// removal, a tab of several panes).
struct KindText {
  std::string_view name, question, alt = {};
};
constexpr std::array<KindText, std::variant_size_v<ConfirmKind>> kTable{{
    {"RemoveWorkspace", "close workspace {} ({} panes)?",
     "close workspace {} ({} panes) - last workspace, ends the session?"},
    {"StopAgent", "stop {}?"},
    {"RemoveAgent", "remove {}?", "measure and remove {}?"},
    {"ReapAgents", "reap all exited jiv agents?"},
    {"StopExternal", "stop {}?"},
    // An external row's removal deletes no worktree, so its question promises none.
    {"RemoveExternal", "remove {}?"},
    {"DismissMember", "dismiss {}?"},
    {"ClearDead", "clear {} dead row(s) in {}?"},
    {"CloseTab", "close tab {}?", "close tab {} and its {} panes?"},
}};

size_t tab_panes(std::span<const proto::SquadMeta> workspaces, uint64_t tab) {
  for (const auto& ws : workspaces)
    for (const auto& t : ws.tabs)
      if (t.id == tab) return t.panes.size();
  return 0;
}

}  // namespace

std::string_view kind_name(const ConfirmKind& kind) { return kTable[kind.index()].name; }

std::string question(const ConfirmAction& a, std::span<const proto::SquadMeta> workspaces) {
  const KindText& row = kTable[a.kind.index()];
  const std::string_view q = row.question, alt = row.alt;
  const std::string& label = a.label;
  if (const auto* k = std::get_if<RemoveWorkspace>(&a.kind))
    return fmt::format(fmt::runtime(k->last ? alt : q), label, k->panes);
  if (const auto* k = std::get_if<RemoveAgent>(&a.kind))
    return fmt::format(fmt::runtime(k->measure ? alt : q), label);
  if (std::holds_alternative<ReapAgents>(a.kind)) return std::string(q);
  if (const auto* k = std::get_if<ClearDead>(&a.kind)) return fmt::format(fmt::runtime(q), k->count, label);
  if (const auto* k = std::get_if<CloseTab>(&a.kind)) {
    const size_t n = tab_panes(workspaces, k->tab);
    return n >= 2 ? fmt::format(fmt::runtime(alt), label, n) : fmt::format(fmt::runtime(q), label);
  }
  return fmt::format(fmt::runtime(q), label);
}

}  // namespace jiv::client::confirm
