#pragma once
// The order of the sideline's agents under the chosen sort column: pins first,
// then the column, and lineage never torn apart (a child stays under its parent,
// only siblings and families change places).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mux/records/records.h"
#include "mux/settings/view_store.h"
#include "mux/view/view.h"

namespace jiv::client {

/// What the status sort reads of a row besides its badge.
struct AttentionKey {
  uint64_t age = 0;
  uint8_t urgency = 7, cls = 4;
  std::string name;
};

/// The row's attention key; an urgency of 255 means none (7).
AttentionKey attention_key(const proto::AgentRow& row, uint8_t urgency);

namespace agent_sort {

/// What the view hands the sorter: pins in pin order, the manual order, the
/// clock in seconds and each agent's need urgency (absent: 7).
struct SortContext {
  const std::vector<std::string>* pins = nullptr;
  const std::vector<std::string>* manual = nullptr;
  uint64_t now = 0;
  const std::map<std::string, uint8_t>* needs = nullptr;
};

/// Less (<0), equal (0) or greater (>0).
int compare_agent_rows(const proto::AgentRow& a, const proto::AgentRow& b, bool descending,
                       view_store::AgentSortColumn column, uint8_t urgency_a, uint8_t urgency_b, uint64_t now,
                       const SortContext& ctx);

/// One agent's display rows with their depths, headed by its row.
struct Block {
  std::vector<std::pair<DisplayRow, uint8_t>> rows;
  const proto::AgentRow* head = nullptr;
};

/// The parent block first, its direct children (each with its descendants) sorted after it.
std::vector<Block> sort_lineage_level(std::vector<Block> run, const view_store::AgentSort& sort,
                                      const SortContext& ctx);

/// Appends the group's blocks to `out`, families sorted by their roots and each family by `sort_lineage_level`.
void append_sorted_agent_group(Rows& out, std::vector<Block> blocks, const view_store::AgentSort& sort,
                               const SortContext& ctx);

}  // namespace agent_sort

}  // namespace jiv::client
