# The PR watcher's launchd agent: its plist rendered from the configuration
# and written only when its bytes changed, the bounce that re-registers a
# user's launchd agent (the in-flight check, the bounce record, bootout,
# bootstrap with retries, kickstart), and `pr-watch refresh`.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config evidence/scrape home/paths journal/event_store os/atomic_file os/bounded_cmd
  DEPS os/env os/safe_read pr_watch/status
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
