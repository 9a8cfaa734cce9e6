# Parallel lanes' planning: the ready frontier read once per pass, the verdict on
# one candidate beside the live work (a peer lane, a busy domain, plans sharing
# files), the lane fill with its slot claims and the `lane-fill` verb, and the
# read-only schedule shadow with the `schedule-shadow` verb.
jiv_area(
  DEPS backlog/collision backlog/create backlog/forward backlog/next backlog/ready base/json_text base/result
       base/text base/time_text claims/lanes claims/store drivers/claude graph/model graph/store needs/held
  # The tests break the graph database.
  DEPS graph/db
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_fill_testing)
