# The tracker door: one JSON request (read, close, list-open or snapshot) answered
# with one JSON object against the backend the request or JIV_TRACKER_BACKEND
# names, and the choice of that backend.
jiv_area(
  DEPS base/json_text base/result base/text graph/model tracker/core tracker/github tracker/graph tracker/linear
  DEPS tracker/snapshot
  LIBS nlohmann_json::nlohmann_json
  # The door's tests seed the graph and name it.
  DEPS board/scope graph/store)
