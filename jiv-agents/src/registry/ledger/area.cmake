# The ship ledger `ledger.json` as its readers see it: the entries that name the
# node a session worked, its title and its worktree.
jiv_area(
  DEPS base/json_text base/result
  LIBS nlohmann_json::nlohmann_json)
