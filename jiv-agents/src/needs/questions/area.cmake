# Operator questions: the questions index read back as open rows, the per-key
# lock of the steps that read the index and then write to it, question intake,
# and question clearing with the decisions it records.
jiv_area(
  DEPS base/digest base/json_text base/result base/text journal/event_store os/file_lock
  LIBS nlohmann_json::nlohmann_json
  # Clearing records answers as decisions in the graph store, asks who the
  # caller is and checks an answer's evidence.
  DEPS base/time_text claims/store gates/ruling_evidence graph/api graph/db graph/store graph/tables home/paths merge/authority os/entropy os/safe_read plans/decision_trace registry/identity registry/self spawn/gate store/store_conn teams/territory
  LIBS fmt::fmt)
