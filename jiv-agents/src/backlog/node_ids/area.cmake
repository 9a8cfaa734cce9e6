# Node id minting and the id tombstones: a fresh id checked against the graph,
# the legacy archive, every id ever minted under the state directory and the ids
# plan documents claim, then registered in the tombstones under their lock.
jiv_area(
  DEPS base/json_text base/result base/text config/paths_cli graph/model graph/store os/atomic_file os/entropy
       os/file_lock os/private_mode os/safe_read
  LIBS nlohmann_json::nlohmann_json)
