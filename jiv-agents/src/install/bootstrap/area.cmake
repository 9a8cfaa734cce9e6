# The bootstrap of the outside front end, as far as it is built: the mail-subject
# step every forward takes first, which checks a `mail send` subject and hands it
# over in the environment instead of the argument list, and the `JIV_PY` pin,
# started as named or refused.
jiv_area(
  DEPS base/result base/text os/env
  # The end-to-end test runs the built program with the front end's stand-in.
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
jiv_runs_programs(test_install_bootstrap)
