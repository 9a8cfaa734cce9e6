#pragma once
// The lane vocabulary as the build compiled it from the shipped document.

#include <cstddef>
#include <string_view>

namespace jiv::route_gather::compiled {

extern const std::string_view kFields[];
extern const std::size_t kFieldsCount;
extern const std::string_view kPassthrough[];
extern const std::size_t kPassthroughCount;

}  // namespace jiv::route_gather::compiled
