# The disposition gate: which findings of a branch's review attestations still
# block, read from the chain of attestations alone.
jiv_area(
  DEPS base/json_text base/text
  LIBS nlohmann_json::nlohmann_json)
