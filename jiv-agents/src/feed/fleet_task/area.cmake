# Fleet tasks: small open items a named producer (the lane) raises about one
# working directory for the operator, kept as rows of the operator questions
# journal and folded afresh on every read.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text journal/event_store os/entropy spawn/gate
  LIBS nlohmann_json::nlohmann_json)
