/*
 * Opens the two placement pickers in the view's overlay slots and builds their text from the
 * layout. An opening first closes what competes with it, then stores the target and the starting
 * selection. The line builders look rows, tabs and workspaces up again on every call, so they
 * follow layout changes made while a picker is open. portal_pick_decision stands apart: it changes
 * nothing, and open_portal_pick does not consult it.
 */
#include "mux/view/pickers.h"

#include <algorithm>

#include <fmt/format.h>

#include "mux/view/view.h"
#include "mux/view/view_modals.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

// Clipping handles text that is too long and padding text that is too short; both are needed for
// lines of one width.
std::string fit(std::string_view s, size_t width) { return chrome::pad_to(chrome::clip(s, width), width); }

// The row's tab in the layout, with its 1-based position; none when its workspace or tab is not there.
std::optional<std::pair<const proto::TabMeta*, size_t>> tab_of(const View& v, const proto::AgentRow& a) {
  // The pointer handed back points into the view's layout, so it must not be kept across a layout
  // change.
  if (!a.squad || !a.tab) return std::nullopt;
  for (const auto& w : v.layout().workspaces) {
    if (w.id != *a.squad) continue;
    for (size_t p = 0; p < w.tabs.size(); ++p)
      if (w.tabs[p].id == *a.tab) return std::pair{&w.tabs[p], p + 1};
  }
  return std::nullopt;
}

// Starts with a space so it can be put straight after a word, and is empty when the tab is not
// found. A named tab gives " at ·Build", another one its position, " at tab 1".
std::string location(const View& v, const proto::AgentRow& a) {
  const auto t = tab_of(v, a);
  if (!t) return {};
  return t->first->named ? fmt::format(" at ·{}", t->first->name) : fmt::format(" at tab {}", t->second);
}

// Only 1 to 9 jump, so index 8 gives "9" and from index 9 on a blank keeps the column.
std::string number(size_t i) { return i < 9 ? std::to_string(i + 1) : " "; }

}  // namespace

void open_portal_pick(View& v, std::string target) {
  close_for_placement(v, false);
  // The selection starts at 0, which is the + row when no portal is open.
  v.overlays.portal_pick = PortalPick{std::move(target), {}, open_portal_rows(v).size(), 0, {}};
}

void open_attach_place(View& v, std::string target, bool use_preferred, uint64_t preferred,
                       std::vector<uint64_t> candidates) {
  close_for_placement(v, true);
  // Reads `candidates` by reference, so its calls must come before the vector is moved into the
  // slot. With candidates {2, 1}, preferred 7 and active 1, the first lookup fails and the second
  // gives index 1.
  auto index_of = [&](uint64_t id) -> std::optional<size_t> {
    const auto it = std::find(candidates.begin(), candidates.end(), id);
    if (it == candidates.end()) return std::nullopt;
    return size_t(it - candidates.begin());
  };
  std::optional<size_t> start = use_preferred ? index_of(preferred) : std::nullopt;
  if (!start) start = index_of(v.layout().active_workspace);
  v.overlays.attach_place = AttachPlace{std::move(target), std::move(candidates), {}, start.value_or(0), {}};
}

std::vector<const proto::AgentRow*> open_portal_rows(const View& v) {
  std::vector<const proto::AgentRow*> out;
  for (const auto& a : v.layout().agents)
    if (a.portal) out.push_back(&a);
  // Dereferencing is fine here because the loop above kept only rows with a seat.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return *a->portal < *b->portal; });
  return out;
}

// Marks the `selected` passed in and not the one stored in the slot.
std::vector<std::string> portal_pick_lines(const View& v, size_t selected) {
  constexpr size_t kWidth = 62;
  std::vector<std::string> out;
  if (!v.overlays.portal_pick) return out;
  const auto rows = open_portal_rows(v);
  out.push_back(fit(" portal placement", kWidth));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& a = *rows[i];
    std::string tab;
    if (const auto t = tab_of(v, a))
      tab = t->first->named ? fmt::format("·{}  ", t->first->name) : fmt::format("tab {}  ", t->second);
    out.push_back(fit(fmt::format(" {} {} ◫{}  {}{}", i == selected ? "›" : " ", number(i), unsigned(*a.portal), tab,
                                  a.name),
                      kWidth));
  }
  // The + row's index is rows.size(), so with nine portals or more it has no digit.
  out.push_back(fit(fmt::format(" {} {} +   new portal", selected == rows.size() ? "›" : " ", number(rows.size())),
                    kWidth));
  out.push_back(fit(" arrows/hjkl move · 1-9 jump · enter place · esc/q cancel", kWidth));
  out.push_back(fit(" on + new portal: shift+arrows/HJKL split · t new tab", kWidth));
  return out;
}

std::vector<std::string> attach_place_lines(const View& v) {
  constexpr size_t kWidth = 54;
  std::vector<std::string> out;
  const auto& ap = v.overlays.attach_place;
  if (!ap) return out;
  out.push_back(fit(" attach placement", kWidth));
  for (size_t i = 0; i < ap->candidates.size(); ++i) {
    // The candidates were fixed at the opening; an id whose workspace has since left the layout
    // keeps its line, so the indexes still match the selection.
    std::string name = "(gone)";
    for (const auto& w : v.layout().workspaces)
      if (w.id == ap->candidates[i]) name = w.name;
    out.push_back(fit(fmt::format(" {} {} {}", i == ap->selected ? "›" : " ", number(i), name), kWidth));
  }
  out.push_back(fit(" arrows/hjkl move · 1-9 jump · shift+arrows/HJKL split", kWidth));
  out.push_back(fit(" enter/t new tab in › · space/. here · esc/q cancel", kWidth));
  return out;
}

// The order of the checks picks the message when several apply: seated, then exited, then paned. A
// row passing them all goes in under its attach id, or its name without one.
std::variant<std::string, PortalRefusal> portal_pick_decision(const View& v, const proto::AgentRow* row) {
  if (!row) return PortalRefusal{"a portal shows an agent row"};
  const auto& a = *row;
  // A row still seated in a portal says so first, even once it has exited.
  if (a.portal)
    return PortalRefusal{fmt::format("{} is already portal {}{}; move it: jiv mux thread reseat <name> --portal N",
                                     a.name, unsigned(*a.portal), location(v, a))};
  if (a.exited) return PortalRefusal{fmt::format("{} has exited; a portal shows a live row only", a.name)};
  if (a.pane_id)
    return PortalRefusal{fmt::format("{} already has a pane{}; move it: jiv mux thread reseat <name> --portal N", a.name,
                                     location(v, a))};
  return a.attach_id.value_or(a.name);
}

}  // namespace jiv::client
