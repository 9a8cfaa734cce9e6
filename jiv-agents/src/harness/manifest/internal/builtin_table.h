#pragma once
// The built-in manifest documents, compiled in by the build's table tool after it
// has parsed and checked every one of them, each with its packed form (packed.h);
// sorted by harness name.

#include <span>
#include <string_view>

namespace jiv::manifest::detail {

struct BuiltinText {
  std::string_view harness;
  std::string_view text;
  std::string_view packed;
};

extern const std::span<const BuiltinText> kBuiltinManifests;

}  // namespace jiv::manifest::detail
