#include "loops/tick_ledger/tick_ledger.h"

#include "home/paths/paths.h"

namespace jiv::tick_ledger {

std::vector<std::filesystem::path> journals(const paths::AgentsHome& home) {
  std::vector<std::filesystem::path> out{home.events_jsonl()};
  std::filesystem::path parent = home.path().parent_path();
  if (parent.empty()) parent = home.path();
  std::filesystem::path second = parent / "events.jsonl";
  if (second != out.front()) out.push_back(std::move(second));
  return out;
}

}  // namespace jiv::tick_ledger
