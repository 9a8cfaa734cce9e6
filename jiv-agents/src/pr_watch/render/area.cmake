# The PR watcher's status report as text or one JSON object: the verdict and
# marks, the fleet watchdog sweep's reading when the watchdog is armed, the heal
# status line, the open PRs of the watcher's state and its parked PRs.
jiv_area(
  DEPS base/json_text base/text base/time_text config/agents_config home/state_layout os/safe_read
  DEPS pr_watch/park pr_watch/status
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
