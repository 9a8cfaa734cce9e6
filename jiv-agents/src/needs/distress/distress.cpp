#include "needs/distress/distress.h"

namespace jiv::distress {

std::optional<Found> scan_and_emit(const std::filesystem::path&, const std::filesystem::path&,
                                   const std::filesystem::path&, std::string_view, const std::optional<std::string>&,
                                   const std::optional<std::string>&, const std::filesystem::path&,
                                   const std::optional<std::string>&) {
  return std::nullopt;
}

}  // namespace jiv::distress
