# Watch registrations read back from the global journal: the evidence window,
# which watch is still current, and what the spawn gate treats as parked.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text journal/event_store
  LIBS nlohmann_json::nlohmann_json)
