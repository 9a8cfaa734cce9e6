# The plugin installation's frame: the bounded child runs it talks to git
# through, the live plugin stage (a private copy of the plugin tree swapped in
# by two renames) and its pointer, the `plugin-install` verb's arguments and
# routing, grok's reachability and its link swap, and where zcode keeps its
# configuration.
jiv_area(
  DEPS base/json_text base/regex base/result base/text drivers/grok home/paths home/state_layout os/atomic_file os/bounded_cmd os/env os/private_mode
  # The opencode and pi arms and the loop install probe.
  DEPS drivers/pi harness/provider home/reclaim install/opencode_config install/opencode_install
  DEPS base/testkit os/pty_child
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
jiv_runs_programs(test_install_plugin_install)
# The reachability tests ask the grok stand-in.
if(TARGET test_install_plugin_install)
  add_dependencies(test_install_plugin_install fake_grok fake_opencode)
endif()
