# The ship ledger `ledger.json`: as its readers see it (the entries that name
# the node a session worked, its title and its worktree), and its write side
# (the machine-wide lock, the strict and lenient loads, the atomic write, the
# session harvest, the axes fill from the registry, the reap receipts and the
# graph's session rows, and the backstop that records a merged node's PR).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text os/env registry/receipt registry/row registry/state
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
