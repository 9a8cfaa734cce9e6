# The listing of every configuration key with its default, the value in force and
# where that value comes from, over the embedded configuration reference; and the
# small reading service over the two config.toml files that the rest of jiv uses.
jiv_area(
  DEPS base/result base/text config/agents_config history/model_catalog mux/settings os/env
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json fmt::fmt
  EMBED config_example_toml=data/config.example.toml)
