# The delivery gate of a stopping session's plan: whether the plan is a generic
# delivery, the outside evaluator's answer read strictly, the stop-hook
# fingerprint's delivery revision, and the stop answer with the verdict and fire
# records it leaves in the events journals.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text gates/delivery_receipt graph/model home/paths journal/event_store loopcheck/output loopcheck/reads os/bounded_cmd os/safe_read session/lifecycle
  LIBS nlohmann_json::nlohmann_json yaml-cpp)
