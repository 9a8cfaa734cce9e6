# The wake paths of the burn watch: an outside command run under its time limit,
# and a session woken with a text, by mail and else by a resume.
jiv_area(
  DEPS loopcheck/reads)
# The runner's tests drive the jiv stand-in.
if(TARGET test_fleet_burn_watch)
  add_dependencies(test_fleet_burn_watch fake_jiv)
endif()
