# Plan documents: the front matter codec every plan reader and writer shares
# (ordered fields, the body kept byte for byte, the atomic write), the per-plan
# cross-process lock, the plan stamp and node field accessors, the plan status
# vocabulary with the projection of a node's status, the roll-up of a node's
# children and their waves.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text os/env os/file_id os/file_lock
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
