# What the readers of their own journaled events select from the rows they get back.
jiv_area(
  DEPS base/json_text base/result base/time_text journal/event_store
  LIBS nlohmann_json::nlohmann_json)
