# The agent verbs' row lookups and the minting and upsert of adopted rows.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store registry/identity registry/state session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row)
