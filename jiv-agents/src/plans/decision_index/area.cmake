# The decision store as its readers see it: the state home that holds the
# recall store, and every decision and retraction row of the graph store's
# decision tables and of the recall store, flattened.
jiv_area(
  DEPS base/json_text base/result base/text graph/store graph/tables journal/event_store os/env
  LIBS nlohmann_json::nlohmann_json)
