# The decide door's decision rows: the graduation of a ruling, the index key
# that tells stored rows apart, the decision lanes, the text reads of a flat
# row, the stored row a supersession names and the cut of a decision's texts.
# Who decides and on what authority, and the receipt of the claim of the node
# a decision landed on. The door itself and its reindex are not built.
jiv_area(
  DEPS base/json_text base/regex base/result base/text registry/identity
  # Who decides: the self-identity ladder, the claim store's view of a node.
  DEPS claims/store home/paths os/env registry/self
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
