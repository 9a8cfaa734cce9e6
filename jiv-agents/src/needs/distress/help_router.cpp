#include "needs/distress/help_router.h"

namespace jiv::help_router {

void route_emitted_distress(const std::filesystem::path&, std::string_view, const std::optional<std::string>&,
                            distress::HelpClass, std::string_view,
                            const std::optional<std::string>&, std::uint64_t, std::string_view) {}

}  // namespace jiv::help_router
