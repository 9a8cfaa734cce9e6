#pragma once
// Giving one registry row a new label. Rows that already hold the label either
// make the rename refuse or give the label up for a spare name of their own
// (displacement); the rename and every displacement are written in one registry
// transaction, and journaled as `agent_renamed` only after that commit.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::rename {

/// Why a rename did not happen; the text is what callers show.
struct Error {
  std::string text;
  std::string message() const { return text; }
};

/// Whether a holder of the wanted label that is not stale may be displaced.
using DisplaceRule = std::function<bool(const std::vector<state::RegistryEntry>& rows, size_t holder)>;

/// The label before and the label after.
using Renamed = std::pair<std::string, std::string>;

/// The refusal of a new name that breaks the name rule.
inline constexpr std::string_view kNameRuleText =
    "registry name must be 1-64 letters, numbers, underscores, hyphens, or apostrophes";

/// True when `name` is 1-64 bytes of ASCII letters, digits, '-', '_' and apostrophes (not first).
bool follows_name_rule(std::string_view name);

/// Makes the row at `index` give up `label`: an alias is dropped; a name is
/// swapped for a spare name (an alias, else the short id) that no other row
/// holds and that is not `keep_clear`.
Result<void, Error> vacate_label(std::vector<state::RegistryEntry>& rows, size_t index, std::string_view label,
                                 std::string_view keep_clear);

/// Renames the row `source` names to `new_name` in one registry transaction,
/// displacing holders the rule allows (stale holders always). A refusal
/// commits nothing from the rename. Journals `agent_renamed` after the commit.
Result<Renamed, Error> rename_agent_displacing(const std::filesystem::path& registry, std::string_view source,
                                               std::string_view new_name, std::optional<std::string> node,
                                               const DisplaceRule& rule);

/// The plain rename: only stale holders are displaced.
Result<Renamed, Error> rename_agent(const std::filesystem::path& registry, std::string_view source,
                                    std::string_view new_name, std::optional<std::string> node = std::nullopt);

}  // namespace jiv::rename
