# Lead manifests: the manifest of a team scope under the space's leads
# directory, its identity, its front-matter fields rewritten under the
# manifest's lock, the manifests of every space and the stale copies among
# them, the team holders of a space, and the registry lookups that tie a
# session to its lead; and the lead verbs `lead-state` and `lead-shape` (with
# its term mode).
jiv_area(
  DEPS base/result base/text drivers/claude home/paths lead/termination os/atomic_file os/file_lock os/safe_read registry/row registry/state
  # The lead verbs: the project map, the territory relations, the lead clock and the JSON answer.
  DEPS base/json_text base/std_streams base/time_text board/scope loops/lead teams/names
  LIBS nlohmann_json::nlohmann_json)
