# The system's OpenCode integration in OpenCode's configuration directory: the
# source checkout and its manifest, the files rendered from it for the
# installed OpenCode's contract, the install and uninstall that touch only
# owned files, and the installed status and the status report.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text drivers/opencode harness/provider home/paths install/opencode_config os/atomic_file os/bounded_cmd os/env
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
jiv_runs_programs(test_install_opencode_install)
if(TARGET test_install_opencode_install)
  add_dependencies(test_install_opencode_install fake_opencode)
endif()
