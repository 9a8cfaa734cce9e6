/*
 * Orders agents as blocks of display rows while keeping families together.
 * append_sorted_agent_group cuts the flat block list into runs at the depth-0 blocks, sorts the
 * runs by the head of their first block and hands each to sort_lineage_level, which repeats the
 * cut and the sort one depth lower until a run holds a single block. Heads are compared by
 * compare_agent_rows, where pins decide before the column does.
 */
#include "mux/view/agent_sort.h"

#include <algorithm>

namespace jiv::client {

using proto::AgentBadge;
using proto::AgentRow;
using view_store::AgentSortColumn;

AttentionKey attention_key(const AgentRow& row, uint8_t urgency) {
  AttentionKey k;
  k.age = row.last_activity_age_s.value_or(0);
  k.urgency = urgency == 255 ? 7 : urgency;
  k.name = row.name;
  const std::string basis = row.basis.value_or("");
  // A gone basis gives class 5 even on a row not marked exited. An exited row that is unmeasured
  // does not match here by its exit alone, so its basis still counts: with "silent" it gets class
  // 1, with no basis class 3.
  if (basis == "pane-gone" || basis == "exit-recorded" || basis == "process-gone" || (row.exited && !row.unmeasured))
    k.cls = 5;
  else if (basis == "silent")
    k.cls = 1;
  else if (basis == "no-evidence")
    k.cls = 2;
  // A transcript silent for ten minutes or more is the likeliest to need a look.
  else if (basis == "transcript" && row.last_activity_age_s && *row.last_activity_age_s > 599)
    k.cls = 0;
  else
    k.cls = row.exited && row.unmeasured ? 3 : 4;
  return k;
}

namespace agent_sort {

namespace {

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A row with the value before one without, whatever the direction.
template <class T>
int present_first(const std::optional<T>& a, const std::optional<T>& b, bool descending) {
  // The direction is applied to the values alone. Negating the whole result instead would move the
  // rows without a value to the front.
  if (a && b) return descending ? -cmp(*a, *b) : cmp(*a, *b);
  if (a) return -1;
  if (b) return 1;
  return 0;
}

// A null list and an absent name give the same empty result. For a name listed twice the first
// position counts.
std::optional<size_t> position(const std::vector<std::string>* list, const std::string& name) {
  if (!list) return std::nullopt;
  auto it = std::find(list->begin(), list->end(), name);
  if (it == list->end()) return std::nullopt;
  return static_cast<size_t>(it - list->begin());
}

// A reported idle age wins over one derived from updated_at. A timestamp ahead of the clock counts
// as age 0, since the unsigned subtraction would wrap to a huge age.
std::optional<uint64_t> age_of(const AgentRow& r, uint64_t now) {
  if (r.last_activity_age_s) return r.last_activity_age_s;
  if (r.updated_at) return *r.updated_at > now ? 0 : now - *r.updated_at;
  return std::nullopt;
}

// Lower ranks lead. The exit is tested first, so a badge left on an exited row has no effect, and
// the pane's activity matters only when no badge has decided.
int rank(const AgentRow& r) {
  if (r.exited) return 255;
  if (r.badge) {
    switch (*r.badge) {
      case AgentBadge::blocked:
        return 0;
      case AgentBadge::working:
        return 1;
      case AgentBadge::done:
        return r.seen ? 4 : 2;
    }
  }
  return r.pane_activity == proto::PaneActivity::running ? 1 : 4;
}

uint8_t urgency_of(const SortContext& ctx, const std::string& name) {
  if (!ctx.needs) return 7;
  auto it = ctx.needs->find(name);
  return it == ctx.needs->end() ? 7 : it->second;
}

int compare_heads(const AgentRow& a, const AgentRow& b, const view_store::AgentSort& sort, const SortContext& ctx) {
  return compare_agent_rows(a, b, sort.descending, sort.column, urgency_of(ctx, a.name), urgency_of(ctx, b.name),
                            ctx.now, ctx);
}

// Each run must hold at least one block, because front() is read unchecked; both callers open a
// run just before pushing a block into it. The sort is stable, so tied families keep their
// incoming order.
std::vector<std::vector<Block>> sorted_runs(std::vector<std::vector<Block>> runs, const view_store::AgentSort& sort,
                                            const SortContext& ctx) {
  std::stable_sort(runs.begin(), runs.end(), [&](const std::vector<Block>& x, const std::vector<Block>& y) {
    if (!x.front().head || !y.front().head) return false;
    return compare_heads(*x.front().head, *y.front().head, sort, ctx) < 0;
  });
  return runs;
}

uint8_t first_depth(const Block& b) { return b.rows.empty() ? 0 : b.rows.front().second; }

}  // namespace

int compare_agent_rows(const AgentRow& a, const AgentRow& b, bool descending, AgentSortColumn column, uint8_t urgency_a,
                       uint8_t urgency_b, uint64_t now, const SortContext& ctx) {
  const auto pa = position(ctx.pins, a.name), pb = position(ctx.pins, b.name);
  if (pa || pb) {
    if (pa && pb) {
      // Equal positions mean that both rows bear the same name, so the column has to decide.
      if (*pa != *pb) return cmp(*pa, *pb);
    } else {
      return pa ? -1 : 1;
    }
  }
  // An empty tail counts as missing, so it goes behind real text in both directions.
  auto nonempty = [](const AgentRow& r) { return r.tail && !r.tail->empty() ? r.tail : std::nullopt; };
  switch (column) {
    case AgentSortColumn::Agent:
      return descending ? -cmp(a.name, b.name) : cmp(a.name, b.name);
    case AgentSortColumn::LastMessage:
      return present_first(nonempty(a), nonempty(b), descending);
    case AgentSortColumn::Pr:
      return present_first(a.pr, b.pr, descending);
    case AgentSortColumn::Age:
      return present_first(age_of(a, now), age_of(b, now), descending);
    case AgentSortColumn::Created:
      return present_first(a.started_at, b.started_at, descending);
    case AgentSortColumn::Modified:
      return present_first(a.updated_at, b.updated_at, descending);
    case AgentSortColumn::Manual:
      // The direction is fixed here, so a descending manual sort gives the same order. Names
      // missing from the list follow the listed ones and tie with each other.
      return present_first(position(ctx.manual, a.name), position(ctx.manual, b.name), false);
    case AgentSortColumn::Status: {
      // The first difference in rank, urgency, class and idle time decides. Descending reverses
      // the whole chain, and a row without an idle age counts as age 0.
      int c = cmp(rank(a), rank(b));
      if (c == 0) {
        const AttentionKey ka = attention_key(a, urgency_a), kb = attention_key(b, urgency_b);
        c = cmp(ka.urgency, kb.urgency);
        if (c == 0) c = cmp(ka.cls, kb.cls);
        // The row idle longest leads.
        if (c == 0) c = cmp(kb.age, ka.age);
      }
      return descending ? -c : c;
    }
  }
  return 0;
}

std::vector<Block> sort_lineage_level(std::vector<Block> run, const view_store::AgentSort& sort,
                                      const SortContext& ctx) {
  if (run.size() <= 1) return run;
  const uint8_t d = first_depth(run.front());
  std::vector<std::vector<Block>> subs;
  for (size_t i = 1; i < run.size(); ++i) {
    // A block at most one level below the parent opens a sub-run, and deeper ones join the sub-run
    // before them. Depths 0 1 2 1 give the sub-runs 1 2 and 1.
    if (subs.empty() || run[i].rows.empty() || first_depth(run[i]) <= d + 1) subs.emplace_back();
    subs.back().push_back(std::move(run[i]));
  }
  std::vector<Block> out;
  out.push_back(std::move(run.front()));
  // Each sub-run is shorter than its run, because the parent has been taken out, so the recursion
  // ends.
  for (auto& sub : sorted_runs(std::move(subs), sort, ctx))
    for (auto& b : sort_lineage_level(std::move(sub), sort, ctx)) out.push_back(std::move(b));
  return out;
}

void append_sorted_agent_group(Rows& out, std::vector<Block> blocks, const view_store::AgentSort& sort,
                               const SortContext& ctx) {
  std::vector<std::vector<Block>> runs;
  for (auto& b : blocks) {
    if (runs.empty() || b.rows.empty() || first_depth(b) == 0) runs.emplace_back();
    runs.back().push_back(std::move(b));
  }
  for (auto& run : sorted_runs(std::move(runs), sort, ctx))
    for (auto& b : sort_lineage_level(std::move(run), sort, ctx))
      for (auto& [row, depth] : b.rows) {
        // Rows and depths are parallel lists, so both must grow together.
        out.rows.push_back(std::move(row));
        out.depths.push_back(depth);
      }
}

}  // namespace agent_sort

}  // namespace jiv::client
