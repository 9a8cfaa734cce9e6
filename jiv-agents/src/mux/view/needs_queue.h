#pragma once
// The one ordered queue of what waits on the operator: agents blocked or done
// unseen, and the items of the needs fold (operator and mail questions, stale
// claims, wedged reviews, budget stops). The needs overlay, the yard and the
// sideline's status sort all read it, so it is built from the view alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mux/records/records.h"

namespace jiv::client {

/// One need of an agent session, from the needs fold.
struct FoldItem {
  std::string kind, session_id;
  std::optional<std::string> node, name, title;
  std::string ts, evidence;
  bool live = false;
  bool operator==(const FoldItem&) const = default;
};

/// The kinds of need, lowest first in the queue.
namespace need_rank {
inline constexpr uint8_t kOperatorQuestion = 0, kStaleClaims = 1, kMailQuestion = 2, kNeedsAnswer = 3,
                         kNeedsFocus = 4, kReviewWedged = 5, kBudgetStop = 6, kDoneUnseen = 7;
}  // namespace need_rank

/// One entry of the queue.
struct NeedRow {
  std::optional<uint64_t> pane, workspace, tab;
  std::string name;  ///< the name shown
  std::string text;  ///< what is needed
  std::string ts;    ///< the fold item's stamp; empty for an agent row
  std::string key;   ///< what re-finds the row: the agent name or the fold item's session
  std::optional<proto::AnswerablePrompt> prompt;
  std::optional<std::string> node;
  uint8_t rank = need_rank::kNeedsFocus;
  bool operator==(const NeedRow&) const = default;
};

/// The rank a fold item's kind gives; none for a kind that is not a need.
std::optional<uint8_t> fold_rank(const std::string& kind);

/// The queue of `agents` and the held fold items: by rank, then stamp, then
/// name, each compared byte by byte. Never fails; nothing held gives nothing.
std::vector<NeedRow> needs_queue(const std::vector<proto::AgentRow>& agents,
                                 const std::optional<std::vector<FoldItem>>& fold);

/// Each agent's lowest rank: the first entry the ordered queue holds for its name.
std::map<std::string, uint8_t> need_ranks(const std::vector<NeedRow>& queue);

}  // namespace jiv::client
