# Eval attempts: a row's verdict, cohort declarations and their bank pin, the
# qualification aggregate and training export, the harnesses' transcript readers,
# the observation of one attempt and the `evals-attempt` verb that serves them.
jiv_area(
  DEPS base/json_text base/result base/text graph/model registry/row drivers/claude drivers/opencode drivers/jivane session/context_window os/bounded_cmd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp SQLite::SQLite3)
