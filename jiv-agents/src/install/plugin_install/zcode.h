#pragma once
// Where zcode reads the plugin directories it loads.
#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// HOME/.zcode/cli/config.json, HOME taken unchanged; a message when HOME is unset.
Result<std::filesystem::path, std::string> zcode_config_path();

}  // namespace jiv::plugin_install
