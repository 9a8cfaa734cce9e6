# For the fleet's top view: the resident memory of each session's process tree,
# and which backlog node and pull request each session works on.
jiv_area(
  DEPS base/json_text base/text claims/store graph/store registry/identity
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
