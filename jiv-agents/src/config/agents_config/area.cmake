# config.toml lookup with the state root, and the typed getters of the daemon.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths os/env os/safe_read
  LIBS PkgConfig::TOMLPP fmt::fmt nlohmann_json::nlohmann_json utf8proc)
