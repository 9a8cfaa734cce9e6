#include "session/session_cost/session_cost.h"

#include <unordered_set>

namespace jiv::session_cost {

namespace {
// Deep enough for any harness's tree of shells, tools and servers; the bound
// keeps a table read while processes came and went from walking forever.
constexpr int kMaxSteps = 64;
}  // namespace

std::optional<std::size_t> root_for(std::uint32_t pid, const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of,
                                    const std::unordered_map<std::uint32_t, std::size_t>& root_index) {
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t cur = pid;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (auto r = root_index.find(cur); r != root_index.end()) return r->second;
    if (!seen.insert(cur).second) return std::nullopt;
    auto p = parent_of.find(cur);
    if (p == parent_of.end()) return std::nullopt;
    // init and the kernel adopt every orphan: climbing to them would put the
    // whole machine under a root listed as 1.
    if (p->second == 0 || p->second == 1) return std::nullopt;
    cur = p->second;
  }
  return std::nullopt;
}

std::map<std::uint32_t, std::uint64_t> tree_rss(std::span<const ProcRow> rows, std::span<const std::uint32_t> root_pids) {
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  parent_of.reserve(rows.size());
  for (const auto& r : rows) parent_of[r.pid] = r.ppid;
  std::unordered_map<std::uint32_t, std::size_t> root_index;
  for (std::size_t i = 0; i < root_pids.size(); ++i) root_index[root_pids[i]] = i;
  std::map<std::uint32_t, std::uint64_t> out;
  for (std::uint32_t root : root_pids)
    if (parent_of.count(root)) out.emplace(root, 0);
  for (const auto& r : rows) {
    auto at = root_for(r.pid, parent_of, root_index);
    if (!at || *at >= root_pids.size()) continue;
    out[root_pids[*at]] += r.rss_kib >> 10;
  }
  return out;
}

}  // namespace jiv::session_cost
