# One-shot field migrations of backlog node rows and their verbs
# (migrate-priorities, migrate-difficulty, migrate-updated-at).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/model graph/store os/env
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
