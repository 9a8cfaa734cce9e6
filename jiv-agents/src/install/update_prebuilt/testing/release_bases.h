#pragma once
// Points the release addresses at a test's own server for the scope's life.

#include <string>

#include "install/update_prebuilt/internal/bases.h"

namespace jiv::update_prebuilt::testing {

class ScopedReleaseBases {
 public:
  ScopedReleaseBases(std::string web, std::string api) {
    const detail::Bases b{std::move(web), std::move(api)};
    detail::set_bases(&b);
  }
  ~ScopedReleaseBases() { detail::set_bases(nullptr); }
  ScopedReleaseBases(const ScopedReleaseBases&) = delete;
  ScopedReleaseBases& operator=(const ScopedReleaseBases&) = delete;
};

}  // namespace jiv::update_prebuilt::testing
