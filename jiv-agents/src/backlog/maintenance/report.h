#pragma once
// The human summary of one maintenance pass: what a dry run would do, or what
// --apply did, block by block.

#include <string>
#include <vector>

#include "backlog/maintenance/receipt.h"
#include "backlog/maintenance/settings.h"

namespace jiv::backlog::maintenance {

struct Report {
  bool apply = false;
  const PassResults& results;
  const std::vector<std::string>& abandoned_lines;
  const Settings& settings;

  void render(const Out& out) const;
};

/// The stale-idea block: the count and age range, the ten oldest, the drain hint.
void render_stale(const std::vector<Stale>& stale, std::int64_t staleness_days, const Out& out);

}  // namespace jiv::backlog::maintenance
