# The machine-wide GitHub request budget: the ledger of admitted `gh` commands,
# the points each weighs, admission against the per-minute cap, the backoff after
# GitHub refused a request for rate limiting, and the door other programs ask.
jiv_area(
  DEPS base/json_text base/result config/agents_config os/atomic_file os/env os/file_lock os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
