# config.toml lookup with the state root, and the typed getters of the daemon.
jiv_area(
  DEPS base/result base/text home/paths os/env os/safe_read
  LIBS PkgConfig::TOMLPP fmt::fmt utf8proc)
