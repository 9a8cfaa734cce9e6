#pragma once
// What discovery and removal both read of a file: its whole text, empty when it
// cannot be read (both count an unreadable file as empty), and its path as shown.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text/text.h"

namespace jiv::uninstall::internal {

/// The whole file, or empty when it cannot be read.
inline std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The path as text, bytes that are not UTF-8 replaced.
inline std::string shown(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

}  // namespace jiv::uninstall::internal
