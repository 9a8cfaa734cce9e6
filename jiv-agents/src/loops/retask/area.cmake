# Retask: a live worker pane moved onto new work without a new spawn. The pure
# decision, tier readings and receipts with the executor over its seams, and
# the live seams that drive the pane through the `jiv` mux verbs and the
# registry, behind the `rename` verb's payload door.
jiv_area(
  DEPS base/json_text base/regex base/result base/text harness/capabilities registry/identity
  # The live seams: the mux verbs through `jiv`, the registry, the backlog rows, the transcript.
  DEPS cli/door client/verbs drivers/claude evidence/scrape graph/store harness/manifest home/paths os/bounded_cmd os/safe_read registry/rename registry/row registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
# The live runner's tests run the jiv stand-in.
if(TARGET test_loops_retask)
  add_dependencies(test_loops_retask fake_jiv)
endif()
