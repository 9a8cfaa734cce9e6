# Whether a node's notes are newer than its plan: the note times of the node row,
# its current state and the note journal against the plan's last commit time (or
# its modification time), as one report object.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/api graph/db graph/model graph/store os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
