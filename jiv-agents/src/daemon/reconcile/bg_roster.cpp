#include "daemon/reconcile/bg_roster.h"

#include <string_view>
#include <unordered_map>

#include "registry/row/row_verdict.h"

namespace jiv::reconcile {

BgRoster BgRoster::load() {
  BgRoster v;
  v.snapshot = claude_roster::read_all_agents_union();
  if (auto r = claude_roster::ClaudeRoster::load_default()) {
    v.roster = std::move(*r);
    v.roster_loaded = true;
  }
  return v;
}

namespace {

// By-name matching: name, an alias, or a non-empty short id; exactly one row.
// A pass asks this of every change, so the rows are indexed once by each of
// those words rather than walked per change.
class UniqueRows {
 public:
  explicit UniqueRows(const std::vector<state::RegistryEntry>& rows) {
    index_.reserve(rows.size() * 2);
    for (const auto& r : rows) {
      auto names = [&](std::string_view word) {
        auto [it, fresh] = index_.try_emplace(word, &r);
        // A second row answering to the word leaves it without a unique row.
        if (!fresh && it->second != &r) it->second = nullptr;
      };
      names(r.name);
      if (!r.short_id.empty()) names(r.short_id);
      for (const auto& a : r.aliases) names(a);
    }
  }
  const state::RegistryEntry* find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const state::RegistryEntry*> index_;
};

}  // namespace

void BgRoster::serve_listing(const std::vector<state::RegistryEntry>& rows,
                             std::vector<ReconcileChange>& changes) const {
  // Warnings mean some account root went unread: a missing word there would read as gone.
  std::string joined;
  for (size_t i = 0; i < snapshot.warnings.size(); ++i) joined += (i ? "; " : "") + snapshot.warnings[i];
  bool words_usable = !snapshot.unknown && joined.empty();
  std::optional<UniqueRows> by_name;
  for (auto& ch : changes) {
    // A revival is planned from the row's live roster worker; the row as read is
    // the exited one, so judging it here would write "dead" into a revival.
    if (ch.revival) continue;
    if (!by_name) by_name.emplace(rows);
    const auto* row = by_name->find(ch.name);
    if (!row || harness_name(*row) != "claude") continue;
    if (row->host_mode && *row->host_mode == "interactive" && !row->short_id.empty()) continue;
    if (row->pid || row->mux || row->status == state::AgentStatus::Spawning) continue;
    std::optional<std::string> word;
    if (words_usable) {
      std::string key = row->harness_session_id && row->harness_session_id->size() > 7
                            ? row->harness_session_id->substr(0, 8)
                            : row->short_id;
      if (const auto* listed = snapshot.find(key)) word = listed->state;
    }
    auto v = row_verdict::reconcile(row_verdict::jiv_verdict(*row), word);
    if (v.kind == row_verdict::Kind::Live)
      ch.liveness = "alive";
    else if (v.kind == row_verdict::Kind::Dead)
      ch.liveness = "dead";
  }
}

}  // namespace jiv::reconcile
