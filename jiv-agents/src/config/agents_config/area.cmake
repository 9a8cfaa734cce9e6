# config.toml lookup with the state root, and the typed getters of the daemon.
jiv_area(
  DEPS base/result home/paths
  LIBS PkgConfig::TOMLPP)
