# The source pin: which checkout a machine-wide update installs the front end
# from and the gate against states that must not be installed, the bounded git
# runs, the sync probe of a checkout against its remote default ref, and the pin
# record (the JSON companion and the legacy path file).
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/text base/time_text home/paths os/bounded_spawn os/private_mode os/safe_read
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json fmt::fmt)
