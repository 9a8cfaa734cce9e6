/*
 * Reduces an attention item to one key and asks the owner ladder who holds the team above that
 * node.
 */
#include "needs/projection/team_holder.h"

#include "home/paths/paths.h"
#include "needs/attention/attention.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::attention_reply {

std::optional<std::string> team_holder(const attention::AttentionItem& item, const std::filesystem::path& cwd) {
  std::optional<std::string> key;
  // The word "none" counts as no node, just like an empty string.
  if (item.node && !item.node->empty() && *item.node != "none")
    key = item.node;
  else if (!item.blocks.empty())
    key = item.blocks.front();
  auto world = owner_ladder::world(paths::AgentsHome::from_env(), cwd);
  if (!world) return std::nullopt;
  return owner_ladder::resolve(owner_ladder::Subject{key, std::nullopt, owner_ladder::Kind::NodeChain}, *world).name;
}

}  // namespace jiv::attention_reply
