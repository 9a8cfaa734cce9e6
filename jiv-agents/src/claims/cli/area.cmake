# The command-line helpers the claim commands share: TTL expressions and their
# range, the --metadata object, the usage refusal and the one-line claim rendering.
jiv_area(
  DEPS base/json_text base/result base/text claims/store
  LIBS nlohmann_json::nlohmann_json)
