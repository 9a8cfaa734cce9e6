#pragma once
// The packed form of a parsed manifest, which the build writes beside each
// built-in document: a program reads its built-in manifests from it without the
// TOML reader, and compiles only the patterns. The build checks that the packed
// form reads back into the same rules as the document.

#include <string>
#include <string_view>

#include "base/result/result.h"
#include "harness/manifest/manifest.h"

namespace jiv::manifest::detail {

std::string pack(const Manifest& m);

/// The manifest back, its patterns compiled; an error for bytes `pack` did not write.
Result<Manifest, ManifestError> unpack(std::string_view bytes);

/// Whether two manifests hold the same rules in the same order (patterns compared as written).
bool same(const Manifest& a, const Manifest& b);

}  // namespace jiv::manifest::detail
