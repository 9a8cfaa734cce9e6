# What the packaged harness contract says, for any caller: one harness's capability
# leaves, whether a message starts a looping target dispatch and why a harness would
# refuse it, the roster of known harnesses and a harness's own slash verbs.
jiv_area(
  DEPS base/json_text base/result harness/capabilities harness/matrix install/plugin_install loops/target merge/posture client/verbs claims/store os/env
  # The tests clear the session marker variables the harness lookup also reads.
  DEPS registry/identity
  LIBS nlohmann_json::nlohmann_json)
