#include "install/plugin_install/zcode.h"

#include "os/env/env.h"

namespace jiv::plugin_install {

Result<std::filesystem::path, std::string> zcode_config_path() {
  auto home = env::var("HOME");
  if (!home) return Err(std::string("HOME is unset; cannot locate ~/.zcode/cli/config.json"));
  return std::filesystem::path(*home) / ".zcode" / "cli" / "config.json";
}

}  // namespace jiv::plugin_install
