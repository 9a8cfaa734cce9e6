# The board's node claims: every node claim record of the machine-wide and the
# repository's claims directories (stale ones included) as claim rows.
jiv_area(
  DEPS base/json_text board/budget claims/store home/paths
  LIBS nlohmann_json::nlohmann_json)
