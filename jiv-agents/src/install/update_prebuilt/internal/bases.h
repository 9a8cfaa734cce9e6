#pragma once
// The release addresses in force: the build's, unless a test scope replaced them.

#include <string>

namespace jiv::update_prebuilt::detail {

struct Bases {
  std::string web, api;
};

/// The addresses in force now.
Bases bases();

/// Replaces them (a test's scope), or restores the build's with nothing.
void set_bases(const Bases* replacement);

}  // namespace jiv::update_prebuilt::detail
