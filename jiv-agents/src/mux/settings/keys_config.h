#pragma once
// The key map's settings: [mux] prefix, and the rebinds of the [mux] keys table
// merged action by action over the configuration files (the project file read
// last, so it wins). Whatever cannot be read becomes a warning; the key map's
// own checks of each rebind happen where the map is resolved.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jiv::mux_config {

struct KeysConfig {
  std::optional<std::string> prefix;                         ///< [mux] prefix in its text form
  std::vector<std::pair<std::string, std::string>> rebinds;  ///< (action, key text), sorted
  std::vector<std::string> warnings;                         ///< the files' warnings, in order
};

/// The prefix and rebinds seen from `start`, with the warnings of the files.
KeysConfig read_keys_config(const std::filesystem::path& start);

}  // namespace jiv::mux_config
