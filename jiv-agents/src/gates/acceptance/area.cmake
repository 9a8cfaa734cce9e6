# Acceptance evidence: the probe lists and the criterion bindings a plan
# declares, the runner of one probe, the `probe-run` verb the close's promise
# gate also calls in process, and the stop hook's done-probe evaluation.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text journal/event_store loopcheck/reads os/bounded_spawn os/safe_read
  LIBS nlohmann_json::nlohmann_json)
