# The `component-verdict` verb: each installed program probed, its revision
# compared with the one an update meant to deliver (a newer descendant in the
# source checkout accepted), its status and repair command, one JSON line.
jiv_area(
  DEPS install/install_verify os/bounded_cmd base/json_text base/shell_quote base/std_streams base/text
  DEPS base/testkit)
jiv_runs_programs(test_install_component_update)
