// The diff key's server side: one diff pane per server, opened beside the
// focused pane for a working tree, closed by the same key for the same tree
// and replaced for another. Refusals go to the asking client only.
#include "mux/server/diff_pane.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "mux/server/core.h"
#include "mux/server/tabs.h"
#include "mux/tree/ops.h"
#include "os/env/program_path.h"

namespace jiv::mux_server {

namespace diff_pane {

std::string pager() { return env::find_on_path("delta") ? "delta --paging=always" : "less -R"; }

std::string script(const std::string& pager) {
  // Outside a work tree the second rev-parse runs only for its complaint,
  // which must reach the pager, so its error output joins the pipe.
  return "{ if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then"
         " git rev-parse --is-inside-work-tree 2>&1;"
         " else"
         " rev=HEAD; label=HEAD;"
         " if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then"
         " rev=$(git hash-object -t tree /dev/null); label='the empty tree (no commits yet)';"
         " fi;"
         " u=$(git ls-files --others --exclude-standard | wc -l | tr -d '[:space:]');"
         " if [ \"${u:-0}\" -gt 0 ]; then echo \"$u untracked file(s) not shown\"; fi;"
         " if git diff --quiet \"$rev\" 2>/dev/null; then echo \"no changes vs $label\";"
         " else git -c color.ui=always diff \"$rev\"; fi;"
         " fi; } | " +
         pager;
}

std::vector<std::string> argv(const std::string& pager) { return {"sh", "-c", script(pager)}; }

}  // namespace diff_pane

bool Core::toggle_diff_pane(uint64_t client, uint64_t squad_id, uint64_t tab_id, std::pair<uint16_t, uint16_t> area,
                            const std::optional<std::string>& agent, std::optional<uint64_t> pane) {
  const auto focused_entry = [&]() -> const PaneEntry* {
    squad::Squad* s = ws_.squad(squad_id);
    if (!s) return nullptr;
    for (const auto& t : s->tabs)
      if (t.id == tab_id) {
        auto it = panes_.find(t.focus);
        return it == panes_.end() ? nullptr : &it->second;
      }
    return nullptr;
  };

  std::string worktree;
  bool ambiguous = false;
  if (auto it = pane ? panes_.find(*pane) : panes_.end(); it != panes_.end()) {
    worktree = it->second.cwd;
  } else if (agent) {
    size_t named = 0;
    for (const auto& row : agent_rows_)
      if (row.name == *agent) {
        ++named;
        worktree = row.cwd;
      }
    if (named > 1) {
      worktree.clear();
      ambiguous = true;
    }
  } else if (const PaneEntry* focused = focused_entry()) {
    worktree = focused->cwd;
  }

  // A slot whose pane already ended is forgotten; a live one is closed, and
  // that is the whole toggle when it showed this same worktree.
  const auto old = std::exchange(diff_pane_, std::nullopt);
  if (old && panes_.count(old->pane)) {
    const bool last = close_pane_for(old->pane, "pane closed", true);
    if (old->dir == worktree || last) return last;
  }

  if (worktree.empty()) {
    notice(client, ambiguous ? "more than one row goes by that name - focus its pane and press the diff key"
                             : "no worktree to diff for this row");
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(worktree, ec)) {
    notice(client, "worktree is gone: " + worktree);
    return false;
  }

  SpawnOrder order;
  order.argv = diff_pane::argv(diff_pane::pager());
  order.cwd = worktree;
  order.rows = area.first;
  order.cols = area.second;
  if (const PaneEntry* focused = focused_entry()) {
    order.rows = focused->rows;
    order.cols = focused->cols;
  }
  spawn_then(std::move(order), std::nullopt,
             [client, squad_id, tab_id, worktree](Core& core, Result<uint64_t, std::string> r) {
               if (!r) {
                 core.notice(client, "diff pane failed: " + r.error());
                 return false;
               }
               squad::Squad* s = core.ws_.squad(squad_id);
               tree::Tab* tab = nullptr;
               if (s)
                 for (auto& t : s->tabs)
                   if (t.id == tab_id) tab = &t;
               if (!tab) {
                 core.drop_pane_entry(*r, true);
                 core.notice(client, "diff pane: the tab closed under the toggle");
                 return false;
               }
               auto split =
                   tree::split_at(tab->root, area_rect(core.tab_area(tab_id)), tab->focus, tree::Dir::Right, *r);
               if (!split) {
                 core.drop_pane_entry(*r, true);
                 core.notice(client, split.error().message());
                 return false;
               }
               tab->focus = *r;
               core.diff_pane_ = DiffSlot{worktree, *r};
               core.push_layout(true);
               return false;
             });
  return false;
}

}  // namespace jiv::mux_server
