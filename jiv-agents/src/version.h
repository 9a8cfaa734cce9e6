#pragma once
#include <string_view>

namespace jiv::version {

/// The release version of every program of this build, for example "0.1.0".
std::string_view text();

}  // namespace jiv::version
