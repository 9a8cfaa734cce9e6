# What one source of the board read gave, and the bounded runs of the outside
# programs the board's sources (and the other readers of gh, git and jiv-py) ask.
jiv_area(
  DEPS base/json_text base/result base/text evidence/scrape os/bounded_cmd
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
