# Plan file collisions: which named sets of file entries touch the same files
# (or the same shared root directories), grouped transitively.
jiv_area(
  DEPS base/parallel base/text os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
