# The bootstrap of the outside front end: for now the mail-subject step every
# forward takes first, which checks a `mail send` subject and hands it over in
# the environment instead of the argument list.
jiv_area(
  DEPS base/text
  # The end-to-end test runs the built program with the front end's stand-in.
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
jiv_runs_programs(test_install_bootstrap)
