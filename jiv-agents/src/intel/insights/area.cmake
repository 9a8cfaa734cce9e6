# The fleet insight blocks over the intel fold's kept session rows: reply
# delays and their distribution, activity totals, the keepalive-only test,
# sampling with the live sessions it holds out, population counts, and the
# daily, hourly and parallel activity. Pure functions of the rows (and the
# local time zone).
jiv_area(
  DEPS base/digest base/json_text base/time_text intel/records session/truth
  LIBS nlohmann_json::nlohmann_json)
