# `backlog next`: which node to take now. The ready selection checked by the
# planned-unclaimed observer (missed nodes put first and journaled), the claim
# walk, and the receipts that say why each candidate was passed over.
jiv_area(
  DEPS backlog/create backlog/forward backlog/ready backlog/undispatched backlog/worked backlog/workflow_verbs
       base/json_text base/result base/text base/time_text claims/store drivers/claude graph/model
       graph/store needs/held
  # The tests read the journal the observer writes.
  DEPS home/paths store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
