# The decide door's decision rows: the graduation of a ruling, the index key
# that tells stored rows apart, the decision lanes, the text reads of a flat
# row, the stored row a supersession names and the cut of a decision's texts.
# The door itself, its reindex, the decider's provenance and the claim receipt
# are not built.
jiv_area(
  DEPS base/json_text base/regex base/result base/text registry/identity
  LIBS nlohmann_json::nlohmann_json)
