# The spawn phase table: which work phase a spawn's first verb opens.
jiv_area(
  DEPS base/json_text
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  EMBED spawn_phase_toml=data/spawn_phase.toml)
