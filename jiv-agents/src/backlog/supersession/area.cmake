# Supersession: the normal form of a declared surface (a repository-relative
# path a containment or supersession names), the verification that stamps a
# supersession once its successor's merged pull request covered every declared
# surface, and the settlement of `blocked_by` edges the reconcile pass applies.
jiv_area(
  DEPS base/json_text base/text base/time_text
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
