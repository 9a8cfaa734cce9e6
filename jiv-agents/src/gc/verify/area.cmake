# Reading back the reap receipts of a recent window against the retirement
# contract, cross-checked with an expected cohort and the journaled reaps. Only reads.
jiv_area(
  DEPS base/json_text base/text base/time_text base/version home/paths journal/event_store registry/receipt
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
