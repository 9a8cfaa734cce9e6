# The layout tree of a mux tab and its edits: pure computations over values
# (layout into rectangles, normalisation, the invariant check, split, close,
# move, resize, seam drags, directional neighbours, grafts) and the JSON forms
# the trees travel in.
jiv_area(
  DEPS base/json_text base/result
  LIBS nlohmann_json::nlohmann_json)
