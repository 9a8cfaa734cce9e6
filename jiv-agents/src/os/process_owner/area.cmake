# Which process a mux server was started for: a server recognised in a `ps`
# command line, and the owner sidecar beside its socket trusted only when it
# names the running server exactly (pid and start time).
jiv_area(
  DEPS base/text os/process_proof
  LIBS nlohmann_json::nlohmann_json)
