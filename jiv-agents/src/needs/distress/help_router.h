#pragma once
// Who acts on a call for help once it is journaled. This build routes nothing:
// the blocked row in the journals is the whole record of the distress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "needs/distress/distress.h"

namespace jiv::help_router {

/// Routes an emitted distress to the party that should act on it; never fails
/// the caller.
void route_emitted_distress(const std::filesystem::path& cwd, std::string_view run_id,
                            const std::optional<std::string>& node, distress::HelpClass help_class,
                            std::string_view reason, const std::optional<std::string>& evidence, std::uint64_t rung,
                            std::string_view turn_key);

}  // namespace jiv::help_router
