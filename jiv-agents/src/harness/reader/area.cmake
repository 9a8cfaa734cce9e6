# The harness conformance reader: the records of its reports, the isolated root
# and bounded probe commands, the conformance rubric (dry and live), the field
# probes, and the client and door router of the conformance verbs.
jiv_area(
  DEPS harness/capabilities os/bounded_cmd base/regex base/json_text base/time_text harness/matrix harness/beat
  DEPS base/result base/text os/census os/env
  TEST_LIBS jiv_base_time_text_testing)
# The live rubric runs the probe-jiv stand-in, and the real `jiv` and `jiv-agents`.
if(TARGET test_harness_reader)
  add_dependencies(test_harness_reader fake_probe-jiv jiv jiv-agents)
endif()
