# The sideline org block's lanes payload: the machine and fleet reading of
# `jiv doctor lanes --json` (lanes, per-lane costs, named arms, the org census
# with its share and heaviest processes) read strictly and whole, and the
# census's team line.
jiv_area(
  DEPS base/json_text base/result
  LIBS nlohmann_json::nlohmann_json)
