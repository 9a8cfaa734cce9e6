# The stop-hook decision engine: its argument grammar, its journal writer and
# the in-process entry the stop hook calls.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths journal/event_store os/env
  LIBS nlohmann_json::nlohmann_json)
