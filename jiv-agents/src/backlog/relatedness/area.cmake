# How closely two backlog nodes are related (shared words, domain, epic) and the
# searches built on it: similar nodes, epic candidates and the filing candidates
# a new idea is compared against. Pure over the caller's rows; the relatedness
# sidecar is only read.
jiv_area(
  DEPS base/json_text base/text base/time_text os/safe_read
  LIBS fmt::fmt
       nlohmann_json::nlohmann_json)
