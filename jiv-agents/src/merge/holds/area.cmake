# Merge holds: the hold operations of the authorized-merge door (set, release,
# verdict) with their receipts; where a hold is stored (a block in the front
# matter of the node's plan, edited under the plan's lock and proven by reading
# it back, or the node's graph row through the guarded mutation); who may lift
# one (a live law ruling written in an attended operator turn, for a hold the
# operator set or one naming a question); the indexes of the backlog's node
# rows the commands and the dispatch-hold probe take; and the disarm of a held
# PR's auto-merge.
jiv_area(
  DEPS backlog/ready base/json_text base/regex base/result base/text feed/operator_witness graph/api graph/store
  DEPS home/paths os/atomic_file os/bounded_cmd os/file_lock os/private_mode os/safe_read plans/decision_index
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp)
