# The upgrade of the shared Codex app-server daemon: restart it only when it is
# stale and idle, then prove the new daemon runs the installed version, still
# holds every thread and kept its configuration.
jiv_area(
  DEPS base/result base/text drivers/codex drivers/harness_daemon home/paths os/bounded_cmd os/safe_read registry/state
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
# The transaction tests run the codex stand-in.
if(TARGET test_drivers_codex_upgrade)
  add_dependencies(test_drivers_codex_upgrade fake_codex)
endif()
