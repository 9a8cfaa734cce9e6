# The decide door: a ruling recorded with its provenance, evidence,
# supersession and trace, the reindex that repairs the recall store, and the
# pieces they stand on: the graduation of a ruling, the index key that tells
# stored rows apart, the decision lanes, the text reads of a flat row, the
# stored row a supersession names and the cut of a decision's texts; who
# decides and on what authority, and the receipt of the claim of the node a
# decision landed on.
jiv_area(
  DEPS base/json_text base/regex base/result base/text registry/identity
  # Who decides: the self-identity ladder, the claim store's view of a node.
  DEPS claims/store home/paths os/env registry/self
  # The door's writes and the readings and checks before them.
  DEPS backlog/decisions gates/ruling_evidence graph/api graph/store journal/event_store merge/admission
  DEPS plans/decision_index plans/decision_trace plans/law_match
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
