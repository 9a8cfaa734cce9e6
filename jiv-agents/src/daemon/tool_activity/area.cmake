# The running tool-call and tool-error totals of the live Claude and Codex
# sessions, folded from the lines their transcripts gained since the last scan.
jiv_area(
  DEPS os/fd base/json_text base/text daemon/context home/paths intel/meters registry/row registry/state session/lifecycle session/truth
  LIBS nlohmann_json::nlohmann_json)
