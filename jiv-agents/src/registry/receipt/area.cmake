# Reap receipts and the removal accounting staged for a removed row: the
# receipt record, its decision door, and the resume recipe of a Claude row.
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/time_text base/version harness/capabilities home/paths os/atomic_file os/census os/env os/process_proof os/safe_read registry/row
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # Receipt staging names the Claude transcript store as the Claude driver finds it.
  DEPS drivers/claude)
