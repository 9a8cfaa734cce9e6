#include "mux/view/needs_queue.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "mux/view/view.h"

namespace jiv::client {

namespace {

using proto::AgentRow;

std::string reason_or(const AgentRow& a, std::string_view fallback) {
  return a.reason && !a.reason->empty() ? *a.reason : std::string(fallback);
}

// An agent's own need, read from its badge; an exited agent needs nothing.
std::optional<NeedRow> agent_need(const AgentRow& a) {
  if (a.exited || !a.badge) return std::nullopt;
  NeedRow row;
  if (*a.badge == proto::AgentBadge::blocked) {
    if (a.answerable) {
      row.rank = need_rank::kNeedsAnswer;
      row.text = reason_or(a, "needs an answer");
      row.prompt = a.answerable;
    } else {
      row.rank = need_rank::kNeedsFocus;
      row.text = reason_or(a, "needs focus");
    }
  } else if (*a.badge == proto::AgentBadge::done && !a.seen) {
    row.rank = need_rank::kDoneUnseen;
    row.text = reason_or(a, "done, unseen");
  } else {
    return std::nullopt;
  }
  row.pane = a.pane_id;
  row.workspace = a.squad;
  row.tab = a.tab;
  row.name = a.name;
  row.key = a.name;
  row.node = a.node;
  return row;
}

// The agent a fold item belongs to: the first whose name or directory is one of
// the item's identities. An empty identity names nobody.
const AgentRow* owner_of(const std::vector<AgentRow>& agents, const FoldItem& f) {
  std::array<const std::string*, 3> ids{f.name ? &*f.name : nullptr, f.node ? &*f.node : nullptr, &f.session_id};
  const auto named = [&](const std::string& s) {
    return !s.empty() && std::any_of(ids.begin(), ids.end(), [&](const std::string* id) { return id && *id == s; });
  };
  for (const auto& a : agents)
    if (named(a.name) || (a.cwd_base && named(*a.cwd_base))) return &a;
  return nullptr;
}

}  // namespace

std::optional<uint8_t> fold_rank(const std::string& kind) {
  if (kind == "operator_question") return need_rank::kOperatorQuestion;
  if (kind == "stale_claims" || kind == "carveout_stale") return need_rank::kStaleClaims;
  if (kind == "mail_question") return need_rank::kMailQuestion;
  if (kind == "review_wedged") return need_rank::kReviewWedged;
  if (kind == "budget_stop") return need_rank::kBudgetStop;
  return std::nullopt;
}

std::vector<NeedRow> needs_queue(const std::vector<AgentRow>& agents, const std::optional<std::vector<FoldItem>>& fold) {
  std::vector<NeedRow> out;
  for (const auto& a : agents)
    if (auto row = agent_need(a)) out.push_back(std::move(*row));
  if (fold)
    for (const auto& f : *fold) {
      const auto rank = fold_rank(f.kind);
      if (!rank) continue;
      NeedRow row;
      row.rank = *rank;
      row.text = f.evidence;
      row.ts = f.ts;
      row.key = f.session_id;
      if (const AgentRow* a = owner_of(agents, f)) {
        row.name = a->name;
        row.pane = a->pane_id;
        row.workspace = a->squad;
        row.tab = a->tab;
        row.node = a->node;
      } else if (f.live) {
        // A session the layout does not show is still worth a look while it runs.
        row.name = f.name ? *f.name : f.node ? *f.node : f.session_id;
      } else {
        continue;
      }
      out.push_back(std::move(row));
    }
  // RFC 3339 stamps sort oldest first as text; agent rows have none and lead their rank.
  std::stable_sort(out.begin(), out.end(), [](const NeedRow& x, const NeedRow& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.ts != y.ts) return x.ts < y.ts;
    return x.name < y.name;
  });
  return out;
}

std::map<std::string, uint8_t> need_ranks(const std::vector<NeedRow>& queue) {
  std::map<std::string, uint8_t> out;
  for (const auto& n : queue) out.emplace(n.name, n.rank);
  return out;
}

void View::set_needs_fold(std::optional<std::vector<FoldItem>> items) {
  needs_fold_ = std::move(items);
  ++needs_generation_;
}

}  // namespace jiv::client
