# The ship ledger `ledger.json`: as its readers see it (the entries that name
# the node a session worked, its title and its worktree), and its write side
# (the machine-wide lock, the strict and lenient loads, the atomic write).
jiv_area(
  DEPS base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
