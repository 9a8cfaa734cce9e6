# How plans follow their work: the stamp that records a shipping session and its
# pull-request URLs, the graduation to done, their journaled decisions, and the
# projection of graph nodes onto their plan documents under the plan lock.
jiv_area(
  DEPS base/json_text base/result base/text journal/event_store plans/plan_doc plans/wave
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
