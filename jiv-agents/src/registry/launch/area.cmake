# Agent launches typed into a harness's shell: recognising them in a command line
# and the pending and claimed launch records under the agents home.
jiv_area(
  DEPS os/entropy base/digest base/json_text base/result base/text graph/model graph/store graph/nodes os/atomic_file os/env os/safe_read registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
