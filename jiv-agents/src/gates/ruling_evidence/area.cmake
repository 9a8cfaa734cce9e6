# The ruling lane of the evidence gate as question clearing runs it: the code
# claims a ruling's text makes, the reads that measure them, the shell runner of
# those reads on the bounded child runner, and the files and decision ids it
# cites checked against the repository's tracked files and the graph store.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/store os/bounded_cmd os/safe_read plans/decision_index
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
