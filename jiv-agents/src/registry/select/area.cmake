# The selections features make over registry rows already read, and the one row
# an agent reference denotes. Pure over rows in memory; above the store only for
# the harness a row counts under (`effective_harness`).
jiv_area(
  DEPS registry/identity registry/row registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
