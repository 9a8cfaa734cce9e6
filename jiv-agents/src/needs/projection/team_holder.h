#pragma once
// Who holds the team that owns an item's node: the one the inbox lets the
// operator hand an answer to.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::attention {
struct AttentionItem;
}

namespace jiv::attention_reply {

/// The registry name of the lead holding the team that owns the item's node
/// (its `node`, else its first `blocks` entry), or none when the owner ladder
/// cannot be read or names no holder.
std::optional<std::string> team_holder(const attention::AttentionItem& item, const std::filesystem::path& cwd);

}  // namespace jiv::attention_reply
